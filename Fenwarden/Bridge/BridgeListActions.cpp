// The bridge's actions on the white and black lists and "Always Blocked":
// the list mode, export and import, the line under an add field, clearing
// and its undo, and the rows of the block log.

#include <algorithm>
#include <limits>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Bridge/BridgeActionSupport.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/PlatformUI/FilePanels.h"
#include "Fenwarden/Settings/AddressImport.h"
#include "Fenwarden/Settings/FileWrites.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

namespace {

using Mode = Policy::ListMode;

// The step by which raiseBlockLogLimit raises the limit of records.
constexpr int64_t moreRecords = 5000;

// The mode matters only for the open list; "Always Blocked" has one title in both modes.
std::string pageTitle(bool closed, Mode mode) {
    return closed ? platform::localized("Always Blocked") : listTitle(mode);
}

// The header reads as a comment, so the file can be imported or subscribed
// to as it is.
std::string exportText(const std::string& title, const std::vector<std::string>& entries) {
    std::string text = "# Fenwarden: " + title + "\n";
    for (const auto& entry : entries) text += entry + "\n";
    return text;
}

Alert writeFailureAlert(const std::filesystem::path& file, const std::string& reason) {
    Alert alert;
    alert.style = Alert::Style::critical;
    alert.message = localizedFormat("The file “%@” couldn't be saved.", file.filename().string());
    alert.informativeText = reason;
    alert.buttons = {{.title = platform::localized("OK"), .isDefault = true}};
    return alert;
}

// Export is appended after the action and cancel buttons and so answers as response 2, which
// finishListModeSwitch relies on.
Alert listModeAlert(Mode to) {
    const bool toBlack = to == Mode::blocklist;
    auto alert = confirmationAlert(
        platform::localized(toBlack ? "Switch to the black list?" : "Switch to the white list?"),
        platform::localized(toBlack ? "The addresses and subscriptions of the white list will be deleted. To keep the "
                                      "addresses, export the list to a file."
                                    : "The addresses and subscriptions of the black list will be deleted. To keep the "
                                      "addresses, export the list to a file."),
        "Change Mode");
    alert.buttons.push_back({.title = platform::localized("Export…")});
    return alert;
}

// Turns the outcome into what the page shows: the text is moved out when there is one, otherwise
// whichever cause the error holds is wrapped in an AddressFileError.
AddressFileRead fileRead(AddressImport::Outcome outcome) {
    if (auto* text = std::get_if<std::string>(&outcome)) return std::move(*text);
    return std::visit([](auto cause) { return AddressFileRead(AddressFileError{std::move(cause)}); },
                      std::get<AddressImport::Error>(std::move(outcome)));
}

std::string readable(const std::string& entry) { return SiteList::readable(entry); }

}  // namespace

FilePanels& AppBridge::panels() {
    // Made at the first call and kept until the program ends. One object serves every bridge, and
    // panels given by the collaborators come before it.
    static QtFilePanels* const dialogs = new QtFilePanels;
    return collaborators.panels ? *collaborators.panels : *dialogs;
}

void AppBridge::switchListMode(Mode to) {
    if (to == settings.listMode.get()) return;
    // With neither addresses nor subscriptions nothing would be deleted, so the mode changes
    // without a question.
    if (settings.entries(false).empty() && settings.linksClosed(false).empty()) {
        settings.switchListMode(to);
        return;
    }
    presentAlertResponse(listModeAlert(to), weakly([to](AppBridge& bridge, int response) {
                             bridge.finishListModeSwitch(response, to);
                         }));
}

void AppBridge::finishListModeSwitch(int response, Mode to) {
    // The numbers follow the order of the buttons in listModeAlert. Cancel, response 1, matches
    // neither branch and leaves the mode as it is.
    if (response == Alert::response(0)) {
        settings.switchListMode(to);
    } else if (response == Alert::response(2)) {
        // After the dialog has gone, so the save panel does not open over it.
        platform::DispatchQueue::main().async(weakly([to](AppBridge& bridge) { bridge.exportThenSwitch(to); }));
    }
}

