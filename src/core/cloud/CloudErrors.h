#pragma once
// Local error codes: the 32-bit result of every service and core operation (0 = success),
// and the texts shown to the user for them.

namespace vt_err {
constexpr unsigned int kSuccess = 0;
constexpr unsigned int kNoContent = 104;     // end of file
constexpr unsigned int kAlreadyExist = 141;  // same name file or folder exists
constexpr unsigned int kOpenOrigFileFailed = 0xffff0001;
constexpr unsigned int kCanNotPut = 0xffff0002;
constexpr unsigned int kCanNotPutEmpty = 0xffff0003;
constexpr unsigned int kCanNotGet = 0xffff0005;
constexpr unsigned int kNotSupportDirMove = 0xffff0006;
constexpr unsigned int kBadFolderName = 0xffff0008;
constexpr unsigned int kExceedQuota = 0xffff000d;
constexpr unsigned int kFileIsLocked = 0xffff000e;
constexpr unsigned int kDeleteTeamFolder = 0xffff0081;
constexpr unsigned int kDeleteShared = 0xffff0082;
constexpr unsigned int kCantRenameSpecialFolder = 0xffff0083;
constexpr unsigned int kGeneric = 0xdead0001;
constexpr unsigned int kAccessDenied = 0xdead0044;
constexpr unsigned int kNotAllowed = 0xdead0045;
constexpr unsigned int kConflictOperation = 0xdead0047;
constexpr unsigned int kNotFound = 0xdead0048;
constexpr unsigned int kFileOpenFailed = 0xdead0061;
constexpr unsigned int kTimeOut = 0xdead0069;
constexpr unsigned int kLoginFailed = 0xdead006f;  // sign-in could not be completed
constexpr unsigned int kInvalidPath = 0xdead0071;
constexpr unsigned int kHttpConnFailed = 0xdead0073;
constexpr unsigned int kReadFileFailed = 0xdead0074;
constexpr unsigned int kMalformattedJson = 0xdead0075;
constexpr unsigned int kTaskCanceled = 0xdead007e;
constexpr unsigned int kRenameFail = 0xdead007f;
constexpr unsigned int kWriteFileFailed = 0xdead0087;
constexpr unsigned int kFolderNotEmpty = 0xdead008e;
constexpr unsigned int kNeedClientSupport = 0xdead008f;  // client update needed
constexpr unsigned int kContinueNeeded = 0xdead0090;
constexpr unsigned int kOffline = 0xdead0092;
constexpr unsigned int kWebAccessOnly = 0xdead0093;
constexpr unsigned int kSendFailed = 0xdead0095;
constexpr unsigned int kRecvRespFailed = 0xdead0096;
constexpr unsigned int kBadStatus = 0xdead0097;
constexpr unsigned int kSecondStepRequired = 0xdead0098;
constexpr unsigned int kLoginPending = 0xdead0099;

// The service gave no usable answer (offline, no connection, a server error, a cut or garbled
// body): the call may succeed when tried again, so it is no verdict on the request.
constexpr bool IsNoAnswer(unsigned int rc) {
    return rc == kOffline || rc == kHttpConnFailed || rc == kMalformattedJson;
}
}  // namespace vt_err

// Message texts, one global each (several are kept although no code selects them).
extern const char* const __WOS_ALREADY_EXIST;
extern const char* const __WOS_NO_CONTENT;
extern const char* const __WOS_OPEN_ORIG_FILE_FAILED;
extern const char* const __WOS_CAN_NOT_PUT;
extern const char* const __WOS_CAN_NOT_PUT_EMPTY;
extern const char* const __WOS_CAN_NOT_GET;
extern const char* const __WOS_NOT_SUPPORT_DIR_MOVE;
extern const char* const __WOS_BAD_FOLDER_NAME;
extern const char* const __WOS_EXCEED_QUOTA;
extern const char* const __WOS_FILE_IS_LOCKED;
extern const char* const __WOS_DELETE_TEAMFOLDER;
extern const char* const __WOS_DELETE_SHARED;
extern const char* const __WOS_ACCESS_DENIED;
extern const char* const __WOS_NOT_ALLOWED;
extern const char* const __WOS_CONFLICT_OPERATION;
extern const char* const __WOS_NOT_FOUND;
extern const char* const __WOS_FILE_OPEN_FAILED;
extern const char* const __WOS_TIME_OUT;
extern const char* const __WOS_INVALID_PATH;
extern const char* const __WOS_HTTP_CONN_FAILED;
extern const char* const __WOS_READ_FILE_FAILED;
extern const char* const __WOS_MALFORMATTED_JSON;
extern const char* const __WOS_TASK_CANCELED;
extern const char* const __WOS_RENAME_FAIL;
extern const char* const __WOS_WRITE_FILE_FAILED;
extern const char* const __WOS_FOLDER_NOT_EMPTY;
extern const char* const __WOS_SEND_FAILED;
extern const char* const __WOS_RECV_RESP_FAILED;
extern const char* const __WOS_BAD_STATUS;
extern const char* const __WOS_GENERIC_ERROR;
extern const char* const __WOS_NETWORK_NOT_AVAILABLE;
extern const char* const __WOS_FILE_IN_USE;
extern const char* const __WOS_SOURCE_NOT_EXIST;
extern const char* const __WOS_ACCESS_DENIED_OPEN_FOR_WRITE;
extern const char* const __WOS_FILE_BEING_UPLOADED;
extern const char* const __WOS_MISSING_CHANGE_LOG;
extern const char* const __WOS_UNKNOWN_HTTP_METHOD;
extern const char* const __WOS_BAD_UPLOAD_SESSION;
extern const char* const __WOS_CLOUD_GENERIC_FAILURE;
extern const char* const __WOS_NULL_RESPONSE;
extern const char* const __WOS_NO_TEMP_FILE_DOWNLOAD;
extern const char* const __WOS_DESTINATION_NOT_AVAILABLE;
extern const char* const __WOS_VIRUS_DETECTED;

// The text shown to the user for a local error code; "Generic Error" for codes without one.
// The result is a constant string, not to be freed.
const char* WOSMuiGetErrorMsg(unsigned int code);
