#pragma once

// The operations the settings, setup and list views call on the bridge,
// which is their only implementer. Views reach it through `UIModel.actions`
// and never keep it alive. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Fenwarden/Core/Alert.h"
#include "Fenwarden/Core/BackupImport.h"
#include "Fenwarden/Core/BlockRecord.h"
#include "Fenwarden/Core/DownloadFailure.h"
#include "Fenwarden/Core/ListEntry.h"
#include "Fenwarden/Core/SettingsPage.h"
#include "Fenwarden/Core/TamselTransfer.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "FenwardenRules/Lineage/LaunchedProgram.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FilterExtension/Records/TamselSettings.h"
#include "FilterExtension/Records/TrafficReport.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {

class FilterSettings;
struct AddOutcome;

// The line an add field shows after text was added, dropped or imported.
struct AddResult {
    std::optional<std::string> message{};
    bool failed = false;
    std::vector<std::string> entries{};  // added or found already, to highlight
    std::vector<std::string> added{};
    std::vector<std::string> invalid{};

    bool operator==(const AddResult&) const = default;
};

// Why no file of addresses could be read: a failed check of its bytes, or
// the system's text for a failure to read it.
struct AddressFileError {
    std::variant<DownloadFailure, std::string> cause{};

    bool operator==(const AddressFileError&) const = default;
};

// The text read from files of addresses, or why none was.
using AddressFileRead = std::variant<std::string, AddressFileError>;
using AddressFileDone = std::function<void(const AddressFileRead& read)>;

// The programs taken, and whether any was refused.
struct DeniedChoice {
    std::vector<std::string> taken{};
    bool refused = false;

    bool operator==(const DeniedChoice&) const = default;
};

// What the entries sheet of a subscription shows.
struct LinkDetails {
    std::vector<std::string> entries{};
    std::set<std::string> removed{};

    bool operator==(const LinkDetails&) const = default;
};

// What the statistics page's feed asks of the bridge; the replies reach the
// UI model's traffic fields.
class TrafficRequests {
public:
    virtual ~TrafficRequests() = default;
    // Whether the settings window is on screen: shown and not covered or
    // minimised.
    virtual bool settingsWindowVisible() const = 0;
    // The day records of the last 30 days and the month records.
    virtual void loadTraffic() = 0;
    // The addresses of the span; a reply for an earlier request is dropped.
    virtual void loadAddresses(const TrafficReport::Span& span) = 0;
};

class UIActions : public TrafficRequests {
public:
    using Follow = std::function<void()>;
    using UndoAction = std::function<void()>;
    using LaunchedList = std::optional<std::vector<LaunchedProgram>>;

    virtual ~UIActions() = default;

    // Alerts and the settings window.
    virtual void presentAlert(Alert alert, Follow then) = 0;
    virtual void showSettings(SettingsPage page) = 0;

    // Programs of the secure connection.
    virtual void refreshSecureConnectionApps() = 0;
    virtual void decideSecureConnectionApp(const std::string& id, std::optional<SecureConnectionApp::State> state) = 0;

    // Lists.
    // The store the list pages edit directly.
    virtual FilterSettings& filterSettings() = 0;
    virtual void exportList(bool closed) = 0;
    virtual void switchListMode(Policy::ListMode to) = 0;
    // Asks for a file of addresses and reads it as `importAddresses` does.
    virtual void chooseAddressFile(AddressFileDone done) = 0;
    // Reads the local files that are no folders on a worker, so a slow or
    // silent source never holds up the window; `done` gets the text or why
    // none was read on the main queue. False when there is no such file:
    // nothing is read then.
    virtual bool importAddresses(const std::vector<std::filesystem::path>& from, AddressFileDone done) = 0;
    virtual AddResult addResult(const AddOutcome& outcome) = 0;
    virtual void confirmClearList(int64_t count, Follow then) = 0;
    virtual void restoreEntries(std::vector<ListRemoval> removed, bool closed) = 0;

    // Denied programs and launcher rules.
    virtual DeniedChoice chooseDeniedApps() = 0;
    virtual DeniedChoice denyApps(const std::vector<std::filesystem::path>& at) = 0;
    virtual UndoAction removeDeniedApps(const std::set<std::string>& identities) = 0;
    virtual void launchedPrograms(const std::string& of, std::function<void(LaunchedList)> completion) = 0;
    virtual std::vector<std::string> launchExceptions(const std::string& of) = 0;

    // The block log.
    virtual std::vector<std::string> blockingEntries(const std::string& target) = 0;
    virtual void allowBlocked(const BlockRecord& record) = 0;
    virtual void raiseBlockLogLimit(bool all) = 0;
    virtual void clearBlockLog() = 0;
    virtual Alert makeClearBlockLogAlert() = 0;
    // The launcher rule that blocked a denied program, when one did.
    virtual std::optional<std::string> launcherRule(const BlockRecord& record) = 0;
    // Takes the record's program out of the launcher rule that blocked it.
    virtual void exemptFromLauncherRule(const BlockRecord& record) = 0;

    // Subscriptions.
    virtual void clearExcluded(const platform::UUID& linkID) = 0;
    virtual void refreshLink(const platform::UUID& id, std::function<void()> done) = 0;
    virtual LinkDetails linkDetails(const platform::UUID& id) = 0;
    virtual std::optional<std::string> subscription(const std::string& covering, bool closed) = 0;
    virtual void confirmUnsubscribe(const platform::UUID& linkID) = 0;
    virtual void confirmRestorePrevious(const platform::UUID& linkID) = 0;
    // The settings store's own: the refusal of a typed link, none when the
    // subscription was added; adding or taking out excluded entries.
    virtual std::optional<std::string> addLink(std::string_view text, bool closed) = 0;
    virtual void setExcluded(const std::set<std::string>& entries, bool excluded, const platform::UUID& link) = 0;

    // The sibling edition's settings.
    virtual void adoptTamselSettings(const TamselTransfer& transfer) = 0;
    virtual void readTamselSettings(const std::optional<TamselSettings>& settings,
                                    std::function<void(std::optional<TamselTransfer>)> then) = 0;

    // Sites and traffic.
    // Opens the External IP page at the condition of the first site with
    // exactly this host, else at the page alone.
    virtual void changeCondition(const std::string& host) = 0;
    // Opens the External IP page, then brings the site's condition forward.
    virtual void revealSite(const platform::UUID& id) = 0;
    virtual void clearTraffic() = 0;
    virtual Alert makeClearTrafficAlert() = 0;

    // Settings files and removal.
    virtual void exportSettings() = 0;
    virtual void chooseSettingsFile(bool inSetup) = 0;
    virtual void resumePendingImport() = 0;
    // The preview of the pending import, for one way: its lines and whether
    // it weakens the protection; nothing and false with nothing pending.
    virtual std::vector<std::string> importLines(ImportWay way) = 0;
    virtual bool importWeakens(ImportWay way) = 0;
    virtual void cancelPendingImport() = 0;
    virtual void applyImport(ImportWay way) = 0;
    // Asks first, then brings back the settings saved before the last import.
    virtual void confirmUndoImport() = 0;
    virtual void confirmRemoval() = 0;
    // The technical report as JSON text, pretty-printed when asked.
    virtual std::string technicalReport(bool pretty) = 0;
};

}  // namespace fenwarden
