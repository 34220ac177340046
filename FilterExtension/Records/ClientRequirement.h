#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fenwarden {

// How this process's own program was signed, as far as the requirement of
// the control interface cares. Each side of the control interface pins the
// other to the same kind of signing as its own.
struct RequirementSigning {
    bool developerID = false;
    bool appStore = false;  // asked only when `developerID` fails

    bool operator==(const RequirementSigning&) const = default;

    // Answers whether this process meets a requirement text.
    using SelfCheck = std::function<bool(std::string_view requirement)>;

    // This process, measured once on first use.
    static const RequirementSigning& ofSelf();
    static RequirementSigning measure(const SelfCheck& satisfies);
};

// The requirement a control peer with `identifier` must meet: a root-owned
// installation with that identifier, pinned to the project's signing team
// (and to its certificates when this process carries them).
std::string clientRequirement(std::string_view identifier,
                              const RequirementSigning& signing = RequirementSigning::ofSelf());

// The requirement the application puts on the daemon it connects to. The
// application carries no platform signature, so this is the fallback form:
// the identifier, pinned to the project's team.
std::string peerRequirement(std::string_view identifier);

}  // namespace fenwarden
