// What the status menu's items do: each selector's action of the bridge.

#include <cmath>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Bridge/BridgeActionSupport.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/HTTP/URLParts.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

using Selector = StatusMenuTarget::Selector;

// In seconds, so five minutes. Used when the item carries no usable number and when the calendar
// gives no next day.
constexpr double defaultPause = 300;
constexpr const char* productName = "Fenwarden";

// Null when the item carries something other than text; the actions that need a host or an address
// then do nothing.
const std::string* textIn(const MenuObject& object) { return std::get_if<std::string>(&object); }

// The seconds of a pause item; none for anything that is no finite number.
std::optional<double> seconds(const MenuObject& object) {
    if (const auto* whole = std::get_if<int64_t>(&object)) return double(*whole);
    if (const auto* number = std::get_if<double>(&object); number && std::isfinite(*number)) return *number;
    return std::nullopt;
}

}  // namespace

// Passes the item's object on unexamined: each action takes out the type it needs. There is no
// default case, so a compiler that warns about unhandled enumerators points to a selector added
// without its action.
void AppBridge::performMenuAction(Selector selector, const MenuObject& object) {
    switch (selector) {
        case Selector::allowSite: return allowSite(object);
        case Selector::unblockSite: return unblockSite(object);
        case Selector::copyAddress: return copyAddress(object);
        case Selector::refreshAddresses: return refreshAddresses(object);
        case Selector::pause: return pause(object);
        case Selector::resume: return resume(object);
        case Selector::signIntoNetwork: return signIntoNetwork(object);
        case Selector::takeControl: return takeControl(object);
        case Selector::turnOffLookupFilter: return turnOffLookupFilter(object);
        case Selector::turnOff: return turnOff(object);
        case Selector::turnOn: return turnOn(object);
        case Selector::quit: return quit(object);
        case Selector::openSettings: return openSettings(object);
        case Selector::reportProblem: return reportProblem(object);
        case Selector::showAbout: return showAbout(object);
        case Selector::checkForUpdates: return checkForUpdates(object);
        case Selector::openSite: return openSite(object);
        case Selector::changeCondition: return changeCondition(object);
        case Selector::exemptFromLauncher: return exemptFromLauncher(object);
        case Selector::showClosedSite: return showClosedSite(object);
        case Selector::openSystemSettings: return openSystemSettings(object);
        case Selector::reinstall: return reinstall(object);
        case Selector::retryFilter: return retryFilter(object);
        case Selector::allowSecureConnectionApp: return allowSecureConnectionApp(object);
        case Selector::ignoreSecureConnectionApp: return ignoreSecureConnectionApp(object);
        case Selector::chooseSecureConnection: return chooseSecureConnection(object);
        case Selector::continueSetup: return continueSetup(object);
    }
}

void AppBridge::allowSite(const MenuObject& host) {
    if (const auto* name = textIn(host)) allowHost(*name);
}

void AppBridge::unblockSite(const MenuObject& host) {
    if (const auto* name = textIn(host)) unblockHost(*name);
}

void AppBridge::copyAddress(const MenuObject& address) {
    if (const auto* copied = textIn(address)) collaborators.copyText(*copied);
}

void AppBridge::refreshAddresses(const MenuObject&) {
    // The check is scheduled only when there are sites whose conditions need the external address.
    if (!model.sites.get().empty()) collaborators.ipChecker.scheduleCheck(0);
}

void AppBridge::pause(const MenuObject& object) {
    // A zero in the item is a code for "until tomorrow", not a length. An item without a number
    // gets the default and so never reaches that branch.
    double length = seconds(object).value_or(defaultPause);
    if (length == 0) {
        // "Until Tomorrow": up to the start of the next day of the user's calendar.
        const auto now = platform::Clock::current().now();
        // Counted to the calendar's own start of the next day, because a day with a clock change
        // does not have 24 hours. A pause chosen at 22:00 on an ordinary day lasts 7200 seconds.
        const auto tomorrow = collaborators.calendar.startOfDay(now, 1);
        length = tomorrow ? tomorrow->secondsSince(now) : defaultPause;
    }
    // turnOff makes the same call with 0, so a pause has to arrive here with its real length.
    filter.setMode(Policy::Mode::off, length);
}

void AppBridge::resume(const MenuObject&) { filter.setMode(Policy::Mode::enforce, 0); }

void AppBridge::signIntoNetwork(const MenuObject&) { signInPause.begin(filter); }

