#pragma once

// The desktop's file manager, over the session bus's FileManager1 service.

#include <filesystem>
#include <functional>

class QDBusConnection;

namespace fenwarden {

// Opens a folder as the desktop opens folders; answers whether it could.
using FolderOpener = std::function<bool(const std::filesystem::path& folder)>;

// Opens a file manager window with `path` selected. Where no file manager
// takes the request (none on the bus, or no answer within two seconds), the
// folder that holds `path` opens instead. Answers whether either happened.
bool revealInFileManager(const std::filesystem::path& path);
// The same over `bus`, with `openFolder` for the folder.
bool revealInFileManager(const std::filesystem::path& path, const QDBusConnection& bus, const FolderOpener& openFolder);

}  // namespace fenwarden
