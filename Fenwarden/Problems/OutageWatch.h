#pragma once

// Follows the secure connection's tunnel through the filter's statuses and
// says when it has been down long enough to tell the user, and when it came
// back so that the notice can go. Times are seconds of the clock's uptime,
// so a change of the wall clock neither fires nor hides the notice. Only a
// change from up to down starts an outage: a tunnel first seen down does not.
// A plain value, held by the bridge; main thread only.

#include <optional>

#include "FilterExtension/Records/FilterStatus.h"

namespace fenwarden {

struct OutageWatch {
    enum class Step {
        nothing,
        wait,      // an outage began and must last
        notify,    // tell it now
        restored,  // a told outage ended: withdraw the notice
    };

    // When the tunnel was first seen down after being up, in uptime seconds.
    std::optional<double> downSince{};
    // The notice was posted for the current outage, or found delivered at start.
    bool told = false;
    // The tunnel state of the previous status.
    std::optional<bool> wasUp{};

    // Takes the next status; `delay` is how long an outage lasts before it
    // is told, `now` the current uptime.
    Step update(const FilterStatus& status, double delay, double now);

    bool operator==(const OutageWatch&) const = default;
};

}  // namespace fenwarden
