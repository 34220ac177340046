#include "FenwardenFilter/NetworkWatch/NetworkSettings.h"

namespace fenwarden {

std::optional<std::pair<std::string, std::string>> NetworkSettings::nativeVPNs() {
    return std::nullopt;
}

}  // namespace fenwarden
