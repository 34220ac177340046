#pragma once

#include "Platform/Storage/DefaultsValue.h"

namespace fenwarden {

// The application's own stored choices; every read of a stored user choice
// goes through it. Writes go to `platform::UserDefaults::standard()`.
platform::DefaultsValue::Dictionary persistedDefaults();

}  // namespace fenwarden
