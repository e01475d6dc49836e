#pragma once
// The service client: the one process-wide object through which every exchange with the
// cloud service goes. Each call builds its own connection and buffers, so calls may run on
// any thread at once; the sign-in fields are written only by sign-in.
//
// Every operation returns a local error code (core/cloud/CloudErrors.h), 0 for success.
// Texts handed back to the caller are allocated with VTMem_Allocate and freed with VTMem_Free.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/cloud/CloudErrors.h"
#include "core/cloud/CloudFileHandle.h"
#include "core/os/OS.h"

class WOSHttpSyncedConnectionInterface;
class TempDirContentHash;
class WOSJSONArrayInterface;
struct _tagCLOUDFILEHANDLE;
struct _CLOUDFILEINFO;
struct _CLOUDUPLOADSESSION;

// Settings key of the service's XML namespace URI and its default (shared with the dev service).
inline constexpr const char* kServiceXmlNamespaceSetting = "ServiceXmlNamespace";
inline constexpr const char* kDefaultServiceXmlNamespace = "http://schemas.vantrell.cloud/api/";

class ZOZEvizo {
public:
    ZOZEvizo();
    ~ZOZEvizo();
    ZOZEvizo(const ZOZEvizo&) = delete;
    ZOZEvizo& operator=(const ZOZEvizo&) = delete;

    // ---- Requests ---------------------------------------------------------------------
    // A streaming connection to the namespace host for base path + suffix, with the
    // "Content-Type", "x-vant-token" and "x-vant-hostid" headers set; null when Open fails.
    // The caller destroys it with WOSHttpDestroyHttpSyncedConnection.
    WOSHttpSyncedConnectionInterface* GetNameSpaceConnection(const char* method,
                                                             const char* suffix);
    // The same over a whole-message command (destroy with WOSHttpDestroyHttpSyncedCmd).
    WOSHttpSyncedConnectionInterface* GetNameSpaceConnectionCmd(const char* method,
                                                                const char* suffix);
    // The same headers; path "/storage/u.svc/" + name (the base path is not used).
    WOSHttpSyncedConnectionInterface* GetStorageConnection(const char* method, const char* name);

    // True when flag slot 53 or 70 is set, or no token is held.
    bool IsOffline();
    // Adds "x-vant-syncstatus" when the scheduler's status changed or an hour has passed.
    void SetSyncStatus(WOSHttpSyncedConnectionInterface* conn);
    // This installation's identifier (setting "DropFolderLocalId"), created when missing.
    std::string EnsureHostId();

    // Counts a failed (false) or good (true) status poll: the fourth failure in a row
    // switches the client offline, the first good poll while offline switches it back.
    void OnPollResult(bool good);

    // ---- Sign-in and branding ---------------------------------------------------------
    unsigned int LoginToVantrellCloud(const char* accessPoint, const char* userName,
                                      const char* password);
    unsigned int LoginToVantrellCloud(const char* accessPoint, const char* token);
    unsigned int InternalLoginToVantrellCloud(const char* accessPoint, const char* token);
    unsigned int SecondStepLogin(const char* accessPoint, const char* code);
    unsigned int WebLoginToVantrellCloud(const char* accessPoint, const char* webSessionId);
    unsigned int InternalWebLoginToVantrellCloud(const char* accessPoint, const char* webSessionId);
    unsigned int ParseLoginResult(const char* response);
    void LoadBrandingSettings(const char* brandingId);
    unsigned int ParseBrandingResult(const char* response);
    void LoadGroupPolicy();

