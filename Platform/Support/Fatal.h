#pragma once

#include <string_view>

namespace platform::detail {

// Stops the process after a programming error that would otherwise deadlock or
// corrupt state. The message goes to standard error, which the journal keeps.
[[noreturn]] void fatalError(std::string_view message);

}  // namespace platform::detail
