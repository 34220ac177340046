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
// "The filter isn't reachable": the daemon did not answer.
struct Unreachable {
    bool operator==(const Unreachable&) const = default;
};

using Line = std::variant<NoneFound, Program, Searching, Unreachable>;

// The programs known; below them the note that the daemon did not answer
// when it did not, else the searching note while a search runs, else, when
// there is no program, the note that none was found.
std::vector<Line> lines(const std::vector<SecureConnectionItem>& programs, bool searching, bool unreachable);

}  // namespace SecureConnectionTab

}  // namespace fenwarden
