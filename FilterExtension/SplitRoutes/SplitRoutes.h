#pragma once

namespace fenwarden {

// The routes that take chosen sites past the tunnel. Only what the filter's
// start hook tells it is declared here; the routes themselves come with their
// own subsystem.
class SplitRoutes {
public:
    virtual ~SplitRoutes() = default;

    // Until split routes are built, a service with no routes to review.
    static SplitRoutes& shared();

    // Something that decides which routes apply changed: review them.
    virtual void changed() = 0;
};

}  // namespace fenwarden
