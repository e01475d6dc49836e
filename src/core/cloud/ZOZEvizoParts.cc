// Storage back-ends of large uploads: S3 multi-part uploads, Azure block blobs, Swift large
// objects and the service's file server. The client holds no storage credentials: for every part
// of S3 and Azure it asks the service for a signed request and sends the bytes where it is told.
//
// Rules every back-end keeps:
//  - Every part (and every retry of one) starts by seeking the file to the part's offset; a seek
//    that fails fails the upload. The file is never sent from wherever an earlier try left it.
//  - Part sizes stay within bounds whatever a setting says: at least the minimum part size (S3's
//    5 MiB; only a file's last part is shorter), and large enough that a file fits within the
//    back-end's count of parts. A part size of 0 would never move through the file.
//  - A storage peer that answers 403 (an expired or wrong signature) fails the part with a bad
//    status, not "access denied": the user may write, so the scheduler tries the upload again.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cloud/CloudHooks.h"
#include "core/cloud/CloudRequest.h"
#include "core/cloud/UploadSession.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/encode/Encode.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/os/OS.h"
#include "core/trace/Trace.h"

using namespace vt_cloud;

namespace {

constexpr unsigned long long kMiB = 1048576;
constexpr unsigned long long kDefaultPartSize = 50 * kMiB;
// S3 takes no part below 5 MiB except the last one.
constexpr unsigned long long kS3MinimumPartSize = 5 * kMiB;
constexpr unsigned long long kS3MaxParts = 10000;
constexpr unsigned long long kAzureMaxBlocks = 50000;

constexpr int kS3Attempts = 10;
constexpr int kAzureAttempts = 3;
constexpr int kSwiftAttempts = 3;
constexpr int kFileServerAttempts = 5;
// Swift and the file server step a failed part down by this much from this size on.
constexpr unsigned long long kStepDown = 10 * kMiB;
constexpr unsigned long long kStepDownFrom = 20 * kMiB;
// The file server's part size after a failure below kStepDownFrom.
constexpr unsigned long long kFileServerSmallPart = 5 * kMiB;

constexpr unsigned int kCleanUpTimeOutSec = 60;

// Answers to an abort of an S3 multi-part upload that count as done.
constexpr int kStatusNoContent = 204;
constexpr int kStatusNotFoundAnswer = 404;

// The sync area that holds the parts of Swift large objects. Part numbers are zero-padded so
// that Swift, which joins the parts of a large object in the order of their names, joins them in
// part order (plain numbers would put part 10 before part 2).
constexpr const char* kSyncAreaName = "43811DCD-8C5A-4EF9-B903-2EEA9CE88487";
constexpr int kSwiftPartDigits = 5;
constexpr int kSwiftMaxParts = 99999;

std::atomic<unsigned long long> gMinimumPartSize{kS3MinimumPartSize};
// Process-wide counter that keeps the part folders of concurrent Swift uploads apart.
std::atomic<int> gSwiftUploadCounter{0};

std::string Number(unsigned long long n) {
    return std::to_string(n);
}

bool GoodStatus(int status) {
    return status == kStatusOk || status == kStatusCreated;
}

unsigned long long CeilDiv(unsigned long long a, unsigned long long b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// The part size to start with: the setting, raised to the minimum part size and to what keeps
// the file within maxParts parts.
unsigned long long BoundedPartSize(unsigned long long setting, unsigned long long fileSize,
                                   unsigned long long maxParts) {
    unsigned long long size = setting != 0 ? setting : kDefaultPartSize;
    size = std::max(size, VTCloud_GetMinimumPartSize());
    if (maxParts != 0) size = std::max(size, CeilDiv(fileSize, maxParts));
    return size;
}

// Result of sending one part's bytes through conn (the file already at the part's offset) and
// reading its answer.
unsigned int SendPart(_CLOUDUPLOADSESSION* session, WOSHttpSyncedConnectionInterface* conn,
                      HANDLE file, unsigned long long offset, unsigned long long length,
                      volatile unsigned char* stopFlag, unsigned long long* progress,
                      int* statusOut = nullptr) {
    conn->SetTimeOut(0, kConnectTimeOutMs, kPartTimeOutMs, kPartTimeOutMs);
    conn->SetContentLength(length);
    if (length == 0 && !conn->Send(nullptr, 0)) return vt_err::kSendFailed;
    const BodyFailure failure = SendFileRange(session, conn, file, offset, length, kPieceSize,
                                              true, stopFlag, progress);
    switch (failure) {
        case BodyFailure::kNone:
            break;
        case BodyFailure::kStopped:
            return vt_err::kGeneric;
        case BodyFailure::kRead:
        case BodyFailure::kNothingRead:
            return vt_err::kReadFileFailed;
        case BodyFailure::kSend: {
            // The peer may have refused the body before it was all sent.
            const int status = ResponseStatus(conn);
            if (statusOut != nullptr) *statusOut = status;
            return status != 0 ? vt_err::kBadStatus : vt_err::kSendFailed;
        }
    }
    const int status = ResponseStatus(conn);
    if (statusOut != nullptr) *statusOut = status;
    if (status == 0) return vt_err::kRecvRespFailed;
    return GoodStatus(status) ? vt_err::kSuccess : vt_err::kBadStatus;
}

// The text between the first `open` and the next `close` after it, or none.
bool TextBetween(const std::string& text, const char* open, const char* close, std::string* out) {
    const size_t start = text.find(open);
    if (start == std::string::npos) return false;
    const size_t from = start + strlen(open);
    const size_t end = text.find(close, from);
    if (end == std::string::npos) return false;
    *out = text.substr(from, end - from);
    return true;
}

// Reads the whole body of an answer (empty when there is none).
std::string ReadBody(WOSHttpSyncedConnectionInterface* conn) {
    unsigned long length = 0;
    unsigned char* body = conn->ReadAll(&length);
    if (body == nullptr) return std::string();
    std::string text(reinterpret_cast<char*>(body), length);
    VTMem_Free(body);
    return text;
}

std::string HtmlDecoded(std::string text) {
    if (text.empty()) return text;
    HtmlDecode_Inplace(text.data(), text.size());
    text.resize(strlen(text.c_str()));
    return text;
}

// The Swift part folder of one upload, without a trailing "/".
std::string SwiftPartFolder(const _CLOUDUPLOADSESSION* session, int counter,
                            unsigned long long tick) {
    char tail[96];
    snprintf(tail, sizeof tail, "/largefile/%d/%llu", counter, tick);
    std::string folder;
    if (session->attachedStorage) {
        // Attached storage keeps the parts under the file's own top folder.
        const size_t end = session->path.find('/', 1);
        folder = "/" + session->path.substr(1, end == std::string::npos ? std::string::npos
                                                                         : end - 1);
    }
    return folder + "/" + kSyncAreaName + tail;
}

std::string SwiftPartPath(const std::string& folder, int partNumber) {
    char leaf[16];
    snprintf(leaf, sizeof leaf, "/%0*d", kSwiftPartDigits, partNumber);
    return folder + leaf;
}

}  // namespace

void VTCloud_SetMinimumPartSize(unsigned long long bytes) {
    gMinimumPartSize = bytes != 0 ? bytes : kS3MinimumPartSize;
}

unsigned long long VTCloud_GetMinimumPartSize() {
    return gMinimumPartSize;
}

std::string GenBase64UrlEncode(unsigned long long number, bool urlEncode) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(number >> (8 * i));
    char* encoded = WOSBase64EncodeNoCRLF(bytes, sizeof bytes);
    std::string id;
    if (encoded != nullptr) {
        for (const char* p = encoded; *p != '\0'; ++p) {
            if (*p != '\n' && *p != '\r') id.push_back(*p);
        }
        VTMem_Free(encoded);
    }
    return urlEncode ? UrlEncodeValue(id.c_str()) : id;
}