void AppBridge::exportThenSwitch(Mode to) {
    // An export does not empty the list: the user is asked again.
    exportPage(false, weakly([to](AppBridge& bridge) { bridge.switchListMode(to); }));
}

void AppBridge::exportList(bool closed) { exportPage(closed, [] {}); }

// `afterwards` is passed on in every case: it runs at once after a written file or a cancelled
// panel, and is handed to the alert after a failed write. exportThenSwitch depends on this to
// bring its question back.
void AppBridge::exportPage(bool closed, Follow afterwards) {
    const auto title = pageTitle(closed, settings.listMode);
    collaborators.app.bringToFront();
    const auto file = panels().saveText(title + ".txt");
    if (!file) return afterwards();
    const auto text = exportText(title, settings.entries(closed));
    if (const auto failure = writeFailure(*file, platform::asBytes(text))) {
        return presentAlertAfterwards(writeFailureAlert(*file, *failure), std::move(afterwards));
    }
    afterwards();
}

void AppBridge::chooseAddressFile(AddressFileDone done) {
    collaborators.app.bringToFront();
    const auto file = panels().openText(platform::localized(
        "Text files up to 8 MB are accepted. Addresses in the file are separated by line breaks, spaces or commas."));
    // When the panel is cancelled `done` is not called at all, so a caller must not wait for it.
    if (file) importAddresses({*file}, std::move(done));
}

// The result tells only whether reading was started. False means that none of the files can be
// read as an address file and `done` will not be called; after true it is called later with the
// text or the error.
bool AppBridge::importAddresses(const std::vector<std::filesystem::path>& from, AddressFileDone done) {
    auto files = AddressImport::readable(from);
    if (files.empty()) return false;
    // Files are read on a background queue, so a large one does not hold up the interface; the
    // result returns to the main queue, where `done` runs.
    platform::DispatchQueue::global().async([files = std::move(files), done = std::move(done)] {
        auto read = fileRead(AddressImport::read(files));
        platform::DispatchQueue::main().async([read = std::move(read), done] { done(read); });
    });
    return true;
}

// Turns the counts of an add into the line under the field. One address is named, several are
// counted, and the lists in the result let the page mark the entries and keep the invalid words.
AddResult AppBridge::addResult(const AddOutcome& outcome) {
    const auto added = int64_t(outcome.addedCount());
    const auto present = int64_t(outcome.presentCount());
    const auto invalid = int64_t(outcome.invalid.size());
    AddResult result;
    // Nothing reached the list. Empty input gives a blank result that is no failure; a failure
    // needs at least one invalid word. A mix of valid and invalid words goes on below and is not
    // marked as failed.
    if (added == 0 && present == 0) {
        if (invalid == 0) return result;
        result.message = invalid == 1 ? localizedFormat("Invalid address: %@", outcome.invalid.front())
                                      : localizedFormat("Invalid addresses: %lld.", invalid);
        result.failed = true;
        result.invalid = outcome.invalid;
        return result;
    }
    // `entries` holds all the addresses the text named that are on the list now, the new ones
    // first, while `added` holds only the new ones.
    result.entries = outcome.added;
    result.entries.insert(result.entries.end(), outcome.present.begin(), outcome.present.end());
    // Exactly one valid address and nothing invalid: it is quoted in its readable form.
    if (invalid == 0 && added + present == 1) {
        result.message = added == 1 ? localizedFormat("Added: %@", readable(outcome.added.front()))
                                    : localizedFormat("%@ is already on the list", readable(outcome.present.front()));
        result.added = outcome.added;
        return result;
    }
    // Only counts above zero get a sentence: 2 added, 1 present and 0 invalid give "Added: 2." and
    // "Already on the list: 1."
    std::vector<std::string> sentences;
    if (added > 0) sentences.push_back(localizedFormat("Added: %lld.", added));
    if (present > 0) sentences.push_back(localizedFormat("Already on the list: %lld.", present));
    if (invalid > 0) sentences.push_back(localizedFormat("Invalid addresses: %lld.", invalid));
    result.message = joinSentences(sentences);
    result.added = outcome.added;
    result.invalid = outcome.invalid;
    return result;
}

