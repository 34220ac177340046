/*
 * Leads through the setup pages and looks for settings to take over from Tamsel on the way. The
 * step, counted from 1, is the one value that decides the page; moving means assigning it, and its
 * observer then saves it and does what the new page needs. Leaving the installation page starts a
 * lookup whose answer, failure or timeout arrives later on the main queue and either shows the
 * transfer or moves on. Objects must be made with make(), because those late callbacks rely on
 * weak pointers to a shared object.
 */
#include "Fenwarden/Setup/SetupState.h"

#include <algorithm>

#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/ControlClient/ReplyDecoders.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

namespace {

constexpr double tickSeconds = 2.0;
constexpr double tamselWaitSeconds = 5.0;
constexpr int64_t firstStep = 1;
// Steps count from 1, so the last step equals the number of pages.
constexpr int64_t lastStep = int64_t(SetupSteps::order.size());

// The page must be in SetupSteps::order, as the result is used without a check.
int64_t stepOf(SetupPage page) { return *SetupSteps::step(page); }

int64_t clampedStep(int64_t step) { return std::clamp(step, firstStep, lastStep); }

// A step out of range still gives a page: 0 or less gives the first, anything too large the last.
SetupPage pageAt(int64_t step) { return SetupSteps::order[size_t(clampedStep(step) - 1)]; }

}  // namespace

std::shared_ptr<SetupState> SetupState::make(Collaborators collaborators) {
    auto state = std::shared_ptr<SetupState>(new SetupState(std::move(collaborators)));
    // The observers are set up only once a shared pointer owns the object; inside the constructor
    // weak_from_this() would still be empty.
    state->watch();
    return state;
}

// The step is read from given.defaults, so the move out of given has to come last. Members are
// initialised in the order the class declares them, not in the order written here.
SetupState::SetupState(Collaborators given)
    : model(given.model),
      filter(given.filter),
      step(*this, SetupSteps::savedStep(given.defaults.persisted())),
      collaborators(std::move(given)) {}

SetupState::~SetupState() = default;

void SetupState::watch() {
    // These observers hold a plain pointer to this object, so their subscriptions are kept in the
    // object's own bag and must not outlive it.
    bag.insert(step.observe([this](const int64_t& to) { stepChanged(to); }));
    bag.insert(model.setupJump.observe([this](const std::optional<int64_t>& to) { jump(to); }));
    bag.insert(newEntry.observe([this](const std::string& text) { entryChanged(text); }));
}

void SetupState::startTick() {
    // The timer holds the state weakly and so doesn't keep it alive. A second call replaces the
    // earlier timer.
    tick.emplace(platform::DispatchQueue::main(), [weak = weak_from_this()] {
        if (auto state = weak.lock()) state->onTick();
    });
    tick->schedule(tickSeconds, tickSeconds);
}

std::shared_ptr<UIActions> SetupState::actions() const { return model.actions.lock(); }

// Navigation.

SetupPage SetupState::currentPage() const { return pageAt(step); }

bool SetupState::showsTransfer() const {
    return currentPage() == SetupPage::install && atTamsel.get() && tamsel.get().has_value();
}

bool SetupState::centersContent() const { return step == firstStep || step == lastStep || showsTransfer(); }

bool SetupState::canContinue() const {
    if (currentPage() != SetupPage::install) return true;
    // A lookup in progress blocks the button too, so a second one can't be started from it.
    return filter.setup.get().kind == FilterController::Setup::Kind::ready && !lookingForTamsel.get();
}

std::string SetupState::mainTitle() const {
    if (step == firstStep) return platform::localized("Start Setup");
    if (step == lastStep) return platform::localized("Done");
    return platform::localized("Continue");
}

bool SetupState::showsBack() const { return step >= 2 && step < lastStep && !showsTransfer(); }

bool SetupState::showsSkip() const { return currentPage() == SetupPage::lists; }

void SetupState::goForward() {
    if (step == lastStep) {
        if (collaborators.finish) collaborators.finish();
        return;
    }
    // The installation page doesn't step on here: the lookup does it when it ends, or shows the
    // transfer first.
    if (currentPage() == SetupPage::install) return lookForTamsel();
    // Going on from the mode page chooses the mode it shows, even untouched.
    if (currentPage() == SetupPage::mode) {
        if (auto bridge = actions()) bridge->filterSettings().keepListMode();
    }
    step = step + 1;
}

