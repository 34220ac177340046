// The bridge keeps the model in step with the filter's status, the settings
// store, the daemon's block log and programs, and the login item, and
// carries the user's subscription edits back to the settings.

#include <algorithm>
#include <memory>

#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/ControlClient/ReplyDecoders.h"
#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/PlatformUI/LoginItem.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Storage/Paths.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

// Seconds after the tunnel came up or went down before the watched sites
// are checked again.
constexpr double tunnelCheckDelay = 3;

// A flag missing from the event counts as false.
bool isSet(const std::optional<bool>& flag) { return flag.value_or(false); }

// Null means the event carries no site state, so blockReason looks past the site. A state other
// than the two named here still gives a site reason, siteUnverified.
std::optional<BlockRecord::Reason> siteReason(const std::optional<std::string>& state) {
    if (!state) return std::nullopt;
    if (*state == "notMet") return BlockRecord::Reason::siteNotMet;
    if (*state == "unmeasurable") return BlockRecord::Reason::siteUnmeasurable;
    return BlockRecord::Reason::siteUnverified;
}

BlockRecord::Reason blockReason(const FilterEvent& event, std::optional<BlockRecord::Reason> site) {
    using Reason = BlockRecord::Reason;
    if (isSet(event.denied)) return Reason::denied;
    if (isSet(event.closed)) return Reason::closed;
    if (isSet(event.noRoom)) return Reason::noRoom;
    if (site) return *site;
    if (isSet(event.bypassed)) return Reason::bypassed;
    if (isSet(event.excluded)) return Reason::excluded;
    return Reason::noSecureConnection;
}

// Absent or unknown text gives null, and blockRecord then falls back to the list mode now in the
// settings.
std::optional<Policy::ListMode> eventListMode(const std::optional<std::string>& text) {
    if (text == "allowlist") return Policy::ListMode::allowlist;
    if (text == "blocklist") return Policy::ListMode::blocklist;
    return std::nullopt;
}

std::string displayName(const std::string& identity) { return AppNames::found(identity).name; }

// The identity itself when it is a path, else the program's file.
std::optional<std::string> programFile(const std::string& identity) {
    if (identity.starts_with("/")) return identity;
    return AppNames::path(identity);
}

// "A, B and C" in the application's language, in its narrow form.
std::string joinedWithAnd(const std::vector<std::string>& names) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(appLanguage().c_str());
    std::unique_ptr<icu::ListFormatter> formatter(
        icu::ListFormatter::createInstance(locale, ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_NARROW, status));
    std::vector<icu::UnicodeString> items;
    for (const auto& name : names) items.push_back(icu::UnicodeString::fromUTF8(name));
    icu::UnicodeString joined;
    if (formatter) formatter->format(items.data(), static_cast<int32_t>(items.size()), joined, status);
    // When ICU has no formatter for the locale or formatting fails, the names are joined with
    // commas alone, so the caller still gets a usable text.
    if (!formatter || U_FAILURE(status)) {
        std::string plain;
        for (const auto& name : names) plain += (plain.empty() ? "" : ", ") + name;
        return plain;
    }
    std::string text;
    joined.toUTF8String(text);
    return text;
}

// A trash folder of one user on a mounted volume: ".Trash-" and a user id.
bool isUserTrash(std::string_view name) {
    constexpr std::string_view prefix = ".Trash-";
    // The size check matters because all_of is true for an empty range: without it a bare
    // ".Trash-" would pass. ".Trash-1000" passes, ".Trash-old" does not.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    name.remove_prefix(prefix.size());
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name and the file are looked up at the time of the call and stored in the item, so items
// have to be built again once AppNames has learned better names.
ProgramItem programItem(const std::string& identity, std::optional<std::string> note) {
    return ProgramItem{.name = displayName(identity), .bundle = identity, .file = programFile(identity),
                       .note = std::move(note)};
}

}  // namespace

// The status.