// ---- The per-part service request --------------------------------------------------------

namespace {

// Asks the service to sign one step of a multi-part upload; the answer's connection, or null.
WOSHttpSyncedConnectionInterface* ParsePartAnswer(ZOZEvizo* client, const char* response,
                                                  const char* nextStep) {
    unsigned int parseRc = 0;
    JsonPtr root = ParseJson(response, &parseRc);
    if (!root) return nullptr;
    const char* success = JsonText(root.get(), "Success");
    const char* step = JsonText(root.get(), "NextStep");
    if (success == nullptr || !EqualsNoCase(success, "true") || step == nullptr ||
        !EqualsNoCase(step, nextStep)) {
        return nullptr;
    }
    const std::string url = TextOr(JsonText(root.get(), "Url"));
    if (url.empty()) return nullptr;
    const std::string method = TextOr(JsonText(root.get(), "Method"), "PUT");
    WOSHttpSyncedConnectionInterface* conn =
        client->CreatePutConnection(method.c_str(), url.c_str(), nullptr, nullptr, nullptr,
                                    root->GetArrayValueByName("Meta"));
    const std::string password = UrlDecode(TextOr(JsonText(root.get(), "DAREPwd")));
    if (conn != nullptr && !password.empty()) conn->SetDAREPwd(password.c_str());
    return conn;
}

}  // namespace

