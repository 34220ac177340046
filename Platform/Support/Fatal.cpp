/*
 * Prints a message, which need not end in a null byte, and aborts the process.
 */
#include "Platform/Support/Fatal.h"

#include <cstdio>
#include <cstdlib>

namespace platform::detail {

void fatalError(std::string_view message) {
    std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform::detail
