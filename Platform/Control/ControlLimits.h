#pragma once

#include <cstddef>

namespace platform::detail {

// How much of the daemon one peer of the control socket may hold. A peer
// beyond a bound is closed at once; no bound makes another peer wait.
struct ControlLimits {
    // Peers accepted and still being identified, of all users together.
    static constexpr size_t mostPendingAdmissions = 16;
    // Open connections of one user, admitted or still being identified.
    static constexpr size_t mostConnectionsPerUser = 32;
    // Seconds the listener stops accepting after the process or the system
    // ran out of descriptors, so it does not spin on a socket it cannot serve.
    static constexpr double acceptBackOff = 1.0;
    // Calls read from one connection and not yet answered; beyond it the
    // connection is not read until replies went out.
    static constexpr size_t mostCallsAwaitingReply = 64;
    // Reply bytes queued for a peer that does not read them; beyond it the
    // connection is closed.
    static constexpr size_t mostUnsentReplyBytes = size_t(16) << 20;
};

}  // namespace platform::detail