WOSHttpSyncedConnectionInterface* ZOZEvizo::ParseS3PartUploadSession(const char* response) {
    return ParsePartAnswer(this, response, "s3multipart-part");
}

WOSHttpSyncedConnectionInterface* ZOZEvizo::ParseAzurePartUploadSession(const char* response) {
    return ParsePartAnswer(this, response, "azuremultipart-part");
}

namespace {

// The signed connection for one step (cap names the step, para its arguments; none: no header).
ConnPtr RequestPartConnection(ZOZEvizo* client, _CLOUDUPLOADSESSION* session, const char* cap,
                              const std::string* para, bool azure) {
    ConnPtr conn(client->GetNameSpaceConnection("PUT", "jsonsession/altpath"));
    if (conn) {
        conn->SetRequestHdr("x-vant-altpath", EncodeHeaderPath(session->path.c_str()).c_str());
        conn->SetRequestHdr("x-vant-uploadcap", cap);
        if (para != nullptr) conn->SetRequestHdr("x-vant-uploadpara", para->c_str());
        if (!session->uploadVersion.empty()) {
            conn->SetRequestHdr("x-vant-uploadversion", session->uploadVersion.c_str());
        }
    }
    std::string reply;
    if (Exchange(conn.get(), std::string(), kNoTimeOut, &reply) != vt_err::kSuccess) {
        return nullptr;
    }
    return ConnPtr(azure ? client->ParseAzurePartUploadSession(reply.c_str())
                         : client->ParseS3PartUploadSession(reply.c_str()));
}

}  // namespace

// ---- S3 ------------------------------------------------------------------------------------

