#include "FenwardenFilter/NetworkWatch/NetworkSignIn.h"

namespace fenwarden {

std::optional<NetworkSignIn::Found> NetworkSignIn::found(const AppIdentity&, const AppIdentity&) {
    return std::nullopt;
}

}  // namespace fenwarden
