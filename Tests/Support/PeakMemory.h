#pragma once

#include <sys/resource.h>

namespace testsupport {

// The process's peak resident memory so far, in bytes.
inline long peakResidentBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024;
}

}  // namespace testsupport
