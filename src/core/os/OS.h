#pragma once
// Portable system layer: a small Win32-style interface (handles, events, waits, threads, files,
// directory searches, times, atomic counters, the last error, recursive locks, memory, GUIDs)
// implemented on POSIX. Names, argument orders and result conventions follow the Win32 calls they
// imitate; the semantics are the ones the rest of the client relies on, which differ in places
// (attribute value 2 for folders, RemoveDirectory returning 0 on success, system times in
// milliseconds since 1970).
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/os/Normalize.h"

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef uint64_t ULONGLONG;
// A system time: milliseconds since 1970-01-01 UTC.
typedef uint64_t SYSTEMTIME;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// ---------------------------------------------------------------------------------------------
// Results and well-known numbers

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Error numbers the higher layers store with SetLastError themselves.
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;

// The folder attribute of this whole system (not the Win32 value).
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 2;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// CreateFile access (the low two bits count): 3 read and write, 2 write only, 0 or 1 read only.
constexpr DWORD VT_ACCESS_READ = 1;
constexpr DWORD VT_ACCESS_WRITE = 2;
constexpr DWORD VT_ACCESS_READWRITE = 3;

// CreateFile dispositions.
constexpr DWORD VT_CREATE_IF_MISSING = 1;  // O_CREAT
constexpr DWORD VT_CREATE_NEW = 2;         // O_CREAT | O_EXCL
constexpr DWORD VT_TRUNCATE_EXISTING = 3;  // O_TRUNC, the file must exist
constexpr DWORD VT_OPEN_EXISTING = 4;      // as it is
constexpr DWORD VT_OPEN_ALWAYS_SYNC = 5;   // O_CREAT | O_DSYNC, content kept

// SetFilePointer methods: 0 seeks from the start, every other value from the end.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_END = 2;

// Size of the text form of a GUID including its terminator.
constexpr size_t VT_GUID_STRING_SIZE = 37;
// Name field of a search result, including its terminator.
constexpr size_t VT_FIND_NAME_SIZE = 512;
// Directory path kept by a search handle, including its terminator.
constexpr size_t VT_HANDLE_PATH_SIZE = 1024;
// Smallest buffer SystemTimeToLocalString writes into.
constexpr size_t VT_LOCAL_TIME_STRING_SIZE = 100;

// ---------------------------------------------------------------------------------------------
// Handles

// Kinds of _tagHANDLE.
constexpr uint64_t VT_HANDLE_EVENT = 1;
constexpr uint64_t VT_HANDLE_THREAD = 2;
constexpr uint64_t VT_HANDLE_FILE = 3;
constexpr uint64_t VT_HANDLE_SEARCH = 4;

// One record serves every kind of handle; a null handle means failure.
struct _tagHANDLE {
    uint64_t kind;
    pthread_cond_t condition;  // event
    pthread_mutex_t mutex;     // event: guards the two flags
    uint8_t signalled;         // event
    uint8_t manualReset;       // event
    pthread_t thread;          // thread
    uint8_t joined;            // thread: already waited for, so never joined or detached again
    int32_t descriptor;        // open file
    void* directoryStream;     // directory search (DIR*)
    char directoryPath[VT_HANDLE_PATH_SIZE];  // directory search
};
typedef _tagHANDLE* HANDLE;

// Result of FindFirstFile, FindNextFile and WOSGetFileAttributesEx, in caller-owned memory.
struct _tagFINDDATA {
    char cFileName[VT_FIND_NAME_SIZE];  // entry name (searches only), NFKC-normalised when shorter
    uint64_t dwFileAttributes;          // 2 for a directory, else 0
    uint64_t nFileSize;                 // bytes
    uint64_t ftLastWriteTime;           // ms since 1970 (whole seconds x 1000)
};

// ---------------------------------------------------------------------------------------------
// Memory and locks

void* VTMem_Allocate(size_t size);
void VTMem_Free(void* p);

typedef pthread_mutex_t* VTLOCK;
// A recursive mutex on the heap; null if it cannot be created.
VTLOCK VTLock_Create();
int VTLock_Lock(VTLOCK lock);    // 0 on success
int VTLock_Unlock(VTLOCK lock);  // 0 on success
void VTLock_Destroy(VTLOCK lock);

// Holds a VTLOCK for a scope; a null lock is ignored.
class VTLockGuard {
public:
    explicit VTLockGuard(VTLOCK lock) : lock_(lock) {
        if (lock_ != nullptr) VTLock_Lock(lock_);
    }
    ~VTLockGuard() {
        if (lock_ != nullptr) VTLock_Unlock(lock_);
    }
    VTLockGuard(const VTLockGuard&) = delete;
    VTLockGuard& operator=(const VTLockGuard&) = delete;

private:
    VTLOCK lock_;
};

