#pragma once

// Which lines the box of programs of the secure connection holds.

#include <cstddef>
#include <variant>
#include <vector>

#include "Fenwarden/Core/ProgramItem.h"

namespace fenwarden {

namespace SecureConnectionTab {

// "No such programs found yet."
struct NoneFound {
    bool operator==(const NoneFound&) const = default;
};
// The row of the program at this place of the list.
struct Program {
    size_t index = 0;
    bool operator==(const Program&) const = default;
};
// "Searching…", while the daemon still looks.
struct Searching {
    bool operator==(const Searching&) const = default;
};

using Line = std::variant<NoneFound, Program, Searching>;

// The note when nothing is known and nothing is looked for; the programs;
// the searching note below them while a search runs.
std::vector<Line> lines(const std::vector<SecureConnectionItem>& programs, bool searching);

}  // namespace SecureConnectionTab

}  // namespace fenwarden
