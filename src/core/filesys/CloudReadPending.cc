// Placeholder cloud reader until the download code is merged: every open fails, so reads of
// content that is not cached report a read fault.
#include "core/filesys/VTFileSys.h"

__attribute__((weak)) _tagCLOUDFILEHANDLE* VTFileSys_OpenCloudFileForRead(const char*, int) {
    return nullptr;
}
__attribute__((weak)) unsigned int VTFileSys_ReadCloudFile(_tagCLOUDFILEHANDLE*, void*, uint64_t,
                                                           DWORD, DWORD*, DWORD) {
    return 0xdead0001;
}
__attribute__((weak)) void VTFileSys_CloseCloudFile(_tagCLOUDFILEHANDLE*) {}
