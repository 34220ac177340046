#pragma once

#include <optional>
#include <string_view>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"

namespace fenwarden {

namespace SignIn {
// The system's probe of whether the network wants a sign-in, and the
// sign-in window with the processes that load its page.
enum class Part { check, window };
std::string_view toString(Part part);
}  // namespace SignIn

// Recognises the flows and lookups of the system's own captive-network
// programs, so the policy can decide them apart. Stateless; any thread.
namespace NetworkSignIn {

struct Found {
    SignIn::Part part = SignIn::Part::check;
    // The sign-in window's process; none for the check or when unreadable.
    std::optional<TunnelGuard::Owner> window;

    bool operator==(const Found&) const = default;
};

// `app` is the program on whose behalf the flow runs, `program` the
// process that opened it. Both must be system programs: a name alone
// proves nothing.
std::optional<Found> found(const AppIdentity& app, const AppIdentity& program, const ProcessTable& table);

}  // namespace NetworkSignIn

}  // namespace fenwarden
