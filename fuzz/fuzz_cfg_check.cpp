// Fuzzes the configuration check with arbitrary store files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/cfg_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    auto findings = check_config_text(text);
    for (const auto &f : findings)
        if (f.line < 1) __builtin_trap();  // every finding names a line of the file
    return 0;
}