void AppBridge::applyStatus(const std::optional<FilterStatus>& status) {
    assignChanged(model.filterUnreachable, !status);
    if (!status) {
        // Without a status the other values of the model stay as last reported. Only the search
        // for programs is ended, and not even that while the setup is ready or installing.
        proposed.reset();
        const auto setup = filter.setup.get().kind;
        const bool settingUp =
            setup == FilterController::Setup::Kind::ready || setup == FilterController::Setup::Kind::installing;
        if (!settingUp) assignChanged(model.searchingPrograms, false);
        return;
    }
    applyStatusSwitches(*status);
    applyStatusBlocks(*status);
    // wasTunnelUp is empty until the first status, which therefore schedules no check. It survives
    // a missing status, so up, then unreachable, then down still counts as a change. The
    // comparison has to come before the new value is stored below.
    if (wasTunnelUp && *wasTunnelUp != status->tunnelUp) collaborators.ipChecker.scheduleCheck(tunnelCheckDelay);
    assignChanged(model.proxyUnchecked, status->proxyUnchecked);
    assignChanged(model.proxyElsewhere, isSet(status->proxyElsewhere));
    assignChanged(model.siteWatch, status->siteWatch);
    // The mere presence of proxyClient marks the sites as unwatchable, whatever it holds.
    assignChanged(model.sitesUnwatchable, status->proxyClient.has_value());
    wasTunnelUp = status->tunnelUp;
    noteProposedPrograms(*status);
    tellTamselConflict(*status);
}

void AppBridge::applyStatusSwitches(const FilterStatus& status) {
    std::optional<std::string> problem;
    // The problem is passed on only while the setting is on. Otherwise the null clears one shown
    // earlier.
    if (settings.splitRoutes.get() && status.splitRoutes) problem = status.splitRoutes->problem;
    assignChanged(model.splitRoutesProblem, problem);
    // An absent programsSearched is not equal to false, so it counts as a finished search.
    const bool searching = status.programsSearched == false;
    if (model.searchingPrograms.get() == searching) return;
    model.searchingPrograms = searching;
    // The return above lets only a change through, so the programs are fetched once when a search
    // ends and not with every status.
    if (!searching) refreshSecureConnectionApps();
}

void AppBridge::applyStatusBlocks(const FilterStatus& status) {
    std::vector<BlockRecord> blocks;
    // Walks the events from the back, so the last one reported becomes the first block. The code
    // below takes that first block as the newest, which relies on status.recent running from
    // oldest to newest.
    for (auto event = status.recent.rbegin(); event != status.recent.rend(); ++event)
        if (event->blocked && !isOwnEvent(*event)) blocks.push_back(blockRecord(*event));
    std::optional<platform::Date> newest;
    if (!blocks.empty()) newest = blocks.front().time;
    assignChanged(model.blocks, std::move(blocks));
    if (status.blockedToday) assignChanged(model.blockedToday, *status.blockedToday);
    // The time of the newest block tells whether anything was added. An unchanged time, or no
    // blocks both before and now, needs no new log.
    if (newest == lastLogged) return;
    lastLogged = newest;
    // Without a count in the status, today's number has to be summed from the log, so the log is
    // fetched even when its page is not shown.
    if (!status.blockedToday || settingsShows(SettingsPage::blocked)) refreshBlockLog();
}

// An event without a program is not taken for the application's own, so unidentified blocks stay
// in the lists.
bool AppBridge::isOwnEvent(const FilterEvent& event) const {
    return event.app && collaborators.ownIdentifier && *event.app == *collaborators.ownIdentifier;
}

BlockRecord AppBridge::blockRecord(const FilterEvent& event) const {
    // The site reason is worked out once and used twice: as one candidate for the reason, and to
    // decide whether the site's fields are filled in. A denied event with a site state thus has
    // the reason denied and still names its site.
    const auto site = siteReason(event.siteState);
    BlockRecord record{
        .time = event.time,
        .target = std::string(event.target()),
        .app = event.app ? displayName(*event.app) : platform::localized("Not identified"),
        .reason = blockReason(event, site),
        .listMode = eventListMode(event.listMode).value_or(settings.listMode.get()),
        .count = event.count,
        .appID = event.app,
        .appKnown = event.app.has_value(),
        .launchedBy = event.launchedBy,
        .viaProxy = event.viaProxy,
        .proxyOwner = event.proxyOwner,
    };
    // An address whose country is not found gets "unknown", while an event without an address
    // leaves the country untouched.
    if (event.ip) record.country = collaborators.country(*event.ip).value_or("unknown");
    if (site) {
        record.site = event.site;
        record.siteCountry = event.siteCountry;
        record.siteInTurn = isSet(event.siteInTurn);
    }
    return record;
}

// The block log.

void AppBridge::refreshBlockLog() {
    // The limit travels with the request, so applyBlockLog compares the reply with the number
    // asked for even if model.logLimit has changed in the meantime.
    const int64_t limit = model.logLimit.get();
    const auto apply = weakly([limit](AppBridge& bridge, const std::optional<std::vector<FilterEvent>>& events) {
        bridge.applyBlockLog(events, limit);
    });
    // A connection error arrives as null, which applyBlockLog ignores, so the log shown before
    // stays.
    auto proxy = filter.proxy([apply] { apply(std::nullopt); });
    if (!proxy) return;
    proxy->blockLogWithLimit(limit, [apply](const platform::Bytes& data) { decodeBlockLogReply(data, apply); });
}

