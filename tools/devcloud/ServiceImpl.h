// Inner parts of the dev service shared by its source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Codec.h"
#include "Config.h"
#include "Http.h"
#include "Service.h"
#include "Store.h"
#include "Xml.h"

namespace devcloud {

using nlohmann::json;

inline constexpr const char* kSharedKey = "69A884C0-9F3B-4736-AF57-CCA7C3CDC1B8";
inline constexpr const char* kSharedName = "Files shared with me";
inline constexpr const char* kHiddenKey = "A91B4B1A-E9A5-45B3-BD29-CE7CF649487C";
inline constexpr const char* kStorageSpid = "5F2D946D-EBE5-45ee-8F6E-EC37E9CDFEB5";
inline constexpr const char* kSignatureGuid = "9E41C7B2-5D03-4A6F-B812-3C07D5E9A14F";
inline constexpr const char* kNsPrefix = "/namespace/n.svc/";
inline constexpr const char* kStoragePrefix = "/storage/u.svc/";
inline constexpr const char* kTestPrefix = "/__devcloud/";
inline constexpr int kSharedPerm = 72;
inline constexpr const char* kDeviceName = "BrenquistTE";

struct Fault {
    std::string prefix;
    std::string method;  // empty: any
    std::string header;  // empty: any; else only requests that carry this header
    int count = 1;
    std::string kind;  // status, drop, truncate, delay, norange, stall
    int status = 500;
    uint64_t bytes = 0;
    int delayMs = 0;
    std::string reason = "INJECTED_FAULT";  // "Reason" of a status fault's answer
};

struct Record {
    int64_t seq = 0;
    std::string method;
    std::string target;
    std::string path;
    std::vector<http::Field> headers;  // as sent, in order
    std::string body;
    uint64_t bodySize = 0;
    int status = 0;
    std::string rejected;
    std::string user;
    int64_t ts = 0;
};

// Where a path of a user's view lives.
struct Target {
    enum Kind { kRoot, kOwn, kSharedRoot, kSharedTop, kInShared, kTeamTop, kInTeam };
    Kind kind = kOwn;
    std::string owner;
    std::string path;  // in the owner's space; "/" for roots
    int perm = 0;
};

struct DownloadSession {
    std::string content;  // content file id, empty for an empty file
    uint64_t size = 0;
    std::string sig;
    std::string dare;
    int64_t created = 0;
    bool served = false;  // its content has been sent whole once
};

struct UploadSession {
    std::string id;
    std::string user;
    std::string owner;
    std::string path;
    std::string viewPath;
    uint64_t size = 0;
    std::string method;  // single, putformupload, sameetagcopydone, filesvrmultipart
    std::string sig;
    std::string dare;
    std::string token;
    std::string changeLogText;
    std::string changeLogToken;
    bool changeLog = false;
    bool done = false;
    std::string temp;
    std::vector<std::pair<uint64_t, uint64_t>> parts;  // file-server parts: offset, length
    int64_t created = 0;
    // What the session asked of the client, and what it has done so far (Rules.cc).
    std::string hostId;
    uint64_t prevSize = 0;
    bool reportSize = true;    // a size report may follow
    bool needsReport = true;   // a change report may follow
    bool chunkedTried = false; // a chunked session was begun for this upload
    bool changeLogSent = false;
    std::string logField = "file1";  // change-log form names the session gives
    std::string logName = "changelog.txt";
    std::string logMethod;           // method of the change-log request
    std::string logToken;            // "Token" of the session; the change log must carry it
};

struct StorageSession {
    std::string user;
    std::string owner;
    std::string path;
    uint64_t size = 0;
    uint64_t received = 0;
    std::string temp;
    uint64_t chunk = 0;       // the announced ChunkSize
    uint64_t lastOffset = 0;  // offset of the last part taken, which a retry may send again
    std::shared_ptr<UploadSession> upload;  // the upload session this one carries
};

struct Lock {
    std::string user;
    std::string hostId;
    std::string hostName;
    int64_t expires = 0;
};

struct NodeCommand {
    std::string id;
    std::string cmd;
    std::string para;
};

struct WebSession {
    std::string user;
    bool approved = false;
};

// Everything one request handler needs.
struct Call {
    Call(const http::Request& q, http::Response& s) : req(q), res(s) {}
    const http::Request& req;
    http::Response& res;
    int64_t rec = 0;
    std::optional<Fault> fault;
    const Account* account = nullptr;
    std::string token;
    bool replied = false;
    std::string rawBody;  // first bytes of a streamed body, for the record
};

class ServiceImpl {
public:
    ServiceImpl(Options o, Config c) : opts_(std::move(o)), cfg_(std::move(c)) {}

