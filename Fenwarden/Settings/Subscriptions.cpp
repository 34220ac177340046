/*
 * Keeps the subscribed site lists: adding, removing, excluding entries, downloading and restoring.
 * Subscriptions are found by id for the user's choices but by url for downloads, since both pages
 * may hold the same url and then share its file and entries. A refresh starts on the main queue,
 * is parsed and compared on a global queue, and comes back to the main queue to be stored. The
 * `refreshing` set keeps a url from being fetched twice at once, so the paths that store an
 * outcome also take the url out of it. Background work holds the settings weakly and drops its
 * result once they are gone.
 */
#include <algorithm>
#include <unordered_set>

#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/Settings/ListDownload.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/HTTP/URLParts.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

// A downloaded list against the url's former entries.
struct FilterSettings::Comparison {
    TextList entries;
    bool changed = false;
    int64_t added = 0;
    int64_t dropped = 0;

    // Unchanged when there were no entries before or the same in the same
    // order; otherwise the counts compare both as sets.
    static Comparison of(TextList entries, const std::optional<TextList>& former) {
        // The parameter is moved from here on, so everything below reads `comparison.entries`.
        Comparison comparison{std::move(entries)};
        if (!former || *former == comparison.entries) return comparison;
        // Former a, b against a new b, c gives one added and one dropped. A mere reordering to b,
        // a counts as changed with both numbers zero, and so does a repeated entry.
        comparison.changed = true;
        std::unordered_set<std::string> before(former->begin(), former->end());
        std::unordered_set<std::string> after(comparison.entries.begin(), comparison.entries.end());
        for (const auto& entry : after) comparison.added += before.contains(entry) ? 0 : 1;
        for (const auto& entry : before) comparison.dropped += after.contains(entry) ? 0 : 1;
        return comparison;
    }
};

namespace {

// Queues the callback instead of calling it, so it runs after the current main queue work even
// when a request is turned down at once. An empty callback is ignored.
void finish(const FilterSettings::Done& done) {
    if (done) platform::DispatchQueue::main().async(done);
}

}  // namespace

// The weak pointer is locked when the work runs, not when it is queued, so work that outlives the
// settings is skipped.
void FilterSettings::onMain(std::function<void(FilterSettings&)> work) const {
    platform::DispatchQueue::main().async([weakSelf = std::weak_ptr<FilterSettings*>(self), work = std::move(work)] {
        if (auto settings = weakSelf.lock()) work(**settings);
    });
}

std::vector<ListLink> FilterSettings::linksClosed(bool closed) const {
    std::vector<ListLink> page;
    std::copy_if(links.get().begin(), links.get().end(), std::back_inserter(page),
                 [&](const ListLink& link) { return link.closed == closed; });
    return page;
}

bool FilterSettings::hasLink(std::string_view url) const {
    return std::any_of(links.get().begin(), links.get().end(), [&](const ListLink& link) { return link.url == url; });
}

// Changes a copy of all subscriptions with this url, which can be one on each page, and assigns it
// only if something differs.
void FilterSettings::updateLinks(std::string_view url, const std::function<void(ListLink&)>& change) {
    std::vector<ListLink> updated = links;
    for (auto& link : updated) {
        if (link.url == url) change(link);
    }
    if (updated != links.get()) links = std::move(updated);
}

// Replaces the entries of one url through a copy of the whole map; equal entries leave the map
// unassigned.
void FilterSettings::setLinkEntries(const std::string& url, TextList entries) {
    auto found = linkEntries.get().find(url);
    if (found != linkEntries.get().end() && found->second == entries) return;
    EntriesByURL all = linkEntries;
    all[url] = std::move(entries);
    linkEntries = std::move(all);
}

// Returns the text to show the user when the address is refused, and nothing on success.
// Surrounding whitespace is dropped before the url is checked and stored.
std::optional<std::string> FilterSettings::addLink(std::string_view text, bool closed) {
    std::string url(platform::text::trimWhitespace(text));
    if (!isSubscribableURL(url)) return platform::localized("Enter an address starting with https://");
    const auto& all = links.get();
    // A duplicate is judged per page: the same url may stand once among the closed subscriptions
    // and once among the others.
    if (std::any_of(all.begin(), all.end(), [&](const ListLink& link) { return link.closed == closed && link.url == url; })) {
        return platform::localized("This list is already added");
    }
    ListLink link;
    link.id = platform::UUID::random();
    link.url = url;
    link.closed = closed;
    link.listMode = listMode;
    // The other page's subscription of the url already has its files and entries.
    auto downloaded = std::find_if(all.begin(), all.end(), [&](const ListLink& other) {
        return other.url == url && other.updated.has_value();
    });
    // Settled before `links` is assigned below, because `downloaded` and `all` refer to the vector
    // that the assignment replaces.
    bool needsDownload = downloaded == all.end();
    if (!needsDownload) {
        link.entries = downloaded->entries;
        link.updated = downloaded->updated;
        link.tried = downloaded->tried;
    }
    std::vector<ListLink> updated = all;
    updated.push_back(std::move(link));
    links = std::move(updated);
    // Comes after the assignment because refreshLink ignores a url that no subscription has. Being
    // queued, the download begins after this method has returned its result.
    if (needsDownload) onMain([url](FilterSettings& settings) { settings.refreshLink(url); });
    return std::nullopt;
}