unsigned int ZOZEvizo::UploadMainFileS3PARTS(_CLOUDUPLOADSESSION* session, HANDLE file,
                                             volatile unsigned char* stopFlag,
                                             unsigned long long* progress,
                                             std::string* versionText) {
    if (session == nullptr || !session->mainConnection) return vt_err::kGeneric;
    const char* path = session->path.c_str();
    WOSHttpSyncedConnectionInterface* init = session->mainConnection.get();
    init->SetContentLength(0);
    if (!init->Send(nullptr, 0)) {
        TracePrintf(1, "[PutFile][s3part]:%s, failed to send itial request\n", path);
        return vt_err::kGeneric;
    }
    if (!init->GetResponse()) {
        TracePrintf(1, "[PutFile][s3part]:%s, failed to revc initial response\n", path);
        return vt_err::kGeneric;
    }
    const int status = init->GetStatusCode();
    if (!GoodStatus(status)) {
        TracePrintf(1, "[PutFile][s3part]:%s, bad status code:%d\n", path, status);
        return vt_err::kGeneric;
    }
    const std::string body = ReadBody(init);
    if (body.empty()) {
        TracePrintf(1, "[PutFile][s3part]:%s, failed to read initial response\n", path);
        return vt_err::kGeneric;
    }
    if (body.find("<UploadId>") == std::string::npos) {
        TracePrintf(1, "[PutFile][s3part]:%s, bad initial response:%s\n", path, body.c_str());
        return vt_err::kGeneric;
    }
    std::string uploadId;
    if (!TextBetween(body, "<UploadId>", "<", &uploadId) || uploadId.empty()) {
        TracePrintf(1, "[PutFile][s3part]:%s, bad initial response-1:%s\n", path, body.c_str());
        return vt_err::kGeneric;
    }

    // From here on the storage holds an open upload: however this ends short of completion,
    // the upload is aborted so that its parts do not stay on the storage.
    bool completed = false;
    struct AbortUnlessCompleted {
        ZOZEvizo* self;
        _CLOUDUPLOADSESSION* session;
        const std::string& uploadId;
        const bool& completed;
        ~AbortUnlessCompleted() {
            if (!completed) (void)self->AbortS3Parts(session, uploadId);
        }
    } abortGuard{this, session, uploadId, completed};

    std::string document = "<CompleteMultipartUpload>";
    const unsigned long long setting = BoundedPartSize(m_PartSize, session->size, kS3MaxParts);
    // A failed part is retried shorter, but never below what S3 takes for a part that is not
    // the last.
    const unsigned long long floor = std::min(setting, VTCloud_GetMinimumPartSize());
    unsigned long long partSize = setting;
    unsigned long long offset = 0;
    int partNumber = 1;
    // An empty file is one empty part: S3 completes no upload without parts.
    do {
        // S3 numbers parts up to 10,000: retried shorter parts must not run past it.
        if (static_cast<unsigned long long>(partNumber) > kS3MaxParts) {
            TracePrintf(1, "[PutFile][s3part]:%s, more than %llu parts\n", path, kS3MaxParts);
            return vt_err::kGeneric;
        }
        if (partSize < setting) partSize = std::min(partSize * 2, setting);
        unsigned int rc = vt_err::kGeneric;
        unsigned long long length = 0;
        std::string etag;
        for (int attempt = 0; attempt < kS3Attempts; ++attempt) {
            if (Stopped(stopFlag)) {
                TracePrintf(1, "[PutFile][s3part]:%s, force stopped\n", path);
                return vt_err::kGeneric;
            }
            length = std::min(partSize, session->size - offset);
            rc = UploadS3PART(session, file, uploadId, partNumber, offset, length, stopFlag,
                              progress, &etag);
            if (rc == vt_err::kSuccess) break;
            TracePrintf(1, "[PutFile][s3part]:%s, part %d at %llu failed, Retry count:%d, %x\n",
                        path, partNumber, offset, attempt, rc);
            if (rc == vt_err::kReadFileFailed) return rc;
            partSize = std::max(partSize / 2, floor);
        }
        if (rc != vt_err::kSuccess) return rc;
        document += "<Part><PartNumber>" + std::to_string(partNumber) + "</PartNumber><ETag>" +
                    etag + "</ETag></Part>";
        offset += length;
        ++partNumber;
    } while (offset < session->size);
    document += "</CompleteMultipartUpload>";
    const unsigned int rc = CompleteS3Parts(session, uploadId, document, versionText);
    completed = rc == vt_err::kSuccess;
    return rc;
}

unsigned int ZOZEvizo::UploadS3PART(_CLOUDUPLOADSESSION* session, HANDLE file,
                                    const std::string& uploadId, int partNumber,
                                    unsigned long long offset, unsigned long long length,
                                    volatile unsigned char* stopFlag,
                                    unsigned long long* progress, std::string* etag) {
    // A part that cannot be read is not worth a signature.
    if (!SeekTo(file, offset)) return vt_err::kReadFileFailed;
    const std::string para = std::to_string(partNumber) + ";" + Number(length) + ";" + uploadId;
    ConnPtr conn = RequestPartConnection(this, session, "s3multipart;versionparts", &para, false);
    if (!conn) return vt_err::kGeneric;
    const unsigned int rc = SendPart(session, conn.get(), file, offset, length, stopFlag, progress);
    if (rc != vt_err::kSuccess) return rc;
    const char* tag = conn->GetETag();
    if (tag == nullptr || tag[0] == '\0') {
        TracePrintf(1, "[PutFile][s3part]:%s, failed to get etag\n", session->path.c_str());
        return vt_err::kGeneric;
    }
    *etag = tag;
    return vt_err::kSuccess;
}

