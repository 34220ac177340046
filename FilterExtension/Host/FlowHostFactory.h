#pragma once

#include <memory>

#include "Platform/ContentFilter/FlowHostControl.h"

namespace fenwarden {

struct Policy;

// Which flow host runs the daemon's content filter: the Linux host on the
// system's packet path, for a daemon that runs as root (none otherwise).
// Making it touches nothing; its rules go into the kernel only once the filter
// is enabled.
struct FlowHostFactory {
    static std::shared_ptr<platform::FlowHostControl> make();

    // The daemon fails closed while a white list is enforced: then traffic
    // waits while no daemon reads the queue, rather than pass unfiltered.
    static bool failsClosed(const Policy& policy);
};

}  // namespace fenwarden
