#pragma once

// How the programs tab and the program rule sheet show a program.

#include <filesystem>
#include <string>
#include <vector>

#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/ProgramItem.h"

namespace fenwarden {

// Rows have room for a third line when any program shows both a folder and
// a note, so that all rows stay one height.
double programRowHeight(const std::vector<ProgramItem>& programs);

// The folder of an executable, the home folder written "~".
std::string programFolder(const std::string& file, const std::filesystem::path& home = userHomeFolder());

}  // namespace fenwarden
