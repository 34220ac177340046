#include "FenwardenFilter/NetworkWatch/Interfaces.h"

namespace fenwarden {

bool Interfaces::isRealNetwork(const std::string&) {
    return false;
}

}  // namespace fenwarden
