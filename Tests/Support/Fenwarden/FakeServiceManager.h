#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/PlatformUI/ServiceManager.h"

namespace fenwarden {

// For tests: records each request and leaves it open until the test answers
// it; the answer reaches the requester on the main queue.
class FakeServiceManager final : public ServiceManager {
public:
    struct Request {
        std::string what;  // "activate", "deactivate" or the started unit
        Completion completion;
    };

    void activate(Completion completion) override;
    void deactivate(Completion completion) override;
    void startUnit(const std::string& unit, Completion completion) override;

    // What was asked, in order, answered or not.
    const std::vector<std::string>& asked() const { return history; }
    size_t openCount() const { return open.size(); }
    // Answers the oldest open request; false when none is open.
    bool answer(std::optional<ServiceError> error = std::nullopt);

private:
    void record(std::string what, Completion completion);

    std::vector<std::string> history;
    std::vector<Request> open;
};

}  // namespace fenwarden
