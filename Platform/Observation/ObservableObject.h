#pragma once

#include "Platform/Observation/Signal.h"

namespace platform {

// An object whose `Published` properties announce each assignment, before
// the new value is stored, to the object's `objectWillChange` observers.
// Views observe the whole object this way and read it later, on the next
// main turn (see ViewRefresh); main thread only.
class ObservableObject {
public:
    ObservableObject(const ObservableObject&) = delete;
    ObservableObject& operator=(const ObservableObject&) = delete;

    // Every announcement of every published property, equal values included.
    Signal<>& objectWillChange() { return willChange; }

protected:
    ObservableObject() = default;
    ~ObservableObject() = default;

private:
    Signal<> willChange;
};

}  // namespace platform