void AppBridge::applyBlockLog(const std::optional<std::vector<FilterEvent>>& events, int64_t limit) {
    if (!events) return;
    // Fewer events than asked for means there are no more: with a limit of 500, 499 events are the
    // complete log and 500 may not be. The count is taken before the application's own events are
    // dropped, as a full reply would otherwise look complete.
    assignChanged(model.logComplete, static_cast<int64_t>(events->size()) < limit);
    std::vector<BlockRecord> log;
    for (const auto& event : *events)
        if (!isOwnEvent(event)) log.push_back(blockRecord(event));
    // Summed before the log is moved into the model, which leaves the local one without its
    // records.
    const int64_t today = blockedOnDay(log, platform::Clock::current().now());
    assignChanged(model.log, std::move(log));
    const auto& status = filter.status.get();
    // The status's own count wins. The sum covers just the events within the limit and serves as a
    // fallback.
    if (status && status->blockedToday) return;
    assignChanged(model.blockedToday, today);
}

// Sums the counts of the records from the start of the day up to, but not including, the start of
// the next. Two records with counts 3 and 2 give 5, and a record at the next midnight belongs to
// the next day. If the calendar gives no bound, the result is 0.
int64_t AppBridge::blockedOnDay(const std::vector<BlockRecord>& records, platform::Date day) const {
    const auto start = collaborators.calendar.startOfDay(day, 0);
    const auto end = collaborators.calendar.startOfDay(day, 1);
    if (!start || !end) return 0;
    int64_t sum = 0;
    for (const auto& record : records)
        if (record.time.secondsSinceReference >= start->secondsSinceReference &&
            record.time.secondsSinceReference < end->secondsSinceReference)
            sum += record.count;
    return sum;
}

// Programs of the secure connection.

void AppBridge::refreshSecureConnectionApps() {
    const auto apply = weakly([](AppBridge& bridge, const std::optional<std::vector<SecureConnectionApp>>& programs) {
        bridge.applySecureConnectionApps(programs);
    });
    auto proxy = filter.proxy([apply] { apply(std::nullopt); });
    if (!proxy) return;
    proxy->secureConnectionAppsWithReply(
        [apply](const platform::Bytes& data) { decodeSecureConnectionAppsReply(data, apply); });
}

void AppBridge::applySecureConnectionApps(const std::optional<std::vector<SecureConnectionApp>>& programs) {
    if (!programs) return;
    // Newly learned names can change how the denied programs are called, so their items are built
    // again with the notes they had.
    if (AppNames::learnStatusPrograms(*programs)) {
        std::vector<ProgramItem> renamed;
        for (const auto& item : model.deniedPrograms.get()) renamed.push_back(programItem(item.bundle, item.note));
        assignChanged(model.deniedPrograms, std::move(renamed));
    }
    forgetProgramsNotReported(*programs);
    std::vector<SecureConnectionItem> shown;
    for (const auto& program : *programs) {
        // Only a proposed program is hidden when it is no longer installed. A program in another
        // state is shown regardless, and its installation is not looked up here.
        const bool show = program.state != SecureConnectionApp::State::proposed || isProgramInstalled(program.id);
        if (show) shown.push_back({programItem(program.id, std::nullopt), program.state});
    }
    assignChanged(model.secureConnectionApps, std::move(shown));
    // The rest runs once, after the first list that arrives, even an empty one: the notices and
    // the proposals are gone through again now that the programs are known.
    if (secureConnectionAppsKnown) return;
    secureConnectionAppsKnown = true;
    // This is a copy, so it stays valid whatever the calls below do to the filter's status.
    const auto status = filter.status.get();
    if (!status) return;
    refreshNoticesAndState();
    noteProposedPrograms(*status);
}

// Drops the remembered paths of programs missing from the report. If such a program is reported
// again later, it starts as never seen, and isProgramInstalled does not judge it by an old path.
void AppBridge::forgetProgramsNotReported(const std::vector<SecureConnectionApp>& programs) {
    std::set<std::string> reported;
    for (const auto& program : programs) reported.insert(program.id);
    auto seen = programsSeenInstalled();
    const auto stale = std::erase_if(seen, [&](const auto& entry) { return !reported.contains(entry.first); });
    if (stale > 0) storeProgramsSeen(seen);
}

