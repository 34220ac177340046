/*
 * Turns the updater's steps into the phases of one window, and the user's answers into replies to
 * the updater. Calls from the updater fill `state` and store the callbacks that the phase needs;
 * the window is built on that state. An answer runs its callback, which replies first and then
 * closes the window, except that it stays open after install is chosen. closeWindow clears the
 * callbacks, and closing by hand counts as an answer in the phases that wait for one.
 */
#include "Fenwarden/Updates/UpdateDriver.h"

#include <QGuiApplication>
#include <QScreen>

#include "Fenwarden/Core/DockPresence.h"
#include "Fenwarden/Updates/FeedUpdater.h"
#include "Fenwarden/Updates/Views/UpdateWindow.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {
namespace {

using Kind = UpdateState::Phase::Kind;

bool isUpdaterError(const UpdateError& error, long low, long high) {
    return error.domain == UpdateError::updaterDomain && error.code >= low && error.code <= high;
}

// The window may be closing from its own event handler and has to outlive that call, so its
// deletion is left to the event loop.
void closeLater(UpdateWindow* window) {
    if (window) window->deleteLater();
}

// Runs a callback of the state from a copy: the call may clear the state's
// own callbacks.
template <typename Callback, typename... Arguments>
void call(const Callback& callback, Arguments... arguments) {
    if (auto copy = callback) copy(arguments...);
}

}  // namespace

UpdateDriver::UpdateDriver(std::string feed, std::string currentVersion)
    : state(std::move(currentVersion)), feed(std::move(feed)), openWindow(nullptr, closeLater) {}

// Windows whose deferred deletion has not happened yet are deleted here, because they were given
// `state` and a callback into this object and must not outlive it. The QPointer of one already
// gone is null, and deleting null does nothing.
UpdateDriver::~UpdateDriver() {
    closeWindow();
    for (const auto& window : closedWindows) delete window.data();
}

// The domain is not the updater's, so no code range claims this error, and showUpdaterError goes
// on to ask whether the server is blocked.
UpdateError UpdateDriver::refusal() {
    return {"tech.tavrin.fenwarden.updates", 1, "Fenwarden's server isn't on the white list", nullptr};
}

std::pair<std::string, std::string> UpdateDriver::failureTexts(const UpdateError& error) {
    using platform::localized;
    const bool updater = error.domain == UpdateError::updaterDomain;
    if (updater && (isUpdaterError(error, 3000, 3002) || error.code == 4009)) {
        return {localized("Couldn't install the update"),
                localized("The downloaded file didn't pass the authenticity check.")};
    }
    if (isUpdaterError(error, 2000, 2001)) {
        return {localized("Couldn't download the update"), localized("Check your internet connection and try again.")};
    }
    if (isUpdaterError(error, 4000, 4999)) return {localized("Couldn't install the update"), ""};
    if (isUpdaterError(error, FeedUpdater::notSetUp, FeedUpdater::notSetUp)) {
        return {localized("Couldn't check for updates"), localized("This build of Fenwarden doesn't look for updates.")};
    }
    // Reached only by errors that no range above claims. A failed feed download over notConnected
    // advises checking the connection; over cannotFindHost it falls through to the server not
    // responding.
    if (isOfflineError(error)) {
        return {localized("Couldn't check for updates"), localized("Check your internet connection and try again.")};
    }
    return {localized("Couldn't check for updates"), localized("The Fenwarden server isn't responding.")};
}

bool UpdateDriver::isOfflineError(const UpdateError& error) {
    // The updater wraps the session's error in its own, so the cause is looked for at every level
    // of the chain.
    for (const UpdateError* each = &error; each; each = each->underlying.get()) {
        // Only a machine without a network: a host that is not found may be
        // the server's fault as much as the network's.
        if (each->domain == UpdateError::sessionDomain && each->code == UpdateError::notConnected) return true;
    }
    return false;
}

