#pragma once

// What the filter page says in each list mode, and how its route choice
// behaves, apart from its widgets.

#include <optional>
#include <string>
#include <string_view>

#include "FenwardenRules/Policy/Policy.h"

namespace fenwarden {

namespace FilterTab {

// "%@ by the List" with the product's name: the first route choice.
std::string byListTitle(std::string_view product);

// The note under the mode in force.
std::string modeNote(Policy::ListMode mode);

struct SwitchTexts {
    std::string title;
    std::string detail;
    std::optional<std::string> limits;

    bool operator==(const SwitchTexts&) const = default;
};

SwitchTexts checkLookupsTexts(Policy::ListMode mode);
SwitchTexts checkRoutesTexts(Policy::ListMode mode);

}  // namespace FilterTab

// One of the two route options.
struct RouteOptionContent {
    std::string title;
    std::string detail;
    std::optional<std::string> limits;
    bool chosen = false;

    bool operator==(const RouteOptionContent&) const = default;
};

// The two options and the problem line under them.
struct RouteChoiceContent {
    RouteOptionContent byList;
    RouteOptionContent byProgram;
    std::optional<std::string> problem;

    bool operator==(const RouteChoiceContent&) const = default;
};

RouteChoiceContent routeChoice(Policy::ListMode mode, bool splitRoutes, const std::optional<std::string>& problem,
                               bool enabled);

// Whether a tap on an option's text chooses it: only where enabled, and
// never the option already chosen. The radio mark itself always chooses.
bool textTapChooses(bool enabled, bool chosen);

}  // namespace fenwarden
