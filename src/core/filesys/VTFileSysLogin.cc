// Start of the core: the sign-in wrappers, VTFileSys_Initialize and the objects it owns, and the
// service-facing operations the tasks and windows call (transfers, offline folders, accessors).

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/audit/VTAudit.h"
#include "core/cloud/CatalogueSink.h"
#include "core/cloud/ClientStrings.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/DistributedLock.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/encode/Encode.h"
#include "core/filesys/BackgroundLoops.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/HandleMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace {
// Starts and stops one user's core and serves the service-facing calls of tasks and windows. Every
// sign-in wrapper goes through RunSignIn: it stops any running core, makes a new service client,
// signs in, then calls VTFileSys_Initialize (catalogue, handle table, hooks, background loops,
// purge thread), starts the scheduler and the lock client, and may list the root. All of this
// lives in one function-local Core guarded by its mutex. Its objects are mirrored into gZOZEvizo,
// gFileMgr and gHandleMgr, which the transfers, offline-folder and accessor functions read,
// checking each for null, and for an empty token, before use.
constexpr const char* kExcludeListSetting = "DropExcludeList";
constexpr const char* kDefaultExcludeList = "[.pst]";
constexpr const char* kPreviewSizeSetting = "ThumbNailSize";
// Read from ThumbNailSize in megabytes and shifted by kMegabyteShift, so the default 2 becomes 2
// << 20 = 2097152 bytes.
constexpr DWORD kDefaultPreviewSizeMB = 2;
constexpr int kMegabyteShift = 20;
constexpr const char* kOfflineFoldersSetting = "OfflineFolders";
constexpr const char* kPortalServerSetting = "PortalServer";
// A local path containing this tag is sent as it is, with no private copy, and is deleted once its
// upload succeeds.
constexpr const char* kSnapshotTag = "_$gtu";
// A cloud path containing this text skips the new-file flag update and the time re-send after an
// upload.
constexpr const char* kAttachArea = "43811DCD-8C5A-4EF9-B903-2EEA9CE88487";
constexpr unsigned int kTransferTimeOutSec = 120;
constexpr unsigned int kListTimeoutSec = 30;
constexpr unsigned int kLongTimeoutSec = 120;
// VTFileSys_CreateSyncTask lists a folder up to this many times before giving up.
constexpr int kRefreshAttempts = 3;
// The first web sign-in call plus at most 24 repeats while the answer stays pending; with the
// default 5000 ms wait that is up to 120 s of waiting.
constexpr int kWebLoginRounds = 24;
constexpr unsigned int kDefaultWebLoginWaitMs = 5000;
constexpr DWORD kMsPerSecond = 1000;
// Keeps gDirTimeStamp within 31 bits, so it never turns negative when read as a signed 32-bit
// number.
constexpr uint32_t kDirTimeStampMask = 0x7fffffff;
// Each download read asks for 1 << 20 = 1048576 bytes.
constexpr unsigned long kDownloadPiece = 1 << 20;
constexpr unsigned int kDownloadWaitSec = 120;
// How often the purge loop looks at the cache limit, in slices it can be stopped between.
constexpr std::chrono::milliseconds kPurgeLookInterval{60000};

// Atomic so a hook can be installed from one thread while another calls it, without a lock.
std::atomic<VT_FOLDER_CHANGED> gFolderChanged{nullptr};
std::atomic<VT_STARTUP_STEP> gStartupStep{nullptr};
std::atomic<unsigned int> gWebLoginWaitMs{kDefaultWebLoginWaitMs};

// Reports a start-up step to the installed hook; with none set, nothing happens.
void Step(const char* name) {
    if (VT_STARTUP_STEP hook = gStartupStep.load()) hook(name);
}

