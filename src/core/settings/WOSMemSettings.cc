// Memory settings: two levels of a small case-folding hash table, each under its own lock.
#include "core/settings/WOSMemSettings.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/trace/Trace.h"

// Keeps text settings in memory, grouped under tags, and offers C-style helpers that read and
// write them as text, booleans and numbers through the process-wide gMemSettings. A tag name leads
// through the MemSettings table, under its lock, to a MemSettingTag, and the setting name then
// leads through that tag's own table, under the tag's lock. Both levels use VantMemHashTableClass,
// which chains items in 100 buckets and frees each dropped value with the release function it was
// built with. Values handed out are fresh copies that the caller frees with VTMem_Free.
MemSettings* gMemSettings = nullptr;

namespace {

constexpr uint64_t kHashFactor = 33;
constexpr int kTraceDetail = 3;
constexpr size_t kNumberTextSize = 32;
constexpr int kDecimalBase = 10;
constexpr const char* kTrueText = "True";
constexpr const char* kFalseText = "FALSE";

// Copies the terminator too; returns null when VTMem_Allocate fails, and every caller checks for
// that.
char* CopyText(const char* text) {
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(VTMem_Allocate(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

void ReleaseText(void* value) {
    VTMem_Free(value);
}

void ReleaseTag(void* value) {
    delete static_cast<MemSettingTag*>(value);
}

// Lets the trace lines print "(null)" instead of passing a null pointer to %s.
const char* Shown(const char* text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VantMemHashTableClass

VantMemHashTableClass::VantMemHashTableClass(ValueRelease release)
    : buckets_(static_cast<_WOSHASHITEM**>(std::calloc(kBucketCount, sizeof(_WOSHASHITEM*)))),
      release_(release) {}

// Reset must come first: the items can only be reached through the bucket array freed next.
VantMemHashTableClass::~VantMemHashTableClass() {
    Reset();
    std::free(buckets_);
}

// Multiplies by 33 and adds each byte folded to lower case, so "ab" and "AB" both give 97*33+98 =
// 3299 and land in bucket 3299 % 100 = 99.
uint64_t VantMemHashTableClass::Hash(const char* key) {
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
        h = h * kHashFactor + static_cast<uint64_t>(std::tolower(*p));
    }
    return h;
}

_WOSHASHITEM* VantMemHashTableClass::Find(const char* key) const {
    if (buckets_ == nullptr || key == nullptr) return nullptr;
    const uint64_t h = Hash(key);
    // Comparing the stored hash first skips strcasecmp for most items that share the bucket.
    for (_WOSHASHITEM* item = buckets_[h % kBucketCount]; item != nullptr; item = item->next) {
        if (item->hash == h && strcasecmp(item->key, key) == 0) return item;
    }
    return nullptr;
}

// Does not look for an existing key, so callers Find first; a second Insert of the same key adds
// another item, and Find returns the newer one.
_WOSHASHITEM* VantMemHashTableClass::Insert(const char* key, void* value) {
    if (buckets_ == nullptr || key == nullptr) return nullptr;
    auto* item = static_cast<_WOSHASHITEM*>(VTMem_Allocate(sizeof(_WOSHASHITEM)));
    char* keyCopy = CopyText(key);
    if (item == nullptr || keyCopy == nullptr) {
        VTMem_Free(item);
        VTMem_Free(keyCopy);
        return nullptr;
    }
    // Creation and last access start equal; GetSetting and SetSetting later move only
    // lastAccessTime.
    const uint64_t now = GetTickCount();
    *item = _WOSHASHITEM{nullptr, Hash(key), keyCopy, std::strlen(key), value, now, now};
    _WOSHASHITEM*& head = buckets_[item->hash % kBucketCount];
    item->next = head;
    head = item;
    return item;
}

bool VantMemHashTableClass::Remove(const char* key) {
    if (buckets_ == nullptr || key == nullptr) return false;
    const size_t length = std::strlen(key);
    for (_WOSHASHITEM** link = &buckets_[Hash(key) % kBucketCount]; *link != nullptr;
         link = &(*link)->next) {
        _WOSHASHITEM* item = *link;
        // Because the hash folds case, the walk reaches the right chain, but only an item whose
        // stored key has the same bytes and length is dropped, so "Foo" is not removed by "foo".
        if (item->keyLength == length && std::memcmp(item->key, key, length) == 0) {
            *link = item->next;
            FreeItem(item);
            return true;
        }
    }
    return false;
}

// The bucket array stays allocated, so the table can be filled again after a Reset.
void VantMemHashTableClass::Reset() {
    if (buckets_ == nullptr) return;
    for (size_t i = 0; i < kBucketCount; ++i) {
        while (_WOSHASHITEM* item = buckets_[i]) {
            buckets_[i] = item->next;
            FreeItem(item);
        }
    }
}

// The value goes through release_, and the key and item are freed here because Insert allocated
// them.
void VantMemHashTableClass::FreeItem(_WOSHASHITEM* item) {
    if (release_ != nullptr) release_(item->value);
    VTMem_Free(item->key);
    VTMem_Free(item);
}

// ---------------------------------------------------------------------------------------------
// MemSettingTag

MemSettingTag::MemSettingTag() : table_(ReleaseText), lock_(VTLock_Create()) {}

MemSettingTag::~MemSettingTag() {
    table_.Reset();
    VTLock_Destroy(lock_);
}

// The caller gets its own copy, so the stored value may be replaced or freed by another thread
// once the lock is released.
char* MemSettingTag::GetSetting(const char* name) {
    VTLockGuard hold(lock_);
    _WOSHASHITEM* item = table_.Find(name);
    if (item == nullptr) return nullptr;
    item->lastAccessTime = GetTickCount();
    return CopyText(static_cast<const char*>(item->value));
}

// Every path returns 1, including a null name and a failed allocation, so callers cannot tell
// whether the value was stored.
BOOL MemSettingTag::SetSetting(const char* name, const char* value) {
    if (name == nullptr) return 1;
    VTLockGuard hold(lock_);
    if (value == nullptr) {
        table_.Remove(name);
        return 1;
    }
    // The copy is made before the old value is touched, so if allocation fails the previous value
    // stays in place.
    char* copy = CopyText(value);
    if (copy == nullptr) return 1;
    _WOSHASHITEM* item = table_.Find(name);
    if (item == nullptr) {
        if (table_.Insert(name, copy) == nullptr) VTMem_Free(copy);
        return 1;
    }
    // VTMem_Free matches ReleaseText, which the table uses for values it drops itself.
    VTMem_Free(item->value);
    item->value = copy;
    item->lastAccessTime = GetTickCount();
    return 1;
}

// A null name empties the whole tag through Reset instead of removing a single item.
BOOL MemSettingTag::DeleteSetting(const char* name) {
    VTLockGuard hold(lock_);
    if (name == nullptr) {
        table_.Reset();
    } else {
        table_.Remove(name);
    }
    return 1;
}

void MemSettingTag::Reset() {
    DeleteSetting(nullptr);
}

// The lock is held for the whole walk, so the callback runs with the tag locked; returns 0 only
// when the callback stopped the walk.
BOOL MemSettingTag::GetSettings(WOSMemSettingsCallback callback, void* context) {
    if (callback == nullptr) return 1;
    VTLockGuard hold(lock_);
    return table_.ForEach([&](const _WOSHASHITEM* item) {
        return callback(context, item->key, static_cast<const char*>(item->value)) != 0;
    })
               ? 1
               : 0;
}

// ---------------------------------------------------------------------------------------------
// MemSettings

MemSettings::MemSettings() : table_(ReleaseTag), lock_(VTLock_Create()) {}

MemSettings::~MemSettings() {
    table_.Reset();
    VTLock_Destroy(lock_);
}

// The returned pointer is used after the lock is released; nothing in this file removes a tag
// before the MemSettings destructor runs.
MemSettingTag* MemSettings::GetMemSettingTag(const char* tag) {
    if (tag == nullptr) return nullptr;
    VTLockGuard hold(lock_);
    if (_WOSHASHITEM* item = table_.Find(tag)) return static_cast<MemSettingTag*>(item->value);
    // Any lookup, including a read or delete, creates an empty tag when the name is new.
    auto* created = new MemSettingTag();
    if (table_.Insert(tag, created) == nullptr) {
        delete created;
        return nullptr;
    }
    return created;
}

char* MemSettings::GetSetting(const char* name, const char* tag) {
    TracePrintf(kTraceDetail, "[MemSettings]GetSetting:%s, %s\n", Shown(name), Shown(tag));
    MemSettingTag* t = GetMemSettingTag(tag);
    return t != nullptr ? t->GetSetting(name) : nullptr;
}

BOOL MemSettings::SetSetting(const char* name, const char* value, const char* tag) {
    TracePrintf(kTraceDetail, "[MemSettings]SetSetting:%s %s, %s\n", Shown(name), Shown(value),
                Shown(tag));
    MemSettingTag* t = GetMemSettingTag(tag);
    if (t != nullptr) t->SetSetting(name, value);
    return 1;
}

BOOL MemSettings::DeleteSetting(const char* name, const char* tag) {
    MemSettingTag* t = GetMemSettingTag(tag);
    if (t != nullptr) t->DeleteSetting(name);
    return 1;
}

BOOL MemSettings::GetSettingsByTag(const char* tag, WOSMemSettingsCallback callback,
                                   void* context) {
    MemSettingTag* t = GetMemSettingTag(tag);
    return t != nullptr ? t->GetSettings(callback, context) : 1;
}

// ---------------------------------------------------------------------------------------------
// C-style access

char* WOSMemSettingsGet(const char* name, const char* tag) {
    // Until gMemSettings exists, reads give null and writes give 0, so the typed getters below
    // return their defaults.
    return gMemSettings != nullptr ? gMemSettings->GetSetting(name, tag) : nullptr;
}

BOOL WOSMemSettingsSet(const char* name, const char* value, const char* tag) {
    return gMemSettings != nullptr ? gMemSettings->SetSetting(name, value, tag) : 0;
}

BOOL WOSMemSettingsGetBoolean(const char* name, const char* tag, BOOL defaultValue) {
    char* value = WOSMemSettingsGet(name, tag);
    if (value == nullptr) return defaultValue;
    // Any value equal to "true" ignoring case reads as 1; every other stored text, including
    // "FALSE", reads as 0.
    BOOL result = strcasecmp(value, kTrueText) == 0 ? 1 : 0;
    VTMem_Free(value);
    return result;
}

BOOL WOSMemSettingsSetBoolean(const char* name, BOOL b, const char* tag) {
    return WOSMemSettingsSet(name, b ? kTrueText : kFalseText, tag);
}

DWORD WOSMemSettingsGetDWORD(const char* name, const char* tag, DWORD defaultValue) {
    char* value = WOSMemSettingsGet(name, tag);
    if (value == nullptr) return defaultValue;
    // atoi stops at the first non-digit, so a value that is not a number reads as 0 rather than as
    // the default.
    DWORD result = static_cast<DWORD>(std::atoi(value));
    VTMem_Free(value);
    return result;
}

BOOL WOSMemSettingsSetDWORD(const char* name, DWORD n, const char* tag) {
    char text[kNumberTextSize];
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(n));
    return WOSMemSettingsSet(name, text, tag);
}

uint64_t WOSMemSettingsGetULongLong(const char* name, const char* tag, uint64_t defaultValue) {
    char* value = WOSMemSettingsGet(name, tag);
    if (value == nullptr) return defaultValue;
    // The value is parsed in base 10, so a "0x" prefix is not read as hexadecimal.
    uint64_t result = std::strtoull(value, nullptr, kDecimalBase);
    VTMem_Free(value);
    return result;
}

BOOL WOSMemSettingsSetULongLong(const char* name, uint64_t n, const char* tag) {
    char text[kNumberTextSize];
    std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(n));
    return WOSMemSettingsSet(name, text, tag);
}

BOOL WOSMemSettingsGetSettingsByTag(const char* tag, WOSMemSettingsCallback callback,
                                    void* context) {
    return gMemSettings != nullptr ? gMemSettings->GetSettingsByTag(tag, callback, context) : 0;
}
