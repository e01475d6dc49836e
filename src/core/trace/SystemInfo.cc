// Home folder, initialisation, the shared block of flags and its trace ring.
#include <ftw.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/trace/Trace.h"
#include "core/trace/TraceStream.h"

char gUserName[VT_USER_NAME_SIZE] = "vantrell";
VTLOCK gLock = nullptr;
VTLOCK gRLock = nullptr;

namespace {

// The flags switch uploads and locking on and off: the block is the user's alone.
constexpr int kShmMode = 0600;
constexpr mode_t kShmPermissionBits = 0777;
constexpr mode_t kShmOthersBits = 0077;
// A lookup of the key may meet a segment that is being created or removed at that moment.
constexpr int kAttachAttempts = 3;
constexpr const char* kPrivateKeyWord = "private";
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;
constexpr const char* kClientFolder = "vantrell";
constexpr const char* kTraceFolder = "trace";
constexpr const char* kTraceMarker = "trace";
constexpr size_t kStampSize = 64;
// The home folder holds the user's cached files and their names: private to the user.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPermissionBits = 07777;
// Descriptors the tree walk may keep open.
constexpr int kWalkDescriptors = 16;

std::atomic<unsigned char*> gShared{nullptr};
std::once_flag gLocksOnce;
std::mutex gAttachLock;
// The named segment this process attached (-1: none, or a block of this process alone), and
// why a named segment was refused (empty when none was). Guarded by gAttachLock.
int gSharedId = -1;
std::string gRefusal;

void CreateLocks() {
    std::call_once(gLocksOnce, [] {
        gLock = VTLock_Create();
        gRLock = VTLock_Create();
    });
}

// The key of the shared block: VANTRELL_SHM_KEY as a decimal or 0x-prefixed hexadecimal number,
// or "private" for a segment of this process alone. A value that is not a number is taken as
// "private" too, so a typo never lets a test touch a running client's flags.
bool SharedKey(key_t* key) {
    const char* text = std::getenv(VT_SHM_KEY_ENV);
    if (text == nullptr || *text == '\0') {
        *key = VT_SHM_DEFAULT_KEY;
        return true;
    }
    if (std::strcmp(text, kPrivateKeyWord) == 0) return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    unsigned long value = std::strtoul(hex ? text + 2 : text, &end, hex ? kHexBase : kDecimalBase);
    if (end == text || *end != '\0') return false;
    *key = static_cast<key_t>(value);
    return true;
}

// What a segment found under the key is to this process.
enum class SegmentUse { kTrusted, kForeign, kOpen, kTooSmall };

// Only a segment that this user both created and owns, that nobody else may attach, and that
// holds the whole block is used: the creator of a segment may change its owner and mode at any
// time, and a segment others may attach lets them set the flags (offline, locking) of this
// client.
SegmentUse Judge(const shmid_ds& ds, size_t size) {
    const uid_t me = geteuid();
    if (ds.shm_perm.uid != me || ds.shm_perm.cuid != me) return SegmentUse::kForeign;
    if ((ds.shm_perm.mode & kShmOthersBits) != 0) return SegmentUse::kOpen;
    if (ds.shm_segsz < size) return SegmentUse::kTooSmall;
    return SegmentUse::kTrusted;
}

std::string Describe(key_t key, const shmid_ds& ds, SegmentUse use) {
    char text[kStampSize * 2];
    const char* what = use == SegmentUse::kForeign ? "belongs to another user"
                       : use == SegmentUse::kOpen  ? "is open to other users"
                                                   : "is too small";
    std::snprintf(text, sizeof(text), "segment 0x%x %s (owner %u, creator %u, mode %03o)",
                  static_cast<unsigned>(key), what, static_cast<unsigned>(ds.shm_perm.uid),
                  static_cast<unsigned>(ds.shm_perm.cuid),
                  static_cast<unsigned>(ds.shm_perm.mode & kShmPermissionBits));
    return text;
}

// Attaches the segment of `key`, creating it (private to the user, zero-filled) when `create`
// is true and it does not exist. A segment found under the key is attached only when it is
// trusted; one of this user's own that nobody has attached but that may not be used as it is
// (left open by an older client) is removed and made anew. Null with the reason in `why`.
void* OpenSegment(size_t size, key_t key, bool create, bool clear, int* idOut, std::string* why) {
    for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
        bool created = false;
        int id = shmget(key, 0, 0);
        if (id < 0 && errno == ENOENT && create) {
            id = shmget(key, size, IPC_CREAT | IPC_EXCL | kShmMode);
            if (id < 0 && errno == EEXIST) continue;  // made by another process just now
            created = id >= 0;
        }
        if (id < 0) {
            *why = std::string("segment lookup failed: ") + std::strerror(errno);
            return nullptr;
        }
        shmid_ds ds{};
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            if (errno == EINVAL || errno == EIDRM) continue;  // removed meanwhile
            *why = std::string("segment cannot be examined: ") + std::strerror(errno);
            return nullptr;
        }
        const SegmentUse use = Judge(ds, size);
        if (use != SegmentUse::kTrusted) {
            *why = Describe(key, ds, use);
            if (use != SegmentUse::kForeign && ds.shm_nattch == 0 && create &&
                shmctl(id, IPC_RMID, nullptr) == 0) {
                continue;
            }
            return nullptr;
        }
        void* block = shmat(id, nullptr, 0);
        if (block == reinterpret_cast<void*>(-1)) {
            *why = std::string("segment cannot be attached: ") + std::strerror(errno);
            return nullptr;
        }
        if (clear || created) std::memset(block, 0, size);
        if (idOut != nullptr) *idOut = id;
        why->clear();
        return block;
    }
    *why = "segment keeps changing under its key";
    return nullptr;
}

