#pragma once

#include <optional>
#include <string>

namespace fenwarden {

// Which interface carries which traffic. Only the questions the filter state
// and the flow filter ask are declared so far; the probe belongs to the
// network watch issue, so until then no route and no interface is known.
// With `fresh` false an answer may come from a cache less than 1 s old.
// Callers ask outside their own locks.
struct RouteProbe {
    RouteProbe() = delete;

    // The interface of the default route.
    static std::optional<std::string> defaultRoute(bool fresh);
    // The interface that owns the local address `address`.
    static std::optional<std::string> interface(const std::string& address, bool fresh);
    // The interface the kernel routes `address` through.
    static std::optional<std::string> routed(const std::string& address, bool fresh);
    // An IPv4 host route for `address` leads through a real network.
    static bool hasRealHostRoute(const std::string& address);
    // 0.0.0.0, :: (with or without a zone), and any text that is no address.
    static bool isUnspecified(const std::string& text);
};

}  // namespace fenwarden
