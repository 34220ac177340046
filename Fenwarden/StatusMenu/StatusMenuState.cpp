/*
 * Condenses the filter's setup step and status into the title, detail, fixes, protection and look
 * that the status menu shows. plainState() asks setupState() first; when that decides nothing, the
 * status mode leads to enforcing() or pausedOrOff(). The first matching check wins in each, so the
 * order of the checks is their ranking. merged() then lays the menu problems and the unfinished
 * setup over the result, and it considers the problems only when plainState() has stored a status.
 */
#include "Fenwarden/StatusMenu/StatusMenuState.h"

#include <algorithm>

#include "Fenwarden/Core/Texts.h"

namespace fenwarden {

namespace {

using Selector = StatusMenuTarget::Selector;
using Protection = StatusMenu::State::Protection;
using Look = StatusMenu::Look;
using SetupKind = FilterController::Setup::Kind;

constexpr const char* productName = "Fenwarden";

std::string text(const char* key) { return platform::localized(key); }

// Leaves the status, the problem and the subject empty: plainState() adds the first, merged() the
// other two.
StatusMenu::Plain plain(std::string title, std::optional<std::string> detail, std::vector<MenuFix> fixes,
                        Protection protection, Look look, bool fault) {
    return {.state = {.title = std::move(title),
                      .detail = std::move(detail),
                      .fixes = std::move(fixes),
                      .protection = protection,
                      .look = look},
            .fault = fault};
}

StatusMenu::Plain uncheckedOff() {
    return plain(text("Filter off"), text("Connections aren't checked"), {}, Protection::off, Look::off, false);
}

// Rows decided by the setup step alone; none when it goes on to the status.
std::optional<StatusMenu::Plain> setupState(const StatusMenu::Inputs& inputs) {
    // A refusal outranks the setup step and even a status that is present, and it offers no fix.
    if (inputs.refused)
        return plain(localizedFormat("The filter refused this copy of %@", productName),
                     text("Start the copy that scripts/run names: only a copy that only root can change may control "
                          "the filter."),
                     {}, Protection::unavailable, Look::failure, true);
    switch (inputs.setup.kind) {
        case SetupKind::waiting: {
            // Shares its texts with a filter that is off, but the protection differs, so shape()
            // tells the two apart.
            auto state = uncheckedOff();
            state.state.protection = Protection::unavailable;
            return state;
        }
        case SetupKind::needsApproval:
            return plain(text("Permission required"), localizedFormat("Allow %@ in System Settings", productName),
                         {{text("Open System Settings…"), Selector::openSystemSettings}}, Protection::unavailable,
                         Look::failure, true);
        case SetupKind::removed:
            return plain(text("The filter has been removed from this device"), std::nullopt,
                         {{text("Install Again"), Selector::reinstall}}, Protection::unavailable, Look::off, false);
        case SetupKind::failed:
            return plain(text("Couldn't turn the filter on"), text("Connections aren't checked"),
                         {{text("Try Again"), Selector::reinstall}}, Protection::unavailable, Look::failure, true);
        case SetupKind::installing:
        case SetupKind::ready: break;
    }
    // Installing and ready arrive here. A status hands the decision on, so `unresponsive` counts
    // only while there is none.
    if (inputs.status) return std::nullopt;
    if (inputs.unresponsive)
        return plain(text("The filter isn't responding"), std::nullopt, {{text("Try Again"), Selector::retryFilter}},
                     Protection::unavailable, Look::failure, true);
    return plain(text("Starting…"), std::nullopt, {}, Protection::unavailable, Look::starting, false);
}

StatusMenu::Plain pausedOrOff(const StatusMenu::Inputs& inputs, const Calendar& calendar) {
    const auto& status = *inputs.status;
    // A pause needs an end: in observe mode, or without `revertAt`, the filter counts as off. The
    // title below relies on this check when it reads `revertAt`.
    if (status.mode == Policy::Mode::observe || !status.revertAt) return uncheckedOff();
    const auto title =
        inputs.signInPauseActive
            ? text("Filter paused until network sign-in")
            : localizedFormat("Filter paused until %@", calendar.text(*status.revertAt, Calendar::Style::none,
                                                                      Calendar::Style::shortened, appLanguage()));
    return plain(title, text("Connections aren't checked"), {}, Protection::paused, Look::paused, false);
}

// The first match hides the rest: with `filtering` false and an empty black list, only the System
// Settings text appears. From the black list check on, the protection stays on and trouble shows
// in the look alone.
StatusMenu::Plain enforcing(const StatusMenu::Inputs& inputs) {
    const auto& status = *inputs.status;
    if (isFalse(status.filtering))
        return plain(text("The filter is turned off in System Settings"), text("Connections aren't checked"),
                     {{text("Try Again"), Selector::retryFilter}}, Protection::unavailable, Look::failure, true);
    // Unlike the checks around it, this one asks for attention without counting as a fault.
    if (isTrue(status.yieldedToTamsel))
        return plain(text("The filter isn't working"), text("Remove Fenwarden Tamsel."), {}, Protection::unavailable,
                     Look::attention, false);
    // The flag matters only in blocklist mode; with a white list in use, an empty black list is
    // ignored.
    if (inputs.listMode == Policy::ListMode::blocklist && inputs.blackListIsEmpty)
        return plain(text("The black list is empty"), text("Add addresses in the settings"), {}, Protection::on,
                     Look::attention, true);
    if (isFalse(status.armed))
        return plain(text("No secure connection chosen"), text("The white list doesn't work without it"),
                     {{text("Choose Connection…"), Selector::chooseSecureConnection}}, Protection::on,
                     Look::attention, true);
    // A fault, though the outage notice tells it, not the state notice.
    if (!status.tunnelUp && !isFalse(status.chosen))
        return plain(text("Secure connection dropped"), StatusMenu::listModeNote(inputs.listMode), {}, Protection::on,
                     Look::attention, true);
    const auto detail = inputs.blockedToday <= 0 ? text("No blocks today")
                                                 : localizedFormat("Blocked today: %lld", inputs.blockedToday);
    return plain(text("Filter on"), detail, {}, Protection::on, Look::on, false);
}

}  // namespace

StatusMenu::Plain StatusMenu::plainState(const Inputs& inputs, const Calendar& calendar) {
    // setupState() returns nothing only when a status is present, so the dereferences that follow
    // depend on this call coming first.
    if (auto decided = setupState(inputs)) return std::move(*decided);
    auto result = inputs.status->mode == Policy::Mode::enforce ? enforcing(inputs) : pausedOrOff(inputs, calendar);
    // Storing the status is what lets merged() consider the problems. The states decided by the
    // setup step return earlier, without one.
    result.status = inputs.status;
    return result;
}

// Works on a copy of the plain state. Without a status the problems are skipped altogether, but
// the setup fix at the end still applies.
StatusMenu::State StatusMenu::merged(const Plain& plain, const std::vector<MenuProblem>& problems, bool setupDone,
                                     const std::function<ProgramItem(const std::string&)>& programItem) {
    auto state = plain.state;
    if (plain.status) {
        // A fault in any problem counts here, not just in the most urgent one. It lowers only the
        // look `on`; a paused or failed look stays as it is.
        const bool fault = std::any_of(problems.begin(), problems.end(), [](const auto& p) { return p.fault; });
        if (fault && state.look == Look::on) state.look = Look::attention;
        if (const auto* urgent = MenuProblem::mostUrgent(problems)) {
            state.problem = State::Problem{urgent->title, urgent->detail};
            if (urgent->program) state.problemIcon = programItem(*urgent->program);
            // The problem's own fixes go before those of the plain state: one fix A and a plain
            // "Try Again" give A, Try Again.
            auto fixes = urgent->fixes;
            fixes.insert(fixes.end(), state.fixes.begin(), state.fixes.end());
            state.fixes = std::move(fixes);
            state.subject = urgent->subject;
        }
    }
    if (!setupDone) {
        // Clearing both actions first leaves a single setup entry, even if a problem brought one
        // along. A plain "Choose Connection…" is thus replaced by "Continue Setup…", while other
        // fixes keep their order.
        std::erase_if(state.fixes, [](const MenuFix& fix) {
            return fix.action == Selector::chooseSecureConnection || fix.action == Selector::continueSetup;
        });
        state.fixes.push_back({text("Continue Setup…"), Selector::continueSetup});
    }
    return state;
}

// Also serves enforcing() as the detail of a dropped secure connection.
std::string StatusMenu::listModeNote(Policy::ListMode mode) {
    return text(mode == Policy::ListMode::blocklist ? "Addresses on the black list are blocked."
                                                    : "Addresses outside the white list are blocked.");
}

}  // namespace fenwarden
