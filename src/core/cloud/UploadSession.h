#pragma once
// One upload as the service described it: where the bytes go, how, and what must follow them.
// Lives for one PutFile call; CloseUploadSession releases its connections. Internal to the
// service client.

#include <cstdint>
#include <string>

#include "core/cloud/CloudRequest.h"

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
    // The service already holds this content: nothing is to be sent.
    bool contentAlreadyStored = false;
};
