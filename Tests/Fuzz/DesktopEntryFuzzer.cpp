/*
 * Gives each libFuzzer input to fuzzDesktopEntry as uncopied text, aborting when it returns false.
 */
#include <cstdlib>

#include "Fuzz/ProgramIdentityFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!programidentityfuzz::fuzzDesktopEntry(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
