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

}  // namespace fenwarden
