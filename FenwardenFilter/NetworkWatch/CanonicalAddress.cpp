#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"

#include <arpa/inet.h>

namespace fenwarden {

std::optional<std::string> canonicalAddress(std::string_view text) {
    const std::string address(text.substr(0, text.find('%')));
    char canonical[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return std::string(inet_ntop(AF_INET, &v4, canonical, sizeof canonical));
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return std::string(inet_ntop(AF_INET6, &v6, canonical, sizeof canonical));
    }
    return std::nullopt;
}

}  // namespace fenwarden
