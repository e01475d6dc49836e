#include "core/os/Normalize.h"

#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

void Vant_NormallizeString(char* text) {
    if (text == nullptr) return;
    utf8proc_uint8_t* nfkc = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(text));
    if (nfkc == nullptr) return;  // not valid UTF-8: keep the bytes as they are
    size_t length = std::strlen(reinterpret_cast<char*>(nfkc));
    if (length < std::strlen(text)) std::memcpy(text, nfkc, length + 1);
    std::free(nfkc);
}
