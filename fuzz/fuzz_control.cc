// Parses arbitrary bytes as a line of the control socket. Whatever parses must write back as
// one line that parses to the same text again; nothing may crash or run away.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/ControlJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const std::optional<ControlJson> value = ParseControlJson(text, &why);
    if (!value) {
        if (why.empty()) abort();  // a refusal always says why
        return 0;
    }
    const std::string line = value->Dump();
    if (line.find('\n') != std::string::npos) abort();
    const std::optional<ControlJson> again = ParseControlJson(line, &why);
    if (!again || again->Dump() != line) abort();
    if (value->IsObject()) {
        value->Text("cmd");
        value->Text("path");
        value->Num("id");
        value->Flag("failed");
    }
    return 0;
}
