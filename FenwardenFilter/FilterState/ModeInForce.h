#pragma once

#include <optional>
#include <string>

#include "FenwardenRules/Policy/Policy.h"

namespace fenwarden {

// The mode in force in words, for the log line the filter writes at start and
// after every change of what passes: the mode, the list chosen (none until
// setup chooses one), a pause, and whether a white list still waits for an
// allowed program of the secure connection.
std::string modeInForce(Policy::Mode mode, std::optional<Policy::ListMode> listMode, bool paused, bool awaitsClient);

}  // namespace fenwarden
