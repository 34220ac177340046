#pragma once

#include <utility>

#include "Platform/Observation/Published.h"

namespace fenwarden {

// Assigns only a different value, so an equal one announces nothing and
// redraws nothing.
template <typename T, typename Value>
void assignChanged(platform::Published<T>& field, Value&& value) {
    if (field.get() == value) return;
    field = T(std::forward<Value>(value));
}

}  // namespace fenwarden