    // ---- Listing and file information (ZOZEvizoList.cc) -------------------------------
    unsigned int ListDir(const char* path, unsigned int timeOutSec);
    // The same, asking for no further page once GetTickCount() reaches deadlineTick (0: no
    // deadline); each request waits at most until then. *complete (when given) tells whether
    // the last page was merged: a listing cut short by the deadline or by a lost connection
    // after its first page answers 0 with *complete false, and its folder stays unlisted.
    unsigned int ListDir(const char* path, unsigned int timeOutSec, uint64_t deadlineTick,
                         bool* complete);
    // Merges one page; *marker receives the next page's marker (VTMem_Allocate) or null.
    unsigned int ParseListDirResult(const char* path, const char* response, char** marker,
                                    unsigned long long tick, TempDirContentHash* hash);
    unsigned int GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info);
    bool IsTeamFolder(const char* path);
    // The local path (VTMem_Allocate) of a path in a team folder's own name space, or null.
    char* GetRelativePath(const char* path);

    // ---- Namespace operations (timeOutSec: the caller's time-out in seconds) -----------
    unsigned int CreateDir(const char* path, unsigned int timeOutSec);
    unsigned int DeleteDir(const char* path, unsigned int timeOutSec);
    unsigned int DeleteFile(const char* path, unsigned int timeOutSec);
    // moveFlag clear: copy only.
    unsigned int MoveFile(const char* source, const char* destination, int moveFlag,
                          unsigned int timeOutSec);
    unsigned int MoveFolderFiles(const char* source, const char* destination, int moveFlag,
                                 unsigned int timeOutSec);
    // Rename, or move to another folder when the parents differ.
    unsigned int Move(const char* source, const char* destination, unsigned int timeOutSec);
    unsigned int SetLastModified(const char* path, const char* timeText);
    // The link / ticket (VTMem_Allocate), or null.
    char* GetPublicLink(const char* path);
    char* GetWebAppTicket(const char* uri);
    unsigned int AttachLocalFolder(const char* name, const char* localPath);
    unsigned int CommitLocalStorageToCloudSpace(const char* name, const char* descriptor);
    unsigned int DetachLocalFolder(const char* name);

    // ---- Upload (ZOZEvizoPut.cc; the lock calls are in DistributedLock.cc) --------------
    // Uploads one file from an open file (read from its start). Uploads of one path never
    // overlap: a later call waits until the earlier ones have ended, and the catalogue's
    // Uploading mark is cleared only by the last of them. stopFlag (may be null) ends the
    // transfer when set; *progress (may be null) follows the bytes sent; inTrans is handed to
    // the catalogue update.
    unsigned int PutFile(const char* path, HANDLE file, unsigned long long size,
                         unsigned long long previousSize, unsigned int timeOutSec,
                         volatile unsigned char* stopFlag, unsigned long long* progress,
                         int inTrans);
    unsigned int CreateUploadSession(const char* path, unsigned long long size,
                                     unsigned long long previousSize, _CLOUDUPLOADSESSION* session,
                                     const char* changeText, const char* uploadVersion,
                                     bool versionedParts);
    unsigned int ParseUploadSessionResult(const char* response, _CLOUDUPLOADSESSION* session);
    // A connection for a storage URL (decoded here) with the given headers, or null.
    WOSHttpSyncedConnectionInterface* CreatePutConnection(const char* method, const char* url,
                                                          const char* token,
                                                          const char* storeConfig,
                                                          const char* homeConfig,
                                                          WOSJSONArrayInterface* headers);
    unsigned int UploadMainFile(_CLOUDUPLOADSESSION* session, HANDLE file,
                                volatile unsigned char* stopFlag, unsigned long long* progress);
    unsigned int UploadMainFilePost(_CLOUDUPLOADSESSION* session, HANDLE file,
                                    volatile unsigned char* stopFlag, unsigned long long* progress);
    unsigned int UploadChangeLog(_CLOUDUPLOADSESSION* session);
    unsigned int UploadChangeLogPost(_CLOUDUPLOADSESSION* session);
    unsigned int ReportFileSize(const char* path, unsigned long long newSize,
                                unsigned long long oldSize, bool skipWhenEqual);
    unsigned int ReportFileChange(const char* path);
    void CloseUploadSession(_CLOUDUPLOADSESSION* session);
    // The chunked session method through the storage end point.
    unsigned int BeginSessionUpload(_CLOUDUPLOADSESSION* session, std::string* sessionId,
                                    unsigned long long* partSize);
    unsigned int ParseBegionSessionUploadResult(const char* response, std::string* sessionId,
                                                unsigned long long* partSize);
    unsigned int CompleteSessionUpload(const std::string& sessionId);
    unsigned int UploadMainFileSession(_CLOUDUPLOADSESSION* session, HANDLE file,
                                       volatile unsigned char* stopFlag,
                                       unsigned long long* progress);
    unsigned int UploadSessionPART(_CLOUDUPLOADSESSION* session, HANDLE file,
                                   const std::string& sessionId, unsigned long long offset,
                                   unsigned long long length, volatile unsigned char* stopFlag,
                                   unsigned long long* progress);

    // ---- Storage back-ends (ZOZEvizoParts.cc) -------------------------------------------
    // The file goes in parts straight to the storage the session names; the service signs
    // every part. versionText (may be null) receives the stored object's version (S3, Azure).
    // Every part is read from its own offset; a part that cannot be read fails the upload.
    unsigned int UploadMainFileS3PARTS(_CLOUDUPLOADSESSION* session, HANDLE file,
                                       volatile unsigned char* stopFlag,
                                       unsigned long long* progress, std::string* versionText);
    unsigned int UploadS3PART(_CLOUDUPLOADSESSION* session, HANDLE file,
                              const std::string& uploadId, int partNumber,
                              unsigned long long offset, unsigned long long length,
                              volatile unsigned char* stopFlag, unsigned long long* progress,
                              std::string* etag);
    unsigned int CompleteS3Parts(_CLOUDUPLOADSESSION* session, const std::string& uploadId,
                                 const std::string& document, std::string* versionText);
    // Ends an S3 multi-part upload that will not complete, so that the storage drops its parts;
    // 0 when the storage took the abort.
    unsigned int AbortS3Parts(_CLOUDUPLOADSESSION* session, const std::string& uploadId);
    // The signed part request of an S3 (or, below, Azure) per-part answer, or null.
    WOSHttpSyncedConnectionInterface* ParseS3PartUploadSession(const char* response);
    unsigned int UploadMainFileAzurePARTS(_CLOUDUPLOADSESSION* session, HANDLE file,
                                          volatile unsigned char* stopFlag,
                                          unsigned long long* progress, std::string* versionText);
    unsigned int UploadAzurePART(_CLOUDUPLOADSESSION* session, HANDLE file,
                                 const std::string& blockIdUrl, unsigned long long offset,
                                 unsigned long long length, volatile unsigned char* stopFlag,
                                 unsigned long long* progress);
    unsigned int CompleteAzureParts(_CLOUDUPLOADSESSION* session, const std::string& blockList,
                                    std::string* versionText);
    WOSHttpSyncedConnectionInterface* ParseAzurePartUploadSession(const char* response);
    unsigned int UploadMainFileSwiftPARTS(_CLOUDUPLOADSESSION* session, HANDLE file,
                                          volatile unsigned char* stopFlag,
                                          unsigned long long* progress, std::string* versionText);
    // Sends one part as an object of its own; the first part's upload URL becomes *manifestUri.
    unsigned int UploadSwiftPART(_CLOUDUPLOADSESSION* session, HANDLE file,
                                 const std::string& partPath, unsigned long long offset,
                                 unsigned long long length, volatile unsigned char* stopFlag,
                                 unsigned long long* progress, std::string* manifestUri);
    unsigned int CompleteSwiftParts(_CLOUDUPLOADSESSION* session, const std::string& manifestUri);
    unsigned int UploadMainFileFSPARTS(_CLOUDUPLOADSESSION* session, HANDLE file,
                                       volatile unsigned char* stopFlag,
                                       unsigned long long* progress, std::string* versionText);
    unsigned int UploadFSPART(_CLOUDUPLOADSESSION* session, HANDLE file,
                              unsigned long long offset, unsigned long long length,
                              volatile unsigned char* stopFlag, unsigned long long* progress);
    unsigned int CompleteFSParts(_CLOUDUPLOADSESSION* session);

    // Distributed locks: null when the lock was granted or no answer came, else the message
    // for the user (VTMem_Allocate) naming who holds it.
    char* DLockEx(const char* path, bool refresh);
    unsigned int DUnlockEx(const char* path);

    // ---- Sign-in fields ---------------------------------------------------------------
    std::string m_AccessPoint;  // as typed, without a trailing "/"
    std::string m_AccessPointHost;
    unsigned long m_AccessPointPort = 80;
    bool m_AccessPointSSL = false;
    std::string m_NSHost;
    unsigned long m_NSPort = 80;
    bool m_NSSSL = false;
    std::string m_BasePath;  // path part of the namespace end point
    std::string m_Token;
    std::string m_HostId;
    std::string m_RelayServer;
    std::string m_LSEndPoint;

    std::string m_UserName;
    std::string m_Password;
    std::string m_UserId;
    std::string m_FullName;
    unsigned long long m_Quota = 0;  // bytes
    unsigned long long m_Used = 0;   // bytes
    std::string m_DomainId;          // also the branding id
    bool m_IsAdmin = false;
    bool m_DisableClientSideCache = false;
    std::string m_Language = "none";
    // Processes whose opens take distributed locks ("MacLockProcess" of the group policy).
    std::string m_LockProcessList;

    std::string m_HostName;
    unsigned long long m_ChunkSize = 0;  // bytes
    unsigned long long m_PartSize = 0;   // bytes
    unsigned long long m_ChangeCursor = 0;
    // No change cursor was ever stored: this client has nothing to catch up on, and follows
    // the feed from the service's version at its start (StartChangeFeed).
    bool m_FreshChangeFeed = false;
    // The first batch after such a start is as quiet as a replay from the beginning would be.
    bool m_QuietFirstBatch = false;

    // ---- Team folders (rebuilt by every root listing) ----------------------------------
    static constexpr int kMaxTeamFolders = 49;
    static constexpr size_t kTeamFolderTextSize = 255;
    struct TeamFolder {
        char name[kTeamFolderTextSize];
        char path[kTeamFolderTextSize];
        size_t pathLength;
    };
    std::recursive_mutex m_Lock;            // first lock
    std::recursive_mutex m_TeamFolderLock;  // second lock: guards the team folder table
    TeamFolder m_TeamFolders[kMaxTeamFolders] = {};
    int m_TeamFolderCount = 0;
    unsigned long long m_AttachedFoldersHash = 0;

    // Re-reads "ChunkSize" and "PartSize" (MiB) from the settings.
    void LoadTransferSizes();

    // ---- Status poll, change feeds, remote commands, update check (ZOZEvizoChanges.cc) --------
    // One status poll: 0 when the service answered, else why not (no user, no token, failure).
    unsigned int PollSysStatus();
    unsigned int PollSysStatusInternal();
    // A client that never stored a change cursor takes the service's current version as its
    // cursor, with one status poll whose changes are not replayed (the catalogue lists every
    // folder afresh anyway). Called before anything is listed, so no change after the listings
    // is skipped. 0 when the cursor is set or there was nothing to do.
    unsigned int StartChangeFeed();
    unsigned int ParseSysStatusResult(const char* response);
    void ProcessChangeLog(WOSJSONArrayInterface* changes);
    void ProcessSelfChangeLog(WOSJSONArrayInterface* changes);
    void ProcessFileChnages(WOSJSONArrayInterface* changes);
    void ProcessTeamFolderFileChange(const char* action, const char* path, const char* changeText,
                                     unsigned long long batchTick);
    // One command poll, held by the service until it has a command; the command is run and its
    // reply sent. Refused (0xdead0092) while offline.
    unsigned int PollRequest(int synced);
    unsigned int ParseRequestResult(const char* response);
    void HandleCmd(const char* commandId, const char* command, const char* parameter);
    unsigned int SendBackNodeResponse(const char* commandId, const char* result, bool success);
    unsigned int PollNewClient();
    unsigned int ParseUpgradeResult(const char* response);
    unsigned int UpgradePackage(const char* version, const char* url);
    unsigned int DownloadFile(const char* url, const char* localFile);
    // The domain change version of the last poll, and the failure count (for tests and windows).
    long long DomainChangeVer();
    // True when `text` names this user or this machine (wipe requests must).
    bool NamesThisClient(const char* text);

    long long m_DomainChangeVer = 0;
    char m_DomainChangeVerText[100] = {};
    unsigned long long m_LastFileChangeTime = 0;  // seconds since 1970

