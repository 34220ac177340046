/*
 * Works out what importing a settings backup would change, without applying it: the resulting
 * settings, sites and answers, and the sentences that tell the user about them. The constructor
 * cleans the file's settings, takes them whole or merges them into the current ones, and then
 * compares the outcome with the current settings. The steps share one Notes value, which is turned
 * into text last, so whatever adds a note has to run before that. The lookup sets hold views, so
 * the lists they were made from must stay unchanged while a set is in use.
 */
#include "Fenwarden/Backup/BackupPlan.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/InstalledApps.h"
#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/Core/SettingsPage.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

using Snapshot = FilterSettings::Snapshot;
using TextList = FilterSettings::TextList;
using Policy::ListMode::allowlist, Policy::ListMode::blocklist;

// Shared by noteWeakenings, which adds it, and Notes::lines, which searches for the same localized
// text to avoid telling of the switch twice. Both must use the identical sentence.
constexpr std::string_view switchToBlackList =
    "The filter will switch to the black list. Direct connections will be allowed to all addresses not on it.";

// A set of views into lists that outlive it. The lists hold up to hundreds of
// thousands of entries: its nodes come from one arena, sized once and freed
// at once.
class TextSet {
public:
    // Reserves the buckets up front: a monotonic arena doesn't reuse memory given back to it, so
    // each rehash would leave the old bucket array behind until the set is gone.
    explicit TextSet(size_t room) { set.reserve(room); }

    // True when the text was not in the set before, which lets callers test and record an entry in
    // one step.
    bool insert(std::string_view text) { return set.insert(text).second; }
    bool contains(std::string_view text) const { return set.contains(text); }
    size_t size() const { return set.size(); }

private:
    // The arena sits behind a pointer so that its address, which the set's allocator keeps, stays
    // the same when a TextSet is moved. It is declared before the set so that it is destroyed
    // after it.
    std::unique_ptr<std::pmr::monotonic_buffer_resource> arena = std::make_unique<std::pmr::monotonic_buffer_resource>();
    std::pmr::unordered_set<std::string_view> set{arena.get()};
};

// `room` is the number of entries the caller means to add later, counted into the reservation. The
// result views the strings of `list`, so it must not outlive or be used after a change to that
// list.
TextSet setOf(const TextList& list, size_t room = 0) {
    TextSet set(list.size() + room);
    for (const auto& entry : list) set.insert(entry);
    return set;
}

// The texts in order, each once.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& texts) {
    std::vector<std::string> kept;
    TextSet seen(texts.size());
    for (const auto& text : texts) {
        if (seen.insert(text)) kept.push_back(text);
    }
    return kept;
}

// `list` followed by the entries of `from`, in order, that are neither in
// `list` nor repeated in `from`.
TextList withNewEntries(const TextList& list, const TextList& from) {
    // With `list` holding a, b and `from` holding b, c, c, the result is a, b, c. The current
    // entries keep their places and a repeat already within `list` is left as it is.
    TextList result = list;
    result.reserve(list.size() + from.size());
    // The set views `list` and `from`, not `result`, so growing `result` can't invalidate it.
    TextSet seen = setOf(list, from.size());
    for (const auto& entry : from) {
        if (seen.insert(entry)) result.push_back(entry);
    }
    return result;
}

// Each word in normal form, once; a word that is no site or address is counted.
TextList normalEntries(const TextList& words, int64_t& invalid) {
    TextList entries;
    entries.reserve(words.size());
    for (const auto& word : words) {
        if (auto entry = SiteList::entry(word)) {
            entries.push_back(std::move(*entry));
        } else {
            ++invalid;
        }
    }
    // Repeats are removed after the conversion, since two different spellings can have the same
    // normal form. They aren't counted as invalid.
    return withoutRepeats(entries);
}

// Two subscriptions are the same when their links and their sections are:
// "Always Blocked", or the list of one mode.
using LinkIdentity = std::tuple<std::string_view, bool, int>;

// A closed subscription belongs to no mode, so its listMode is replaced by -1: two closed links
// with the same URL are equal whatever listMode they carry. For the others the mode counts, so one
// URL may be held once for each list. The URL is a view into `link`.
LinkIdentity identityOf(const ListLink& link) {
    return {link.url, link.closed, link.closed ? -1 : int(link.listMode)};
}

std::set<LinkIdentity> identitiesOf(const std::vector<ListLink>& links) {
    std::set<LinkIdentity> identities;
    for (const auto& link : links) identities.insert(identityOf(link));
    return identities;
}

