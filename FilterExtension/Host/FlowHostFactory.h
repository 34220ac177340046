#pragma once

#include <memory>

#include "Platform/ContentFilter/FlowHostControl.h"

namespace fenwarden {

// Which flow host runs the daemon's content filter.
struct FlowHostFactory {
    // None until the Linux host on the packet path is built: the daemon then
    // serves control calls and the filter stays stopped.
    static std::shared_ptr<platform::FlowHostControl> make();
};

}  // namespace fenwarden
