#pragma once

#include "Fenwarden/Core/Languages.h"

namespace fenwarden {

// Restarts the application as its own executable, detached, and ends this
// instance through the event loop.
class QtInstanceRestart final : public InstanceRestart {
public:
    bool startNewInstance() override;
    void terminate() override;
};

}  // namespace fenwarden