// Appends copies, with new ids, of the chosen subscriptions that `links`
// does not hold already.
template <typename Chosen>
void appendNewLinks(std::vector<ListLink>& links, const std::vector<ListLink>& from, Chosen chosen) {
    // Owns its URLs, unlike LinkIdentity, because `links` grows below: a reallocation moves the
    // strings and would leave views into them dangling.
    std::set<std::tuple<std::string, bool, int>> held;
    for (const auto& link : links) {
        const auto [url, closed, mode] = identityOf(link);
        held.emplace(std::string(url), closed, mode);
    }
    for (const auto& link : from) {
        if (!chosen(link)) continue;
        const auto [url, closed, mode] = identityOf(link);
        // Copies are recorded as they are added, so a subscription repeated in `from` is taken
        // once.
        if (!held.emplace(std::string(url), closed, mode).second) continue;
        ListLink copy = link;
        // The file's id may already be in use here, for instance when the backup was made on this
        // device.
        copy.id = platform::UUID::random();
        links.push_back(std::move(copy));
    }
}

std::string nameOf(const std::string& identity) { return AppNames::found(identity).name; }

// The number of distinct entries of `before` that `after` lacks.
size_t removedCount(const TextList& before, const TextList& after) {
    // Counting through a set keeps repeats from inflating the number: for a, a, b before and b
    // after, the result is 1.
    const TextSet kept = setOf(after);
    TextSet removed(before.size());
    for (const auto& entry : before) {
        if (!kept.contains(entry)) removed.insert(entry);
    }
    return removed.size();
}

// The programs the user wants the secure connection to work with, and the
// ones still to be answered: their internet access is never cut.
std::set<std::string> protectedPrograms(const std::vector<SecureConnectionApp>& apps) {
    std::set<std::string> ids;
    for (const auto& app : apps) {
        // Only an ignored program is left out; a proposed one stays protected until the user
        // answers.
        if (app.state != SecureConnectionApp::State::ignored) ids.insert(app.id);
    }
    return ids;
}

// An identity is either an absolute path, looked up on disk, or an identifier, looked up among the
// installed programs. A path that can't be examined counts as not installed, as the error_code
// overload returns false on failure.
bool isInstalled(const std::string& identity) {
    if (identity.starts_with('/')) {
        std::error_code error;
        return std::filesystem::exists(identity, error);
    }
    return InstalledApps::entry(identity).has_value();
}

// Gives nothing when the mode stays the same. Notes::lines drops this sentence for a switch to the
// black list when the fuller warning is already among the weakenings.
std::optional<std::string> modeSentence(Policy::ListMode file, Policy::ListMode current) {
    if (file == current) return std::nullopt;
    return platform::localized(file == allowlist ? "The filter will switch to the white list."
                                                 : "The filter will switch to the black list.");
}

// An empty optional stands for the system's language, so going from a chosen language to none is a
// change too.
std::optional<std::string> languageSentence(const std::optional<std::string>& file,
                                            const std::optional<std::string>& chosen) {
    if (file == chosen) return std::nullopt;
    return localizedFormat("The language «%@» applies when Fenwarden starts again.",
                           file ? languageName(*file) : platform::localized("As in the System"));
}

}  // namespace

// Prepares the file's settings for both ways of importing. What is dropped here is recorded in
// `notes`, so the user is told of it even though it never reaches the plan.
Snapshot BackupPlan::cleaned(const Snapshot& file, const std::set<std::string>& protect, Notes& notes) {
    Snapshot cleaned = file.normalized();
    cleaned.ownList = normalEntries(cleaned.ownList, notes.invalid);
    cleaned.blockList = normalEntries(cleaned.blockList, notes.invalid);
    cleaned.closedList = normalEntries(cleaned.closedList, notes.invalid);

    // The refused programs are named to the user and the others keep their order. `protect` holds
    // the programs of the secure connection that aren't ignored.
    TextList kept;
    for (const auto& identity : cleaned.deniedApps) {
        if (FilterSettings::refusesDenial(identity, protect)) {
            notes.refusedBlocking.push_back(nameOf(identity));
        } else {
            kept.push_back(identity);
        }
    }
    cleaned.deniedApps = std::move(kept);
    // Made only after deniedApps has its final content, as it views those strings. The rules about
    // launched programs are then cut down to programs still denied, so a program refused above
    // loses its rules as well.
    const TextSet denied = setOf(cleaned.deniedApps);
    std::erase_if(cleaned.launched.denied, [&](const std::string& identity) { return !denied.contains(identity); });
    std::erase_if(cleaned.launched.deniedExcept, [&](const auto& rule) { return !denied.contains(rule.first); });

    // A file may come from anyone: its subscriptions download only over https,
    // as those the user adds here.
    std::erase_if(cleaned.links, [&](const ListLink& link) {
        if (isSubscribableURL(link.url)) return false;
        notes.insecureLinks.push_back(link.url);
        return true;
    });
    return cleaned;
}