unsigned int ZOZEvizo::CompleteS3Parts(_CLOUDUPLOADSESSION* session, const std::string& uploadId,
                                       const std::string& document, std::string* versionText) {
    ConnPtr conn =
        RequestPartConnection(this, session, "s3partcomplete;versionparts", &uploadId, false);
    if (!conn) return vt_err::kGeneric;
    conn->SetTimeOut(0, kConnectTimeOutMs, kPartTimeOutMs, kPartTimeOutMs);
    conn->SetContentLength(document.size());
    std::string body = document;
    if (!conn->Send(reinterpret_cast<unsigned char*>(body.data()), body.size())) {
        return vt_err::kSendFailed;
    }
    const int status = ResponseStatus(conn.get());
    if (!GoodStatus(status)) {
        TracePrintf(1, "[PutFile][complete]:%s, bad status code:%s,%d\n", session->path.c_str(),
                    uploadId.c_str(), status);
        return status == 0 ? vt_err::kRecvRespFailed : vt_err::kBadStatus;
    }
    // S3 may answer 200 and report a failure in the body: only a result with an ETag counts.
    std::string tag;
    if (!TextBetween(ReadBody(conn.get()), "<ETag>", "</ETag", &tag)) return vt_err::kGeneric;
    if (versionText != nullptr) *versionText = HtmlDecoded(tag);
    return vt_err::kSuccess;
}

unsigned int ZOZEvizo::AbortS3Parts(_CLOUDUPLOADSESSION* session, const std::string& uploadId) {
    const char* path = session->path.c_str();
    ConnPtr conn =
        RequestPartConnection(this, session, "s3partabort;versionparts", &uploadId, false);
    if (!conn) {
        TracePrintf(1, "[PutFile][s3part]:%s, no signed abort for upload %s\n", path,
                    uploadId.c_str());
        return vt_err::kGeneric;
    }
    conn->SetTimeOut(0, kConnectTimeOutMs, kPartTimeOutMs, kPartTimeOutMs);
    conn->SetContentLength(0);
    if (!conn->Send(nullptr, 0)) return vt_err::kSendFailed;
    const int status = ResponseStatus(conn.get());
    // 204 is S3's answer; 404 means the upload is gone already, which is what was wanted.
    if (status == kStatusNoContent || status == kStatusNotFoundAnswer || GoodStatus(status)) {
        TracePrintf(2, "[PutFile][s3part]:%s, upload %s aborted\n", path, uploadId.c_str());
        return vt_err::kSuccess;
    }
    TracePrintf(1, "[PutFile][s3part]:%s, abort of upload %s refused:%d\n", path,
                uploadId.c_str(), status);
    return status == 0 ? vt_err::kRecvRespFailed : vt_err::kBadStatus;
}

// ---- Azure ---------------------------------------------------------------------------------

unsigned int ZOZEvizo::UploadMainFileAzurePARTS(_CLOUDUPLOADSESSION* session, HANDLE file,
                                                volatile unsigned char* stopFlag,
                                                unsigned long long* progress,
                                                std::string* versionText) {
    if (session == nullptr) return vt_err::kGeneric;
    std::string blockList = "<BlockList>";
    const unsigned long long partSize =
        BoundedPartSize(m_PartSize, session->size, kAzureMaxBlocks);
    unsigned long long offset = 0;
    unsigned long long partNumber = 1;
    // An empty file is one empty block, so that the blob exists once the list is committed.
    do {
        const unsigned long long length = std::min(partSize, session->size - offset);
        const std::string blockIdUrl = GenBase64UrlEncode(partNumber, true);
        unsigned int rc = vt_err::kGeneric;
        for (int attempt = 0; attempt < kAzureAttempts; ++attempt) {
            if (Stopped(stopFlag)) return vt_err::kGeneric;
            rc = UploadAzurePART(session, file, blockIdUrl, offset, length, stopFlag, progress);
            if (rc == vt_err::kSuccess) break;
            TracePrintf(1, "[FileSysPut]Failed to put azure block:%s, %lld, %lld, Retry count:%d, failed:%x\n",
                        session->path.c_str(), static_cast<long long>(offset),
                        static_cast<long long>(length), attempt, rc);
            if (rc == vt_err::kReadFileFailed) return rc;
        }
        if (rc != vt_err::kSuccess) return rc;
        blockList += "<Latest>" + GenBase64UrlEncode(partNumber, false) + "</Latest>";
        offset += length;
        ++partNumber;
    } while (offset < session->size);
    blockList += "</BlockList>";
    return CompleteAzureParts(session, blockList, versionText);
}

