#pragma once

#include <functional>
#include <optional>
#include <string>

namespace fenwarden {

// Why a request to the service manager failed: the error's name on the bus
// (empty for a job that ended with another result than "done") and its text.
struct ServiceError {
    std::string name;
    std::string message;

    bool operator==(const ServiceError&) const = default;

    // What a user is shown: the message, else the name.
    const std::string& localizedDescription() const { return message.empty() ? name : message; }
    // The unit or its file does not exist.
    bool isNotFound() const;
    // The caller may not do this without an administrator's approval, and no
    // agent could ask for it.
    bool needsApproval() const;
};

// The system's service manager as the application uses it: installing and
// starting the daemon, stopping and removing it, and running one-shot jobs.
// Every completion runs on the main queue, with no error when the request
// (and the job it started) finished. Main thread only.
class ServiceManager {
public:
    using Completion = std::function<void(std::optional<ServiceError>)>;

    virtual ~ServiceManager() = default;

    // Enables the daemon's unit and starts it.
    virtual void activate(Completion completion) = 0;
    // Stops the daemon's unit and disables it.
    virtual void deactivate(Completion completion) = 0;
    // Starts a unit and waits for its job.
    virtual void startUnit(const std::string& unit, Completion completion) = 0;
};

}  // namespace fenwarden
