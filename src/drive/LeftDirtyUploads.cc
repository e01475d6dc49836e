#include "drive/LeftDirtyUploads.h"

#include <string>
#include <vector>

#include "core/db/SqliteUtil.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/trace/Trace.h"

namespace {
// Open arguments of the core: read-write, shared with everyone, open an existing file.
constexpr uint64_t kAccessReadWrite = 3;
constexpr uint64_t kShareAll = 7;
constexpr uint64_t kOpenExisting = 5;

// Dirty files not yet uploading, not being deleted, not folders (attribute 2). The row's
// offset and size are written at the last close, so a file that was never closed shows 0 there;
// its cache file tells the real length when the control block adopts it.
constexpr const char* kLeftDirtySql =
    "SELECT FileName FROM FileSysFiles WHERE Dirty=1 AND Uploading=0 AND Deleting=0 "
    "AND (FileAttr & 2)=0 AND Container<>''";

std::vector<std::string> LeftDirtyPaths() {
    std::vector<std::string> paths;
    char folder[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(folder, kFileMgrDbFolder, TRUE);
    vt::db::Db db = vt::db::OpenDb(std::string(folder) + "/" + kFileMgrDbName);
    if (!db) return paths;
    vt::db::Stmt query = vt::db::Prepare(db.get(), kLeftDirtySql);
    if (!query) return paths;
    while (sqlite3_step(query.get()) == SQLITE_ROW) {
        paths.push_back(vt::db::ColumnString(query.get(), 0));
    }
    return paths;
}
}  // namespace

unsigned VTDrive_QueueLeftDirtyUploads() {
    unsigned queued = 0;
    for (const std::string& path : LeftDirtyPaths()) {
        if (FileMgr::Tier1OnlyFile(path.c_str())) continue;
        // The file's control block takes the dirty mark from its row; its last close hands the
        // cached content to the upload pipeline as after any write.
        int created = 0;
        const DWORD handle = VTFileSys_CreateFile(path.c_str(), kAccessReadWrite, kShareAll,
                                                  kOpenExisting, 0, &created, false, true);
        if (handle == 0) continue;
        VTFileSys_CloseFile(handle);
        _CLOUDFILEINFO info{};
        if (VTFileSys_GetCloudFileInfo(path.c_str(), &info) == 0 && info.uploading != 0) {
            ++queued;
            TracePrintf(2, "[Drive]upload of a file left changed:%s\n", path.c_str());
        }
    }
    return queued;
}