unsigned int ZOZEvizo::UploadAzurePART(_CLOUDUPLOADSESSION* session, HANDLE file,
                                       const std::string& blockIdUrl, unsigned long long offset,
                                       unsigned long long length,
                                       volatile unsigned char* stopFlag,
                                       unsigned long long* progress) {
    if (!SeekTo(file, offset)) return vt_err::kReadFileFailed;
    const std::string para = blockIdUrl + ";" + Number(length) + ";";
    ConnPtr conn = RequestPartConnection(this, session, "azurepart;versionparts", &para, true);
    if (!conn) return vt_err::kGeneric;
    return SendPart(session, conn.get(), file, offset, length, stopFlag, progress);
}

unsigned int ZOZEvizo::CompleteAzureParts(_CLOUDUPLOADSESSION* session,
                                          const std::string& blockList,
                                          std::string* versionText) {
    ConnPtr conn =
        RequestPartConnection(this, session, "azure-partcomplete;versionparts", nullptr, true);
    if (!conn) return vt_err::kGeneric;
    conn->SetTimeOut(0, kConnectTimeOutMs, kPartTimeOutMs, kPartTimeOutMs);
    conn->SetRequestHdr("Content-Type", "application/xml; charset=utf-8");
    conn->SetContentLength(blockList.size());
    std::string body = blockList;
    if (!conn->Send(reinterpret_cast<unsigned char*>(body.data()), body.size())) {
        return vt_err::kSendFailed;
    }
    const int status = ResponseStatus(conn.get());
    if (!GoodStatus(status)) {
        TracePrintf(1, "[PutFile][complete]:%s, bad status code:%s,%d\n", session->path.c_str(),
                    "blocklist", status);
        return status == 0 ? vt_err::kRecvRespFailed : vt_err::kBadStatus;
    }
    const char* tag = conn->GetETag();
    if (versionText != nullptr && tag != nullptr) *versionText = tag;
    return vt_err::kSuccess;
}

// ---- Swift ---------------------------------------------------------------------------------

unsigned int ZOZEvizo::UploadMainFileSwiftPARTS(_CLOUDUPLOADSESSION* session, HANDLE file,
                                                volatile unsigned char* stopFlag,
                                                unsigned long long* progress,
                                                std::string* /*versionText*/) {
    if (session == nullptr) return vt_err::kGeneric;
    const int counter = ++gSwiftUploadCounter;
    const std::string folder = SwiftPartFolder(session, counter, GetTickCount());
    const unsigned long long floor = VTCloud_GetMinimumPartSize();
    unsigned long long partSize = BoundedPartSize(m_PartSize, session->size, kSwiftMaxParts);
    std::string manifestUri;
    unsigned long long offset = 0;
    int partNumber = 1;
    do {
        unsigned int rc = vt_err::kGeneric;
        unsigned long long length = 0;
        for (int attempt = 0; attempt < kSwiftAttempts; ++attempt) {
            if (Stopped(stopFlag)) return vt_err::kGeneric;
            if (attempt > 0 && partSize >= kStepDownFrom) {
                partSize = std::max(partSize - kStepDown, floor);
            }
            length = std::min(partSize, session->size - offset);
            rc = UploadSwiftPART(session, file, SwiftPartPath(folder, partNumber), offset, length,
                                 stopFlag, progress, &manifestUri);
            if (rc == vt_err::kSuccess) break;
            TracePrintf(1, "[FileSysPut]Failed to put swift part:%s, %lld, %lld, Retry count:%d, failed:%x\n",
                        session->path.c_str(), static_cast<long long>(offset),
                        static_cast<long long>(length), attempt, rc);
            if (rc == vt_err::kReadFileFailed) return rc;
        }
        if (rc != vt_err::kSuccess) return rc;
        offset += length;
        ++partNumber;
    } while (offset < session->size && partNumber <= kSwiftMaxParts);
    if (offset < session->size) return vt_err::kGeneric;

    const unsigned int rc = CompleteSwiftParts(session, manifestUri);
    if (rc != vt_err::kSuccess) {
        // The parts are of no use without their manifest: have the part folder removed.
        const VTUploadHooks* hooks = VTCloud_GetUploadHooks();
        if (hooks->addDefaultTask != nullptr) {
            hooks->addDefaultTask("DELETEFOLDER", folder.c_str());
        } else {
            for (int part = 1; part < partNumber; ++part) {
                DeleteFile(SwiftPartPath(folder, part).c_str(), kCleanUpTimeOutSec);
            }
            DeleteDir(folder.c_str(), kCleanUpTimeOutSec);
        }
    }
    return rc;
}