private:
    // Shared part of the three Get*Connection calls.
    WOSHttpSyncedConnectionInterface* PrepareConnection(WOSHttpSyncedConnectionInterface* conn,
                                                        const char* method, const char* path,
                                                        bool command);
    void StoreNameSpaceSettings();
    // Stores the end point, then loads branding, (optionally) the UI strings and group policy.
    void AfterSignIn(bool loadStrings);
    unsigned int PostLogin(const char* path, const std::string& body, bool tokenOrWeb,
                           const char* brandUser, const char* brandSecret);

    int m_LastSyncStatus = -1;
    unsigned long long m_LastSyncStatusTime = 0;
    int m_FailedPolls = 0;

public:
    // ---- Download (ZOZEvizoGet.cc) ------------------------------------------------------
    // A file that is not cached is downloaded whole, in the background, into a "middle file"
    // beside its cache file; readers read from it as soon as their bytes have arrived, and every
    // open of the same file shares one download. Lock order: the table lock (m_Lock), then a
    // handle's reader or progress lock.
    static constexpr unsigned int kMaxOpenDownloads = 1024;

    // A shared handle for the path, or null (offline, no free slot, the download could not
    // start). `present`: bytes already in the middle file; `totalSize`: the expected size
    // (0 unknown); `trackerOff`: download to the end even when every reader has gone.
    _tagCLOUDFILEHANDLE* OpenCloudFileForRead(const char* path, unsigned long long present,
                                              unsigned long long totalSize, int trackerOff);
    // Reads what has arrived at `offset` (up to `length`), waiting up to `waitSeconds` for it.
    // 0, 104 at the end of a complete file, or the download's failure.
    unsigned int ReadCloudFile(_tagCLOUDFILEHANDLE* handle, void* buffer, unsigned long long offset,
                               unsigned long length, unsigned long* bytesRead,
                               unsigned int waitSeconds);
    // Releases one reference; the last one frees the handle.
    void CloseCloudFile(_tagCLOUDFILEHANDLE* handle);
    // The open handle of the path, with a reference taken for the caller, or null. With a
    // catalogue entry, a handle whose size differs from the entry's cloud size does not count.
    _tagCLOUDFILEHANDLE* GetOpendFile(const char* path, _CLOUDFILEINFO* info);
    // One download attempt, from where the middle file stopped when it can resume.
    unsigned int GetFile(_tagCLOUDFILEHANDLE* handle, std::atomic<char>* stopFlag,
                         unsigned int timeOutSec);
    // Resumes with a range request from `downloaded` into the open middle file.
    unsigned int ContinueGetFile(_tagCLOUDFILEHANDLE* handle, HANDLE middleFile,
                                 std::atomic<char>* stopFlag, unsigned int timeOutSec);
    // An open connection for the file's content, or null with the reason in *result.
    WOSHttpSyncedConnectionInterface* GetDownloadConnection(const char* path, unsigned int* result);
    WOSHttpSyncedConnectionInterface* ParseDownloadSessionResult(const char* response,
                                                                 unsigned int* result);

    // False once a server answered a range request with the whole file: from then on this
    // process downloads from the start (exposed for tests, which also reset it).
    static bool RangeRequestsSupported();
    static void SetRangeRequestsSupported(bool supported);

