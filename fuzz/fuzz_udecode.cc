// Decodes arbitrary JSON-escaped text in place. The result is never longer than the input, and an
// ASCII input (all non-ASCII bytes then come from \u escapes) must give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encode/Encode.h"

namespace {

bool IsValidUtf8(const unsigned char* s) {
    while (*s != 0) {
        int extra = 0;
        uint32_t cp = 0;
        if (*s < 0x80) {
            s++;
            continue;
        } else if ((*s & 0xE0) == 0xC0) {
            extra = 1;
            cp = *s & 0x1F;
        } else if ((*s & 0xF0) == 0xE0) {
            extra = 2;
            cp = *s & 0x0F;
        } else if ((*s & 0xF8) == 0xF0) {
            extra = 3;
            cp = *s & 0x07;
        } else {
            return false;
        }
        s++;
        for (int i = 0; i < extra; i++, s++) {
            if ((*s & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*s & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t before = strlen(text.c_str());
    bool ascii = true;
    for (size_t i = 0; i < before; i++) ascii = ascii && static_cast<unsigned char>(text[i]) < 0x80;
    InplaceUDecode(text.data());
    if (strlen(text.c_str()) > before) abort();
    if (ascii && !IsValidUtf8(reinterpret_cast<const unsigned char*>(text.c_str()))) abort();
    return 0;
}