unsigned int ZOZEvizo::UploadSwiftPART(_CLOUDUPLOADSESSION* session, HANDLE file,
                                       const std::string& partPath, unsigned long long offset,
                                       unsigned long long length,
                                       volatile unsigned char* stopFlag,
                                       unsigned long long* progress, std::string* manifestUri) {
    if (!SeekTo(file, offset)) return vt_err::kReadFileFailed;
    _CLOUDUPLOADSESSION part;
    unsigned int rc =
        CreateUploadSession(partPath.c_str(), length, 0, &part, nullptr, nullptr, true);
    if (rc != vt_err::kSuccess) return rc;
    if (!part.mainConnection) {
        CloseUploadSession(&part);
        return kNoPartConnection;
    }
    if (manifestUri->empty()) *manifestUri = UrlDecode(part.uploadUrl);
    // Progress and pauses follow the whole file.
    part.pause = session->pause;
    rc = SendPart(session, part.mainConnection.get(), file, offset, length, stopFlag, progress);
    CloseUploadSession(&part);
    return rc;
}

unsigned int ZOZEvizo::CompleteSwiftParts(_CLOUDUPLOADSESSION* session,
                                          const std::string& manifestUri) {
    constexpr size_t kSchemeAndHostFrom = 10;
    if (manifestUri.empty()) {
        TracePrintf(1, "[FileSysPut]Failed to CompleteSwiftParts: no manifest uri\n");
        return vt_err::kGeneric;
    }
    const size_t first = manifestUri.find('/', kSchemeAndHostFrom);
    if (first == std::string::npos) {
        TracePrintf(1, "[FileSysPut]CompleteSwiftParts, bad uri:%s\n", manifestUri.c_str());
        return vt_err::kGeneric;
    }
    const size_t second = manifestUri.find('/', first + 1);
    if (second == std::string::npos) {
        TracePrintf(1, "[FileSysPut]CompleteSwiftParts, bad uri-1:%s\n", manifestUri.c_str());
        return vt_err::kGeneric;
    }
    const size_t third = manifestUri.find('/', second + 1);
    if (third == std::string::npos) {
        TracePrintf(1, "[FileSysPut]CompleteSwiftParts, bad uri-2:%s\n", manifestUri.c_str());
        return vt_err::kGeneric;
    }
    std::string manifest = manifestUri.substr(third + 1);
    manifest.resize(manifest.rfind('/') + 1);

    _CLOUDUPLOADSESSION target;
    unsigned int rc = CreateUploadSession(session->path.c_str(), 0, 0, &target, nullptr,
                                          session->uploadVersion.c_str(), true);
    if (rc != vt_err::kSuccess) return rc;
    if (!target.mainConnection) {
        CloseUploadSession(&target);
        return kNoPartConnection;
    }
    WOSHttpSyncedConnectionInterface* conn = target.mainConnection.get();
    conn->SetRequestHdr("X-Object-Manifest", manifest.c_str());
    conn->SetContentLength(0);
    rc = vt_err::kSendFailed;
    if (conn->Send(nullptr, 0)) {
        const int status = ResponseStatus(conn);
        rc = status == 0 ? vt_err::kRecvRespFailed
             : GoodStatus(status) ? vt_err::kSuccess
                                  : vt_err::kBadStatus;
    }
    CloseUploadSession(&target);
    return rc;
}

