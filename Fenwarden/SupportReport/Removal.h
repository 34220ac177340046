#pragma once

// What the removal of the program asks and tells, and what it erases of the
// application's own files once the daemon is gone. Nothing here reports an
// error: a file that cannot be removed changes nothing for the user.

#include <filesystem>
#include <vector>

#include "Fenwarden/PlatformUI/AlertPresenter.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

// The confirmation: "Remove" first, "Cancel" answering Escape.
Alert removalAlert();
// The last word: "Show in File Manager" first, "Done" answering Escape.
Alert removedNotice();

// The application's lists, its state saved before an import and its caches;
// its defaults and runtime files go their own ways.
std::vector<std::filesystem::path> removedDataItems(const platform::Paths& paths);
// Removes each item and everything in it; links are removed, not followed.
void removeItems(const std::vector<std::filesystem::path>& items);
// Removes everything inside `folder` when it is a real folder (not a link)
// owned by this user; the folder itself stays.
void emptyOwnFolder(const std::filesystem::path& folder);

}  // namespace fenwarden
