// The client's databases hold the user's file names, tasks, settings and history: after a
// session that signs in, writes a file and follows the service, every database file under the
// home folder, and every log and shared index SQLite made beside one, is the user's alone, even
// under a umask that lets everyone read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/HandleMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace vt::test {
namespace {

bool IsDatabaseFile(const std::string& name) {
    for (const char* end : {".db", ".db-wal", ".db-shm", ".db-journal"}) {
        const std::string e = end;
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
            return true;
        }
    }
    return false;
}

TEST(PrivateStoreFilesTest, EveryDatabaseFileIsTheUsers) {
    TempDir home;
    DevCloud cloud;
    ASSERT_TRUE(cloud.ok());
    setenv("HOME", home.path().c_str(), 1);
    const mode_t oldMask = umask(0);
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
    ASSERT_EQ(VTFileSys_Login(cloud.baseUrl().c_str(), "demo", "demo"), 0u);
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    const DWORD h =
        VTFileSys_CreateFile("/notes.txt", kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                             kDispCreateAlways, 0, nullptr, false, true);
    ASSERT_GE(h, kFirstHandle);
    DWORD written = 0;
    EXPECT_TRUE(VTFileSys_WriteFile(h, "draft", 5, &written, 0));
    VTFileSys_CloseFile(h);

    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        const std::string name = entry.path().filename();
        if (!entry.is_regular_file() || !IsDatabaseFile(name)) continue;
        names.insert(name);
        struct stat st {};
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
    }
    VTFileSys_Shutdown();
    umask(oldMask);
    // The stores of a session, each with the log SQLite writes beside it.
    for (const char* store : {"v20_filesys.db", "v10_schduler.db", "gsettings.db", "gaudit.db",
                              "locks.db", "v20_filesys.db-wal", "gsettings.db-shm"}) {
        EXPECT_EQ(names.count(store), 1u) << store;
    }
}

}  // namespace
}  // namespace vt::test