void AppBridge::confirmClearList(int64_t count, Follow then) {
    presentAlert(confirmationAlert(platform::localized("Clear the list of addresses?"),
                                   localizedFormat("Addresses added manually or by import will be removed: %lld. "
                                                   "Addresses from subscriptions keep applying.",
                                                   count),
                                   "Clear"),
                 std::move(then));
}

void AppBridge::restoreEntries(std::vector<FilterSettings::Removal> removed, bool closed) {
    // Merged into the present entries, so addresses added since the clearing stay. When that
    // changes nothing, the settings are not written.
    auto restored = FilterSettings::restore(std::move(removed), settings.entries(closed));
    if (restored != settings.entries(closed)) settings.setEntries(std::move(restored), closed);
}

std::vector<std::string> AppBridge::blockingEntries(const std::string& target) {
    if (settings.listMode.get() != Mode::blocklist) return {};
    const auto& list = settings.entries(false);
    // The cover is kept together with the list it was built from and rebuilt once the two differ.
    // No edit of the list therefore has to reset it, and repeated questions about an unchanged
    // list reuse it.
    if (!blockCover || blockCover->list != list) blockCover.emplace(BlockCover{list, SiteNames::Cover(list)});
    return blockCover->cover.entries(target);
}

void AppBridge::allowBlocked(const BlockRecord& record) {
    // A record made in the other mode says nothing about the present list, so it changes nothing.
    if (record.listMode != settings.listMode.get()) return;
    if (record.listMode == Mode::allowlist)
        allowHost(record.target);
    else
        unblockHost(record.target);
}

void AppBridge::allowHost(const std::string& host) {
    // Checked here as well as in allowBlocked, because the menu's allowSite calls this method
    // directly.
    if (settings.listMode.get() != Mode::allowlist) return;
    settings.addEntries(wordEntries(SiteNames::normalizedHost(host)), false);
}

void AppBridge::unblockHost(const std::string& host) {
    // Outside the black list this is empty, nothing is then removed and the settings stay
    // untouched; the white list cannot lose an entry here.
    const auto blocking = blockingEntries(host);
    auto list = settings.entries(false);
    // The entries are removed from `list` in place, and the returned removals serve only to tell
    // whether anything was there to remove.
    if (!FilterSettings::removals({blocking.begin(), blocking.end()}, list).empty())
        settings.setEntries(std::move(list), false);
}

// Raises the limit by one step or to the maximum, and asks for the log again only when the limit
// really grew: a limit of 1000 becomes 6000.
void AppBridge::raiseBlockLogLimit(bool all) {
    // The log is already shown to its end, so a higher limit would bring no more records.
    if (model.logComplete.get()) return;
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    const int64_t limit = model.logLimit.get();
    // Saturates: after "all", asking for more leaves the limit where it is.
    const int64_t wanted = all || limit > largest - moreRecords ? largest : limit + moreRecords;
    if (limit >= wanted) return;
    model.logLimit = wanted;
    refreshBlockLog();
}

Alert AppBridge::makeClearBlockLogAlert() {
    return confirmationAlert(platform::localized("Clear the log of blocks?"),
                             platform::localized("All records will be deleted with no way to restore them."), "Clear",
                             "Cancel");
}

void AppBridge::clearBlockLog() {
    const auto remote = filter.proxy([] {});
    if (!remote) return;
    // The reply may come after the bridge or the controller has gone, so both are held weakly.
    // Without the controller the reply is dropped; without the bridge it is still relayed, but no
    // log is refreshed.
    remote->clearLogWithReply([weak = weak_from_this(), controller = filter.weak_from_this()](bool cleared) {
        auto filter = controller.lock();
        if (!filter) return;
        // The daemon's own log shows what the clearing left, blocks made
        // since included; the status asked after the reply brings its count.
        filter->relayClearLogReply(cleared, [weak](bool done) {
            auto bridge = weak.lock();
            if (done && bridge) bridge->refreshBlockLog();
        });
    });
}

}  // namespace fenwarden