// Starts from the current settings and only adds, so switches such as route checks, the mode and
// the current entries stay as they are. `file` is expected to have been through `cleaned`, which
// leaves launch rules only for programs it denies.
Snapshot BackupPlan::merged(const Snapshot& file, const Snapshot& into, Notes& notes) {
    Snapshot result = into;
    result.closedList = withNewEntries(into.closedList, file.closedList);
    result.deniedApps = withNewEntries(into.deniedApps, file.deniedApps);
    result.launched.denied = withNewEntries(into.launched.denied, file.launched.denied);
    // Where both sides have exceptions for a program, emplace keeps the current ones and ignores
    // the file's.
    for (const auto& [identity, exceptions] : file.launched.deniedExcept) result.launched.deniedExcept.emplace(identity, exceptions);
    appendNewLinks(result.links, file.links, [](const ListLink& link) { return link.closed; });
    // The «Always Blocked» parts above don't depend on the mode and are merged in any case. The
    // lists of a mode are merged only when both sides use the same one; otherwise they are left
    // out, and the note is set only if the file had something to leave out.
    if (file.listMode != into.listMode) {
        notes.otherMode = !file.ownList.empty() || !file.blockList.empty() ||
                          std::any_of(file.links.begin(), file.links.end(), [](const ListLink& link) { return !link.closed; });
    } else {
        result.ownList = withNewEntries(into.ownList, file.ownList);
        result.blockList = withNewEntries(into.blockList, file.blockList);
        appendNewLinks(result.links, file.links, [](const ListLink& link) { return !link.closed; });
    }
    return result;
}

