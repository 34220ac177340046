#pragma once

#include "Platform/Data/UUID.h"

namespace fenwarden::testing {

// A flow identifier that tests name by a small number.
inline platform::UUID flowID(int n) {
    platform::UUID::Bytes bytes{};
    bytes.fill(uint8_t(n));
    return platform::UUID(bytes);
}

}  // namespace fenwarden::testing