void AppBridge::takeControl(const MenuObject&) {
    const auto& status = filter.status.get();
    // The warning needs a status to go by: before the first one the dialog appears without it. It
    // concerns only the white list, which depends on a chosen secure connection.
    const bool warn = settings.listMode.get() == Policy::ListMode::allowlist && status && isFalse(status->chosen);
    presentAlert(makeTakeControlAlert(warn), weakly([](AppBridge& bridge) {
                     // The proxy is asked for only after the user has agreed; without one nothing
                     // is sent.
                     const auto remote = bridge.filter.proxy([] {});
                     if (!remote) return;
                     // The controller is held weakly, so a late reply does not keep it alive, and
                     // a reply after its end is dropped.
                     remote->takeControlWithReply([weak = bridge.filter.weak_from_this()](bool taken) {
                         if (auto controller = weak.lock()) controller->relayTakeControlReply(taken);
                     });
                 }));
}

void AppBridge::turnOffLookupFilter(const MenuObject&) { assignChanged(model.checkLookups, false); }

void AppBridge::turnOff(const MenuObject&) { filter.setMode(Policy::Mode::off, 0); }

// Turning on and ending a pause are the same request: enforce, with no length.
void AppBridge::turnOn(const MenuObject& object) { resume(object); }

void AppBridge::quit(const MenuObject&) {
    // The question is asked only when quitting would turn the filter off; otherwise the program
    // quits at once.
    if (!filter.quitTurnsFilterOff()) return quitNow();
    presentAlert(makeQuitAlert(), weakly([](AppBridge& bridge) { bridge.quitNow(); }));
}

// The quitting itself is handed to the controller and not called here, so the filter can be dealt
// with before the program ends.
void AppBridge::quitNow() { filter.quit(collaborators.quit); }

void AppBridge::openSettings(const MenuObject&) { showSettings(SettingsPage::filter); }

void AppBridge::reportProblem(const MenuObject&) { collaborators.reportProblem(); }

void AppBridge::showAbout(const MenuObject&) { showSettings(SettingsPage::about); }

void AppBridge::checkForUpdates(const MenuObject&) { checkUpdatesAgain(); }

void AppBridge::openSite(const MenuObject& host) {
    const auto* name = textIn(host);
    if (!name) return;
    const std::string address = "https://" + *name;
    // The address is parsed before it is opened: text that gives no valid address with a host
    // opens nothing.
    const auto parts = platform::parseURL(address);
    // Opened through the sign-in pause and not directly, so that it knows of the page.
    if (parts && parts->host) signInPause.openPage(address);
}

void AppBridge::changeCondition(const MenuObject& siteID) {
    if (const auto* id = std::get_if<platform::UUID>(&siteID)) revealSite(*id);
}

// The item carries the whole record, since the rule is looked up from its reason, launcher and
// program together.
void AppBridge::exemptFromLauncher(const MenuObject& record) {
    if (const auto* block = std::get_if<BlockRecord>(&record)) exemptFromLauncherRule(*block);
}

// Unlike the other items with a host, this one does something without it too: it opens the
// external-IP page.
void AppBridge::showClosedSite(const MenuObject& host) {
    if (const auto* name = textIn(host))
        changeCondition(*name);
    else
        showSettings(SettingsPage::externalIP);
}

void AppBridge::openSystemSettings(const MenuObject&) { filter.openSystemSettings(); }

void AppBridge::reinstall(const MenuObject&) { filter.activateExtension(); }

// A separate request from reinstall: that one activates the extension, this one retries the
// activation.
void AppBridge::retryFilter(const MenuObject&) { filter.retryActivation(); }

void AppBridge::chooseSecureConnection(const MenuObject&) { showSettings(SettingsPage::secureConnection); }

void AppBridge::continueSetup(const MenuObject&) { showSetup(); }

// Built by hand and not with confirmationAlert, which would make the action the default button.
// The order is the same, the action first and cancel second.
Alert AppBridge::makeTakeControlAlert(bool warnWhiteList) const {
    std::vector<std::string> sentences{
        platform::localized("The lists and settings of this account will apply on the whole device.")};
    if (warnWhiteList)
        sentences.push_back(platform::localized("The white list doesn't work without a chosen secure connection."));
    // Return must not hand the filter over: no button is the default.
    return {.message = platform::localized("Control the filter from this account?"),
            .informativeText = joinSentences(sentences),
            .buttons = {{.title = platform::localized("Control"), .destructive = true},
                        {.title = platform::localized("Cancel (dialog)"), .cancel = true}}};
}

// Here Return does confirm, as in the other dialogs of confirmationAlert; quitNow follows only
// after that answer.
Alert AppBridge::makeQuitAlert() const {
    return confirmationAlert(localizedFormat("Quit %@?", productName),
                             platform::localized("The filter will be off until the program is launched again."),
                             "Quit (dialog)");
}

}  // namespace fenwarden
