/*
 * Turns the service client's numeric error codes, the vt_err constants, into fixed English message
 * texts. Each text is a constant pointer to a string literal with static storage, so a returned
 * pointer stays valid for the whole run and must never be freed or written through.
 * WOSMuiGetErrorMsg is the only lookup: one switch picks the text for a code, and every code
 * without a case of its own gets the generic text.
 */
#include "core/cloud/CloudErrors.h"

// The texts are exact strings, so a caller that compares or logs a message sees it just as written
// here. Changing one changes what callers see for that code.
const char* const __WOS_ALREADY_EXIST = "Alreay exists";
const char* const __WOS_NO_CONTENT = "Reach end of file";
const char* const __WOS_OPEN_ORIG_FILE_FAILED = "can not read source file";
const char* const __WOS_CAN_NOT_PUT = "upload is not allowed";
const char* const __WOS_CAN_NOT_PUT_EMPTY = "can not upload empty file";
const char* const __WOS_CAN_NOT_GET = "download is not allowed";
const char* const __WOS_NOT_SUPPORT_DIR_MOVE = "rename is not supported";
const char* const __WOS_BAD_FOLDER_NAME = "invalid folder name";
const char* const __WOS_EXCEED_QUOTA = "Exceeds Quota";
const char* const __WOS_FILE_IS_LOCKED = "File is locked";
const char* const __WOS_DELETE_TEAMFOLDER = "Can not delete team folder";
const char* const __WOS_DELETE_SHARED = "Can not delete shared folder/file";
const char* const __WOS_ACCESS_DENIED = "Access Denied";
const char* const __WOS_NOT_ALLOWED = "Operation Not Allowed";
const char* const __WOS_CONFLICT_OPERATION = "Conflict Operation, ie. same name file/folder exists";
const char* const __WOS_NOT_FOUND = "Not Found";
const char* const __WOS_FILE_OPEN_FAILED = "Can not open file";
const char* const __WOS_TIME_OUT = "Timed Out";
const char* const __WOS_INVALID_PATH = "Invalid path";
const char* const __WOS_HTTP_CONN_FAILED = "Failed to connect to destination host";
const char* const __WOS_READ_FILE_FAILED = "Failed to read file";
const char* const __WOS_MALFORMATTED_JSON = "Received mal-formatted json response";
const char* const __WOS_TASK_CANCELED = "Aborted by user";
const char* const __WOS_RENAME_FAIL = "Failed to rename";
const char* const __WOS_WRITE_FILE_FAILED = "Failed to write to file";
const char* const __WOS_FOLDER_NOT_EMPTY = "Folder is not empty";
const char* const __WOS_SEND_FAILED = "Failed to send data over network";
const char* const __WOS_RECV_RESP_FAILED = "Failed to receive response";
const char* const __WOS_BAD_STATUS = "Received failed http status code";
// This is the text for every code the lookup has no case for, so it also stands for unknown and
// future codes.
const char* const __WOS_GENERIC_ERROR = "Generic Error";
const char* const __WOS_NETWORK_NOT_AVAILABLE = "Network not avaliable";
const char* const __WOS_FILE_IN_USE = "File is use";
const char* const __WOS_SOURCE_NOT_EXIST = "Source doesn't exist";
const char* const __WOS_ACCESS_DENIED_OPEN_FOR_WRITE = "Access Denied: Open file for write";
const char* const __WOS_FILE_BEING_UPLOADED = "There is still file being uploaded";
const char* const __WOS_MISSING_CHANGE_LOG = "Missing change log content";
const char* const __WOS_UNKNOWN_HTTP_METHOD = "Unknown http method";
const char* const __WOS_BAD_UPLOAD_SESSION =
    "Bad upload session received: missing upload configuration";
const char* const __WOS_CLOUD_GENERIC_FAILURE = "Received generic failure code from cloud";
const char* const __WOS_NULL_RESPONSE = "Received NULL response";
const char* const __WOS_NO_TEMP_FILE_DOWNLOAD =
    "It is not allowed to download a temp file from cloud";
const char* const __WOS_DESTINATION_NOT_AVAILABLE =
    "Destination is not avaliable(same name file/folder already exists)";
const char* const __WOS_VIRUS_DETECTED = "Virus Detected";

// Gets its result from the switch alone and never returns null or an empty string. Zero and codes
// past the last vt_err value both fall to the default, so the caller can print the result
// directly. For example, kTimeOut gives "Timed Out", while a code with no case gives "Generic
// Error".
const char* WOSMuiGetErrorMsg(unsigned int code) {
    using namespace vt_err;
    // The using-directive lets the case labels name the vt_err constants without qualification.
    // The case values must be distinct constants, or the switch does not compile, so two codes
    // cannot share a case by accident. A new code gets its own message only once a case for it is
    // added here.
    switch (code) {
        case kAlreadyExist:
            return __WOS_ALREADY_EXIST;
        case kNoContent:
            return __WOS_NO_CONTENT;
        case kOpenOrigFileFailed:
            return __WOS_OPEN_ORIG_FILE_FAILED;
        case kCanNotPut:
            return __WOS_CAN_NOT_PUT;
        case kCanNotPutEmpty:
            return __WOS_CAN_NOT_PUT_EMPTY;
        case kCanNotGet:
            return __WOS_CAN_NOT_GET;
        case kNotSupportDirMove:
            return __WOS_NOT_SUPPORT_DIR_MOVE;
        case kBadFolderName:
            return __WOS_BAD_FOLDER_NAME;
        case kExceedQuota:
            return __WOS_EXCEED_QUOTA;
        case kFileIsLocked:
            return __WOS_FILE_IS_LOCKED;
        case kDeleteTeamFolder:
            return __WOS_DELETE_TEAMFOLDER;
        case kDeleteShared:
            return __WOS_DELETE_SHARED;
        case kAccessDenied:
            return __WOS_ACCESS_DENIED;
        case kNotAllowed:
            return __WOS_NOT_ALLOWED;
        case kConflictOperation:
            return __WOS_CONFLICT_OPERATION;
        case kNotFound:
            return __WOS_NOT_FOUND;
        case kFileOpenFailed:
            return __WOS_FILE_OPEN_FAILED;
        case kTimeOut:
            return __WOS_TIME_OUT;
        case kInvalidPath:
            return __WOS_INVALID_PATH;
        case kHttpConnFailed:
            return __WOS_HTTP_CONN_FAILED;
        case kReadFileFailed:
            return __WOS_READ_FILE_FAILED;
        case kMalformattedJson:
            return __WOS_MALFORMATTED_JSON;
        case kTaskCanceled:
            return __WOS_TASK_CANCELED;
        case kRenameFail:
            return __WOS_RENAME_FAIL;
        case kWriteFileFailed:
            return __WOS_WRITE_FILE_FAILED;
        case kFolderNotEmpty:
            return __WOS_FOLDER_NOT_EMPTY;
        case kSendFailed:
            return __WOS_SEND_FAILED;
        case kRecvRespFailed:
            return __WOS_RECV_RESP_FAILED;
        case kBadStatus:
            return __WOS_BAD_STATUS;
        // Any code not listed above lands here, whether it is known or not. It gets the generic
        // message, not a failure, so the lookup stays total over the whole unsigned range.
        default:
            return __WOS_GENERIC_ERROR;
    }
}