// Doesn't guard against the first step; showsBack() offers the way back only from step 2 on. From
// the mode page, a transfer found earlier is shown again instead of the plain installation page.
void SetupState::goBack() {
    if (currentPage() == SetupPage::mode && tamsel.get()) {
        step = step - 1;
        atTamsel = true;
        return;
    }
    step = step - 1;
}

void SetupState::skip() { step = step + 1; }

void SetupState::onTick() {
    // The programs are asked for again only while their page can be seen.
    if (currentPage() != SetupPage::connection || !host || !host->showsOnScreen()) return;
    if (auto bridge = actions()) bridge->refreshSecureConnectionApps();
}

void SetupState::stepChanged(int64_t to) {
    collaborators.defaults.set("setupStep", platform::DefaultsValue(to));
    arrived(pageAt(to));
}

void SetupState::jump(const std::optional<int64_t>& to) {
    if (!to) return;
    // Cleared before the jump, so the same step can be asked for again. Clearing calls this
    // observer once more, with no value, and that call ends at the test above.
    model.setupJump = std::nullopt;
    step = clampedStep(*to);
}

void SetupState::arrived(SetupPage page) {
    // The mode page follows up a pending import whichever way it is reached, forward, back or by a
    // jump.
    if (page != SetupPage::mode) return;
    if (auto bridge = actions()) bridge->resumePendingImport();
}

std::string SetupState::pageHeading(SetupPage page) const {
    const bool white = model.listMode.get() == Policy::ListMode::allowlist;
    switch (page) {
        case SetupPage::install: return platform::localized("Installing the Filter");
        case SetupPage::mode: return platform::localized("Operating Mode");
        case SetupPage::connection: return platform::localized("Secure Connection");
        case SetupPage::route: return platform::localized("Route Choice");
        case SetupPage::lists: return platform::localized(white ? "White List" : "Black List");
        case SetupPage::statistics: return platform::localized("Traffic Statistics");
        case SetupPage::launch: return platform::localized("Launch and Notifications");
        case SetupPage::about:
        case SetupPage::complete: return {};
    }
    return {};
}

std::string SetupState::pageSymbol(SetupPage page) const {
    const bool white = model.listMode.get() == Policy::ListMode::allowlist;
    switch (page) {
        case SetupPage::install: return "puzzlepiece.extension.fill";
        case SetupPage::mode: return "arrow.triangle.branch";
        case SetupPage::connection: return "lock.shield.fill";
        case SetupPage::route: return "point.topleft.down.curvedto.point.bottomright.up";
        case SetupPage::lists: return white ? "text.badge.checkmark" : "text.badge.xmark";
        case SetupPage::statistics: return "chart.bar.fill";
        case SetupPage::launch: return "switch.2";
        case SetupPage::about:
        case SetupPage::complete: return {};
    }
    return {};
}

// The sibling edition's settings.

void SetupState::lookForTamsel() {
    // What an earlier lookup found is shown again without asking. A lookup that found nothing
    // leaves no value, so the next one asks anew.
    if (tamsel.get()) {
        atTamsel = true;
        return;
    }
    const int64_t after = stepOf(SetupPage::install) + 1;
    // Without the actions nothing could be read or taken over, so the setup moves on at once.
    if (!actions()) {
        step = after;
        return;
    }
    lookingForTamsel = true;
    // Each lookup has its own number. If lookup 3 times out and the user starts lookup 4, a late
    // answer to 3 no longer matches and is dropped.
    const int64_t asked = ++question;
    const std::weak_ptr<SetupState> weak = weak_from_this();
    const auto read = [weak, asked](const TamselSettings& settings) {
        if (auto state = weak.lock()) state->readTamselSettings(asked, settings);
    };
    // An error on the connection is read as empty settings, so it goes the same way as a reply.
    if (auto remote = filter.proxy([read] { read(TamselSettings{}); })) {
        remote->tamselSettingsWithReply(
            [read](const platform::Bytes& data) { decodeTamselSettingsReply(data, read); });
    } else {
        // With no connection the empty answer still goes through the queue, so it arrives after
        // this method has returned, as the others do.
        platform::DispatchQueue::main().async([weak, asked] {
            if (auto state = weak.lock()) state->tamselArrived(asked, std::nullopt);
        });
    }
    // Runs even when an answer came first; by then lookingForTamsel is false or the number has
    // moved on, and the timeout does nothing.
    platform::DispatchQueue::main().asyncAfter(tamselWaitSeconds, [weak, asked] {
        if (auto state = weak.lock()) state->tamselTimedOut(asked);
    });
}

