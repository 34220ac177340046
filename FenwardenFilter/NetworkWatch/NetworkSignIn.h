#pragma once

#include <optional>
#include <string_view>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/ProcessInstance.h"
#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"

namespace fenwarden {

// Recognises the flows and lookups of the system's own captive-network
// programs, so the policy can decide them apart. Stateless; any thread.
struct NetworkSignIn {
    NetworkSignIn() = delete;

    // Which part of a sign-in a flow belongs to: the system's connectivity
    // check, or the sign-in window and the processes that load its page.
    struct Found {
        enum class Part { check, window };
        Part part = Part::check;
        // The sign-in window's process; none for the check or when unreadable.
        std::optional<ProcessInstance> window;

        bool operator==(const Found&) const = default;
    };

    // `app` is the program on whose behalf the flow runs, `program` the
    // process that opened it. Both must be system programs: a name alone
    // proves nothing.
    static std::optional<Found> found(const AppIdentity& app, const AppIdentity& program);
    static std::optional<Found> found(const AppIdentity& app, const AppIdentity& program, const ProcessTable& table);
};

std::string_view toString(NetworkSignIn::Found::Part part);

}  // namespace fenwarden
