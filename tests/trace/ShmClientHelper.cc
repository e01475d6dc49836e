// A second client process for the shared block tests. It attaches the block named by
// VANTRELL_SHM_KEY as the client does, then for each argument either sets a flag slot
// ("53=1") or prints one ("70" prints "70=<value>"), and ends with a clean exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/trace/Trace.h"

int main(int argc, char** argv) {
    VTSystemInfo_client_Initialize();
    for (int i = 1; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        const auto slot = static_cast<DWORD>(std::strtoul(argv[i], nullptr, 10));
        if (eq != nullptr) {
            WOSTraceCounterSet(slot, std::strtoull(eq + 1, nullptr, 10));
        } else {
            std::printf("%u=%llu\n", static_cast<unsigned>(slot),
                        static_cast<unsigned long long>(WOSTraceCounterGet(slot)));
        }
    }
    std::fflush(stdout);
    return 0;
}
