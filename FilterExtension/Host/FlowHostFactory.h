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
    // A flow's program decides it while Always Blocked programs are in
    // force: then an owner found only after the lookup limit is still
    // wanted, since a flow with no owner is decided as no program's and an
    // Always Blocked program would pass. Otherwise the limit stands.
    static bool keepsLateOwners(const Policy& policy);
};

}  // namespace fenwarden
