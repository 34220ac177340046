#pragma once

#include <string_view>
#include <vector>

#include "Platform/Control/XPCInterface.h"

namespace fenwarden {

// The control protocol between the application and the daemon: the twenty
// methods with the kinds of their arguments and replies.
struct FilterXPC {
    struct Method {
        std::string_view selector;
        std::vector<platform::XPCKind> arguments;
        platform::XPCKind reply;
    };

    // In the protocol's order.
    static const std::vector<Method>& methods();
    static platform::XPCInterface interface();
};

}  // namespace fenwarden
