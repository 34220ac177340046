#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/ListEntry.h"
#include "Fenwarden/Settings/LaunchedRules.h"
#include "Fenwarden/Settings/ListLink.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/Dispatch/DispatchWorkItem.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"
#include "Platform/Storage/DefaultsValue.h"

namespace platform {
class Clock;
class HTTPSession;
class UserDefaults;
}  // namespace platform

namespace fenwarden {

// One word of added text and its list entry, when it has one.
struct WordEntry {
    std::string word;
    std::optional<std::string> entry;
};

// What adding to a list did.
struct AddOutcome {
    std::vector<std::string> invalid;  // words, or whole lines of added text, that give no entry
    std::vector<std::string> added;    // in order
    std::vector<std::string> present;  // already on the list, in order of input

    size_t addedCount() const { return added.size(); }
    size_t presentCount() const { return present.size(); }
    bool operator==(const AddOutcome&) const = default;
};

// The user's filtering decisions: the white, black and "Always Blocked"
// lists, the list mode, the denied programs with their launcher rules, the
// list subscriptions with their downloaded entries, and six switches.
//
// Assigning a stored property stores it at once (the lists as files in the
// lists folder, the rest in the user defaults) and announces the change 0.8 s
// after the last store of a burst through `onChange`, which reads `config()`
// afresh. Main thread only.
class FilterSettings final : public platform::ObservableObject {
public:
    using TextList = std::vector<std::string>;
    using EntriesByURL = std::map<std::string, TextList>;

    struct Snapshot;  // Snapshot.h

    using Removal = ListRemoval;

    // Reads what `defaults` and `listsFolder` hold, and normalises it.
    // Subscriptions download over `session`, the shared list session when none.
    FilterSettings(platform::UserDefaults& defaults, std::filesystem::path listsFolder, platform::Clock& clock,
                   std::shared_ptr<platform::HTTPSession> session = nullptr);
    ~FilterSettings();

    // The application's store: its user defaults and the "Lists" folder of
    // its data folder; made on first use and never freed.
    static FilterSettings& shared();

    // No list file is written while this is off; memory, user defaults and
    // change notices go on. Turned off for good when the user removes the
    // program's data.
    static inline bool mayWrite = true;

    platform::Published<TextList> ownList;  // white list, "your-sites"
    platform::Published<Policy::ListMode> listMode;
    platform::Published<TextList> blockList;   // black list, "blocked-sites"
    platform::Published<TextList> closedList;  // "Always Blocked", "closed-sites"
    platform::Published<TextList> deniedApps;
    platform::Published<LaunchedRules> launched;
    platform::Published<std::vector<ListLink>> links;
    // The downloaded entries of each subscribed url; announced, never stored:
    // the subscription files are their stored form.
    platform::Published<EntriesByURL> linkEntries;
    std::set<std::string> refreshing;  // urls being downloaded
    platform::Published<bool> trafficStatistics;
    platform::Published<bool> addressStatistics;
    platform::Published<bool> splitRoutes;
    platform::Published<bool> checkLookups;
    platform::Published<bool> allowServer;
    platform::Published<bool> checkRoutes;
    std::function<void()> onChange;

    // The list of a page: "Always Blocked" when closed, else the current mode's.
    const TextList& entries(bool closed) const;
    // The launcher rules of the programs that are denied now.
    LaunchedRules activeLaunchedRules() const;
    Snapshot snapshot() const;
    // The configuration for the filter, built afresh on every call.
    FilterConfig config() const;

    // Stores the list unchanged as the list of the page.
    void setEntries(TextList entries, bool closed);
    void storeDeniedApps(TextList identities);
    void setCheckLookups(bool on) { checkLookups = on; }
    void setAllowServer(bool on) { allowServer = on; }
    void setCheckRoutes(bool on) { checkRoutes = on; }
    void setSplitRoutes(bool on) { splitRoutes = on; }
    void setTrafficStatistics(bool on) { trafficStatistics = on; }
    void setAddressStatistics(bool on) { addressStatistics = on; }

    // Makes the state the normalised snapshot, storing what differs and
    // rewriting the three list files. keepFiles: the subscription files of
    // urls no longer subscribed stay on disk (their entries are forgotten).
    void apply(const Snapshot& snapshot, bool keepFiles);

    // Editing the lists. Text is split into lines and words; an invalid line
    // is reported whole.
    AddOutcome add(std::string_view text, bool closed);
    AddOutcome addEntries(const std::vector<WordEntry>& words, bool closed);
    void replace(const std::string& entry, std::string_view text, bool closed);
    // Empties the list of the mode left and drops the list page's
    // subscriptions with their files; "Always Blocked" stays.
    void switchListMode(Policy::ListMode mode);
    // Takes the list mode in force as the user's choice: until a mode is
    // chosen (switched to, kept in setup, or setup was done before) the
    // configuration names none, so the filter blocks nothing by a list.
    void keepListMode();

