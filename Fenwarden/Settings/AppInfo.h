#pragma once

#include <filesystem>
#include <string>

namespace fenwarden {

// The user's home folder from the user database, else $HOME; read once.
const std::filesystem::path& userHomeFolder();

// From the application's "Info.json" beside its executable; empty text when
// the manifest or the key is missing.
std::string appVersion();
std::string appBuild();

}  // namespace fenwarden
