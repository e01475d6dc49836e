#pragma once
// Trace log, per-user home folder and the shared block of process-wide flags.
//
// Home folder: "H/vantrell/U" (H: $HOME when set, else the password database; U: gUserName).
// Trace file: "H/vantrell/trace/trace<local start time>", written only while the marker file
// "H/vantrell/trace/trace" exists. Shared block: a System V segment (key 0x0BBE2319, or the
// number in VANTRELL_SHM_KEY; "private" there gives a segment of this process alone) holding the
// trace level, 1007 flag slots and a trace ring.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/os/OS.h"

// ---------------------------------------------------------------------------------------------
// Flag slots used by the system (values 0 or 1).

constexpr DWORD VT_FLAG_TASK_TABLE_CHANGED = 27;
constexpr DWORD VT_FLAG_DOWNLOAD_THROTTLE_BYPASS = 29;
constexpr DWORD VT_FLAG_SYSTEM_SYNC_RUNNING = 41;
constexpr DWORD VT_FLAG_TEAM_FOLDER_REFRESH = 42;
constexpr DWORD VT_FLAG_DISTRIBUTED_LOCKING = 52;  // "EnableDistributedLocking"
constexpr DWORD VT_FLAG_OFFLINE = 53;              // the service stopped answering
constexpr DWORD VT_FLAG_ATTACH_DISABLED = 58;      // "DisableClientAttach"
constexpr DWORD VT_FLAG_FORCE_LOCK = 59;           // "ForceLock"
constexpr DWORD VT_FLAG_DELAY_SYNC = 63;           // "DelaySync"
constexpr DWORD VT_FLAG_OFFLINE_ENABLED = 65;      // "EnableOffline"
constexpr DWORD VT_FLAG_OFFLINE_FORCED = 70;       // offline forced by the user

// ---------------------------------------------------------------------------------------------
// Shared block layout

constexpr key_t VT_SHM_DEFAULT_KEY = 0x0BBE2319;
constexpr const char* VT_SHM_KEY_ENV = "VANTRELL_SHM_KEY";
constexpr size_t VT_SHM_SIZE = 1056664;
constexpr DWORD VT_FLAG_SLOT_COUNT = 1007;  // slots 0 to 1006
constexpr size_t VT_SHM_LEVEL_OFFSET = 0;
constexpr size_t VT_SHM_SLOTS_OFFSET = 8;
constexpr size_t VT_SHM_RING_READ_OFFSET = 8080;
constexpr size_t VT_SHM_RING_WRITE_OFFSET = 8088;
constexpr size_t VT_SHM_RING_OFFSET = 8096;
constexpr size_t VT_TRACE_RING_SIZE = 1048568;

// Size of gUserName including its terminator.
constexpr size_t VT_USER_NAME_SIZE = 256;
// Smallest buffer callers pass to VTSystemInfo_GetHomePath.
constexpr size_t VT_HOME_PATH_SIZE = 1024;

// The signed-in user name; "vantrell" until VTSystemInfo_Initialize.
extern char gUserName[VT_USER_NAME_SIZE];
// Process-wide recursive locks made by the initialisers; gLock guards the trace ring.
extern VTLOCK gLock;
extern VTLOCK gRLock;

// ---------------------------------------------------------------------------------------------
// Initialisation and home folder

// Creates the locks, sets gUserName, attaches the shared block, creates "H/vantrell/" and its
// "trace" folder, purges old trace files and, when the marker file exists, starts a new trace
// file. Always 1.
BOOL VTSystemInfo_Initialize(const char* userName);
// Locks and shared block only; always 1.
BOOL VTSystemInfo_client_Initialize();
// "H/vantrell/<gUserName>[/subFolder]" into `buffer` (at least VT_HOME_PATH_SIZE bytes). The first
// two levels are always created, the sub-folder only when `create` is true.
void VTSystemInfo_GetHomePath(char* buffer, const char* subFolder, BOOL create);

// ---------------------------------------------------------------------------------------------
// Trace log

// Writes "~<seconds since 1970>~ <text>" while a trace stream is open. The text is cut to 1999
// bytes; a text containing "unknown error" is dropped. `level` filters nothing.
void TracePrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Deletes the files (not folders) of `folder` modified ten days or more ago.
void PurgeTraceFile(const char* folder);
// Pushes buffered trace text to the file. The client itself never needs it; tests and tools do.
void VTSystemInfo_FlushTrace();

// ---------------------------------------------------------------------------------------------
// Shared block

// A segment under a key is created private to the user (0600) and one found there is attached
// only when the user both created and owns it, nobody else may attach it and it is at least
// `size` bytes; others are refused. VTSystemInfo_Initialize then keeps the flags in a block of
// this process alone (and says why in the trace and on standard error), and removes the named
// block at a clean exit when no other process still has it attached.

// Creates (or opens) the segment, attaches and zero-fills it; null on failure or refusal.
void* CreateSharedMemory(size_t size, key_t key);
// Opens an existing segment only; zero-fills when `clear`; null if missing, refused or not
// attachable.
void* GetSharedMemory(size_t size, key_t key, BOOL clear);

void SetTraceLevel(uint64_t level);
uint64_t VTSystemInfo_GetTraceLevel();  // 0 while no block is attached

// Ignored for slots above 1006 or while no block is attached.
void WOSTraceCounterSet(DWORD slot, uint64_t value);
// All ones for slots above 1006 or while no block is attached.
uint64_t WOSTraceCounterGet(DWORD slot);

// Appends `text` to the ring when `level` is at most the trace level. 0 without a block, else 1.
int VTSystemInfo_AddTraceString(int level, const char* text);
// Ring text written since the last call, as a new string (VTMem_Free it); null when nothing new.
char* VTSystemInfo_GetTraceString();

// ---------------------------------------------------------------------------------------------
// Task-progress and message-box hooks: the scheduler and other parts call them at the matching
// events; this client shows no progress through them, so they accept anything and do nothing.

template <typename... A>
inline void WOSAddTaskSize(A&&...) {}
template <typename... A>
inline void WOSDecTaskSize(A&&...) {}
template <typename... A>
inline void WOSSetTaskSize(A&&...) {}
template <typename... A>
inline void WOSNotifyTaskChange(A&&...) {}
template <typename... A>
inline void WOSDeleteRunningTask(A&&...) {}
template <typename... A>
inline void WOSDelTask(A&&...) {}
template <typename... A>
inline BOOL WOSSetTask(A&&...) {
    return 1;
}
template <typename... A>
inline BOOL WOSSetTaskEx(A&&...) {
    return 1;
}
template <typename... A>
inline int WOSMsgBox(A&&...) {
    return 0;
}
