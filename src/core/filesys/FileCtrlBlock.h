#pragma once
// FileCtrlBlock: the in-memory state of one open file or folder. This holds what the catalogue
// look-up fills in and the identity it records in the row's RunTimeData; content handling
// comes with the open-file code.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/os/OS.h"

// Share mode not recorded yet.
inline constexpr uint64_t kShareModeNone = ~0ULL;
// Identities of live blocks never fall below this value (RunTimeData 1 means "none").
inline constexpr int64_t kFirstBlockIdentity = 257;

class FileCtrlBlock {
public:
    FileCtrlBlock(const char* path, uint64_t shareMode);
    FileCtrlBlock(const FileCtrlBlock&) = delete;
    FileCtrlBlock& operator=(const FileCtrlBlock&) = delete;

    // The live block with this identity, or null when none is alive.
    static FileCtrlBlock* FromIdentity(int64_t identity);

    LONG AddRef();
    // Drops a reference; the block goes with the last one.
    void Release();

    const char* Path() const { return m_Path.c_str(); }
    int64_t Identity() const { return m_Identity; }

    uint64_t m_ShareMode;
    uint64_t m_Dirty = 0;
    uint64_t m_State = 0;
    bool m_IsFolder = false;
    // Set when the catalogue look-up created the block (its caller owns the first reference).
    bool m_FoundNotCreated = false;
    uint64_t m_SyncedOffset = 0;
    uint64_t m_LastOffset = 0;
    bool m_Uploading = false;
    bool m_NewFile = false;
    uint64_t m_FileSize = 0;
    uint64_t m_ChangeVersion = 0;

private:
    ~FileCtrlBlock();

    std::string m_Path;
    int64_t m_Identity;
    VTLOCK m_RefLock;
    LONG m_RefCount = 1;
};