// ---- File server ---------------------------------------------------------------------------

unsigned int ZOZEvizo::UploadMainFileFSPARTS(_CLOUDUPLOADSESSION* session, HANDLE file,
                                             volatile unsigned char* stopFlag,
                                             unsigned long long* progress,
                                             std::string* /*versionText*/) {
    if (session == nullptr) return vt_err::kGeneric;
    const unsigned long long floor = VTCloud_GetMinimumPartSize();
    unsigned long long partSize = BoundedPartSize(m_PartSize, session->size, 0);
    for (unsigned long long offset = 0; offset < session->size;) {
        unsigned int rc = vt_err::kGeneric;
        unsigned long long length = 0;
        for (int attempt = 0; attempt < kFileServerAttempts; ++attempt) {
            if (Stopped(stopFlag)) return vt_err::kGeneric;
            if (attempt > 0) {
                partSize = partSize < kStepDownFrom ? kFileServerSmallPart : partSize - kStepDown;
                partSize = std::max(partSize, floor);
            }
            length = std::min(partSize, session->size - offset);
            rc = UploadFSPART(session, file, offset, length, stopFlag, progress);
            if (rc == vt_err::kSuccess) break;
            TracePrintf(1, "[FileSysPut]Failed to put file part:%s, %lld, %lld, Retry count:%d, failed:%x\n",
                        session->path.c_str(), static_cast<long long>(offset),
                        static_cast<long long>(length), attempt, rc);
            if (rc == vt_err::kReadFileFailed) return rc;
        }
        if (rc != vt_err::kSuccess) return rc;
        offset += length;
    }
    return CompleteFSParts(session);
}

unsigned int ZOZEvizo::UploadFSPART(_CLOUDUPLOADSESSION* session, HANDLE file,
                                    unsigned long long offset, unsigned long long length,
                                    volatile unsigned char* stopFlag,
                                    unsigned long long* progress) {
    if (!SeekTo(file, offset)) return vt_err::kReadFileFailed;
    ConnPtr conn(CreatePutConnection("PUT", session->uploadUrl.c_str(), nullptr, nullptr, nullptr,
                                     nullptr));
    if (!conn) {
        TracePrintf(1, "[FileSysPut]Failed to create file part put connection:%s, %lld, %lld, Retry count:%d, failed:%x\n",
                    session->path.c_str(), static_cast<long long>(offset),
                    static_cast<long long>(length), 0, kNoPartConnection);
        return kNoPartConnection;
    }
    conn->SetRequestHdr("x-vant-offset", Number(offset).c_str());
    // The parts carry the session's content key stream.
    if (!session->darePassword.empty()) conn->SetDAREPwd(session->darePassword.c_str());
    return SendPart(session, conn.get(), file, offset, length, stopFlag, progress);
}

unsigned int ZOZEvizo::CompleteFSParts(_CLOUDUPLOADSESSION* session) {
    ConnPtr conn(CreatePutConnection("PUT", session->uploadUrl.c_str(), nullptr, nullptr, nullptr,
                                     nullptr));
    if (!conn) return kNoPartConnection;
    conn->SetTimeOut(0, kConnectTimeOutMs, kPartTimeOutMs, kPartTimeOutMs);
    conn->SetRequestHdr("x-vant-offset", "-1");
    std::string end = "end";
    conn->SetContentLength(end.size());
    if (!conn->Send(reinterpret_cast<unsigned char*>(end.data()), end.size())) {
        return vt_err::kSendFailed;
    }
    const int status = ResponseStatus(conn.get());
    if (status == 0) return vt_err::kRecvRespFailed;
    return GoodStatus(status) ? vt_err::kSuccess : vt_err::kBadStatus;
}