    std::string Start();
    void Run();
    void Stop();
    int Port() const { return port_; }

    // Replies.
    void Reply(Call& c, const json& j, int status = 200);
    void Fail(Call& c, const std::string& reason, json extra = json::object());
    // Answers a malformed request and marks its record; always returns false.
    bool Reject(Call& c, const std::string& what);

    // Request checks; each answers and returns false when the request is unfit.
    bool Header(Call& c, const char* name, std::string& out);
    bool HeaderPath(Call& c, const char* name, std::string& path);
    // Refuses the request when the named headers that are present are not in this order.
    bool Ordered(Call& c, std::initializer_list<const char*> names);
    bool NoBody(Call& c);
    bool SignedIn(Call& c, bool documentBody);
    bool Envelope(Call& c, devcloud::Envelope style, std::string_view root,
                  const std::vector<std::string_view>& names, XmlCall& out);
    bool CheckSignature(Call& c, const std::string& user, const std::string& secret);

    // Names and places.
    std::optional<Target> Resolve(const Account& a, const std::string& path);
    std::string BaseUrl(const http::Request& req) const;
    std::string LastModifiedText(int64_t t, size_t index) const;
    int64_t RecordChange(const std::string& owner, const std::string& path,
                         const std::string& action, const std::string& trace, const Account& actor);

    // Name-space work shared by the service calls and the test interface; "" on success,
    // else the reason the service gives.
    std::string OpMkdir(const Account& a, const std::string& path);
    std::string OpDelete(const Account& a, const std::string& path, bool folder, bool recursive);
    std::string OpMove(const Account& a, const std::string& src, const std::string& dst, bool copy,
                       const char* action);
    std::string OpMoveFolderFiles(const Account& a, const std::string& src, const std::string& dst,
                                  bool copy);
    // Makes temp the content of path (the temp file is taken over).
    std::string OpCommit(const Account& a, const std::string& path, const std::string& temp,
                         uint64_t size, std::optional<int64_t> mtime = std::nullopt);
    std::string OpSetMtime(const Account& a, const std::string& path, int64_t mtime);
    std::string TakeLock(const Account& a, const std::string& path, const std::string& hostId,
                         const std::string& hostName, bool refresh);

    // Handlers, by family.
    void Login(Call& c, const std::string& form);
    void Branding(Call& c, bool atAccessPoint);
    void GroupPolicy(Call& c);
    void UiStrings(Call& c);
    void ListDir(Call& c);
    void FileInfo(Call& c);
    void DirOp(Call& c);
    void FileDelete(Call& c);
    void Move(Call& c, bool folderFiles);
    void Rename(Call& c);
    void SetLastModified(Call& c);
    void PublicLink(Call& c);
    void WebAppTicket(Call& c);
    void AddStorage(Call& c);
    void RemoveStorage(Call& c);
    void LockFile(Call& c, bool unlock);
    void PollStatus(Call& c);
    void NodeRequest(Call& c);
    void NodeResponse(Call& c);
    void CheckUpdate(Call& c);
    void Report(Call& c, bool fire);
    void DownloadSessionCall(Call& c);
    void Content(Call& c);
    void UploadSessionCall(Call& c);
    void UploadBody(Call& c, const http::BodyReader& r, const std::string& kind);
    void BeginStorageSession(Call& c);
    void PartUp(Call& c, const http::BodyReader& r);
    void EndStorageSession(Call& c);
    void TestApi(Call& c);
    void UpdatePackage(Call& c);

