#include "FenwardenFilter/NetworkWatch/Interfaces.h"

namespace fenwarden {

bool Interfaces::isRealNetwork(const std::string&) {
    return false;
}

std::vector<NAT64::Prefix> Interfaces::nat64Prefixes() {
    return {};
}

}  // namespace fenwarden
