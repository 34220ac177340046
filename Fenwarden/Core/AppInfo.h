#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fenwarden {

// The user's home folder from the user database, else $HOME; read once.
const std::filesystem::path& userHomeFolder();

// `path` with the home folder written "~" ("~/…" below it), the way people
// read folders; other paths, and every path when there is no home but "/",
// stay as they are.
std::string abbreviatedHome(std::string_view path, const std::filesystem::path& home = userHomeFolder());

// From the application's "Info.json" beside its executable; empty text when
// the manifest or the key is missing.
std::string appVersion();
std::string appBuild();

}  // namespace fenwarden
