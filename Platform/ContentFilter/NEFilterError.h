#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

// A failure the system reports to the filter, e.g. filter settings it refused.
struct NEFilterError {
    std::string localizedDescription;

    bool operator==(const NEFilterError&) const = default;
};

// A completion handler that receives the error, or nothing on success.
using NEFilterErrorHandler = std::function<void(std::optional<NEFilterError>)>;

}  // namespace platform
