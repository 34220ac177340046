/*
 * Passes each libFuzzer input to the netlink checks, aborting on failure.
 */
#include <cstdlib>

#include "Fuzz/NetlinkFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!netlinkfuzz::fuzzNetlink(platform::ByteSpan(data, size))) std::abort();
    return 0;
}
