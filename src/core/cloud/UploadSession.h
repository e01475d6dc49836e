#pragma once
// One upload as the service described it: where the bytes go, how, and what must follow them.
// Lives for one PutFile call; CloseUploadSession releases its connections. Internal to the
// service client.

#include <cstdint>
#include <string>

#include "core/cloud/CloudRequest.h"
#include "core/os/OS.h"

// How the file's bytes travel (the service's "NextStep").
enum UploadMethod : unsigned int {
    kUploadSingle = 0,
    kUploadFormPost = 1,
    kUploadS3Multipart = 2,
    kUploadAzureMultipart = 3,
    kUploadSwiftMultipart = 4,
    kUploadFileServerMultipart = 5,
};

// Longest upload version text kept.
inline constexpr size_t kUploadVersionMax = 254;

struct _CLOUDUPLOADSESSION {
    vt_cloud::ConnPtr mainConnection;       // the file's bytes ("Url"), or none
    vt_cloud::ConnPtr changeLogConnection;  // the change-log entry ("SignedChangeLogUri"), or none
    std::string changeLogText;
    unsigned int method = kUploadSingle;
    unsigned int changeLogMethod = kUploadSingle;
    bool reportSize = true;   // send ReportFileSize afterwards
    bool needsReport = true;  // send ReportFileChange afterwards
    uint64_t size = 0;
    uint64_t previousSize = 0;
    std::string path;
    std::string formField;
    std::string formFileName;
    std::string changeLogFormField;
    std::string changeLogFormFileName;
    unsigned int pause = 0;  // ms to sleep after each piece sent
    std::string uploadUrl;
    std::string uploadVersion;
    bool attachedStorage = false;
    std::string darePassword;  // "DAREPwd", decoded; parts sent on new connections use it
    // The service already holds this content: nothing is to be sent.
    bool contentAlreadyStored = false;
};

// Transfer steps shared by the upload methods (ZOZEvizoPut.cc).
namespace vt_cloud {

inline constexpr int kStatusOk = 200;
inline constexpr int kStatusCreated = 201;
// Response time-out of a part of a multi-part or chunked upload.
inline constexpr int kPartTimeOutMs = 7200000;
inline constexpr unsigned int kNoPartConnection = 0xdead0094;
// Pieces of a single request and of a storage part.
inline constexpr unsigned long kPieceSize = 65536;

bool Stopped(volatile unsigned char* stopFlag);
// Bytes the upload limiter grants before a piece is read (all of them without a limiter).
unsigned long GrantUpload(unsigned long wanted);
// The scheduler's current-transfer display (path null: nothing running).
void ShowRunningTask(const char* path, unsigned long long total, unsigned long long done);
bool SeekTo(HANDLE file, unsigned long long offset);

// Why sending a stretch of the file stopped.
enum class BodyFailure { kNone, kStopped, kRead, kNothingRead, kSend };

// Sends `length` bytes of the file from its current position (which is `offset` in the file)
// through conn, in pieces of at most pieceMax bytes, each charged to the upload limiter first,
// transformed at its file offset; progress and the pause follow `session` (the whole file's).
// shortReadFails: a read that returns fewer bytes than asked fails at once; otherwise only a
// read of nothing before the end does.
BodyFailure SendFileRange(_CLOUDUPLOADSESSION* session, WOSHttpSyncedConnectionInterface* conn,
                          HANDLE file, unsigned long long offset, unsigned long long length,
                          unsigned long pieceMax, bool shortReadFails,
                          volatile unsigned char* stopFlag, unsigned long long* progress);
// The status of an answer after the body went out (or failed to): 0 when none came.
int ResponseStatus(WOSHttpSyncedConnectionInterface* conn);
// True for null, "" and "null" (the service's ways of saying "none").
bool IsNone(const char* text);
std::string TextOr(const char* text, const char* fallback = "");

}  // namespace vt_cloud