    // Denied programs and launcher rules.
    void setDeniedApps(const TextList& identities);
    void setLauncherRule(const std::string& identity, bool on);
    void setLauncherExceptions(const TextList& exceptions, const std::string& identity);

    // Subscriptions. Completions run on the main queue.
    using Done = std::function<void()>;
    std::vector<ListLink> linksClosed(bool closed) const;
    // The message to show when the text is refused; else it is added and,
    // unless the other page's subscription of the url has it already,
    // downloaded soon.
    std::optional<std::string> addLink(std::string_view text, bool closed);
    void removeLink(const platform::UUID& id);
    void setLinkEnabled(bool enabled, const platform::UUID& id);
    void setExcluded(const std::set<std::string>& entries, bool excluded, const platform::UUID& link);
    // One download per url at a time; a second request while one runs ends
    // at once.
    void refreshLink(const std::string& url, Done done = {});
    void refreshLinkID(const platform::UUID& id, Done done = {});
    // The due urls (all when forced) one after another, enabled or not.
    void refreshLinks(bool force, Done done = {});
    // Makes the previous copy current again and turns the automatic refresh
    // off.
    void restorePrevious(const platform::UUID& id, Done done = {});
    // Deletes the subscription files of urls not kept; no other file.
    void removeStaleLinkFiles(const std::vector<std::string>& keeping) const;

    // Subscription files: named by the url's digest, beside the list files.
    const std::filesystem::path& listsFolder() const { return folder; }
    std::filesystem::path fileURL(std::string_view url) const;
    std::filesystem::path previousFileURL(std::string_view url) const;
    // Forgets the entries of every url that none of `keeping` has, and
    // deletes its files.
    void forgetLinks(const std::vector<ListLink>& keeping);
    // Replaces the current copy; keepPrevious: the current copy becomes the
    // previous one. On failure both stay as they were and the system's
    // description of the failure is answered.
    std::optional<std::string> writeLinkFile(std::string_view text, const std::string& url, bool keepPrevious) const;
    std::optional<std::string> previousText(std::string_view url) const;
    // Moves the previous copy over the current one; on failure both stay.
    bool restoreLinkFile(std::string_view url) const;

    // Removes every entry of the set from the list; the records, by former
    // position, put them back.
    static std::vector<Removal> removals(const std::set<std::string>& entries, TextList& list);
    static TextList restore(std::vector<Removal> removals, TextList list);
    // The application's own programs are never denied, nor, with a set,
    // those programs and the programs under their identifiers.
    static bool refusesDenial(std::string_view identity);
    static bool refusesDenial(std::string_view identity, const std::set<std::string>& protect);
    // The first line of an exported list; the list text format reads it as a
    // comment.
    static std::string listHeader(Policy::ListMode mode);

private:
    struct Stored;
    struct Comparison;
    FilterSettings(platform::UserDefaults& defaults, std::filesystem::path listsFolder, platform::Clock& clock,
                   std::shared_ptr<platform::HTTPSession> session, Stored stored);

    static std::string joinedLines(const TextList& lines);
    std::string subscriptionText(const std::function<bool(const ListLink&)>& feeds) const;

    void makeListsFolder() const;
    void writeList(const TextList& list, std::string_view name) const;
    void storeList(const TextList& list, std::string_view name);
    void writeListFiles() const;
    void storeDefault(platform::DefaultsValue value, std::string_view key);
    void saveListMode();
    void scheduleChange();
    void announceChange();

    std::optional<TextList> readLinkEntries(std::string_view url) const;
    // Reads the file of every subscribed url that has no entries yet.
    void loadLinkEntries();
    std::vector<std::string> unkeptURLs(const std::vector<ListLink>& keeping) const;
    bool hasLink(std::string_view url) const;
    // Runs `change` on every subscription of the url, storing when any changed.
    void updateLinks(std::string_view url, const std::function<void(ListLink&)>& change);
    void setLinkEntries(const std::string& url, TextList entries);
    // Runs `work` on the main queue later, unless the store is gone by then.
    void onMain(std::function<void(FilterSettings&)> work) const;
    void recordFailure(const std::string& url, platform::Date started, const std::string& message,
                       std::optional<std::string> detail = std::nullopt);
    void compareDownload(const std::string& url, platform::Date started, std::string text, Done done);
    void finishRefresh(const std::string& url, platform::Date started, const std::string& text,
                       const Comparison& comparison);
    void refreshInTurn(std::shared_ptr<const std::vector<std::string>> urls, size_t next, Done done);
    void finishRestore(const std::string& url, TextList entries);
    void eraseLinkEntries(const std::vector<std::string>& urls);

    platform::UserDefaults& defaults;
    std::filesystem::path folder;
    platform::Clock& clock;  // times the refreshes of subscriptions
    std::shared_ptr<platform::HTTPSession> session;
    std::optional<platform::DispatchWorkItem> pending;
    // Change notices hold this weakly: one that is due after the store is
    // gone does nothing.
    std::shared_ptr<FilterSettings*> self;
    bool listModeChosen = false;
};

}  // namespace fenwarden
