// The shared block of flags against another local user: the block is the user's alone, a
// segment someone else made or can reach is never attached (its flags do not reach the client,
// the client's do not reach it), and the block goes away when the user's last client exits.
// The second client is a separate process (trace_shm_client_helper), as a real one would be.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace {

constexpr uid_t kOtherUid = 65534;  // "nobody"
constexpr mode_t kPermissionBits = 0777;
constexpr size_t kSmallSegment = 4096;

size_t SlotOffset(DWORD slot) {
    return VT_SHM_SLOTS_OFFSET + sizeof(uint64_t) * slot;
}

// A key of this test alone; the segment under it is removed before and after the test.
class Key {
public:
    explicit Key(unsigned salt)
        : key_(static_cast<key_t>(0x56570000u |
                                  ((static_cast<unsigned>(getpid()) * 8u + salt) & 0xFFFFu))) {
        Remove();
        char text[32];
        std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(key_));
        setenv(VT_SHM_KEY_ENV, text, 1);
    }
    ~Key() { Remove(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    key_t get() const { return key_; }
    int Id() const { return shmget(key_, 0, 0); }
    bool Exists() const { return Id() >= 0; }
    shmid_ds Stat() const {
        shmid_ds ds{};
        EXPECT_EQ(shmctl(Id(), IPC_STAT, &ds), 0);
        return ds;
    }
    void Remove() const {
        const int id = Id();
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }

private:
    key_t key_;
};

// What an attacker holds: a segment under the key, attached, with flags set the way that
// would hurt the victim (uploads silently stopped).
struct Planted {
    int id = -1;
    unsigned char* view = nullptr;
    uint64_t& At(DWORD slot) { return *reinterpret_cast<uint64_t*>(view + SlotOffset(slot)); }
    ~Planted() {
        if (view != nullptr) shmdt(view);
    }
};

bool Plant(const Key& key, size_t size, int mode, Planted* p) {
    p->id = shmget(key.get(), size, IPC_CREAT | IPC_EXCL | mode);
    if (p->id < 0) return false;
    void* view = shmat(p->id, nullptr, 0);
    if (view == reinterpret_cast<void*>(-1)) return false;
    p->view = static_cast<unsigned char*>(view);
    p->At(VT_FLAG_OFFLINE_FORCED) = 1;
    return true;
}

// Runs the second client with `args`; its standard output and error.
std::string RunClient(const std::string& args, int* status = nullptr) {
    const std::string command = std::string(SHM_CLIENT_HELPER) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    const int rc = pclose(pipe);
    if (status != nullptr) *status = rc;
    return out;
}

std::string Slot(DWORD slot, uint64_t value) {
    return std::to_string(slot) + "=" + std::to_string(value) + "\n";
}

TEST(SharedBlockGuardTest, BlockIsTheUsersAloneAndSharedByTheirClients) {
    Key key(0);
    ASSERT_EQ(VTSystemInfo_client_Initialize(), 1);
    ASSERT_TRUE(key.Exists());
    const shmid_ds ds = key.Stat();
    EXPECT_EQ(ds.shm_perm.mode & kPermissionBits, 0600u);
    EXPECT_EQ(ds.shm_perm.uid, geteuid());
    EXPECT_EQ(ds.shm_perm.cuid, geteuid());

    // Another client of the same user shares the flags both ways.
    WOSTraceCounterSet(VT_FLAG_DELAY_SYNC, 1);
    int status = -1;
    const std::string out = RunClient("63 70=1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, Slot(VT_FLAG_DELAY_SYNC, 1));
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED), 1u);
    // Its exit leaves the block to this process, which still has it attached.
    EXPECT_TRUE(key.Exists());
}

