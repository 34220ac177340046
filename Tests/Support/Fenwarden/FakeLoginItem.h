#pragma once

#include "Fenwarden/PlatformUI/LoginItem.h"

namespace fenwarden {

// For tests: a status the test sets, and refusals on demand.
class FakeLoginItem final : public LoginItem {
public:
    Status status() const override { return current; }
    bool registerItem() override { return change(Status::enabled); }
    bool unregisterItem() override { return change(Status::notRegistered); }

    Status current = Status::notRegistered;
    bool refuses = false;
    int changes = 0;  // accepted or refused

private:
    bool change(Status to) {
        ++changes;
        if (refuses) return false;
        current = to;
        return true;
    }
};

}  // namespace fenwarden
