#pragma once

// The name of the network that holds an exit address, as people say it:
// without the autonomous-system number and the legal forms of the company.

#include <string>
#include <string_view>

namespace fenwarden {

// Works on the organisation text trimmed of spaces and tabs; when nothing
// would be left of it, that trimmed text is the answer.
std::string shortProviderName(std::string_view organization);

}  // namespace fenwarden
