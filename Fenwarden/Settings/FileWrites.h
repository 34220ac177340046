#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

// Replaces the file atomically. None when it now holds the bytes; else why
// not, as the system says.
std::optional<std::string> writeFailure(const std::filesystem::path& path, platform::ByteSpan bytes);

}  // namespace fenwarden