    // Rules a correct client keeps beyond the form of each request (Rules.cc). Each answers and
    // returns false when the request breaks one.
    bool CheckUploadRequest(Call& c, const std::string& path, uint64_t size);
    // Extra answers a session may be configured to carry, and what they ask of the client.
    void ApplySessionExtras(json& reply, UploadSession& s);
    bool CheckSingleUpload(Call& c, const UploadSession& s);
    // Makes s the upload that reports and chunked sessions of its path refer to.
    void NoteUpload(const std::shared_ptr<UploadSession>& s);
    // Marks the noted storage upload of user:path completed (under mu_).
    void NoteStorageDone(const std::string& user, const std::string& path);
    // Notes that the client tried a chunked session for an upload, whatever the answer.
    void NoteChunkedAttempt(Call& c);
    bool CheckFileServerPart(Call& c, UploadSession& s, uint64_t offset, uint64_t length);
    bool CheckChangeLog(Call& c, UploadSession& s, bool form);
    bool CheckFormType(Call& c, const std::string& type, const UploadSession& s);
    // These two run under mu_ and give what was wrong, or "".
    std::string OpenUploadFor(const std::string& user, const std::string& path, uint64_t size,
                              std::shared_ptr<UploadSession>& out);
    std::string CheckStoragePart(StorageSession& s, uint64_t offset, uint64_t length);
    bool CheckReport(Call& c, const XmlCall& x, bool fire);
    bool CheckSyncStatus(Call& c);
    bool CheckInstanceId(Call& c, const std::string& instanceId);
    // Folders of path's parents that are missing are made, each entering the change feed.
    void MakeParents(const std::string& owner, const std::string& path, const Account& actor);
    // Answers a stale x-vant-etag with a version conflict when so configured.
    bool VersionConflict(Call& c, const std::optional<Item>& old);

    // Storage back-ends of large uploads (ServiceParts.cc).
    // The upload method for a file of `size` bytes of `user`, among those the client offers.
    std::string ChooseUploadMethod(const std::string& user, uint64_t size, const std::string& cap);
    // True for the methods whose session answer ServiceParts.cc gives.
    static bool IsStorageMethod(const std::string& method);
    // Creates the S3 bucket and the Azure container once (under mu_).
    void EnsureStorage();
    void StorageSessionReply(Call& c, const std::string& method, const Target& t,
                             const std::string& viewPath, uint64_t size);
    // A per-part step of S3 or Azure ("x-vant-uploadpara", or a completion capability).
    static bool IsPartStep(const http::Request& req);
    void PartStep(Call& c);
    // PUT of a Swift object (a part, or a large object's manifest).
    void SwiftObject(Call& c, const http::BodyReader& r);
    // After the client's change report: takes an S3 or Azure object into the store.
    void CommitStorageObject(const Account& a, const std::string& path);
    // Test calls "peerobject", "peerblocks", "storagefault"; false when op is none of them.
    bool StorageTestApi(Call& c, const std::string& op);

private:
    void Dispatch(const http::Request& req, http::Response& res, const http::BodyReader* reader);
    void Namespace(Call& c, const std::string& call, const http::BodyReader* reader);
    int64_t Begin(const http::Request& req, bool keepBody);
    void Finish(Call& c);
    std::optional<Fault> TakeFault(const http::Request& req);
    bool Sleep(int ms);
    bool Stalled(Call& c);
    void PruneSessions();
    void ApplyTruncate(Call& c);
    json ChangeFeed(const Account& a, int64_t after, int64_t& last);
    json Entry(const Item& it, size_t index) const;

public:
    Options opts_;
    Config cfg_;
    Store store_;
    std::unique_ptr<http::Server> svr_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};

    std::mutex mu_;  // guards everything below and the store
    std::condition_variable cv_;
    std::deque<Record> records_;
    int64_t nextSeq_ = 1;
    std::vector<Fault> faults_;
    std::map<std::string, DownloadSession> downloads_;
    std::map<std::string, std::shared_ptr<UploadSession>> uploads_;
    std::map<std::string, std::shared_ptr<StorageSession>> storageSessions_;
    std::map<std::string, Lock> locks_;
    std::map<std::string, std::deque<NodeCommand>> commands_;  // by host id; "" for any
    std::vector<json> nodeResponses_;
    std::map<std::string, WebSession> webSessions_;
    std::map<std::string, std::string> secondStep_;   // context -> user
    std::map<std::string, json> pendingPoll_;         // user -> extra "Changes"/"SelfChanges"
    std::map<std::string, std::string> publicLinks_;  // id -> owner:path
    std::map<std::string, std::string> denied_;       // lower(owner:path) -> reason
    std::map<std::string, json> storageUploads_;      // lower(owner:path) -> S3/Azure upload
    std::map<std::string, std::string> swiftObjects_; // Swift temp-URL signature -> user
    std::map<std::string, int> storageFaults_;        // step -> signatures left to spoil
    bool storageReady_ = false;                       // bucket and container exist
    // The latest upload session of each lower(user:view path), which reports refer to.
    std::map<std::string, std::shared_ptr<UploadSession>> lastUpload_;
};

// The content type the client gives a path (by its extension).
const char* MimeTypeOf(std::string_view path);

std::string Lower(std::string s);
bool IStartsWith(std::string_view s, std::string_view prefix);
std::string JoinPath(const std::string& folder, const std::string& leaf);

}  // namespace devcloud
