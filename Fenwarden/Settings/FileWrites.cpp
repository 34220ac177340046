/*
 * Turns the outcome of an atomic file write into an optional message for the user, taking the
 * reason from errno.
 */
#include "Fenwarden/Settings/FileWrites.h"

#include <cerrno>
#include <cstring>

#include "Platform/Storage/Files.h"

namespace fenwarden {

std::optional<std::string> writeFailure(const std::filesystem::path& path, platform::ByteSpan bytes) {
    // Cleared first, so a value left by an earlier call cannot pass for this write's reason.
    errno = 0;
    if (platform::writeFileAtomically(path, bytes)) return std::nullopt;
    return std::string(errno != 0 ? std::strerror(errno) : "The file could not be written");
}

}  // namespace fenwarden
