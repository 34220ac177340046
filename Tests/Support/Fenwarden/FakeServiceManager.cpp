/*
 * The three kinds of request share one list, so `answer` settles them strictly in order of asking,
 * whatever their kind.
 */
#include "Support/Fenwarden/FakeServiceManager.h"

#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

void FakeServiceManager::activate(Completion completion) { record("activate", std::move(completion)); }

void FakeServiceManager::deactivate(Completion completion) { record("deactivate", std::move(completion)); }

void FakeServiceManager::startUnit(const std::string& unit, Completion completion) {
    record(unit, std::move(completion));
}

void FakeServiceManager::record(std::string what, Completion completion) {
    // Copied here because the next line moves the text into the open request.
    history.push_back(what);
    open.push_back({std::move(what), std::move(completion)});
}

bool FakeServiceManager::answer(std::optional<ServiceError> error) {
    if (open.empty()) return false;
    auto request = std::move(open.front());
    open.erase(open.begin());
    // The completion is called without a check, so a request that gets answered needs a callable
    // one.
    platform::DispatchQueue::main().async(
        [completion = std::move(request.completion), error = std::move(error)] { completion(error); });
    return true;
}

}  // namespace fenwarden
