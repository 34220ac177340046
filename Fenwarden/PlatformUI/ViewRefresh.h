#pragma once

#include <functional>
#include <memory>

#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Subscription.h"

namespace fenwarden {

// Folds the change announcements of a model into one refresh of a view on
// the next turn of the main queue. Announcements come before the model holds
// its new values, so a view reads the model in `refresh`, never inside an
// announcement. Main thread only; a refresh still due when this object ends
// does not run.
class ViewRefresh {
public:
    ViewRefresh(platform::ObservableObject& model, std::function<void()> refresh);
    ViewRefresh(const ViewRefresh&) = delete;
    ViewRefresh& operator=(const ViewRefresh&) = delete;

private:
    struct State {
        std::function<void()> refresh;
        bool due = false;
    };

    void announced();

    std::shared_ptr<State> state;
    platform::Subscription subscription;
};

}  // namespace fenwarden
