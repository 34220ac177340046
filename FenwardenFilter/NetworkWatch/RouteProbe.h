#pragma once

#include <optional>
#include <string>

namespace fenwarden {

// The interface of the default route. Only the question the filter state asks
// is declared so far; the probe belongs to the network watch issue, so until
// then no default route is known.
struct RouteProbe {
    RouteProbe() = delete;

    // With `fresh` false the answer may come from a cache less than 1 s old.
    // Callers ask outside their own locks.
    static std::optional<std::string> defaultRoute(bool fresh);
};

}  // namespace fenwarden