// The core's objects. Created by VTFileSys_Initialize and the sign-in wrappers; the client never
// destroys them while it runs, but a second sign-in stops the first user's core completely.
struct Core {
    // Serialises sign-ins and VTFileSys_Shutdown. VTFileSys_Initialize does not take it, because
    // RunSignIn already holds it when it calls it.
    std::mutex lock;
    std::unique_ptr<ZOZEvizo> client;
    std::unique_ptr<FileMgr> fileMgr;
    // Reference-counted and given up with Release(), not delete; gHandleMgr is cleared first when
    // it still points here.
    HandleMgr* handleMgr = nullptr;
    std::unique_ptr<DistributedLock> lockMgr;
    // True only when VTTS_Initialize returned 0, so StopCore calls VTTS_Shutdown only for a
    // scheduler that actually started.
    bool schedulerStarted = false;
    // The cache purge loop.
    std::thread purge;
    std::mutex purgeLock;
    std::condition_variable purgeWake;
    // Guarded by purgeLock. StopPurge sets it back to false after the join, so the next purge
    // thread starts with a clear flag.
    bool purgeStop = false;
};
Core& TheCore() {
    static Core core;
    return core;
}

// First adds the size of the cache folder already on disk to the manager's count. It then wakes
// once a minute to run PurgeCachePass. The predicate wait returns true as soon as StopPurge sets
// purgeStop, so a stop ends the wait at once instead of after the full minute. The lock is dropped
// during a pass so that StopPurge can set the flag meanwhile.
void PurgeLoop(FileMgr* mgr) {
    Core& core = TheCore();
    char root[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(root, kFileCacheFolder, TRUE);
    if (root[0] != '\0') mgr->IncreaseCacheSize(FileMgr::GetFolderSize(root));
    std::unique_lock<std::mutex> hold(core.purgeLock);
    while (!core.purgeStop) {
        if (core.purgeWake.wait_for(hold, kPurgeLookInterval, [&] { return core.purgeStop; })) {
            break;
        }
        hold.unlock();
        mgr->PurgeCachePass();
        hold.lock();
    }
}

// The flag is set under purgeLock before the notify, so a loop that is about to wait still sees it
// and no wake-up is lost. When no thread was started, joinable() is false and only the flag is
// reset.
void StopPurge(Core& core) {
    {
        std::lock_guard<std::mutex> hold(core.purgeLock);
        core.purgeStop = true;
    }
    core.purgeWake.notify_all();
    if (core.purge.joinable()) core.purge.join();
    core.purgeStop = false;
}

// Adapters that let the service client call the scheduler through plain function pointers, turning
// int results into bool where the hook expects one.
bool HasQueuedUpload(const char* path) {
    return VTTS_HasPendingDefaultUploadTask(path) != 0;
}
void SetCurrentRunningTask(const char* path, unsigned long long total, unsigned long long done) {
    VTTS_SetCurrentRunningTask(path, total, done);
}

int AddDefaultTask(const char* type, const char* para1) {
    return VTTS_AddDefaultTask(type, para1, "", "");
}

// Gives the service client the scheduler calls it needs for uploads and FileMgr's upload mark
// lock, shared by both sides.
void InstallUploadHooks() {
    VTUploadHooks hooks{};
    hooks.addDefaultTask = AddDefaultTask;
    hooks.setCurrentRunningTask = SetCurrentRunningTask;
    hooks.hasQueuedUpload = HasQueuedUpload;
    hooks.uploadMarkLock = &FileMgr::UploadMarkLock();
    VTCloud_SetUploadHooks(&hooks);
}

// Tears the running core down (nothing when none runs): lock client, scheduler, purge loop,
// handle table, catalogue. The service client is left to the caller.
void StopCore(Core& core) {
    // The background loops and the lock client go before the scheduler. The purge thread is joined
    // before the catalogue it holds a raw pointer to is destroyed. The handle table is released
    // before the catalogue it was given through SetFileMgr. A global is cleared only while it
    // still points at this core's object.
    VTFileSys_StopLoops();
    core.lockMgr.reset();
    if (core.schedulerStarted) {
        VTTS_Shutdown();
        core.schedulerStarted = false;
    }
    StopPurge(core);
    if (core.handleMgr != nullptr) {
        if (gHandleMgr == core.handleMgr) gHandleMgr = nullptr;
        core.handleMgr->Release();
        core.handleMgr = nullptr;
    }
    if (core.fileMgr) {
        if (gFileMgr == core.fileMgr.get()) gFileMgr = nullptr;
        core.fileMgr.reset();
    }
}

using SignInCall = unsigned int (*)(ZOZEvizo* client, const char* a, const char* b, const char* c);

// Each wrapper fills these flags. For example, VTFileSys_Login uses {true, false, true, false}: it
// sets up home and settings, signs in synchronously and lists the root at the end.
struct SignInForm {
    bool initHome;       // home folder and settings of the user
    bool async;          // offline fallback, saved credentials
    bool refreshRoot;    // re-list the root at the end
    bool repeatPending;  // web sign-in: repeat while pending
    bool tokenSignIn = false;  // the secret is a token, not a password
};

// Holds core.lock for the whole start, so a second sign-in waits until the first one has finished
// or failed.
unsigned int RunSignIn(const SignInForm& form, const char* accessPoint, const char* user,
                       const char* secret, SignInCall call) {
    Core& core = TheCore();
    std::lock_guard<std::mutex> hold(core.lock);
    // One user's core at a time: the previous user's threads and databases go first.
    StopCore(core);
    // Cleared before the old client is destroyed by the assignment below, so no reader ever
    // reaches a client that is being freed.
    gZOZEvizo = nullptr;
    core.client = std::make_unique<ZOZEvizo>();
    gZOZEvizo = core.client.get();
    Step("client");
    if (form.initHome) {
        VTSystemInfo_Initialize(user);
        Step("systeminfo");
        VTSettings_Initialize();
        Step("settings");
    }
    // The credential is saved before the attempt, so it is kept even when the sign-in fails or
    // ends offline.
    VTFileSys_SetSavedCredential(accessPoint, user, secret, form.tokenSignIn);
    // An asynchronous sign-in leaves its credentials on the client, where they stay available
    // after a failed attempt that continues offline.
    if (form.async) {
        gZOZEvizo->m_UserName = user != nullptr ? user : "";
        gZOZEvizo->m_Password = secret != nullptr ? secret : "";
        gZOZEvizo->m_AccessPoint = accessPoint != nullptr ? accessPoint : "";
    }
    unsigned int rc = call(gZOZEvizo, accessPoint, user, secret);
    // Repeats only for web sign-in while the service answers kLoginPending. The wait is given in
    // milliseconds and multiplied by 1000 for usleep's microseconds: 5000 becomes 5000000 µs,
    // which is 5 s.
    for (int round = 0; form.repeatPending && rc == vt_err::kLoginPending; ++round) {
        if (round == kWebLoginRounds) break;
        usleep(gWebLoginWaitMs.load() * kMsPerSecond);
        rc = call(gZOZEvizo, accessPoint, user, secret);
    }
    Step("signin");
    // An asynchronous sign-in that fails still starts the core, in offline mode. Any other failure
    // returns before VTFileSys_Initialize, so the previous core stays stopped and only the new
    // client exists.
    if (form.async && rc == vt_err::kLoginFailed) {
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 1);
        VTCloud_Alert("Login failed, system get into offline mode\n");
    } else if (rc != 0) {
        return rc;
    } else if (form.async) {
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
    }
    VTAudit_Initialize();
    Step("audit");
    VTFileSys_Initialize();
    Step("filesys");
    // Failure of the scheduler is only recorded in the flag; sign-in still returns 0.
    core.schedulerStarted = VTTS_Initialize() == 0;
    Step("scheduler");
    core.lockMgr = std::make_unique<DistributedLock>(gZOZEvizo);
    // A lock client that fails to start is only traced. It stays in core.lockMgr, and the grab and
    // query calls below still reach it.
    if (!core.lockMgr->Start()) TracePrintf(1, "[FileSys]lock client did not start\n");
    Step("locks");
    if (form.refreshRoot) {
        // Lists the root within 30 s. Its result is not checked, so the sign-in succeeds even if
        // this listing fails.
        VTFileSys_RefreshDir("/", kListTimeoutSec);
        Step("refresh");
    }
    return 0;
}