void SetupState::readTamselSettings(int64_t asked, const TamselSettings& settings) {
    auto bridge = actions();
    if (!bridge) return tamselArrived(asked, std::nullopt);
    bridge->readTamselSettings(settings, [weak = weak_from_this(), asked](std::optional<TamselTransfer> transfer) {
        // The result goes back to the main queue before it touches the state, and the state may be
        // gone by then.
        platform::DispatchQueue::main().async([weak, asked, transfer = std::move(transfer)] {
            if (auto state = weak.lock()) state->tamselArrived(asked, transfer);
        });
    });
}

void SetupState::tamselArrived(int64_t asked, const std::optional<TamselTransfer>& transfer) {
    if (asked != question || !lookingForTamsel.get()) return;
    // Ends the lookup before the page is tested, so a user who has left the page is neither moved
    // nor left with a blocked button.
    lookingForTamsel = false;
    if (currentPage() != SetupPage::install) return;
    tamsel = transfer;
    if (transfer) {
        atTamsel = true;
    } else {
        step = stepOf(SetupPage::install) + 1;
    }
}

void SetupState::tamselTimedOut(int64_t asked) {
    // The number stays as it is after a timeout. The late answer is stopped by the cleared flag,
    // or by a new number if another lookup has begun.
    if (asked != question || !lookingForTamsel.get()) return;
    lookingForTamsel = false;
    if (currentPage() == SetupPage::install) step = stepOf(SetupPage::install) + 1;
}

void SetupState::decideTransfer(bool adopt) {
    if (adopt && tamsel.get()) {
        if (auto bridge = actions()) bridge->adoptTamselSettings(*tamsel.get());
    }
    // The transfer itself is kept, whether adopted or not, so goBack() from the mode page can show
    // it again.
    atTamsel = false;
    step = stepOf(SetupPage::install) + 1;
}

std::vector<SetupState::TransferRow> SetupState::transferRows(const TamselTransfer& transfer) {
    using platform::localized;
    const auto addresses = [](const std::vector<std::string>& lines) {
        // The count is widened to 64 bits to match %lld.
        return platform::localizedFormat(localized("%lld addresses"), int64_t(lines.size()));
    };
    std::vector<TransferRow> rows;
    // Rows appear only for what the transfer holds, except the DNS row, which is always there.
    // White list mode with three allowed addresses, none blocked and no programs gives three rows:
    // mode, "3 addresses" and DNS.
    if (transfer.mode) {
        const bool white = *transfer.mode == Policy::ListMode::allowlist;
        rows.push_back({"arrow.triangle.branch", localized("Mode"), localized(white ? "White List" : "Black List")});
    }
    if (!transfer.allow.empty()) {
        rows.push_back({"text.badge.checkmark", localized("White List"), addresses(transfer.allow)});
    }
    if (!transfer.block.empty()) {
        rows.push_back({"text.badge.xmark", localized("Black List"), addresses(transfer.block)});
    }
    if (transfer.programs > 0) {
        rows.push_back(
            {"lock.shield.fill", localized("Programs of the secure connection"), std::to_string(transfer.programs)});
    }
    rows.push_back({"network", localized("DNS query filtering"),
                    localized(transfer.checkLookups ? "On (DNS query filtering)" : "Off (DNS query filtering)")});
    return rows;
}

bool SetupState::showsImportSheet() const {
    const auto& pending = model.backupImport.get();
    // An import begun outside the setup shows no sheet here.
    return pending && pending->inSetup;
}

void SetupState::restoreFromFile() {
    if (auto bridge = actions()) bridge->chooseSettingsFile(true);
}

}  // namespace fenwarden
