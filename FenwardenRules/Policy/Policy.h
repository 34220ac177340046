#pragma once

// Placeholder until the policy model lands: only the allow reasons, which the
// flow filter's add-on hooks already pass around. The real `Policy` replaces
// this file whole.

namespace fenwarden {

struct Policy {
    // Why a connection is allowed, in this order.
    enum class Reason {
        off, local, dns, listed, tunnel, transport, unlisted, unconfigured, server, signIn, proxy, shared
    };
};

}  // namespace fenwarden