namespace {

// The current sites, then the file's sites whose hosts none of them has.
std::vector<Site> mergedSites(const std::vector<Site>& current, const std::vector<Site>& file, BackupPlan::Notes& notes) {
    // Hosts are compared in lower case, so Example.com in the file matches example.com here and
    // the current site stays.
    std::unordered_set<std::string> hosts;
    for (const auto& site : current) hosts.insert(platform::text::lowercased(site.host));
    std::vector<Site> sites = current;
    for (const auto& site : file) {
        if (!hosts.contains(platform::text::lowercased(site.host))) sites.push_back(site);
    }
    const size_t added = sites.size() - current.size();
    if (added > 0) notes.sites = localizedFormat("Sites of the External IP Address tab added: %lld.", added);
    return sites;
}

// The file's answers that the daemon is to take: those about programs
// found here and not yet answered, signed by the same team.
std::vector<BackupPlan::Answer> plannedAnswers(const std::vector<SettingsBackup::Answer>& file,
                                               const std::vector<SecureConnectionApp>& apps, BackupPlan::Notes& notes) {
    // Keyed by views into `apps`, with pointers to its elements, so `apps` must not change during
    // the loop.
    std::map<std::string_view, const SecureConnectionApp*> here;
    for (const auto& app : apps) here.emplace(app.id, &app);
    std::vector<BackupPlan::Answer> answers;
    for (const auto& answer : file) {
        // Not answered in the file; the daemon would refuse it.
        if (answer.state == SecureConnectionApp::State::proposed) continue;
        const auto found = here.find(answer.id);
        // Outcomes for an answer given in the file: the program isn't known here, it is still
        // proposed here, or it is already answered. An existing answer is never replaced; it is
        // noted when it differs and passed over silently when it is the same.
        if (found == here.end()) {
            notes.answersMissing.push_back(nameOf(answer.id));
        } else if (const auto& app = *found->second; app.state == SecureConnectionApp::State::proposed) {
            // Both teams must be known and equal. A program without a team on either side is
            // treated like one from another developer, because its id alone doesn't show that it
            // is the same program.
            if (app.team && answer.team && *app.team == *answer.team) {
                answers.push_back({answer.id, answer.state});
                notes.answersAdded.push_back(nameOf(answer.id));
            } else {
                notes.answersOtherTeam.push_back(nameOf(answer.id));
            }
        } else if (app.state != answer.state) {
            notes.answersDiffer.push_back(nameOf(answer.id));
        }
    }
    return answers;
}

// Notes the new subscriptions to download, and gives those that will widen
// the white list.
std::vector<ListLink> noteNewLinks(const Snapshot& planned, const Snapshot& current, BackupPlan::Notes& notes) {
    // The comparison goes by identity and not by id, since merged subscriptions get new ids.
    const auto held = identitiesOf(current.links);
    std::vector<ListLink> widening;
    for (const auto& link : planned.links) {
        if (held.contains(identityOf(link))) continue;
        // Each new subscription lands in exactly one group. In white list mode a new white list
        // subscription is returned for the warning about widening; a closed one, or one of the
        // other mode, is noted as a download.
        if (planned.listMode == allowlist && !link.closed && link.listMode == allowlist) {
            widening.push_back(link);
        } else {
            notes.downloads.push_back(stripScheme(link.url));
        }
    }
    return widening;
}

std::vector<std::string> strippedLinks(const std::vector<ListLink>& links) {
    std::vector<std::string> texts;
    for (const auto& link : links) texts.push_back(stripScheme(link.url));
    return texts;
}

// Compares the current settings with the planned ones and adds a sentence for each loosening it
// finds. These sentences come first in the text and, when there is at least one, set the plan's
// `weakens`.
void noteWeakenings(const Snapshot& current, const Snapshot& planned, const std::vector<ListLink>& widening,
                    BackupPlan::Way way, const std::optional<SettingsBackup::Preferences>& now,
                    const SettingsBackup::Preferences& file, BackupPlan::Notes& notes) {
    auto& weakenings = notes.weakenings;
    const auto add = [&](std::string_view sentence) { weakenings.push_back(platform::localized(sentence)); };
    if (current.listMode == allowlist && planned.listMode == blocklist) add(switchToBlackList);
    if (current.checkRoutes && !planned.checkRoutes) add("«Check the routes of the secure connection» will be turned off.");
    if (current.checkLookups && !planned.checkLookups) add("«Filter DNS queries» will be turned off.");
    // Runs opposite to the two checks above: here turning the option on is the loosening, so the
    // test is for off before and on after.
    if (!current.splitRoutes && planned.splitRoutes) add("«Split routing» will be turned on.");
    if (!widening.empty()) {
        weakenings.push_back(localizedFormat(
            "Subscriptions will be added to the white list: %@. Direct connections to their addresses will be allowed.",
            joinWithListSeparator(strippedLinks(widening))));
    }
    // Removals from the black list count only when it is in force both before and after; a change
    // of mode is told by a sentence of its own.
    if (current.listMode == blocklist && planned.listMode == blocklist) {
        if (const size_t removed = removedCount(current.blockList, planned.blockList); removed > 0)
            weakenings.push_back(localizedFormat("Addresses that will be removed from the black list: %lld.", removed));
    }
    // «Always Blocked» doesn't depend on the mode, so it is compared in every case.
    if (const size_t removed = removedCount(current.closedList, planned.closedList); removed > 0)
        weakenings.push_back(localizedFormat("Addresses that will be removed from «Always Blocked»: %lld.", removed));
    const TextSet stillDenied = setOf(planned.deniedApps);
    std::vector<std::string> freed;
    // Programs denied now but not in the plan, named in their current order.
    for (const auto& identity : current.deniedApps) {
        if (!stillDenied.contains(identity)) freed.push_back(nameOf(identity));
    }
    if (!freed.empty())
        weakenings.push_back(localizedFormat("Programs that will get internet access: %@.", joinWithListSeparator(freed)));
    // A merge doesn't take the file's preferences, so they can't weaken anything there.
    if (way != BackupPlan::Way::replace) return;
    // When the current preferences aren't known they are taken to be on, so a file that turns one
    // off is reported rather than passed over.
    if ((!now || now->notifications) && !file.notifications) add("«Show Notifications» will be turned off.");
    if ((!now || now->checkUpdates) && !file.checkUpdates) add("«Check for updates automatically» will be turned off.");
}

void noteNotInstalled(const Snapshot& planned, BackupPlan::Notes& notes) {
    for (const auto& identity : planned.deniedApps) {
        if (!isInstalled(identity)) notes.notInstalled.push_back(nameOf(identity));
    }
}

}  // namespace

