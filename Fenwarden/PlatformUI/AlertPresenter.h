#pragma once

#include <functional>

#include "Fenwarden/Core/Alert.h"

namespace fenwarden {

// Shows alerts: as a sheet on the active window or the settings window (the
// first that is visible, has no alert of ours open and is no dialog or tool
// window), otherwise application-modal after bringing the application to the
// front. `done` runs once, on the main thread, with the response of the
// button chosen (Escape: the cancel button's). Main thread only.
class AlertPresenter {
public:
    using Response = std::function<void(int response)>;

    virtual ~AlertPresenter() = default;
    virtual void present(Alert alert, Response done) = 0;
};

}  // namespace fenwarden