// At a clean exit the named block goes when no other process of the user still has it
// attached; flags left in it would otherwise outlive every client.
void ReleaseSharedBlock() {
    int id = -1;
    {
        std::lock_guard<std::mutex> hold(gAttachLock);
        id = gSharedId;
    }
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return;
    // This process's own attachment is still counted.
    if (ds.shm_nattch <= 1 && ds.shm_perm.uid == geteuid()) shmctl(id, IPC_RMID, nullptr);
}

void AttachSharedBlock() {
    std::lock_guard<std::mutex> hold(gAttachLock);
    if (gShared.load() != nullptr) return;
    key_t key = IPC_PRIVATE;
    void* block = nullptr;
    if (SharedKey(&key)) {
        block = OpenSegment(VT_SHM_SIZE, key, true, false, &gSharedId, &gRefusal);
        if (block != nullptr) {
            static std::once_flag release;
            std::call_once(release, [] { std::atexit(ReleaseSharedBlock); });
        } else {
            // The flags of a segment someone else controls would be theirs to set: this client
            // keeps its own instead, which only other processes of this user would miss.
            std::fprintf(stderr, "vantrell: shared flag block not used: %s\n", gRefusal.c_str());
        }
    }
    if (block == nullptr) block = CreateSharedMemory(VT_SHM_SIZE, IPC_PRIVATE);
    gShared.store(static_cast<unsigned char*>(block));
}

// Traces why the named block was refused, for the trace file just started.
void TraceRefusal() {
    std::string why;
    {
        std::lock_guard<std::mutex> hold(gAttachLock);
        why = gRefusal;
    }
    if (!why.empty()) {
        TracePrintf(1, "[SysInfo]shared flag block kept private: %s\n", why.c_str());
    }
}

uint64_t* Field(size_t offset) {
    unsigned char* base = gShared.load(std::memory_order_acquire);
    return base == nullptr ? nullptr : reinterpret_cast<uint64_t*>(base + offset);
}

uint64_t LoadField(const uint64_t* field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

void StoreField(uint64_t* field, uint64_t value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}

// The user's home directory: $HOME, else the password database; empty if neither is known.
bool HomeDirectory(char* buffer, size_t size) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        passwd* entry = getpwuid(getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || *home == '\0') {
        buffer[0] = '\0';
        return false;
    }
    std::snprintf(buffer, size, "%s", home);
    return true;
}