// `notes` collects from every step below, and the order matters: cleaning comes before merging,
// the comparisons need the finished settings, and the lines are built last.
BackupPlan::BackupPlan(const SettingsBackup& backup, const std::vector<std::string>& unknown, Way way,
                       const Snapshot& current, const std::vector<Site>& currentSites,
                       const std::vector<SecureConnectionApp>& apps,
                       const std::optional<SettingsBackup::Preferences>& currentPreferences) {
    Notes notes;
    const Snapshot file = cleaned(backup.settings, protectedPrograms(apps), notes);
    // Normalized like the file's settings, so that differences in form alone don't show up as
    // changes.
    const Snapshot now = current.normalized();
    // Replacing also takes over the file's external IP settings and preferences. A merge sets
    // neither of these and takes only the sites that are new.
    if (way == Way::replace) {
        settings = file;
        sites = backup.externalIP.sites;
        externalIP = backup.externalIP;
        preferences = backup.preferences;
        notes.mode = modeSentence(file.listMode, now.listMode);
        // Without current preferences to compare with, the language chosen at present is used.
        notes.language = languageSentence(backup.preferences.language,
                                          currentPreferences ? currentPreferences->language : chosenLanguage());
    } else {
        settings = merged(file, now, notes);
        sites = mergedSites(currentSites, backup.externalIP.sites, notes);
    }
    settings = settings.normalized();
    answers = plannedAnswers(backup.secureConnectionApps, apps, notes);
    // Has to run before noteWeakenings, which turns the returned subscriptions into a warning.
    const auto widening = noteNewLinks(settings, now, notes);
    noteWeakenings(now, settings, widening, way, currentPreferences, backup.preferences, notes);
    noteNotInstalled(settings, notes);
    lines = notes.lines(settings, unknown);
    weakens = !notes.weakenings.empty();
}

// Builds the text in reading order: the weakenings, the state after the import, what is left out
// or added, and last what an older version can't transfer.
std::vector<std::string> BackupPlan::Notes::lines(const Snapshot& settings, const std::vector<std::string>& unknown) const {
    std::vector<std::string> lines = weakenings;
    const auto add = [&](std::string_view sentence) { lines.push_back(platform::localized(sentence)); };
    const auto addNames = [&](std::string_view format, const std::vector<std::string>& names) {
        // Names are made unique here because different identities may share one name; an empty
        // group gives no line.
        if (!names.empty()) lines.push_back(localizedFormat(format, joinWithListSeparator(withoutRepeats(names))));
    };
    const auto closedLinks = std::count_if(settings.links.begin(), settings.links.end(),
                                           [](const ListLink& link) { return link.closed; });
    // Closed subscriptions are shown with «Always Blocked» and not with the list: of 5
    // subscriptions with 2 closed, 3 are counted here.
    const auto otherLinks = int64_t(settings.links.size()) - closedLinks;
    // Only the list of the planned mode is summed up, the one that will be in force.
    const auto& list = settings.listMode == allowlist ? settings.ownList : settings.blockList;
    lines.push_back(localizedFormat("%1$@ after the import. Addresses: %2$lld. Subscriptions: %3$lld.",
                                    listTitle(settings.listMode), list.size(), otherLinks));
    // The section gets a line only when it holds at least one address, program or subscription.
    if (!settings.closedList.empty() || !settings.deniedApps.empty() || closedLinks > 0) {
        lines.push_back(localizedFormat(
            "The «Always Blocked» section after the import. Addresses: %1$lld. Programs: %2$lld. Subscriptions: %3$lld.",
            settings.closedList.size(), settings.deniedApps.size(), closedLinks));
    }
    // A switch to the black list is told once, by its weakening.
    if (mode && std::find(lines.begin(), lines.end(), platform::localized(switchToBlackList)) == lines.end())
        lines.push_back(*mode);
    if (otherMode) add("The file's list is of the other mode and won't be added. Merging doesn't change the mode.");
    addNames("Programs that aren't on this device: %@. Their internet access will be blocked once they are installed.",
             notInstalled);
    addNames("Internet access can't be blocked for the programs of the secure connection or for Fenwarden: %@.",
             refusedBlocking);
    if (invalid > 0) lines.push_back(localizedFormat("Entries that aren't sites or addresses won't be added: %lld.", invalid));
    addNames("Subscriptions without a secure (https) address won't be added: %@.", insecureLinks);
    addNames("Answers about programs of the secure connection will be added: %@.", answersAdded);
    addNames("The answers given on this Mac stay for: %@. In the file they are different.", answersDiffer);
    addNames("Answers in the file about programs signed by another developer here won't be added: %@.",
             answersOtherTeam);
    addNames("Answers about programs Fenwarden hasn't found on this Mac won't be added: %@.", answersMissing);
    addNames("Subscriptions that will be downloaded: %@.", downloads);
    if (sites) lines.push_back(*sites);
    if (language) lines.push_back(*language);
    if (!unknown.empty()) {
        lines.push_back(localizedFormat("The file was made by a later version of Fenwarden. These settings won't be transferred: %@.",
                                        joinedWith(unknown, ", ")));
    }
    return lines;
}

}  // namespace fenwarden
