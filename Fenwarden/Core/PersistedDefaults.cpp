/*
 * Hands out the persisted values of the standard user defaults by value.
 */
#include "Fenwarden/Core/PersistedDefaults.h"

#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

platform::DefaultsValue::Dictionary persistedDefaults() {
    return platform::UserDefaults::standard().persisted();
}

}  // namespace fenwarden
