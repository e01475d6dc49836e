#pragma once
// Distributed file locks: while an editing application has a cloud file open, this client holds
// a lock on it at the service so that other users see who is editing it. The local record of
// held locks lives in "locks.db"; a monitor thread renews the locks and releases those whose
// file was closed or whose process ended.
//
// Browsing processes (file managers, previewers, browsers, indexers) never take locks.
// Lock order: the write lock is never taken while the lookup lock is held, and neither is held
// while a request to the service runs, except by the monitor pass which owns its rows.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ZOZEvizo;

// What the lock client needs from the layers above it; every member may be null.
struct VTLockHooks {
    // Files kept only in the local cache are never locked. Unset: no such files.
    bool (*isTier1OnlyFile)(const char* path);
    // The catalogue entry of the path has an open control block. Unset: none has.
    bool (*hasOpenControlBlock)(const char* path);
    // Folder the drive is mounted at. Unset: "$HOME/Vazar Oraru".
    const char* (*volumeRoot)();
};
void VTCloud_SetLockHooks(const VTLockHooks* hooks);

// Rows of the lock table: what HasLock says about a process's open of a path.
inline constexpr int kLockRefused = 0;      // another user holds it and locks are enforced
inline constexpr int kLockHeld = 1;         // this client holds the service lock
inline constexpr int kLockHeldByOther = 2;  // opened read-only while another user holds it

// Timings of the lock monitor; tests shorten them.
struct DistributedLockTimings {
    unsigned int monitorIntervalMs = 10000;
    unsigned int renewIntervalMs = 60000;
    unsigned int openGraceMs = 31000;  // a fresh row counts as open for this long
};

class DistributedLock {
public:
    using Timings = DistributedLockTimings;

    // folder: where "locks.db" lives (null: the home folder's "filesys").
    explicit DistributedLock(ZOZEvizo* client, const char* folder = nullptr,
                             Timings timings = Timings());
    ~DistributedLock();
    DistributedLock(const DistributedLock&) = delete;
    DistributedLock& operator=(const DistributedLock&) = delete;

    // Opens the database, forgets the rows of an earlier run and starts the monitor thread.
    bool Start();

    // True when the open by processId may go on.
    bool GrabFileLock(const char* path, uint32_t processId);
    // True when the file may be written.
    bool FileHasWriteLocked(const char* path);
    // True when any row exists for the path.
    bool IsFileLocked(const char* path);
    // One pass of the monitor: renews, releases and forgets rows.
    void MonitorProcess();
    bool FileIsOpen(const char* path, uint32_t processId);

    bool AddLockEntry(const char* path, uint32_t processId, int hasLock);
    bool DelLockEntry(const char* path, uint32_t processId);
    // HasLock of the row, or -1 when there is none.
    int GetLockEntryStatus(const char* path, uint32_t processId);
    bool SetFileOpened(const char* path, int opened);
    bool BeginTrans();
    bool EndTrans();

private:
    struct Statements;
    struct Row {
        std::string uri;
        uint32_t processId;
        int hasLock;
        int opened;
        int64_t lastPoll;
    };
    bool Open();
    void MonitorLoop();
    int StatusLocked(const char* path, uint32_t processId);
    bool AddLocked(const char* path, uint32_t processId, int hasLock);

    ZOZEvizo* m_client;
    std::string m_folder;
    Timings m_timings;
    std::recursive_mutex m_writeLock;   // writes and the open decision
    std::recursive_mutex m_lookupLock;  // lookups
    std::unique_ptr<Statements> m_db;
    uint64_t m_lastRenewal = 0;

    std::mutex m_stopLock;
    std::condition_variable m_stopChanged;
    bool m_stop = false;
    std::thread m_monitor;
};

// The process-wide lock client (created at sign-in), or null.
extern DistributedLock* gDistributedLock;

// True for processes that only browse files (no lock is taken for them).
bool IsExplorer(uint32_t processId);
// True for process id 0 and for any process whose executable can be named.
bool IsProcessAlive(uint32_t processId);
// True when the process holds a descriptor open on that file.
bool ProcessHasFileOpen(uint32_t processId, const std::string& file);
