// Decodes arbitrary text as Base64, and checks that encoding the input and decoding it again
// gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encode/Encode.h"
#include "core/os/OS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    unsigned long n = 0;
    unsigned char* decoded = WOSBase64Decode(text.c_str(), &n);
    if (decoded == nullptr || n > strlen(text.c_str())) abort();
    VTMem_Free(decoded);

    char* encoded = WOSBase64EncodeNoCRLF(data, static_cast<unsigned long>(size));
    if (encoded == nullptr) abort();
    decoded = WOSBase64Decode(encoded, &n);
    if (decoded == nullptr || n != size || (size > 0 && memcmp(decoded, data, size) != 0)) abort();
    VTMem_Free(decoded);
    VTMem_Free(encoded);
    return 0;
}
