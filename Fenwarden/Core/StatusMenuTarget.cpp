/*
 * Translates menu selectors to their texts and back through one table, in which a selector's
 * numeric value is its text's position.
 */
#include "Fenwarden/Core/StatusMenuTarget.h"

namespace fenwarden {

namespace {

// Keep this in the enumeration's order: two swapped lines still compile but exchange two actions.
constexpr std::array<std::string_view, StatusMenuTarget::selectorCount> selectorTexts{
    "allowSite:",
    "unblockSite:",
    "copyAddress:",
    "refreshAddresses:",
    "pause:",
    "resume:",
    "signIntoNetwork:",
    "takeControl:",
    "turnOffLookupFilter:",
    "turnOff:",
    "turnOn:",
    "quit:",
    "openSettings:",
    "reportProblem:",
    "showAbout:",
    "checkForUpdates:",
    "openSite:",
    "changeCondition:",
    "exemptFromLauncher:",
    "showClosedSite:",
    "openSystemSettings:",
    "reinstall:",
    "retryFilter:",
    "allowSecureConnectionApp:",
    "ignoreSecureConnectionApp:",
    "chooseSecureConnection:",
    "continueSetup:",
};

// Ties the count to the last enumerator, here 26 + 1 = 27, so one added after it stops the build
// until both are updated.
static_assert(static_cast<std::size_t>(StatusMenuTarget::Selector::continueSetup) + 1 ==
              StatusMenuTarget::selectorCount);

}  // namespace

std::string_view StatusMenuTarget::text(Selector selector) {
    return selectorTexts[static_cast<std::size_t>(selector)];
}

// Compares whole texts, colon included: "pause:" gives `pause`, "pause" gives nothing.
std::optional<StatusMenuTarget::Selector> StatusMenuTarget::selector(std::string_view text) {
    for (std::size_t index = 0; index < selectorTexts.size(); ++index)
        if (selectorTexts[index] == text) return static_cast<Selector>(index);
    return std::nullopt;
}

}  // namespace fenwarden