TEST(SharedBlockGuardTest, LastClientRemovesTheBlockAtACleanExit) {
    Key key(1);
    int status = -1;
    EXPECT_EQ(RunClient("70=1", &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(key.Exists()) << "the block outlived the user's last client";

    // Another process of the user holds the block: it stays, with the flag the client set.
    Planted other;
    ASSERT_TRUE(Plant(key, VT_SHM_SIZE, 0600, &other));
    other.At(VT_FLAG_OFFLINE_FORCED) = 0;
    EXPECT_EQ(RunClient("53=1"), "");
    EXPECT_TRUE(key.Exists());
    EXPECT_EQ(key.Id(), other.id);
    EXPECT_EQ(other.At(VT_FLAG_OFFLINE), 1u);
}

// Segments of this user that others can reach, or that cannot hold the block: while someone
// holds one, the client keeps its flags to itself, says why, and leaves the segment alone.
TEST(SharedBlockGuardTest, ReachableOrShortSegmentsAreRefused) {
    struct Case {
        const char* what;
        int mode;
        size_t size;
    } cases[] = {
        {"open to everyone", 0666, VT_SHM_SIZE},
        {"open to the group", 0660, VT_SHM_SIZE},
        {"readable by others", 0604, VT_SHM_SIZE},
        {"too small", 0600, kSmallSegment},
    };
    unsigned salt = 2;
    for (const Case& c : cases) {
        Key key(salt++);
        Planted attacker;
        ASSERT_TRUE(Plant(key, c.size, c.mode, &attacker)) << c.what;
        const std::string out = RunClient("70 53=1 53");
        // The client works (flags read 0, not "all set") on a block of its own.
        EXPECT_NE(out.find(Slot(VT_FLAG_OFFLINE_FORCED, 0)), std::string::npos) << c.what << out;
        EXPECT_NE(out.find(Slot(VT_FLAG_OFFLINE, 1)), std::string::npos) << c.what << out;
        EXPECT_NE(out.find("shared flag block not used"), std::string::npos) << c.what << out;
        EXPECT_EQ(attacker.At(VT_FLAG_OFFLINE), 0u) << c.what;
        EXPECT_EQ(key.Id(), attacker.id) << c.what;
    }
}

// Runs `body` as another user in a child process; true when it succeeded there.
template <class Body>
bool AsOtherUser(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Segments another uid made or owns, including one made by another user and handed over to
// this one (its maker can still change its mode and attach it at any time).
TEST(SharedBlockGuardTest, SegmentsOfAnotherUserAreRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "making segments of another uid needs root; this run is uid " << geteuid();
    }
    {
        // Made here, then given to another user.
        Key key(10);
        Planted attacker;
        ASSERT_TRUE(Plant(key, VT_SHM_SIZE, 0600, &attacker));
        shmid_ds ds = key.Stat();
        ds.shm_perm.uid = kOtherUid;
        ASSERT_EQ(shmctl(attacker.id, IPC_SET, &ds), 0);
        shmdt(attacker.view);
        attacker.view = nullptr;
        const std::string out = RunClient("70");
        EXPECT_EQ(out.find(Slot(VT_FLAG_OFFLINE_FORCED, 1)), std::string::npos) << out;
        EXPECT_NE(out.find("belongs to another user"), std::string::npos) << out;
        EXPECT_EQ(key.Id(), attacker.id) << "another user's segment was removed";
    }
    for (const bool handedOver : {false, true}) {
        Key key(11 + (handedOver ? 1 : 0));
        const key_t k = key.get();
        // The other user pre-creates the key with the flags set, detaches and goes away.
        ASSERT_TRUE(AsOtherUser([k, handedOver] {
            const int id = shmget(k, VT_SHM_SIZE, IPC_CREAT | IPC_EXCL | 0666);
            if (id < 0) return false;
            void* view = shmat(id, nullptr, 0);
            if (view == reinterpret_cast<void*>(-1)) return false;
            *reinterpret_cast<uint64_t*>(static_cast<unsigned char*>(view) +
                                         SlotOffset(VT_FLAG_OFFLINE_FORCED)) = 1;
            shmdt(view);
            if (!handedOver) return true;
            shmid_ds ds{};
            if (shmctl(id, IPC_STAT, &ds) != 0) return false;
            ds.shm_perm.uid = 0;
            ds.shm_perm.gid = 0;
            ds.shm_perm.mode = 0600;
            return shmctl(id, IPC_SET, &ds) == 0;
        })) << "handed over: "
            << handedOver;
        const int planted = key.Id();
        const std::string out = RunClient("70 53=1");
        EXPECT_NE(out.find(Slot(VT_FLAG_OFFLINE_FORCED, 0)), std::string::npos)
            << "handed over: " << handedOver << "\n"
            << out;
        EXPECT_EQ(key.Id(), planted);
        void* view = shmat(planted, nullptr, SHM_RDONLY);
        ASSERT_NE(view, reinterpret_cast<void*>(-1));
        EXPECT_EQ(*reinterpret_cast<uint64_t*>(static_cast<unsigned char*>(view) +
                                               SlotOffset(VT_FLAG_OFFLINE)),
                  0u);
        shmdt(view);
    }
}

// In the client itself: the refused block's flags are not seen, the client's own flags work,
// and the trace says why the block was not used.
TEST(SharedBlockGuardTest, RefusalIsTracedAndTheClientKeepsWorking) {
    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home.path() + "/vantrell/trace");
    std::ofstream(home.path() + "/vantrell/trace/trace") << "";
    Key key(30);
    Planted attacker;
    ASSERT_TRUE(Plant(key, VT_SHM_SIZE, 0666, &attacker));
    ASSERT_EQ(VTSystemInfo_Initialize("alice"), 1);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED), 0u);
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 1);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 1u);
    EXPECT_EQ(attacker.At(VT_FLAG_OFFLINE), 0u);
    VTSystemInfo_FlushTrace();
    std::string trace;
    for (const auto& entry : std::filesystem::directory_iterator(home.path() + "/vantrell/trace")) {
        if (entry.path().filename() == "trace") continue;
        std::ifstream in(entry.path());
        trace.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(trace.find("[SysInfo]shared flag block kept private"), std::string::npos) << trace;
    EXPECT_NE(trace.find("is open to other users"), std::string::npos) << trace;
}

// A block an older client left open to others and nobody holds any more is made anew, private,
// without the flags anyone may have put in it.
TEST(SharedBlockGuardTest, OwnOpenBlockNobodyHoldsIsMadeAnew) {
    Key key(20);
    int old = -1;
    {
        Planted left;
        ASSERT_TRUE(Plant(key, VT_SHM_SIZE, 0777, &left));
        old = left.id;
    }
    ASSERT_EQ(VTSystemInfo_client_Initialize(), 1);
    ASSERT_TRUE(key.Exists());
    EXPECT_NE(key.Id(), old);
    EXPECT_EQ(key.Stat().shm_perm.mode & kPermissionBits, 0600u);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED), 0u);
    shmid_ds ds{};
    EXPECT_NE(shmctl(old, IPC_STAT, &ds), 0);
}

}  // namespace
