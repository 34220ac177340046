#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "Fenwarden/PlatformUI/AlertPresenter.h"

namespace fenwarden {

// For tests: keeps each alert open until the test answers it, or answers at
// once from a script of responses, in order.
class FakeAlertPresenter final : public AlertPresenter {
public:
    void present(Alert alert, Response done) override;

    // Every alert presented, answered or not, in order.
    const std::vector<Alert>& shown() const { return history; }
    size_t openCount() const { return open.size(); }
    // Answers the oldest open alert; false when none is open.
    bool answer(int response);
    // The next alerts get these responses as soon as they are presented.
    void script(std::vector<int> responses);

private:
    std::vector<Alert> history;
    std::deque<Response> open;
    std::deque<int> scripted;
};

}  // namespace fenwarden