void FilterSettings::removeLink(const platform::UUID& id) {
    std::vector<ListLink> kept = links;
    auto removed = std::remove_if(kept.begin(), kept.end(), [&](const ListLink& link) { return link.id == id; });
    // An unknown id leaves both the subscriptions and the stored lists untouched.
    if (removed == kept.end()) return;
    kept.erase(removed, kept.end());
    links = kept;
    // Gets the subscriptions that remain rather than the removed one, as the other page may still
    // use the same url.
    forgetLinks(kept);
}

void FilterSettings::setLinkEnabled(bool enabled, const platform::UUID& id) {
    std::vector<ListLink> updated = links;
    for (auto& link : updated) {
        if (link.id == id) link.enabled = enabled;
    }
    if (updated != links.get()) links = std::move(updated);
}

// Excluding adds to the subscription's own `removed` set and leaves the downloaded entries as they
// are, so a later download does not undo it and including an entry again just erases it there. The
// other page's subscription of the url keeps its own set.
void FilterSettings::setExcluded(const std::set<std::string>& entries, bool excluded, const platform::UUID& id) {
    std::vector<ListLink> updated = links;
    for (auto& link : updated) {
        if (link.id != id) continue;
        for (const auto& entry : entries) {
            if (excluded) {
                link.removed.insert(entry);
            } else {
                link.removed.erase(entry);
            }
        }
    }
    if (updated != links.get()) links = std::move(updated);
}

// The id only serves to find the url; the refresh then updates the other page's subscription of
// that url too.
void FilterSettings::refreshLinkID(const platform::UUID& id, Done done) {
    const auto& all = links.get();
    auto found = std::find_if(all.begin(), all.end(), [&](const ListLink& link) { return link.id == id; });
    if (found == all.end()) return finish(done);
    refreshLink(found->url, std::move(done));
}

void FilterSettings::refreshLink(const std::string& url, Done done) {
    // A url already being fetched is not queued again: the second caller's `done` is posted now,
    // without waiting for the running download.
    if (!mayWrite || !platform::parseURL(url) || !hasLink(url) || refreshing.contains(url)) return finish(done);
    refreshing.insert(url);
    // Taken before the download, so `tried` records when the attempt began, however long it took.
    platform::Date started = clock.now();
    ListDownload::fetch(url, *session, platform::DispatchQueue::main(),
                        [weakSelf = std::weak_ptr<FilterSettings*>(self), url, started,
                         done](std::variant<std::string, ListDownload::Error> outcome) {
                            auto settings = weakSelf.lock();
                            if (!settings) return;
                            if (auto* error = std::get_if<ListDownload::Error>(&outcome)) {
                                (*settings)->recordFailure(url, started, ListDownload::message(*error),
                                                           ListDownload::detail(*error));
                                return finish(done);
                            }
                            (*settings)->compareDownload(url, started, std::move(std::get<std::string>(outcome)),
                                                         done);
                        });
}

// Notes a failed attempt on the url's subscriptions. Their entry count and `updated` stay, so the
// last good download remains on record.
void FilterSettings::recordFailure(const std::string& url, platform::Date started, const std::string& message,
                                   std::optional<std::string> detail) {
    // Must come before the check below; otherwise the url would stay marked as refreshing and
    // later refreshes would be turned down.
    refreshing.erase(url);
    // After the user removed the program's data nothing is stored again.
    if (!mayWrite) return;
    updateLinks(url, [&](ListLink& link) {
        link.tried = started;
        link.error = message;
        link.errorDetail = std::move(detail);
    });
}

