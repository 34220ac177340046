/*
 * Decides from a pair of identities, the app a flow runs for and the process that opened it,
 * whether the flow belongs to a network sign-in. The names pick the part first, then both
 * identities must pass the signature test, and only then is the process table asked for the
 * window's process.
 */
#include "FenwardenFilter/NetworkWatch/NetworkSignIn.h"

#include <algorithm>
#include <array>
#include <string>

#include "FenwardenFilter/ProgramIdentity/SystemPrograms.h"

namespace fenwarden {

namespace {

template <size_t count>
bool isOneOf(const std::string& identifier, const std::array<std::string_view, count>& names) {
    return std::find(names.begin(), names.end(), identifier) != names.end();
}

// NetworkManager probes connectivity; the desktop's portal helper shows the
// sign-in page through its page loaders; systemd-resolved answers the
// lookups of both.
std::optional<NetworkSignIn::Found::Part> partOf(const std::string& app, const std::string& program) {
    // The resolver fits either part, so the app decides: with the captive agent it gives the
    // check, with the sign-in window the window, with another app none.
    const bool resolver = program == SystemPrograms::resolver;
    if (app == SystemPrograms::captiveAgent && (program == SystemPrograms::captiveAgent || resolver)) {
        return NetworkSignIn::Found::Part::check;
    }
    if (app == SystemPrograms::signInWindow &&
        (program == SystemPrograms::signInWindow || isOneOf(program, SystemPrograms::pageLoaders) || resolver)) {
        return NetworkSignIn::Found::Part::window;
    }
    return std::nullopt;
}

}  // namespace

std::string_view toString(NetworkSignIn::Found::Part part) {
    return part == NetworkSignIn::Found::Part::check ? "check" : "window";
}

std::optional<NetworkSignIn::Found> NetworkSignIn::found(const AppIdentity& app, const AppIdentity& program) {
    // One table serves all calls; the overload below takes another in its place.
    static const SystemProcesses processes;
    return found(app, program, processes);
}

std::optional<NetworkSignIn::Found> NetworkSignIn::found(const AppIdentity& app, const AppIdentity& program,
                                                         const ProcessTable& table) {
    if (!app.identifier || !program.identifier) return std::nullopt;
    const auto part = partOf(*app.identifier, *program.identifier);
    if (!part || !app.isAppleSigned() || !program.isAppleSigned()) return std::nullopt;
    Found answer{*part, std::nullopt};
    if (*part == NetworkSignIn::Found::Part::window && app.pid && *app.pid > 0) {
        // The start time goes with the pid because pids are reused. If the process can't be read,
        // the answer stands without a window.
        if (const auto info = table.bsdInfo(*app.pid)) answer.window = ProcessInstance{*app.pid, info->started};
    }
    return answer;
}

}  // namespace fenwarden
