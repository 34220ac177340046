// Carrying settings over from the sibling edition, and telling the user when
// the filter stepped aside for it.

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Bridge/BridgeActionSupport.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/Settings/TamselSummary.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

namespace {

// Takes over the mode, addresses and programs of the sibling edition, and posts one notice while
// the filter has yielded to it although it should be enforcing. The notice depends on two
// remembered facts, whether it was told and whether the last status was already yielded, which
// each status brings up to date.
constexpr std::string_view noticeID = "tamsel";

}  // namespace

void AppBridge::readTamselSettings(const std::optional<TamselSettings>& tamsel,
                                   std::function<void(std::optional<TamselTransfer>)> then) {
    then(TamselSummary::of(tamsel));
}

void AppBridge::adoptTamselSettings(const TamselTransfer& transfer) {
    // The mode is taken over only while the user has no open entries or subscriptions of their
    // own. This must come before the addresses are chosen: with empty lists and an allowlist
    // transfer, the mode switches first and the allow addresses are then added. With lists of
    // their own, the user's mode stays and picks the addresses.
    if (transfer.mode && settings.entries(false).empty() && settings.linksClosed(false).empty()) {
        settings.switchListMode(*transfer.mode);
    }
    const auto& addresses = settings.listMode.get() == Policy::ListMode::blocklist ? transfer.block : transfer.allow;
    if (!addresses.empty()) settings.addEntries(wordEntries(joinedWith(addresses, "\n")), false);
    settings.setCheckLookups(transfer.checkLookups);
    // The filter is asked to take programs over only if there are some to take.
    if (transfer.programs <= 0) return;
    const auto remote = filter.proxy(weakly([](AppBridge& bridge) { bridge.refreshSecureConnectionApps(); }));
    if (!remote) return refreshSecureConnectionApps();
    remote->takeTamselProgramsWithReply([weak = weak_from_this()](bool) {
        platform::DispatchQueue::main().async([weak] {
            if (auto bridge = weak.lock()) bridge->refreshSecureConnectionApps();
        });
    });
}

void AppBridge::tellTamselConflict(const FilterStatus& status) {
    const bool yielded = status.yieldedToTamsel.value_or(false);
    // A status that doesn't say whether it is filtering counts as filtering.
    const bool applies = yielded && status.mode == Policy::Mode::enforce && status.filtering.value_or(true);
    if (!applies) {
        if (toldTamsel) withdrawNotices({std::string(noticeID)});
        toldTamsel = false;
        // Remembered even when no notice applies, so a filter that yielded while filtering was off
        // doesn't count as having just stepped aside when filtering returns.
        wasYielded = yielded;
        return;
    }
    if (toldTamsel) {
        wasYielded = true;
        return;
    }
    // A first status, or one after a withdrawn notice, tells only once setup
    // is done; a filter that has just stepped aside tells at once.
    const bool setupDone =
        platform::defaults::readBoolOrNumber(persisted(), "setupDone").value_or(false);
    // A value not yet set isn't equal to false, so the first status never counts as a fresh
    // change.
    const bool justYielded = wasYielded == false;
    wasYielded = true;
    if (!justYielded && !setupDone) return;
    if (!model.showNotifications.get()) return;
    // Set before the notice is handed over, so a status that comes before the answer doesn't post
    // it twice.
    toldTamsel = true;
    postedThisRun.insert(std::string(noticeID));
    collaborators.notifications.add({.identifier = std::string(noticeID),
                                     .title = platform::localized("The Fenwarden filter isn't working"),
                                     .body = platform::localized("Remove Fenwarden Tamsel.")},
                                    weakly([](AppBridge& bridge, bool accepted) {
                                        // The next status tries again.
                                        if (!accepted) bridge.toldTamsel = false;
                                    }));
}

}  // namespace fenwarden
