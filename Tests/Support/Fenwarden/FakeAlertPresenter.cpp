/*
 * Each alert goes into the history, then either consumes one scripted response or leaves its
 * callback queued for `answer`.
 */
#include "Support/Fenwarden/FakeAlertPresenter.h"

#include <utility>

namespace fenwarden {

void FakeAlertPresenter::present(Alert alert, Response done) {
    history.push_back(std::move(alert));
    if (scripted.empty()) {
        open.push_back(std::move(done));
        return;
    }
    const int response = scripted.front();
    scripted.pop_front();
    if (done) done(response);
}

bool FakeAlertPresenter::answer(int response) {
    if (open.empty()) return false;
    // Taken off the queue before the call, so a callback that presents another alert finds the
    // queue already up to date.
    Response done = std::move(open.front());
    open.pop_front();
    if (done) done(response);
    return true;
}

void FakeAlertPresenter::script(std::vector<int> responses) {
    scripted.insert(scripted.end(), responses.begin(), responses.end());
}

}  // namespace fenwarden
