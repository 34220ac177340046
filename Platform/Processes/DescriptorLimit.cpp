#include "Platform/Processes/DescriptorLimit.h"

#include <sys/resource.h>

namespace platform {

uint64_t DescriptorLimit::raiseToHard() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlimit raised{limit.rlim_max, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return uint64_t(limit.rlim_cur);
}

uint64_t DescriptorLimit::current() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return uint64_t(limit.rlim_cur);
}

}  // namespace platform
