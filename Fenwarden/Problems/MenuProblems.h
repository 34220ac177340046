#pragma once

// Turns each status of the filter into the ordered list of menu problems.
// Takes everything it reads besides the status as facts, so the bridge only
// gathers them. Keeps when each problem that must last was first seen, and
// the deadline of the one re-check that is armed. Main thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/Site.h"
#include "Fenwarden/Problems/MenuProblem.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FilterExtension/Records/FilterStatus.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

class MenuProblems {
public:
    // What the problems read of the settings, the model and the programs.
    struct Facts {
        bool splitRoutes = false;
        Policy::ListMode listMode = Policy::ListMode::allowlist;
        bool hasDeniedApps = false;
        bool trafficStatistics = false;
        bool secureConnectionAppsKnown = false;
        std::vector<SecureConnectionItem> secureConnectionApps{};
        std::vector<Site> sites{};
        std::function<bool(const std::string& program)> isInstalled = [](const std::string&) { return true; };
        std::function<std::string(const std::string& program)> programName = [](const std::string& p) { return p; };
    };

    // The program a decision is asked about, and whether it is connecting.
    struct Asking {
        std::string program;
        bool connecting = false;
        bool operator==(const Asking&) const = default;
    };

    struct Texts {
        std::string title;
        std::string detail;
        bool operator==(const Texts&) const = default;
    };

    struct ClosedSite {
        std::string title;
        std::string detail;
        std::string host;
        std::string rule;  // "only:DE,FR"
        platform::Date expires;
        bool operator==(const ClosedSite&) const = default;
    };

    // Arms the re-check of lasting problems: the deadline and the seconds
    // from now after which to call `recheckDue` with it.
    using Arm = std::function<void(platform::Date deadline, double delay)>;

    explicit MenuProblems(Arm arm);

    // The problems of the status in order. `settling` is the sign-in pause's
    // flag, cleared once the daemon no longer reports a blocked sign-in.
    std::vector<MenuProblem> problems(const FilterStatus& status, const Facts& facts, bool& settling,
                                      platform::Date now);

    // Whether the problem has been present for 10 seconds; arms a re-check
    // for the moment it will have been.
    bool lasted(const std::string& id, platform::Date now);
    // Whether the re-check armed for `deadline` is still the one in force;
    // if so it is done.
    bool recheckDue(platform::Date deadline);

    static std::optional<Asking> askingProgram(const FilterStatus& status, const Facts& facts);
    static std::optional<Texts> signInProblem(const FilterStatus& status, bool& settling);
    static std::optional<ClosedSite> closedSiteProblem(const FilterStatus& status, const std::vector<Site>& sites,
                                                       platform::Date now);
    static std::optional<Texts> proxyProblem(const FilterStatus& status, const Facts& facts);

    // When each lasting problem was first seen in its current run.
    std::map<std::string, platform::Date> problemSince;
    // The deadline of the armed re-check.
    std::optional<platform::Date> problemCheck;

private:
    Arm arm;
};

}  // namespace fenwarden