// Copies `text` into a caller buffer of VT_HOME_PATH_SIZE bytes, cut to fit.
void CopyPath(char* buffer, const std::string& text) {
    const size_t n = std::min(text.size(), VT_HOME_PATH_SIZE - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Gives an entry of the home tree the private mode of its kind; links are left alone.
void TightenEntry(const char* path, const struct stat& st) {
    mode_t wanted;
    if (S_ISDIR(st.st_mode)) {
        wanted = kPrivateFolderMode;
    } else if (S_ISREG(st.st_mode)) {
        wanted = kPrivateFileMode;
    } else {
        return;
    }
    if ((st.st_mode & kPermissionBits) != wanted) chmod(path, wanted);
}

int TightenVisit(const char* path, const struct stat* st, int kind, FTW*) {
    if (kind != FTW_SL && kind != FTW_NS && st != nullptr) TightenEntry(path, *st);
    return 0;
}

// Makes one folder (its parent exists) private to the user, tightening an existing one.
void MakePrivateFolder(const std::string& path) {
    if (mkdir(path.c_str(), kPrivateFolderMode) == 0) {
        chmod(path.c_str(), kPrivateFolderMode);  // the umask may have taken bits away
        return;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) TightenEntry(path.c_str(), st);
}

// Makes every missing folder of `below` under the existing folder `base` private.
void MakePrivateFolders(const std::string& base, const std::string& below) {
    std::string path = base;
    size_t start = 0;
    while (start <= below.size()) {
        size_t slash = below.find('/', start);
        std::string part =
            below.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty()) {
            if (path.empty() || path.back() != '/') path += '/';
            path += part;
            if (GetFileAttributes(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
                MakePrivateFolder(path);
            }
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
}

// "H/vantrell/" into `buffer`, created private; false without a home directory.
bool ClientFolder(char* buffer) {
    char home[VT_HOME_PATH_SIZE];
    if (!HomeDirectory(home, sizeof(home))) {
        buffer[0] = '\0';
        return false;
    }
    std::string folder = std::string(home) + "/" + kClientFolder;
    if (GetFileAttributes(folder.c_str()) == INVALID_FILE_ATTRIBUTES) MakePrivateFolder(folder);
    CopyPath(buffer, folder + "/");
    return true;
}

void Append(char* buffer, const char* part) {
    CopyPath(buffer, std::string(buffer) + part);
}

void StartTraceFile(const char* traceFolder) {
    const std::string marker = std::string(traceFolder) + "/" + kTraceMarker;
    FILE* probe = std::fopen(marker.c_str(), "r");
    if (probe == nullptr) return;
    std::fclose(probe);
    time_t now = std::time(nullptr);
    tm local;
    char stamp[kStampSize] = "";
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H %M %S", &local);
    }
    const std::string file = marker + stamp;
    VTTrace_OpenStream(file.c_str());
    chmod(file.c_str(), kPrivateFileMode);
}

}  // namespace

BOOL VTSystemInfo_Initialize(const char* userName) {
    CreateLocks();
    if (userName != nullptr) std::snprintf(gUserName, sizeof(gUserName), "%s", userName);
    AttachSharedBlock();
    char folder[VT_HOME_PATH_SIZE];
    if (!ClientFolder(folder)) return 1;
    // A home folder made by an earlier version may be open to other users: close it, and
    // everything in it, before anything else is written there.
    nftw(folder, TightenVisit, kWalkDescriptors, FTW_PHYS);
    MakePrivateFolders(folder, kTraceFolder);
    Append(folder, kTraceFolder);
    PurgeTraceFile(folder);
    StartTraceFile(folder);
    TraceRefusal();
    return 1;
}

BOOL VTSystemInfo_client_Initialize() {
    CreateLocks();
    AttachSharedBlock();
    TraceRefusal();
    return 1;
}

void VTSystemInfo_GetHomePath(char* buffer, const char* subFolder, BOOL create) {
    if (buffer == nullptr) return;
    if (!ClientFolder(buffer)) return;
    const std::string client(buffer);
    MakePrivateFolders(client, gUserName);
    Append(buffer, gUserName);
    if (subFolder == nullptr) return;
    const std::string user(buffer);
    Append(buffer, "/");
    Append(buffer, subFolder);
    if (create) MakePrivateFolders(user, subFolder);
}

void* CreateSharedMemory(size_t size, key_t key) {
    if (key != IPC_PRIVATE) {
        std::string why;
        return OpenSegment(size, key, true, true, nullptr, &why);
    }
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | kShmMode);
    if (id < 0) return nullptr;
    void* block = shmat(id, nullptr, 0);
    // A private segment is marked for removal at once: it goes away with the last detach, so
    // nothing is left behind when the process ends.
    shmctl(id, IPC_RMID, nullptr);
    if (block == reinterpret_cast<void*>(-1)) return nullptr;
    std::memset(block, 0, size);
    return block;
}

void* GetSharedMemory(size_t size, key_t key, BOOL clear) {
    std::string why;
    return OpenSegment(size, key, false, clear != 0, nullptr, &why);
}

void SetTraceLevel(uint64_t level) {
    if (uint64_t* field = Field(VT_SHM_LEVEL_OFFSET)) StoreField(field, level);
}

uint64_t VTSystemInfo_GetTraceLevel() {
    const uint64_t* field = Field(VT_SHM_LEVEL_OFFSET);
    return field == nullptr ? 0 : LoadField(field);
}

void WOSTraceCounterSet(DWORD slot, uint64_t value) {
    if (slot >= VT_FLAG_SLOT_COUNT) return;
    if (uint64_t* field = Field(VT_SHM_SLOTS_OFFSET + sizeof(uint64_t) * slot)) {
        StoreField(field, value);
    }
}

uint64_t WOSTraceCounterGet(DWORD slot) {
    if (slot >= VT_FLAG_SLOT_COUNT) return ~uint64_t{0};
    const uint64_t* field = Field(VT_SHM_SLOTS_OFFSET + sizeof(uint64_t) * slot);
    return field == nullptr ? ~uint64_t{0} : LoadField(field);
}

int VTSystemInfo_AddTraceString(int level, const char* text) {
    unsigned char* base = gShared.load(std::memory_order_acquire);
    if (base == nullptr) return 0;
    if (text == nullptr || level < 0 ||
        static_cast<uint64_t>(level) > VTSystemInfo_GetTraceLevel()) {
        return 1;
    }
    constexpr size_t R = VT_TRACE_RING_SIZE;
    unsigned char* ring = base + VT_SHM_RING_OFFSET;
    size_t n = std::strlen(text);
    // A text longer than the ring would overrun it; only its end can be kept.
    if (n >= R) {
        text += n - (R - 1);
        n = R - 1;
    }
    VTLockGuard hold(gLock);
    uint64_t* writeField = Field(VT_SHM_RING_WRITE_OFFSET);
    // The block is shared with other processes: a position out of range is taken as the start.
    size_t w = LoadField(writeField);
    if (w >= R) w = 0;
    if (w + n < R) {
        std::memcpy(ring + w, text, n);
        w += n;
    } else {
        const size_t head = R - w;
        std::memcpy(ring + w, text, head);
        std::memcpy(ring, text + head, n - head);
        w = n - head;
    }
    StoreField(writeField, w);
    return 1;
}

char* VTSystemInfo_GetTraceString() {
    unsigned char* base = gShared.load(std::memory_order_acquire);
    if (base == nullptr) return nullptr;
    constexpr size_t R = VT_TRACE_RING_SIZE;
    const unsigned char* ring = base + VT_SHM_RING_OFFSET;
    VTLockGuard hold(gLock);
    uint64_t* readField = Field(VT_SHM_RING_READ_OFFSET);
    size_t r = LoadField(readField);
    size_t w = LoadField(Field(VT_SHM_RING_WRITE_OFFSET));
    if (r >= R) r = 0;
    if (w >= R) w = 0;
    if (r == w) return nullptr;
    const size_t first = w > r ? w - r : R - r;
    const size_t second = w > r ? 0 : w;
    auto* out = static_cast<char*>(VTMem_Allocate(first + second + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, ring + r, first);
    std::memcpy(out + first, ring, second);
    out[first + second] = '\0';
    StoreField(readField, w);
    return out;
}
