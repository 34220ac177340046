#pragma once

#include <string>

namespace platform {

// One end of a socket as the system names it: the address (or name) as text and
// the port as decimal text. Rules use the port text "0" for any port.
struct NWHostEndpoint {
    std::string hostname;
    std::string port;

    bool operator==(const NWHostEndpoint&) const = default;
};

}  // namespace platform
