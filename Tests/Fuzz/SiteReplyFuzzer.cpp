/*
 * Passes each libFuzzer input to the site reply checks, aborting on failure.
 */
#include <cstdlib>

#include "Fuzz/SiteProbeFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!siteprobefuzz::fuzzSiteReply(platform::ByteSpan(data, size))) std::abort();
    return 0;
}