private:
    // Starts (or restarts) the download thread; call under m_Lock with the thread's reference
    // already counted. False when no thread could start (the reference is then dropped).
    bool StartDownloadThread(_tagCLOUDFILEHANDLE* handle);
    // Starts a failed download again (true), unless another caller already did.
    bool RestartDownload(_tagCLOUDFILEHANDLE* handle);
    // The piece loop shared by the first request and a resume.
    unsigned int ReadPieces(_tagCLOUDFILEHANDLE* handle, WOSHttpSyncedConnectionInterface* conn,
                            HANDLE middleFile, std::atomic<char>* stopFlag);
    friend unsigned ReadProcesserEx(void* handle);

    _tagCLOUDFILEHANDLE* m_OpenDownloads[kMaxOpenDownloads] = {};
    // Last member: destroyed first, while everything a download thread uses still exists.
    DownloadThreadCount m_DownloadThreads;
    // ---- End of download ----------------------------------------------------------------
};

// The process-wide service client (created by the sign-in wrappers of the file system).
extern ZOZEvizo* gZOZEvizo;

// Generic result of a call: 0 for "Success" "true", else the reason mapped to a local code.
unsigned int ParseResult(const char* response);
// The same for results wrapped in "RemoveStorageResult" (shorter reason table).
unsigned int ParseResultWithMsg(const char* response);
// Maps a refusal reason to a local error code (the generic table).
unsigned int MapReasonToError(const char* reason);

