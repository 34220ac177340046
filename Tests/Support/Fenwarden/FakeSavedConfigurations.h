#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/PlatformUI/SavedConfigurations.h"

namespace fenwarden {

// For tests: configurations in memory. Requests are answered on the main
// queue at once, or, while `hold` is on, when the test releases them; an
// answer reads and changes the state as it is at that moment.
class FakeSavedConfigurations final : public SavedConfigurations {
public:
    void load(Kind kind, LoadCompletion completion) override;
    void enable(Kind kind, ServiceManager::Completion completion) override;
    void remove(Kind kind, ServiceManager::Completion completion) override;
    platform::Subscription observeChanges(Kind kind, std::function<void()> changed) override;

    std::map<Kind, SavedConfiguration> saved;
    // The next load, save or removal of that kind fails with this.
    std::map<Kind, std::string> loadError;
    std::map<Kind, ServiceError> saveError;
    std::map<Kind, ServiceError> removeError;
    bool hold = false;

    // "load filter", "enable dnsProxy", "remove filter" …, in order of answer.
    std::vector<std::string> answered;
    size_t heldCount() const { return held.size(); }
    // Answers the oldest held request; false when none is held.
    bool release();
    // A change made outside the application.
    void changeOutside(Kind kind, std::optional<SavedConfiguration> configuration);

private:
    void request(std::function<void()> answer);
    static std::string name(Kind kind);

    std::deque<std::function<void()>> held;
    std::map<Kind, platform::Signal<>> changes;
};

}  // namespace fenwarden