// Parses the text and compares it off the main queue, as a list can be long. The former entries
// are copied here first, so the background step reads no member of the settings.
void FilterSettings::compareDownload(const std::string& url, platform::Date started, std::string text, Done done) {
    std::optional<TextList> former;
    if (auto found = linkEntries.get().find(url); found != linkEntries.get().end()) former = found->second;
    platform::DispatchQueue::global().async([weakSelf = std::weak_ptr<FilterSettings*>(self), url, started,
                                             text = std::move(text), former = std::move(former), done] {
        // Shared so that the closure going back to the main queue carries a pointer instead of a
        // copy of the entries.
        auto comparison = std::make_shared<Comparison>(Comparison::of(SiteList::entries(text), former));
        platform::DispatchQueue::main().async([weakSelf, url, started, text, comparison, done] {
            if (auto settings = weakSelf.lock()) (*settings)->finishRefresh(url, started, text, *comparison);
            finish(done);
        });
    });
}

void FilterSettings::finishRefresh(const std::string& url, platform::Date started, const std::string& text,
                                   const Comparison& comparison) {
    // Checked again because the subscription may have been removed, or writing stopped, while the
    // download and comparison ran.
    if (!mayWrite || !hasLink(url)) {
        refreshing.erase(url);
        return;
    }
    // The file is written before anything in memory changes, so a failed write leaves the former
    // entries in force. recordFailure also takes the url out of `refreshing`.
    if (auto failure = writeLinkFile(text, url, comparison.changed)) return recordFailure(url, started, *failure);
    setLinkEntries(url, comparison.entries);
    platform::Date finished = clock.now();
    updateLinks(url, [&](ListLink& link) {
        link.tried = started;
        link.error.reset();
        link.errorDetail.reset();
        link.entries = int64_t(comparison.entries.size());
        link.updated = finished;
        // An identical download keeps the counts of the last real change: after 3 added and 1
        // dropped, an unchanged refresh still shows 3 and 1. A first download has nothing to
        // compare with and sets no counts.
        if (comparison.changed) {
            link.added = comparison.added;
            link.dropped = comparison.dropped;
        }
    });
    refreshing.erase(url);
}

// Refreshes the due subscriptions, or all of them with `force`, judging each against the same
// moment and calendar.
void FilterSettings::refreshLinks(bool force, Done done) {
    if (!mayWrite) return finish(done);
    auto urls = std::make_shared<std::vector<std::string>>();
    platform::Date now = clock.now();
    Calendar calendar = Calendar::current();
    for (const auto& link : links.get()) {
        bool due = force || link.schedule.isDue(link.updated, link.tried, now, calendar);
        // A url on both pages is fetched once, and it is enough that one of the two is due.
        if (due && std::find(urls->begin(), urls->end(), link.url) == urls->end()) urls->push_back(link.url);
    }
    refreshInTurn(std::move(urls), 0, std::move(done));
}

// Each refresh starts the next from its callback, so one download runs at a time and a failed one
// does not stop the rest. With two urls, `next` goes 0, 1, 2, and at 2 the caller's `done` is
// posted.
void FilterSettings::refreshInTurn(std::shared_ptr<const std::vector<std::string>> urls, size_t next, Done done) {
    if (next == urls->size()) return finish(done);
    refreshLink((*urls)[next], [weakSelf = std::weak_ptr<FilterSettings*>(self), urls, next, done] {
        if (auto settings = weakSelf.lock()) (*settings)->refreshInTurn(urls, next + 1, done);
    });
}

// Puts the url's previous list back in force. Without a previous text nothing changes and `done`
// is still posted. Parsing leaves the main queue, as it does for a download.
void FilterSettings::restorePrevious(const platform::UUID& id, Done done) {
    const auto& all = links.get();
    auto found = std::find_if(all.begin(), all.end(), [&](const ListLink& link) { return link.id == id; });
    if (found == all.end()) return finish(done);
    auto text = previousText(found->url);
    if (!text) return finish(done);
    platform::DispatchQueue::global().async(
        [weakSelf = std::weak_ptr<FilterSettings*>(self), url = found->url, text = std::move(*text), done] {
            auto entries = std::make_shared<TextList>(SiteList::entries(text));
            platform::DispatchQueue::main().async([weakSelf, url, entries, done] {
                if (auto settings = weakSelf.lock()) (*settings)->finishRestore(url, std::move(*entries));
                finish(done);
            });
        });
}

void FilterSettings::finishRestore(const std::string& url, TextList entries) {
    // When the copy cannot be moved the current list stays in force.
    if (!hasLink(url) || !restoreLinkFile(url)) return;
    // Counted before the entries are moved away on the next line.
    int64_t count = int64_t(entries.size());
    setLinkEntries(url, std::move(entries));
    updateLinks(url, [&](ListLink& link) {
        link.entries = count;
        // The counts described the download that has just been replaced.
        link.added.reset();
        link.dropped.reset();
        // The next due refresh would overwrite what the user chose to restore.
        link.schedule.interval = UpdateSchedule::Interval::off;
    });
}

}  // namespace fenwarden
