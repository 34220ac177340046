/*
 * Lifts the soft descriptor limit to the hard one; when either call fails, the limit stays as it
 * was.
 */
#include "Platform/Processes/DescriptorLimit.h"

#include <sys/resource.h>

namespace platform {

void DescriptorLimit::raiseToHard() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
}

}  // namespace platform
