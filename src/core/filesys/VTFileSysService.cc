// Service-facing operations of the file system interface: offline folders, cloud moves.

#include <strings.h>

#include <cstring>
#include <string_view>

#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"

namespace {
constexpr const char* kOfflineFoldersSetting = "OfflineFolders";
// Shorter paths ("" and "/") are never offline on their own.
constexpr size_t kMinOfflinePathLength = 2;
constexpr unsigned int kCloudMoveTimeoutSec = 120;
}  // namespace

unsigned int VTFileSys_CloudMove(const char* from, const char* to) {
    if (gZOZEvizo == nullptr || gZOZEvizo->m_Token.empty()) return vt_err::kAccessDenied;
    unsigned int rc = gZOZEvizo->Move(from, to, kCloudMoveTimeoutSec);
    if (rc == 0 && gFileMgr != nullptr) gFileMgr->UpdateItemUploading(to, 0, 1);
    return rc;
}

bool VTFileSys_IsOfflined(const char* path) {
    if (path == nullptr || strlen(path) < kMinOfflinePathLength) return false;
    char* folders = VTSettings_GetString(kOfflineFoldersSetting);
    if (folders == nullptr) return false;
    bool offline = false;
    std::string_view rest(folders);
    while (!rest.empty() && !offline) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // An empty line would be a prefix of every path.
        offline = !line.empty() && strncasecmp(path, line.data(), line.size()) == 0;
    }
    VTMem_Free(folders);
    return offline;
}