// Atomic +1 / -1; each returns the new value.
LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);

// The last error is kept per thread, so a failure on one thread never shows up in another's.
void SetLastError(DWORD code);
DWORD GetLastError();

// ---------------------------------------------------------------------------------------------
// GUIDs

typedef struct _GUID {
    unsigned char bytes[16];
} GUID;

void UuidCreate(GUID* guid);                          // random, version 4
char* GetStringFromGUID(const GUID* guid);            // new 37-byte upper-case text; VTMem_Free it
char* GUID2String(const GUID* guid);                  // same as GetStringFromGUID
int GetGUIDFromString(const char* text, GUID* guid);  // 0 on success, -1 on failure

// ---------------------------------------------------------------------------------------------
// Events, threads and waits

// The attributes and name are ignored.
HANDLE CreateEvent(void* attributes, BOOL manualReset, BOOL initialState,
                   const char* name = nullptr);
BOOL SetEvent(HANDLE h);    // 0 unless h is an event
BOOL ResetEvent(HANDLE h);  // 0 unless h is an event
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. A thread handle is joined (time-out ignored), once.
DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs);

typedef unsigned (*VT_THREAD_START)(void* arg);
// Security, stack size and the last two arguments are ignored. Null if the thread cannot start.
HANDLE _beginthreadex(void* security, unsigned stackSize, VT_THREAD_START start, void* arg,
                      unsigned initFlag = 0, unsigned* threadId = nullptr);
void _endthreadex(unsigned code);  // nothing: a thread ends by returning

// File: closes the descriptor; thread: detaches it; event: destroys it. Frees the record.
BOOL CloseHandle(HANDLE h);

// ---------------------------------------------------------------------------------------------
// Files (UTF-8 paths; Boolean results are 1/0, errno becomes the last error on failure)

// Share mode, security and the last two arguments are ignored. Permission bits 0666.
HANDLE CreateFile(const char* path, DWORD access, DWORD shareMode, void* securityAttributes,
                  DWORD disposition, DWORD flags = 0, HANDLE templateFile = nullptr);
BOOL ReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, void* overlapped);
BOOL WriteFile(HANDLE h, const void* buffer, DWORD length, DWORD* done, void* overlapped);
// With `high`, the offset is the low 32 bits of `low` plus *high << 32; without it, `low` itself.
// Returns the new position or -1.
int64_t SetFilePointer(HANDLE h, int64_t low, LONG* high, DWORD method);
BOOL SetEndOfFile(HANDLE h);
BOOL Flush(HANDLE h);  // fsync; always 1
DWORD GetFileSize(HANDLE h, DWORD* high);
DWORD WOSGetFileSize(const char* path, DWORD* high);  // final link not followed
// 2 for a directory, 0 for anything else, INVALID_FILE_ATTRIBUTES when it cannot be examined.
// A final symbolic link is examined itself.
DWORD GetFileAttributes(const char* path);
// Follows links; fills everything but the name. Last error untouched.
BOOL WOSGetFileAttributesEx(const char* path, _tagFINDDATA* data);
// Creates the folder and its parents. Returns GetFileAttributes' 0 or 2 when the path exists,
// else the result of the final mkdir (0 or -1). `path` is modified while it runs, then restored.
int EnsureDirectoryExist(char* path);
BOOL DeleteFile(const char* path);
BOOL MoveFile(const char* oldPath, const char* newPath);  // replaces an existing target
int RemoveDirectory(const char* path);                    // 0 on success, -1 on failure
// Always overwrites the destination. An empty source gives 0 (and an empty destination).
BOOL WOSCopyFile(const char* source, const char* destination, BOOL failIfExists);

// The first argument is the directory itself, not a pattern. "." and ".." are returned too.
HANDLE FindFirstFile(const char* directory, _tagFINDDATA* data);
BOOL FindNextFile(HANDLE h, _tagFINDDATA* data);
BOOL FindClose(HANDLE h);

// ---------------------------------------------------------------------------------------------
// Times

// Wall-clock milliseconds since 1970-01-01 UTC (not since start-up); 0 if the clock is unreadable.
uint64_t GetTickCount();
void GetSystemTime(SYSTEMTIME* t);
void AddSecondsToSystemTime(SYSTEMTIME* t, int64_t seconds);
void ReduceSecondsFromSystemTime(SYSTEMTIME* t, int64_t seconds);
// "%Y-%m-%d %H:%M:%S" in local time into a buffer of at least VT_LOCAL_TIME_STRING_SIZE bytes.
void SystemTimeToLocalString(SYSTEMTIME t, char* buffer);
