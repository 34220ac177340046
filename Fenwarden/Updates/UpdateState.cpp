/*
 * Splits release notes into the lines the window lists and sets up the model with the installed
 * version. One pass over the bytes looks for line breaks. Each stretch between two breaks is
 * trimmed, dropped if nothing is left, and then sorted into a bullet item or a plain line.
 */
#include "Fenwarden/Updates/UpdateState.h"

#include <array>

namespace fenwarden {
namespace {

// The length of the line break at `index`, 0 when there is none.
size_t lineBreakAt(std::string_view text, size_t index) {
    switch (text[index]) {
    // A carriage return followed by a line feed is one break of two bytes.
    case '\r': return index + 1 < text.size() && text[index + 1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f': return 1;
    default: break;
    }
    const std::string_view rest = text.substr(index);
    // These breaks are longer than one byte, so the whole sequence is matched and its length
    // returned for the caller to skip.
    for (const std::string_view wide : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        if (rest.starts_with(wide)) return wide.size();
    }
    return 0;
}

std::string_view trimmedOfSpaces(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

NoteLine noteLine(std::string_view line) {
    static constexpr std::array<std::string_view, 5> marks = {"\xE2\x80\xA2", "-", "\xE2\x80\x93", "*",
                                                               "\xE2\x97\xA6"};
    for (const auto mark : marks) {
        // "-  Faster start" gives a bullet with the text "Faster start".
        if (line.starts_with(mark)) return {true, std::string(trimmedOfSpaces(line.substr(mark.size())))};
    }
    return {false, std::string(line)};
}

}  // namespace

std::vector<NoteLine> releaseNoteLines(std::string_view notes) {
    std::vector<NoteLine> lines;
    size_t start = 0;
    auto take = [&](size_t end) {
        const auto line = trimmedOfSpaces(notes.substr(start, end - start));
        if (!line.empty()) lines.push_back(noteLine(line));
    };
    for (size_t index = 0; index < notes.size();) {
        if (const size_t length = lineBreakAt(notes, index)) {
            take(index);
            index += length;
            start = index;
        } else {
            ++index;
        }
    }
    // The last line needs no break after it.
    take(notes.size());
    return lines;
}

UpdateState::UpdateState(std::string currentVersion) : currentVersion(std::move(currentVersion)) {}

}  // namespace fenwarden
