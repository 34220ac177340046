/*
 * Joins lists and sentences by the rules of the user's language and trims blanks around a text.
 * The joining functions all build on one plain join and differ only in the separator or pattern
 * they bring. Trimming walks whole UTF-8 characters from both ends and copies nothing.
 */
#include "Fenwarden/Core/Texts.h"

#include <unicode/utf8.h>

#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

bool isSpaceOrTab(UChar32 scalar) {
    // The ICU macros give a negative value for malformed UTF-8; it counts as no space, so trimming
    // stops there.
    return scalar == '\t' || (scalar >= 0 && platform::text::isSpaceSeparator(char32_t(scalar)));
}

bool writesWithoutSpaces(std::string_view language) {
    // A prefix test, so that tags with a script or region, such as "zh-Hans", match too.
    return language.starts_with("ja") || language.starts_with("zh");
}

}  // namespace

std::string joinedWith(std::span<const std::string> items, std::string_view separator) {
    std::string result;
    for (size_t index = 0; index < items.size(); ++index) {
        if (index > 0) result += separator;
        result += items[index];
    }
    return result;
}

std::string appLanguage() {
    const std::string& language = platform::Localization::main().language();
    return language.empty() ? "en" : language;
}

std::string joinSentences(const std::vector<std::string>& sentences, std::string_view language) {
    return joinedWith(sentences, writesWithoutSpaces(language) ? "" : " ");
}

std::string joinList(const std::vector<std::string>& items, std::string_view pattern) {
    // Returning early also keeps `size() - 1` below from wrapping around on an empty list.
    if (items.size() <= 1) return items.empty() ? std::string() : items.front();
    const std::string head =
        joinedWith(std::span(items).first(items.size() - 1), platform::localized("list.separator"));
    // With a separator of ", ", the items a, b, c give the head "a, b", and "%1$@ or %2$@" makes
    // it "a, b or c".
    return localizedFormat(pattern, head, items.back());
}

std::string joinWithListSeparator(const std::vector<std::string>& items) {
    return joinedWith(items, platform::localized("list.separator"));
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = int32_t(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 scalar;
        U8_NEXT(bytes, next, length, scalar);
        // `start` moves only after this test, so it stays on the first byte of the character that
        // is kept.
        if (!isSpaceOrTab(scalar)) break;
        start = next;
    }
    int32_t end = length;
    // A text of blanks alone has `start` at `length` already, so this loop is skipped and the
    // result is empty.
    while (end > start) {
        int32_t previous = end;
        UChar32 scalar;
        U8_PREV(bytes, start, previous, scalar);
        if (!isSpaceOrTab(scalar)) break;
        end = previous;
    }
    // The result points into the caller's text and must not outlive it.
    return text.substr(size_t(start), size_t(end - start));
}

std::vector<std::string> siteNotificationIDs(const std::set<platform::UUID>& sites) {
    std::vector<std::string> identifiers;
    identifiers.reserve(sites.size());
    for (const auto& site : sites) identifiers.push_back("ip-" + site.uuidString());
    return identifiers;
}

}  // namespace fenwarden
