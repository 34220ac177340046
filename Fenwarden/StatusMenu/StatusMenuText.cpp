// The texts of the status menu cut to their room, and the recent blocks'
// titles.

#include <algorithm>
#include <cmath>

#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

constexpr std::string_view ellipsis = "…";
// The widest a target may show in a block's title, and the width of the
// whole title that the program name has to share.
constexpr double targetRoom = 190;
constexpr double titleRoom = 340;
constexpr double leastProgramRoom = 40;

std::string joined(const std::vector<std::string_view>& parts, size_t from, size_t to) {
    std::string text;
    for (size_t index = from; index < to; ++index) text += parts[index];
    return text;
}

// With a count of 5 in the middle, `tail` is 2, so the first 3 and the last 2 parts remain. The
// cap on the count keeps both ranges inside the list.
std::string cutParts(const std::vector<std::string_view>& parts, size_t count, bool middle) {
    count = std::min(count, parts.size());
    if (!middle) return joined(parts, 0, count) + std::string(ellipsis);
    const size_t tail = count / 2;
    return joined(parts, 0, count - tail) + std::string(ellipsis) + joined(parts, parts.size() - tail, parts.size());
}

// Rounding up makes a width of 190.2 count as 191, too wide for a room of 190.
bool fits(const std::string& text, const StatusMenu::TextWidth& width, double room) {
    return std::ceil(width(text)) <= room;
}

}  // namespace

std::string StatusMenu::cutText(std::string_view text, size_t count, bool middle) {
    return cutParts(platform::text::graphemes(text), count, middle);
}

std::string StatusMenu::fitText(std::string_view text, const TextWidth& width, bool middle, double room) {
    std::string whole(text);
    if (fits(whole, width, room)) return whole;
    const auto parts = platform::text::graphemes(text);
    // Short texts have just one cut to offer. An empty list must not get further, as `size() - 1`
    // would wrap around.
    if (parts.size() < 3) return cutParts(parts, 1, middle);
    // `low` is the answer so far and `high` the longest cut that still drops a character. A single
    // character is accepted unmeasured, so the result can be wider than `room`.
    size_t low = 1;
    size_t high = parts.size() - 1;
    while (low < high) {
        // Rounds up so that `low = mid` makes progress: with 1 and 2 left, rounding down would try
        // 1 forever. For 10 characters of which 6 fit, it tries 5, 7 and 6.
        const size_t mid = (low + high + 1) / 2;
        if (fits(cutParts(parts, mid, middle), width, room)) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return cutParts(parts, low, middle);
}

std::string StatusMenu::ageText(platform::Date time) {
    const double elapsed = platform::now().secondsSince(time);
    // Whole units are cut off, not rounded: 119 seconds give 1 minute and 7199 give 1 hour.
    const int64_t seconds = elapsed > 0 ? int64_t(elapsed) : 0;
    if (seconds < 60) return platform::localized("just now");
    if (seconds < 3600) return localizedFormat("%lld min ago", seconds / 60);
    return localizedFormat("%lld h ago", seconds / 3600);
}

StatusMenu::BlockTitle StatusMenu::blockTitle(const BlockRecord& record, const TextWidth& menuFont,
                                              const TextWidth& smallFont) {
    const std::string target = fitText(record.target, menuFont, true, targetRoom);
    const std::string age = " · " + ageText(record.time);
    if (!record.appKnown) return {target, age};
    const std::string name = target + "  ";
    // The program gets what the name and the age leave: 196 and 60 leave 84. With an age of 110
    // only 34 would remain, so the minimum of 40 applies and the title may pass 340.
    const double room = std::max(titleRoom - std::ceil(menuFont(name)) - std::ceil(smallFont(age)), leastProgramRoom);
    return {name, fitText(record.app, smallFont, false, room) + age};
}

}  // namespace fenwarden
