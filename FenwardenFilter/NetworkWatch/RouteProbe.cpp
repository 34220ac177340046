#include "FenwardenFilter/NetworkWatch/RouteProbe.h"

namespace fenwarden {

std::optional<std::string> RouteProbe::defaultRoute(bool) {
    return std::nullopt;
}

}  // namespace fenwarden