std::string UpdateDriver::releaseNotes(const platform::Bytes& data) {
    std::string text;
    text.reserve(data.size());
    bool inTag = false;
    // "<[^>]*>": a "<" without a closing ">" is kept with what follows.
    size_t tagStart = 0;
    for (size_t index = 0; index < data.size(); ++index) {
        const char c = char(data[index]);
        if (!inTag && c == '<') {
            inTag = true;
            // A tag is copied like other text and cut off again at its end. For a three-character
            // tag after one letter this is 1: the text grows to 4 and shrinks back to 1.
            tagStart = text.size();
        }
        if (inTag) {
            text += c;
            if (c == '>') {
                text.resize(tagStart);
                inTag = false;
            }
            continue;
        }
        text += c;
    }
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t first = 0, last = text.size();
    while (first < last && isSpace(text[first])) ++first;
    while (last > first && isSpace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

void UpdateDriver::showWindow() {
    // One window serves all phases of a run; a later phase only brings it forward again.
    if (!openWindow) {
        openWindow.reset(new UpdateWindow(state, [this] { windowWillClose(); }));
        // Sized first, because the centring below uses the window's own rectangle.
        openWindow->adjustSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            openWindow->move(area.center() - openWindow->rect().center());
        }
    }
    DockPresence::shared().show();
    openWindow->show();
    openWindow->raise();
    openWindow->activateWindow();
}

void UpdateDriver::closeWindow() {
    // Emptied before close(), so that a windowWillClose set off by it finds no open window and
    // returns.
    auto closing = std::move(openWindow);
    state.choose = nullptr;
    state.acknowledge = nullptr;
    state.cancel = nullptr;
    state.allow = nullptr;
    if (!closing) return;
    closing->close();
    std::erase_if(closedWindows, [](const QPointer<UpdateWindow>& window) { return window.isNull(); });
    // Noted before `closing` goes out of scope and schedules the deletion, so that the destructor
    // can still find the window.
    closedWindows.emplace_back(closing.get());
}

// Gives the updater the answer that declines or acknowledges, as the phase requires; during
// installation there is none, and the run goes on without a window. An answer usually closes the
// window itself, and the last call then finds nothing left to close.
void UpdateDriver::windowWillClose() {
    if (!openWindow) return;
    switch (state.phase.get().kind) {
    case Kind::checking:
    case Kind::downloading: call(state.cancel); break;
    case Kind::found: call(state.choose, UpdateChoice::later); break;
    case Kind::installing: break;
    case Kind::upToDate:
    case Kind::blocked:
    case Kind::failed: call(state.acknowledge); break;
    }
    closeWindow();
}

// The answer comes before the closing, which clears the state's callbacks, possibly this one;
// nothing captured may be used after it.
std::function<void()> UpdateDriver::thenClose(std::function<void()> answer) {
    return [this, answer = std::move(answer)] {
        if (answer) answer();
        closeWindow();
    };
}

std::optional<UpdateError> UpdateDriver::mayPerformUpdateCheck() {
    if (serverBlocked()) return refusal();
    return std::nullopt;
}

// Replies without asking anyone: automatic checks are on. FeedUpdater ignores the second value.
void UpdateDriver::showUpdatePermissionRequest(std::function<void(bool, bool)> reply) { reply(true, false); }

void UpdateDriver::showUserInitiatedUpdateCheck(Cancellation cancellation) {
    state.phase = {Kind::checking};
    state.cancel = thenClose(std::move(cancellation));
    showWindow();
}

void UpdateDriver::showUpdateFound(const FoundUpdate& update, ChoiceReply reply) {
    state.newVersion = update.displayVersion;
    // The notes come in a later call, and those of an earlier update must not appear under this
    // version.
    state.notes = std::nullopt;
    state.phase = {Kind::found};
    state.choose = [this, reply = std::move(reply)](UpdateChoice choice) {
        reply(choice);
        // After install the window stays for the download.
        if (choice != UpdateChoice::install) closeWindow();
    };
    showWindow();
}

void UpdateDriver::showUpdateReleaseNotes(const platform::Bytes& notes) { state.notes = releaseNotes(notes); }

void UpdateDriver::showUpdateNotFound(const UpdateError&, Acknowledgement acknowledgement) {
    state.phase = {Kind::upToDate};
    state.acknowledge = thenClose(std::move(acknowledgement));
    showWindow();
}

void UpdateDriver::showUpdaterError(const UpdateError& error, Acknowledgement acknowledgement) {
    // Takes a copy, because the blocked branch moves the original into its own callback.
    state.acknowledge = thenClose(acknowledgement);
    // Failures of the download and installation are never the server's block.
    if (!isUpdaterError(error, 3000, 4999) && serverBlocked()) {
        state.phase = {Kind::blocked};
        state.allow = [this, acknowledgement = std::move(acknowledgement)] {
            // Closing clears this very callback: nothing of it is used after.
            UpdateDriver& driver = *this;
            // Ends the failed run first, since FeedUpdater ignores a new check while one is open.
            acknowledgement();
            driver.closeWindow();
            driver.allowServer(driver.checkAgain);
        };
        showWindow();
        return;
    }
    const auto [title, text] = failureTexts(error);
    state.phase = UpdateState::Phase::failed(title, text);
    showWindow();
}

void UpdateDriver::showDownloadInitiated(Cancellation cancellation) {
    // The counters are reset before the phase changes, so the download does not begin with the
    // figures of an earlier one.
    state.expected = 0;
    state.received = 0;
    state.phase = {Kind::downloading};
    state.cancel = thenClose(std::move(cancellation));
    showWindow();
}

void UpdateDriver::showDownloadDidReceiveExpectedContentLength(uint64_t length) { state.expected = length; }

// The length is that of one piece, not a total: 4096 and then 1024 make 5120.
void UpdateDriver::showDownloadDidReceiveDataOfLength(uint64_t length) { state.received = state.received.get() + length; }

void UpdateDriver::showDownloadDidStartExtractingUpdate() { state.phase = {Kind::installing}; }

void UpdateDriver::showReadyToInstallAndRelaunch(ChoiceReply reply) {
    state.phase = {Kind::installing};
    // The user agreed when the update was offered, so there is no second question; FeedUpdater
    // starts the installation within this call.
    reply(UpdateChoice::install);
}

void UpdateDriver::showInstallingUpdate(bool, std::function<void()>) { state.phase = {Kind::installing}; }

void UpdateDriver::showUpdateInstalledAndRelaunched(bool, Acknowledgement acknowledgement) {
    acknowledgement();
    closeWindow();
}

void UpdateDriver::showUpdateInFocus() {
    if (openWindow) showWindow();
}

}  // namespace fenwarden
