#pragma once

// Every address of one list subscription, each with a tick: unticking
// excludes it from the subscription for good, ticking returns it. At most
// 1,000 are shown; a search runs off the main thread after a pause in typing.
// Main thread only, except the match itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/SubscriptionItem.h"
#include "Fenwarden/ListPages/EntryMatch.h"
#include "Platform/Dispatch/CancelToken.h"
#include "Platform/Dispatch/DispatchWorkItem.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"

namespace fenwarden {

class UIModel;

class SubscriptionEntriesSheet final : public platform::ObservableObject {
public:
    // The pass over the entries; tests count them.
    using Matcher = std::function<std::optional<EntryMatches>(const std::vector<std::string>&, std::string_view,
                                                              size_t, const platform::CancelToken&)>;

    static constexpr size_t shownAtMost = 1000;
    // Seconds of quiet typing before a search runs.
    static constexpr double typingPause = 0.15;

    SubscriptionEntriesSheet(UIModel& model, SubscriptionItem item, std::function<void()> done,
                             Matcher match = nullptr);
    ~SubscriptionEntriesSheet();
    SubscriptionEntriesSheet(const SubscriptionEntriesSheet&) = delete;
    SubscriptionEntriesSheet& operator=(const SubscriptionEntriesSheet&) = delete;

    UIModel& model;
    const SubscriptionItem item;
    const std::function<void()> done;

    platform::Published<std::vector<std::string>> entries{*this, {}, [this] { entriesStored(); }};
    platform::Published<std::set<std::string>> removed{*this, {}};
    platform::Published<std::string> search{*this, {}, [this] { searchTask(); }};
    platform::Published<std::vector<std::string>> matches{*this, {}};
    platform::Published<int64_t> matchCount{*this, 0};

    // The link without its "https://" or "http://".
    std::string title() const;
    std::string note() const;

    // On coming on screen: the subscription's entries and exclusions, read
    // once, when the controller is there.
    void load();
    bool isTicked(const std::string& entry) const;
    void setTicked(const std::string& entry, bool ticked);

private:
    struct Task {
        platform::CancelToken token{};
        std::optional<platform::DispatchWorkItem> wait{};
    };

    void entriesStored();
    // Starts a search when the entries' number or the search text changed
    // since the last one, ending the one before.
    void searchTask();
    void runMatch(const std::shared_ptr<Task>& task, std::string query);
    void endTask();

    Matcher match;
    std::shared_ptr<const std::vector<std::string>> snapshot = std::make_shared<const std::vector<std::string>>();
    std::optional<std::string> taskIdentity;
    std::shared_ptr<Task> task;
    // Completions find the sheet through this, and nothing once it is gone.
    std::shared_ptr<SubscriptionEntriesSheet*> self = std::make_shared<SubscriptionEntriesSheet*>(this);
};

}  // namespace fenwarden
