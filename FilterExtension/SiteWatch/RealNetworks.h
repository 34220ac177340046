#pragma once

#include <functional>
#include <optional>
#include <string>

namespace fenwarden {

// The device's real (physical) network interfaces. Only what the full add-on
// asks is declared here, with the answer of a device that has none; the path
// monitor behind it comes with the site exit watch's subsystem.
class RealNetworks {
public:
    using Completion = std::function<void(std::optional<std::string> interface)>;

    virtual ~RealNetworks() = default;

    // Until real networks are followed, none is ever known.
    static RealNetworks& shared();

    // The first real network interface, waiting up to `wait` seconds for one
    // to be known; `completion` runs once, on any thread.
    virtual void first(double wait, Completion completion) = 0;
};

}  // namespace fenwarden
