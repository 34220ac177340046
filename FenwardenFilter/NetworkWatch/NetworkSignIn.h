#pragma once

#include <optional>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"

namespace fenwarden {

// The system's sign-in to captive networks. Only the question the flow filter
// asks is declared so far; recognising the sign-in programs belongs to the
// network watch issue, so until then no flow is part of a sign-in.
struct NetworkSignIn {
    NetworkSignIn() = delete;

    // Which part of a sign-in a flow belongs to: the connectivity check, or
    // the sign-in window (with its owner when known).
    struct Found {
        enum class Part { check, window };
        Part part = Part::check;
        std::optional<TunnelGuard::Owner> window;

        bool operator==(const Found&) const = default;
    };

    // `app` is the program behind the flow, `program` the process that opened it.
    static std::optional<Found> found(const AppIdentity& app, const AppIdentity& program);
};

}  // namespace fenwarden
