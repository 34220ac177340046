#pragma once

namespace fenwarden {

// Whether the application opens when the user logs in. Main thread only.
class LoginItem {
public:
    enum class Status {
        enabled,
        notRegistered,
        // There but turned off, or not ours: it does not open this application.
        disabled,
    };

    virtual ~LoginItem() = default;
    virtual Status status() const = 0;
    // False when the system refused; the status then tells what holds.
    virtual bool registerItem() = 0;
    virtual bool unregisterItem() = 0;
};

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
