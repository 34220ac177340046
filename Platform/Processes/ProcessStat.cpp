/*
 * Turns the text of a process's "stat" and "status" files into typed values and opens no file
 * itself. Both parsers cut views out of the caller's text and pass the fields they keep through
 * one strict number reader. A kept field that is missing or malformed makes the whole result
 * empty, so a caller gets complete facts or none. The stat parser counts fields by position; the
 * status parser looks for labelled lines.
 */
#include "Platform/Processes/ProcessStat.h"

#include <charconv>

namespace platform {

namespace {

// The whole text has to be one number that fits the type: "12x", "-1" for an unsigned type and a
// value too large all give nothing.
template <typename Number>
std::optional<Number> number(std::string_view text) {
    Number value{};
    const auto end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

// Splits off the next field separated by blanks; empty at the end.
std::string_view nextField(std::string_view& rest) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    const auto field = rest.substr(0, end);
    // The last field has no blank after it, so the rest becomes empty and the next call returns an
    // empty field.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

// The ids after a status label ("Uid:\t0\t0\t0\t0"): real first, effective second.
std::optional<std::pair<uint32_t, uint32_t>> idsAfter(std::string_view text, std::string_view label) {
    size_t at = 0;
    while (at < text.size()) {
        const auto lineEnd = std::min(text.find('\n', at), text.size());
        auto line = text.substr(at, lineEnd - at);
        // After a last line without a line break this passes the text's size, which ends the loop.
        at = lineEnd + 1;
        if (!line.starts_with(label)) continue;
        line.remove_prefix(label.size());
        std::string_view fields[2];
        for (auto& field : fields) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) return std::nullopt;
            line.remove_prefix(start);
            const auto end = std::min(line.find_first_of(" \t"), line.size());
            field = line.substr(0, end);
            line.remove_prefix(end);
        }
        const auto real = number<uint32_t>(fields[0]);
        const auto effective = number<uint32_t>(fields[1]);
        if (!real || !effective) return std::nullopt;
        return std::pair{*real, *effective};
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessStat> ProcessStat::parse(std::string_view line) {
    // In "7 (a) b) S 1 …" this finds the bracket after "b", so the first field split off is "S",
    // number 3.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(nameEnd + 1);
    // A line break left on field 22 would make its number unreadable when the line ends there.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    ProcessStat stat;
    for (int index = 3; index <= 22; ++index) {
        const auto field = nextField(rest);
        if (field.empty()) return std::nullopt;
        if (index == 4) {
            const auto parent = number<int32_t>(field);
            if (!parent) return std::nullopt;
            stat.parent = *parent;
        } else if (index == 22) {
            const auto ticks = number<uint64_t>(field);
            if (!ticks) return std::nullopt;
            stat.startTicks = *ticks;
        }
    }
    return stat;
}

std::optional<ProcessStatus> ProcessStatus::parse(std::string_view text) {
    const auto users = idsAfter(text, "Uid:");
    const auto groups = idsAfter(text, "Gid:");
    if (!users || !groups) return std::nullopt;
    return ProcessStatus{users->first, users->second, groups->first, groups->second};
}

}  // namespace platform