// Replaces the whole stored dictionary, so a caller has to pass the full map from
// programsSeenInstalled with its change made, not the changed entry alone.
void AppBridge::storeProgramsSeen(const std::map<std::string, std::string>& seen) {
    platform::DefaultsValue::Dictionary stored;
    for (const auto& [identifier, path] : seen) stored.emplace(identifier, path);
    collaborators.defaults.set("programsSeenInstalled", std::move(stored));
}

bool AppBridge::existsOutsideTrash(const std::filesystem::path& path) {
    // Compares whole path components, so "/media/disk/.Trash-1000/files/tool" is ruled out while a
    // folder named "my.Trash" is not.
    for (const auto& part : path) {
        const auto name = part.string();
        if (name == ".Trash" || name == ".Trashes" || isUserTrash(name)) return false;
    }
    const auto trash = platform::Paths::shared().applicationSupportFolder().parent_path() / "Trash";
    const auto lexical = path.lexically_normal();
    // The path lies in the trash folder beside the application's support folder when every
    // component of that folder is matched. A neighbour such as "Trash-old" differs in its last
    // component and does not count.
    const auto inTrash = std::mismatch(trash.begin(), trash.end(), lexical.begin(), lexical.end()).first;
    if (inTrash == trash.end()) return false;
    std::error_code error;
    // With the error code, a path that cannot be examined gives false instead of throwing.
    return std::filesystem::exists(path, error);
}

// Open at login.

void AppBridge::refreshOpenAtLogin() {
    assignChanged(model.openAtLogin, collaborators.loginItem.status() == LoginItem::Status::enabled);
}

void AppBridge::setOpenAtLogin(bool on) {
    LoginItem& item = collaborators.loginItem;
    const bool accepted = on ? item.registerItem() : item.unregisterItem();
    if (accepted) return;
    // After a refusal the model takes over the login item's real status on a later turn of the
    // main queue, so the change does not stay shown as made.
    platform::DispatchQueue::main().async(weakly([](AppBridge& bridge) { bridge.refreshOpenAtLogin(); }));
}

// Lists and subscriptions from the settings.

void AppBridge::syncLists() {
    assignChanged(model.listMode, settings.listMode.get());
    assignChanged(model.entries, listEntries(false));
    assignChanged(model.closedEntries, listEntries(true));
    std::vector<ProgramItem> denied;
    for (const auto& identity : settings.deniedApps.get()) denied.push_back(programItem(identity, deniedNote(identity)));
    assignChanged(model.deniedPrograms, std::move(denied));
    auto open = subscriptionItems(false);
    auto closed = subscriptionItems(true);
    assignChanged(model.subscriptions, std::move(open));
    assignChanged(model.closedSubscriptions, std::move(closed));
    assignChanged(model.checkLookups, settings.checkLookups.get());
    assignChanged(model.allowServer, settings.allowServer.get());
    assignChanged(model.checkRoutes, settings.checkRoutes.get());
    assignChanged(model.splitRoutes, settings.splitRoutes.get());
    assignChanged(model.trafficStatistics, settings.trafficStatistics.get());
    assignChanged(model.addressStatistics, settings.addressStatistics.get());
}

std::vector<ListEntry> AppBridge::listEntries(bool closed) {
    std::vector<ListLink> enabled;
    for (auto& link : settings.linksClosed(closed))
        if (link.enabled) enabled.push_back(std::move(link));
    std::vector<ListEntry> entries;
    for (const auto& value : settings.entries(closed)) {
        // An entry counts as supplied when at least one enabled subscription contains it and the
        // user has not removed it from that one. A disabled subscription does not count, and a
        // removal in one leaves the others able to supply it.
        const bool supplied = std::any_of(enabled.begin(), enabled.end(), [&](const ListLink& link) {
            return !link.removed.contains(value) && entrySet(link.url).contains(value);
        });
        entries.push_back({value, supplied});
    }
    return entries;
}

std::optional<std::string> AppBridge::deniedNote(const std::string& identity) const {
    const auto& rules = settings.launched.get();
    if (std::find(rules.denied.begin(), rules.denied.end(), identity) == rules.denied.end()) return std::nullopt;
    const auto excepted = rules.deniedExcept.find(identity);
    // An empty set of exceptions reads the same as none, which avoids a note that ends after
    // "except:".
    if (excepted == rules.deniedExcept.end() || excepted->second.empty())
        return platform::localized("And the programs it launches");
    std::vector<std::string> names;
    for (const auto& program : excepted->second) names.push_back(displayName(program));
    return platform::localizedFormat("And the programs it launches, except: %@", joinedWithAnd(names));
}

