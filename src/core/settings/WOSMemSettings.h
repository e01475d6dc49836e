#pragma once
// Memory settings: a process-wide, thread-safe store of text values grouped under tags, for values
// read too often to touch the database (cached settings, calling process names, per-path item
// information). Look-ups ignore case; removal compares the exact bytes. Nothing survives the
// process.
#include <cstddef>
#include <cstdint>

#include "core/os/OS.h"

// One entry of a chain, newest first.
struct _WOSHASHITEM {
    _WOSHASHITEM* next;
    uint64_t hash;
    char* key;  // own copy
    size_t keyLength;
    void* value;
    uint64_t creationTime;    // GetTickCount
    uint64_t lastAccessTime;  // GetTickCount
};

// A hash table of 100 chained buckets keyed by text. The hash folds case, so keys that differ only
// in case share a chain.
class VantMemHashTableClass {
public:
    static constexpr size_t kBucketCount = 100;
    // Called on the value of every item the table drops.
    typedef void (*ValueRelease)(void* value);

    explicit VantMemHashTableClass(ValueRelease release);
    ~VantMemHashTableClass();
    VantMemHashTableClass(const VantMemHashTableClass&) = delete;
    VantMemHashTableClass& operator=(const VantMemHashTableClass&) = delete;

    static uint64_t Hash(const char* key);
    // First item whose key equals `key` ignoring case; null if none.
    _WOSHASHITEM* Find(const char* key) const;
    // Puts a new item at the head of its chain; null if memory ran out.
    _WOSHASHITEM* Insert(const char* key, void* value);
    // Drops the first item whose key has exactly the bytes of `key`; false if none.
    bool Remove(const char* key);
    // Drops every item.
    void Reset();
    // Calls fn(item) bucket by bucket, chain by chain, until it returns false; false then.
    template <typename Fn>
    bool ForEach(Fn&& fn) const {
        if (buckets_ == nullptr) return true;
        for (size_t i = 0; i < kBucketCount; ++i) {
            for (_WOSHASHITEM* item = buckets_[i]; item != nullptr; item = item->next) {
                if (!fn(item)) return false;
            }
        }
        return true;
    }

private:
    void FreeItem(_WOSHASHITEM* item);

    _WOSHASHITEM** buckets_;
    ValueRelease release_;
};

// Called for each setting of a tag; returning false stops the walk.
typedef BOOL (*WOSMemSettingsCallback)(void* context, const char* name, const char* value);

// The settings of one tag, under their own recursive lock.
class MemSettingTag {
public:
    MemSettingTag();
    ~MemSettingTag();
    MemSettingTag(const MemSettingTag&) = delete;
    MemSettingTag& operator=(const MemSettingTag&) = delete;

    char* GetSetting(const char* name);  // new copy or null
    BOOL SetSetting(const char* name, const char* value);
    BOOL DeleteSetting(const char* name);
    void Reset();
    BOOL GetSettings(WOSMemSettingsCallback callback, void* context);

private:
    VantMemHashTableClass table_;
    VTLOCK lock_;
};

// The table of tags; one process-wide instance, gMemSettings.
class MemSettings {
public:
    MemSettings();
    ~MemSettings();
    MemSettings(const MemSettings&) = delete;
    MemSettings& operator=(const MemSettings&) = delete;

    // The tag's settings, created empty when unknown.
    MemSettingTag* GetMemSettingTag(const char* tag);
    // New copy of the value (VTMem_Free it) or null.
    char* GetSetting(const char* name, const char* tag);
    // A null value deletes the setting. 1.
    BOOL SetSetting(const char* name, const char* value, const char* tag);
    // A null name empties the tag. 1.
    BOOL DeleteSetting(const char* name, const char* tag);
    // 0 when the callback stopped the walk, else 1. The callback must not use the same tag from
    // another thread.
    BOOL GetSettingsByTag(const char* tag, WOSMemSettingsCallback callback, void* context);

private:
    VantMemHashTableClass table_;
    VTLOCK lock_;
};

// Created by VTSettings_Initialize; the functions below give defaults or 0 until then.
extern MemSettings* gMemSettings;

char* WOSMemSettingsGet(const char* name, const char* tag);
BOOL WOSMemSettingsSet(const char* name, const char* value, const char* tag);
BOOL WOSMemSettingsGetBoolean(const char* name, const char* tag, BOOL defaultValue);
BOOL WOSMemSettingsSetBoolean(const char* name, BOOL b, const char* tag);  // "True" / "FALSE"
DWORD WOSMemSettingsGetDWORD(const char* name, const char* tag, DWORD defaultValue);
BOOL WOSMemSettingsSetDWORD(const char* name, DWORD n, const char* tag);
uint64_t WOSMemSettingsGetULongLong(const char* name, const char* tag, uint64_t defaultValue);
BOOL WOSMemSettingsSetULongLong(const char* name, uint64_t n, const char* tag);
BOOL WOSMemSettingsGetSettingsByTag(const char* tag, WOSMemSettingsCallback callback,
                                    void* context);
// Copies the settings that the drive reads from memory ("AllowShortCuts", "ZipOpenSizeMB", ...)
// from the settings store into the tag "cached_settings".
void WOSMemSettingsCacheSettings();