// -1 marks a character that is not a hex digit; UrlDecodeInPlace then keeps the escape as it is.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" escapes become their bytes; a broken escape stays as it is.
void UrlDecodeInPlace(std::string* text) {
    std::string out;
    for (size_t i = 0; i < text->size(); ++i) {
        const char c = (*text)[i];
        if (c == '%' && i + 2 < text->size() && HexValue((*text)[i + 1]) >= 0 &&
            HexValue((*text)[i + 2]) >= 0) {
            out += static_cast<char>(HexValue((*text)[i + 1]) * 16 + HexValue((*text)[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    *text = out;
}
}  // namespace

// Set at each VTFileSys_Initialize from the tick count, masked to 31 bits.
uint32_t gDirTimeStamp = 0;
// Holds the default until VTFileSys_Initialize reads ThumbNailSize.
uint64_t gMaxPreviewSize = static_cast<uint64_t>(kDefaultPreviewSizeMB) << kMegabyteShift;

// ---- Start-up ---------------------------------------------------------------------------------

unsigned int VTFileSys_Initialize() {
    // Rebuilds the catalogue and handle table in place of any earlier ones. The purge thread is
    // stopped first, since it holds a pointer to the old catalogue. The new handle table is given
    // the catalogue only after the catalogue opens.
    Core& core = TheCore();
    StopPurge(core);
    if (core.handleMgr != nullptr) {
        if (gHandleMgr == core.handleMgr) gHandleMgr = nullptr;
        core.handleMgr->Release();
    }
    if (gFileMgr == core.fileMgr.get()) gFileMgr = nullptr;
    core.fileMgr = std::make_unique<FileMgr>();
    gFileMgr = core.fileMgr.get();
    core.handleMgr = new HandleMgr();
    gHandleMgr = core.handleMgr;
    gDirTimeStamp = static_cast<uint32_t>(GetTickCount() & kDirTimeStampMask);
    VTCloud_GetClientStrings();
    char* exclude = VTSettings_GetString(kExcludeListSetting);
    // With no DropExcludeList setting, only the extensions in "[.pst]" are excluded.
    FileMgr_SetExcludeExtList(exclude != nullptr ? exclude : kDefaultExcludeList);
    VTMem_Free(exclude);
    // A ThumbNailSize of 5 gives 5 << 20 = 5242880 bytes.
    gMaxPreviewSize =
        static_cast<uint64_t>(VTSettings_GetDWORD(kPreviewSizeSetting, kDefaultPreviewSizeMB))
        << kMegabyteShift;
    // On failure, kGeneric is returned before any hook, loop or purge thread is set up.
    if (!gFileMgr->Initialize()) {
        TracePrintf(1, "[FileSys]failed to open the catalogue\n");
        return vt_err::kGeneric;
    }
    gHandleMgr->SetFileMgr(gFileMgr);
    FileMgr_SetRecurMoveFolder(VTFileSys_RecurMoveFolder);
    VTFileSys_RegisterDownloadHooks();
    InstallUploadHooks();
    // Before the first listing: the feed is then followed from a version no listing predates.
    if (gZOZEvizo != nullptr && !gZOZEvizo->m_Token.empty()) gZOZEvizo->StartChangeFeed();
    VTFileSys_StartLoops();
    // Started last and given the raw catalogue pointer. StopPurge joins it before StopCore resets
    // the catalogue.
    core.purge = std::thread(PurgeLoop, gFileMgr);
    return 0;
}

// Clears gZOZEvizo only while it is still this core's client, then frees the client after the rest
// of the core is torn down.
void VTFileSys_Shutdown() {
    Core& core = TheCore();
    std::lock_guard<std::mutex> hold(core.lock);
    StopCore(core);
    if (gZOZEvizo == core.client.get()) gZOZEvizo = nullptr;
    core.client.reset();
}

void VTFileSys_SetFolderChangedHook(VT_FOLDER_CHANGED hook) {
    gFolderChanged.store(hook);
}

void VTFileSys_FolderChanged(const char* folder) {
    if (VT_FOLDER_CHANGED hook = gFolderChanged.load()) hook(folder);
}

// The parent is everything before the last slash: "/a/b" gives "/a". "/a" gives "/" because the
// slash is the first character, and a path with no slash also gives "/".
void RefreshContainer(const char* path) {
    if (path == nullptr) return;
    const char* slash = strrchr(path, '/');
    std::string parent = slash == nullptr || slash == path ? "/" : std::string(path, slash);
    VTFileSys_FolderChanged(parent.c_str());
}

void VTFileSys_SetStartupStepHook(VT_STARTUP_STEP hook) {
    gStartupStep.store(hook);
}

void VTFileSys_SetWebLoginWaitMs(unsigned int ms) {
    gWebLoginWaitMs.store(ms);
}

// ---- Sign-in ----------------------------------------------------------------------------------

unsigned int VTFileSys_Login(const char* accessPoint, const char* user, const char* password) {
    return RunSignIn({true, false, true, false}, accessPoint, user, password,
                     [](ZOZEvizo* c, const char* a, const char* u, const char* p) {
                         return c->LoginToVantrellCloud(a, u, p);
                     });
}

// Same call as VTFileSys_Login, but asynchronous: a failure falls back to offline mode, and the
// root is not listed at the end.
unsigned int VTFileSys_ASyncLogin(const char* accessPoint, const char* user, const char* password) {
    return RunSignIn({true, true, false, false}, accessPoint, user, password,
                     [](ZOZEvizo* c, const char* a, const char* u, const char* p) {
                         return c->LoginToVantrellCloud(a, u, p);
                     });
}

unsigned int VTFileSys_ASyncLoginByToken(const char* accessPoint, const char* user,
                                         const char* token) {
    // The token goes in the secret slot with tokenSignIn set. The user name is still used for the
    // home setup and the saved credential, but not for the call.
    return RunSignIn({true, true, false, false, true}, accessPoint, user, token,
                     [](ZOZEvizo* c, const char* a, const char*, const char* t) {
                         return c->LoginToVantrellCloud(a, t);
                     });
}

unsigned int VTFileSys_SecondStepLogin(const char* accessPoint, const char* code) {
    // A second step reuses the home and settings already set up, so initHome is false and no user
    // name is passed.
    return RunSignIn({false, false, true, false}, accessPoint, nullptr, code,
                     [](ZOZEvizo* c, const char* a, const char*, const char* k) {
                         return c->SecondStepLogin(a, k);
                     });
}

unsigned int VTFileSys_WebLogin(const char* accessPoint, const char* webSessionId) {
    // Only this form repeats the call while the service reports the sign-in as pending.
    return RunSignIn({false, false, true, true}, accessPoint, nullptr, webSessionId,
                     [](ZOZEvizo* c, const char* a, const char*, const char* id) {
                         return c->WebLoginToVantrellCloud(a, id);
                     });
}

// ---- Transfers --------------------------------------------------------------------------------

unsigned int VTFileSys_SyncedUpload(const char* cloudPath, const char* localPath) {
    // A file that is only tier 1 is reported as sent with nothing uploaded. Without a signed-in
    // client the result is kAccessDenied. The catalogue row, if any, supplies the cloud size
    // passed to PutFile.
    if (cloudPath == nullptr || localPath == nullptr) return vt_err::kGeneric;
    if (FileMgr::Tier1OnlyFile(cloudPath)) {
        TracePrintf(3, "[FileSys]tier 1 only file, ignored:%s\n", cloudPath);
        return 0;
    }
    if (gZOZEvizo == nullptr || gZOZEvizo->m_Token.empty()) return vt_err::kAccessDenied;
    _CLOUDFILEINFO record{};
    if (gFileMgr != nullptr) gFileMgr->GetCloudFileInfo(cloudPath, &record);

    const bool snapshot = strstr(localPath, kSnapshotTag) != nullptr;
    std::string copy;
    if (!snapshot) {
        char name[VT_HOME_PATH_SIZE];
        // Sends a private copy named after the path and the tick count, such as "a.txt" plus
        // "_.bqx" plus the tick count. A program can then keep writing the original while the copy
        // is sent.
        snprintf(name, sizeof(name), "%s_.bqx%llu", localPath,
                 static_cast<unsigned long long>(GetTickCount()));
        copy = name;
        if (!WOSCopyFile(localPath, copy.c_str(), FALSE)) {
            const DWORD error = GetLastError();
            DWORD high = 0;
            // A source counts as empty when its size is 0 and its attributes read as 0; the copy
            // then goes ahead despite the failed copy call.
            const bool emptySource = WOSGetFileSize(localPath, &high) == 0 && high == 0 &&
                                     GetFileAttributes(localPath) == 0;
            // An empty file copies as an empty file, which the copy call reports as a failure.
            if (!emptySource) {
                ::DeleteFile(copy.c_str());
                // A source that vanished or whose name is too long leaves nothing to send, so the
                // result is 0.
                if (error == ENOENT || error == ENAMETOOLONG) return 0;
                TracePrintf(1, "[FileSys]failed to copy file:%s, %d\n", localPath,
                            static_cast<int>(error));
                return vt_err::kGeneric;
            }
        }
    }
    const char* sendPath = snapshot ? localPath : copy.c_str();
    HANDLE file = CreateFile(sendPath, VT_ACCESS_READ, 0, nullptr, VT_OPEN_EXISTING);
    if (file == nullptr) {
        if (!copy.empty()) ::DeleteFile(copy.c_str());
        // The snapshot went away: a newer save replaced it, nothing is left to send.
        if (snapshot && GetFileAttributes(localPath) == INVALID_FILE_ATTRIBUTES) return 0;
        return vt_err::kGeneric;
    }
    DWORD high = 0;
    const DWORD low = GetFileSize(file, &high);
    // The two size halves are joined: high 1 and low 5 give 4294967301.
    const unsigned long long size = (static_cast<unsigned long long>(high) << 32) | low;
    // The put runs inside VTFileSys_SendOwnUpload, which receives the path and size with it. Its
    // result decides success; the copy is removed either way.
    const unsigned int rc = VTFileSys_SendOwnUpload(cloudPath, size, [&] {
        return gZOZEvizo->PutFile(cloudPath, file, size, record.cloudSize, kTransferTimeOutSec,
                                  nullptr, nullptr, 1);
    });
    CloseHandle(file);
    if (!copy.empty()) ::DeleteFile(copy.c_str());
    if (rc != 0) return rc;
    // The cloud holds a file under the name from now on, even while a newer upload waits: a
    // delete of the name must reach the cloud. (Recorded while the upload still counts as in
    // progress, so a delete sees either the upload or this.)
    if (gFileMgr != nullptr && strstr(cloudPath, kAttachArea) == nullptr) {
        gFileMgr->UpdateItemNewFileFlag(cloudPath, 0, 0);
    }
    if (const auto uploaded = VTFileSys_GetAttachedFolderHooks().onFileUploaded) {
        uploaded(cloudPath, localPath);
    }
    // Deleted only after success and after the attached-folder hook has seen the local path.
    if (snapshot) ::DeleteFile(localPath);
    if (strstr(cloudPath, kAttachArea) != nullptr) return 0;
    // The time as the catalogue holds it now: a program may have set it while this was sent.
    if (gFileMgr != nullptr) gFileMgr->GetCloudFileInfo(cloudPath, &record);
    // The new time comes back in the feed as one more change of the file: own, too.
    // A time a program set while the call went out (tar sets it right after the close, and the
    // upload may already be under way) is sent again, so the cloud ends with the last one.
    constexpr int kTimeRounds = 3;
    // Sends the catalogue's time in whole seconds (1234567 ms becomes 1234 s) as UTC text. Then it
    // reads the row again and repeats, at most 3 rounds, only while the seconds have changed. A
    // failed format or send ends the loop, but the upload still returns 0.
    for (int round = 0; round < kTimeRounds; ++round) {
        const time_t seconds = static_cast<time_t>(record.lastModified / kMsPerSecond);
        struct tm utc {};
        char text[64];
        const auto setTime = [&] { return gZOZEvizo->SetLastModified(cloudPath, text); };
        if (record.lastModified != 0 && gmtime_r(&seconds, &utc) != nullptr &&
            strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%SZ", &utc) > 0 &&
            VTFileSys_SendOwnUpload(cloudPath, size, setTime) == 0) {
            TracePrintf(3, "[CheckCache]set timestamp after put:%s\n", cloudPath);
        } else {
            TracePrintf(2, "[CheckCache]set timestamp after put, failed:%s\n", cloudPath);
            break;
        }
        const uint64_t sent = record.lastModified / kMsPerSecond;
        if (gFileMgr == nullptr || !gFileMgr->GetCloudFileInfo(cloudPath, &record) ||
            record.lastModified / kMsPerSecond == sent) {
            break;
        }
    }
    return 0;
}

unsigned int VTFileSys_SyncedDownload(const char* cloudPath, const char* localPath,
                                      unsigned long long* progress) {
    if (cloudPath == nullptr || localPath == nullptr) return vt_err::kGeneric;
    if (gZOZEvizo == nullptr || gZOZEvizo->m_Token.empty()) return vt_err::kAccessDenied;
    _CLOUDFILEINFO record{};
    // Stays 0 when the catalogue has no row for the path.
    unsigned long long expected = 0;
    if (gFileMgr != nullptr && gFileMgr->GetCloudFileInfo(cloudPath, &record)) {
        expected = record.cloudSize;
    }
    _tagCLOUDFILEHANDLE* handle = gZOZEvizo->OpenCloudFileForRead(cloudPath, 0, expected, 1);
    if (handle == nullptr) return vt_err::kCanNotGet;
    HANDLE out = CreateFile(localPath, VT_ACCESS_WRITE, 0, nullptr, VT_CREATE_IF_MISSING);
    if (out == nullptr) {
        gZOZEvizo->CloseCloudFile(handle);
        return vt_err::kFileOpenFailed;
    }
    // Truncates the target so a longer earlier file leaves no bytes after the new content.
    SetEndOfFile(out);
    std::vector<char> buffer(kDownloadPiece);
    unsigned long long offset = 0;
    unsigned int rc = 0;
    for (;;) {
        unsigned long n = 0;
        rc = gZOZEvizo->ReadCloudFile(handle, buffer.data(), offset, kDownloadPiece, &n,
                                      kDownloadWaitSec);
        // kNoContent marks the end of the file and counts as success.
        if (rc == vt_err::kNoContent) {
            rc = 0;
            break;
        }
        if (rc != 0) break;
        // An empty read with no error just asks again at the same offset.
        if (n == 0) continue;
        DWORD written = 0;
        if (!WriteFile(out, buffer.data(), static_cast<DWORD>(n), &written, nullptr) ||
            written != n) {
            rc = vt_err::kWriteFileFailed;
            break;
        }
        offset += n;
        // Progress is the number of bytes written so far.
        if (progress != nullptr) *progress = offset;
    }
    CloseHandle(out);
    gZOZEvizo->CloseCloudFile(handle);
    // A failed download leaves no partial file behind.
    if (rc != 0) ::DeleteFile(localPath);
    return rc;
}

// ---- Offline folders --------------------------------------------------------------------------

unsigned int VTFileSys_AddOfflineFolder(const char* path) {
    // Each folder is one line ending in "\n". A path already found anywhere in the list text is
    // not appended again. A sync task is queued even then.
    if (path == nullptr) return 0;
    char* current = VTSettings_GetString(kOfflineFoldersSetting);
    std::string list = current != nullptr ? current : "";
    VTMem_Free(current);
    if (list.find(path) == std::string::npos) list += std::string(path) + "\n";
    VTSettings_SetString(kOfflineFoldersSetting, list.c_str());
    VTTS_AddDefaultTask("CREATESYNCTASK", path, "", "");
    return 0;
}

// Every line is %XX-decoded before a case-insensitive comparison. Kept lines are written back
// decoded, and empty lines are dropped.
unsigned int VTFileSys_DeleteOfflineFolder(const char* path) {
    if (path == nullptr) return 0;
    char* current = VTSettings_GetString(kOfflineFoldersSetting);
    std::string_view rest = current != nullptr ? current : "";
    std::string kept;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string line(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        UrlDecodeInPlace(&line);
        if (strcasecmp(line.c_str(), path) != 0) kept += line + "\n";
    }
    VTMem_Free(current);
    VTSettings_SetString(kOfflineFoldersSetting, kept.c_str());
    return 0;
}

// Lists the folder (up to three tries, 120 s each), then walks the catalogue rows only. Subfolders
// recurse, and each file gets a SYNCFILEITEM task. A failing subfolder does not stop its siblings.
// Example: "/" with child "x" gives "/x", and "/a" gives "/a/x".
unsigned int VTFileSys_CreateSyncTask(const char* path) {
    if (path == nullptr) return vt_err::kGeneric;
    unsigned int rc = vt_err::kGeneric;
    for (int i = 0; i < kRefreshAttempts && rc != 0; ++i) {
        rc = VTFileSys_RefreshDir(path, kLongTimeoutSec);
    }
    if (rc != 0) return rc;
    uint64_t count = 0;
    _CLOUDFILEINFO* items = VTFileSys_ListDir(path, &count, kListCatalogueOnly);
    for (uint64_t i = 0; i < count; ++i) {
        std::string child = std::string(path);
        if (child.empty() || child.back() != '/') child += '/';
        child += items[i].name;
        if ((items[i].attributes & kCloudAttrFolder) != 0) {
            VTFileSys_CreateSyncTask(child.c_str());
        } else {
            VTTS_AddDefaultTask("SYNCFILEITEM", child.c_str(), "", "");
        }
    }
    VTMem_Free(items);
    return 0;
}

// ---- Accessors --------------------------------------------------------------------------------

namespace {
// Allocated with VTMem_Allocate, so the caller frees it with VTMem_Free; null when the allocation
// fails.
char* Copy(const std::string& text) {
    char* out = static_cast<char*>(VTMem_Allocate(text.size() + 1));
    if (out != nullptr) memcpy(out, text.c_str(), text.size() + 1);
    return out;
}
}  // namespace

// Both values read 0 while no client exists.
void VTFileSys_GetQuota(unsigned long long* total, unsigned long long* used) {
    if (total != nullptr) *total = gZOZEvizo != nullptr ? gZOZEvizo->m_Quota : 0;
    if (used != nullptr) *used = gZOZEvizo != nullptr ? gZOZEvizo->m_Used : 0;
}

char* VTFileSys_GetCurrentUserId() {
    return gZOZEvizo != nullptr ? Copy(gZOZEvizo->m_UserId) : nullptr;
}

char* VTFileSys_GetToken() {
    return gZOZEvizo != nullptr ? Copy(gZOZEvizo->m_Token) : nullptr;
}

char* VTFileSys_GetPublicLink(const char* path) {
    return gZOZEvizo != nullptr && path != nullptr ? gZOZEvizo->GetPublicLink(path) : nullptr;
}

// Null without a client, a page, a PortalServer setting or a ticket. The portal text is joined
// directly to "RawWebAppPage.aspx?t=", so any separator must already be part of the setting.
char* VTFileSys_GetTicket(const char* page) {
    if (gZOZEvizo == nullptr || page == nullptr) return nullptr;
    char* portal = VTSettings_GetString(kPortalServerSetting);
    if (portal == nullptr) return nullptr;
    char* ticket = gZOZEvizo->GetWebAppTicket(page);
    char* out = nullptr;
    if (ticket != nullptr) {
        out = Copy(std::string(portal) + "RawWebAppPage.aspx?t=" + ticket);
        VTMem_Free(ticket);
    }
    VTMem_Free(portal);
    return out;
}

unsigned int VTFS_GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info) {
    if (gZOZEvizo == nullptr) return vt_err::kAccessDenied;
    return gZOZEvizo->GetCloudFileInfo(path, info);
}

bool VTFileSys_SetCloudLastModifyTime(const char* path, const char* timeText) {
    return gZOZEvizo != nullptr && gZOZEvizo->SetLastModified(path, timeText) == 0;
}

// False while no lock client exists: before the first sign-in, after a shutdown, or when a sign-in
// failed before creating it.
bool VTFileSys_GrabFileLock(const char* path, uint32_t processId) {
    Core& core = TheCore();
    return core.lockMgr && core.lockMgr->GrabFileLock(path, processId);
}

bool VTFileSys_FileHasWriteLock(const char* path) {
    Core& core = TheCore();
    return core.lockMgr && core.lockMgr->FileHasWriteLocked(path);
}