std::vector<SubscriptionItem> AppBridge::subscriptionItems(bool closed) {
    std::vector<SubscriptionItem> items;
    for (const auto& link : settings.linksClosed(closed)) {
        SubscriptionItem item{.id = link.id, .url = link.url, .updated = link.updated, .count = link.entries.value_or(0),
                              .error = link.error, .errorDetail = link.errorDetail, .schedule = link.schedule,
                              .enabled = link.enabled};
        if (!link.removed.empty()) {
            const auto& current = entrySet(link.url);
            // Counts only the removed entries the subscription still contains: with a, b and c
            // removed and a, c and d in the list, the number is 2.
            item.removed = std::count_if(link.removed.begin(), link.removed.end(),
                                         [&](const std::string& entry) { return current.contains(entry); });
        }
        std::error_code error;
        // A change is given only when both counts are known and the previous file is still on
        // disk.
        if (link.added && link.dropped && std::filesystem::exists(settings.previousFileURL(link.url), error))
            item.change = SubscriptionItem::Change{*link.added, *link.dropped};
        items.push_back(std::move(item));
    }
    return items;
}

// Gives a subscription's entries as a set, built once and kept in linkSets with the list it came
// from. It is built again when that list differs. The reference points into linkSets, and a later
// call may replace or erase its target, so use it before calling again.
const std::set<std::string>& AppBridge::entrySet(const std::string& ofLink) {
    // Static because entries below refers to it for a link without a stored list.
    static const FilterSettings::TextList none;
    const auto& all = settings.linkEntries.get();
    const auto found = all.find(ofLink);
    const auto& entries = found == all.end() ? none : found->second;
    if (const auto kept = linkSets.find(ofLink); kept != linkSets.end() && kept->second.entries == entries)
        return kept->second.set;
    linkSets[ofLink] = LinkSet{entries, {entries.begin(), entries.end()}};
    const auto& links = settings.links.get();
    // Drops the sets of addresses no subscription uses any more. The one just built is spared even
    // if no subscription has it, since it is returned below.
    std::erase_if(linkSets, [&](const auto& kept) {
        return kept.first != ofLink &&
               std::none_of(links.begin(), links.end(), [&](const ListLink& link) { return link.url == kept.first; });
    });
    return linkSets[ofLink].set;
}

void AppBridge::applySubscriptionItems(const std::vector<SubscriptionItem>& items) {
    for (const auto& item : items) {
        // Read anew for each item, because the item before may have changed the settings. Only the
        // schedule and the enabled switch are carried back, and an item whose subscription is gone
        // is skipped.
        auto links = settings.links.get();
        const auto link = std::find_if(links.begin(), links.end(), [&](const ListLink& each) { return each.id == item.id; });
        if (link == links.end()) continue;
        // Compared before links is moved into the settings, after which link must not be used.
        const bool enabledDiffers = link->enabled != item.enabled;
        if (!(link->schedule == item.schedule)) {
            link->schedule = item.schedule;
            settings.links = std::move(links);
        }
        if (enabledDiffers) settings.setLinkEnabled(item.enabled, item.id);
    }
}

std::map<std::string, std::string> AppBridge::programsSeenInstalled() const {
    const auto stored = platform::defaults::readDictionary(persisted(), "programsSeenInstalled");
    std::map<std::string, std::string> seen;
    if (!stored) return seen;
    // A stored value that is not text is left out, and the next storeProgramsSeen then drops it
    // for good.
    for (const auto& [identifier, value] : *stored)
        if (const auto* path = value.getIf<std::string>()) seen.emplace(identifier, *path);
    return seen;
}

bool AppBridge::isProgramInstalled(const std::string& identifier) {
    // A path or the system's own VPN names no installation that could be removed.
    if (identifier.starts_with("/") || SecureConnectionApp::isNative(identifier)) return true;
    const auto found = AppNames::found(identifier).app;
    const auto file = found ? std::optional<std::string>(found->string()) : AppNames::path(identifier);
    if (file && existsOutsideTrash(*file)) {
        auto seen = programsSeenInstalled();
        // The lookup adds an empty path for a program not seen before, so a first sighting differs
        // from the file and is stored. An unchanged path causes no write.
        if (seen[identifier] != *file) {
            seen[identifier] = *file;
            storeProgramsSeen(seen);
        }
        return true;
    }
    // A program never seen installed is not taken for a removed one.
    const auto seen = programsSeenInstalled();
    const auto recorded = seen.find(identifier);
    // Reached when no file was found or the one found is in the trash. The program still counts as
    // installed if the path remembered for it exists outside the trash, and as removed if it does
    // not.
    return recorded == seen.end() || existsOutsideTrash(recorded->second);
}

}  // namespace fenwarden
