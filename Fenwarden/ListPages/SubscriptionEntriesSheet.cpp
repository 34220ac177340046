/*
 * Lists the addresses of one subscription, searches them and passes each tick to the controller.
 * Loading fills the exclusions and the entries; storing entries takes a snapshot that a worker can
 * read, and a change of entries or search text leads to searchTask. A typed query waits for the
 * typing pause, an empty one runs at once; the match then runs on a global queue and its result is
 * published on the main queue. The shared task marks the current search: a newer search cancels
 * it, and results of a task that is no longer current are dropped.
 */
#include "Fenwarden/ListPages/SubscriptionEntriesSheet.h"

#include <utility>

#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/SubscriptionTexts.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

std::optional<EntryMatches> defaultMatch(const std::vector<std::string>& entries, std::string_view query,
                                         size_t limit, const platform::CancelToken& token) {
    return matchEntries(entries, query, limit, token);
}

}  // namespace

SubscriptionEntriesSheet::SubscriptionEntriesSheet(UIModel& model, SubscriptionItem item, std::function<void()> done,
                                                   Matcher given)
    : model(model), item(std::move(item)), done(std::move(done)), match(given ? std::move(given) : defaultMatch) {}

// Cancelling keeps a waiting search from starting and tells a running match that its result is no
// longer wanted.
SubscriptionEntriesSheet::~SubscriptionEntriesSheet() { endTask(); }

std::string SubscriptionEntriesSheet::title() const { return stripScheme(item.url); }

std::string SubscriptionEntriesSheet::note() const {
    // The limit is the one runMatch gives the matcher, so the note and the rows agree.
    return entriesNote(matchCount.get(), int64_t(shownAtMost), appLanguage());
}

void SubscriptionEntriesSheet::load() {
    if (const auto actions = model.actions.lock()) {
        auto details = actions->linkDetails(item.id);
        // The exclusions go in before the entries, so rows appear with the right ticks.
        removed = std::move(details.removed);
        entries = std::move(details.entries);
    }
    // After entries were stored their callback has already started this search, and the identity
    // check ends this call; without a controller this is what starts the first one.
    searchTask();
}

bool SubscriptionEntriesSheet::isTicked(const std::string& entry) const { return !removed.get().contains(entry); }

void SubscriptionEntriesSheet::setTicked(const std::string& entry, bool ticked) {
    if (const auto actions = model.actions.lock()) actions->setExcluded({entry}, !ticked, item.id);
    // The controller's details are not read again after a tick, so the local set is updated to
    // match.
    auto changed = removed.get();
    if (ticked) {
        changed.erase(entry);
    } else {
        changed.insert(entry);
    }
    assignChanged(removed, std::move(changed));
}

void SubscriptionEntriesSheet::entriesStored() {
    // The snapshot must be renewed before searchTask, because runMatch hands it to the worker. It
    // is never altered, only replaced, so a match in progress keeps reading the old one.
    snapshot = std::make_shared<const std::vector<std::string>>(entries.get());
    searchTask();
}

void SubscriptionEntriesSheet::searchTask() {
    // The number has only digits, so the first line break ends it: 12 entries and the text "ab"
    // give "12\nab".
    std::string identity = std::to_string(entries.get().size()) + "\n" + search.get();
    if (identity == taskIdentity) return;
    taskIdentity = std::move(identity);
    endTask();
    task = std::make_shared<Task>();
    // Line breaks are part of the query.
    std::string query = platform::text::lowercased(trimSpacesAndTabs(search.get()));
    if (query.empty()) {
        runMatch(task, std::move(query));
        return;
    }
    platform::DispatchWorkItem wait([weakSelf = std::weak_ptr(self), started = task, query] {
        if (const auto held = weakSelf.lock()) (*held)->runMatch(started, query);
    });
    // Kept so that endTask can cancel the pause when more is typed.
    task->wait = wait;
    platform::DispatchQueue::main().asyncAfter(typingPause, wait);
}

void SubscriptionEntriesSheet::runMatch(const std::shared_ptr<Task>& started, std::string query) {
    // A newer search may have replaced this one during the pause.
    if (started != task || started->token.isCancelled()) return;
    platform::DispatchQueue::global().async([weakSelf = std::weak_ptr(self), started, query = std::move(query),
                                             entries = snapshot, match = match] {
        auto found = match(*entries, query, shownAtMost, started->token);
        if (!found) return;
        platform::DispatchQueue::main().async([weakSelf, started, found = std::move(*found)]() mutable {
            const auto held = weakSelf.lock();
            if (!held) return;
            SubscriptionEntriesSheet& sheet = **held;
            // Checked again because the search may have been replaced while the match ran or its
            // result waited for the main queue.
            if (sheet.task != started || started->token.isCancelled()) return;
            assignChanged(sheet.matchCount, found.count);
            sheet.matches = std::move(found.kept);
        });
    });
}

void SubscriptionEntriesSheet::endTask() {
    if (!task) return;
    // The work item covers a search still in its pause, the token one whose match is already
    // running.
    if (task->wait) task->wait->cancel();
    task->token.cancel();
    task.reset();
}

}  // namespace fenwarden