// "Mac Client;" + host name + ";" + OS version + ";" + client version + ";" + host id.
void GetAgentString(char* buffer, size_t size);
// Adds "x-branding-id" and "x-vant-date" (user and secret default to "*").
void SetBrandingId(WOSHttpSyncedConnectionInterface* conn, const char* user, const char* secret);
// The "x-branding-id" value for a user, secret and time text (exposed for tests).
std::string MakeBrandingSignature(const char* user, const char* secret, const char* timeText);
// A GET connection for a full http(s) URL, or null (destroy with
// WOSHttpDestroyHttpSyncedConnection). The URL is decoded in place.
WOSHttpSyncedConnectionInterface* GetConnetionFromUrl(char* url);

// Base64 (no line breaks) of a number as 8 little-endian bytes: an Azure block id; URL-encoded
// for a request header when urlEncode is set.
std::string GenBase64UrlEncode(unsigned long long number, bool urlEncode);
// Smallest part the storage back-ends are sent (except a file's last part); 5 MiB, the S3
// minimum, unless changed (tests use small parts). 0 restores the default.
void VTCloud_SetMinimumPartSize(unsigned long long bytes);
unsigned long long VTCloud_GetMinimumPartSize();

// The service's XML namespace URI (setting, or its default).
std::string GetServiceXmlNamespace();

// Change text to number: "$$" + decimal, else a 33-hash of the bytes; 0 for none.
unsigned long long GetETagValue(const char* text);
// The download thread of a handle: up to three attempts of GetFile.
unsigned ReadProcesserEx(void* handle);

// Branding before sign-in (the sign-in window), from the installer marker in the home folder.
// Outputs are caller buffers of at least 1024 bytes; any may be null.
void WOSHttpLoadBrandingSettingsFromName(char* url, char* productName, char* driveIcon,
                                         char* ssoName, char* ssoLink);
void WOSHttpLoadBrandingSettings(const char* host, const char* brandingId, bool ssl, char* url,
                                 char* productName, char* driveIcon, char* ssoName, char* ssoLink);
unsigned int InternalLoadBrandingSettings(const char* host, const char* brandingId, bool ssl,
                                          char* url, char* productName, char* driveIcon,
                                          char* ssoName, char* ssoLink);
unsigned int ParseBrandingResult(const char* response, const char* host, bool ssl, char* url,
                                 char* productName, char* driveIcon, char* ssoName, char* ssoLink);
// Refills the user-interface strings from the service's strings page.
void LoadUIStrings(const char* host, const char* language, bool ssl);
