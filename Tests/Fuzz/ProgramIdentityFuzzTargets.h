#pragma once

// The readers of process facts and desktop entries over arbitrary bytes,
// with what must hold of every answer. The libFuzzer targets abort when a
// check fails; the seed replay test expects every check to hold.

#include <string_view>

#include "Platform/Processes/ProcessStat.h"
#include "Platform/Storage/DesktopEntry.h"

namespace programidentityfuzz {

// A stat line is read only after a ")", and the status reader answers
// for any text; neither may read past the input (the sanitizers check).
inline bool fuzzProcessStat(std::string_view text) {
    const auto stat = platform::ProcessStat::parse(text);
    if (stat && text.find(')') == std::string_view::npos) return false;
    const auto status = platform::ProcessStatus::parse(text);
    if (status && (text.find("Uid:") == std::string_view::npos || text.find("Gid:") == std::string_view::npos))
        return false;
    return true;
}

// Programs named by an entry are never empty and never longer than the
// text; an entry exists only where the text has its group header.
inline bool fuzzDesktopEntry(std::string_view text) {
    const auto entry = platform::DesktopEntry::parse(text);
    if (!entry) return true;
    if (text.find("[Desktop Entry]") == std::string_view::npos) return false;
    for (const auto& program : {entry->tryExec, entry->execProgram}) {
        if (program && (program->empty() || program->size() > text.size())) return false;
    }
    return true;
}

}  // namespace programidentityfuzz
