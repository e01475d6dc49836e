// Decodes arbitrary text in place, both up to its NUL and over an explicit length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encode/Encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t before = strlen(text.c_str());
    HtmlDecode_Inplace(text.data(), 0);
    // Decoding never lengthens a text.
    if (strlen(text.c_str()) > before) abort();

    if (size > 0) {
        std::string part(reinterpret_cast<const char*>(data), size);
        HtmlDecode_Inplace(part.data(), static_cast<unsigned long>(size));
        if (part.size() != size) abort();
    }
    return 0;
}
