#pragma once

// The desktop's file manager, over the session bus's FileManager1 service.

#include <filesystem>

namespace fenwarden {

// Opens a file manager window with `path` selected; answers whether the file
// manager took the request. Waits at most two seconds for it.
bool revealInFileManager(const std::filesystem::path& path);

}  // namespace fenwarden
