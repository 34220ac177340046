/*
 * Handles the six list texts of a configuration as one indexed group, so that they can be moved,
 * digested and compared together. A single table pairs each JSON key with its member, and its
 * order gives the index for keys, texts and digests alike. Digests taken before and after a change
 * decide which compiled lists can be kept.
 */
#include "FenwardenRules/Configuration/FilterConfigTexts.h"

#include <optional>
#include <utility>

namespace fenwarden::FilterConfigTexts {

namespace {

constexpr std::pair<std::string_view, std::string FilterConfig::*> listTexts[count] = {
    {"listText", &FilterConfig::listText},         {"blockText", &FilterConfig::blockText},
    {"linkListText", &FilterConfig::linkListText}, {"linkBlockText", &FilterConfig::linkBlockText},
    {"closedText", &FilterConfig::closedText},     {"linkClosedText", &FilterConfig::linkClosedText}};

// The field must be one from the table, since nothing else ends the loop; linkListText, for
// example, gives 2.
size_t indexOf(std::string FilterConfig::*field) {
    size_t index = 0;
    while (listTexts[index].second != field) ++index;
    return index;
}

std::optional<SharedSiteList> keptWhenSame(const SharedSiteList& list, const Digests& before, const Digests& after,
                                           std::string FilterConfig::*own, std::string FilterConfig::*subscribed) {
    // A list is compiled from two texts, so a change in either digest is enough to have it read
    // again.
    const bool same = before[indexOf(own)] == after[indexOf(own)] &&
                      before[indexOf(subscribed)] == after[indexOf(subscribed)];
    return same ? std::optional(list) : std::nullopt;
}

}  // namespace

const std::vector<std::string_view>& keys() {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> made;
        for (const auto& [key, field] : listTexts) made.push_back(key);
        return made;
    }();
    return keys;
}

std::string FilterConfig::*field(std::string_view key) {
    for (const auto& [each, field] : listTexts) {
        if (each == key) return field;
    }
    return nullptr;
}

Texts take(FilterConfig& config) {
    Texts texts;
    // The exchange leaves a definitely empty string behind, whereas a string that was merely moved
    // from has unspecified contents.
    for (size_t index = 0; index < count; ++index) texts[index] = std::exchange(config.*listTexts[index].second, {});
    return texts;
}

void put(FilterConfig& config, Texts&& texts) {
    for (size_t index = 0; index < count; ++index) config.*listTexts[index].second = std::move(texts[index]);
}

Digests digests(const FilterConfig& config) {
    Digests digests;
    for (size_t index = 0; index < count; ++index) {
        digests[index] = platform::crypto::piecewiseDigest(platform::asBytes(config.*listTexts[index].second));
    }
    return digests;
}

FilterConfig withoutTexts(FilterConfig& config) {
    Texts texts = take(config);
    // With the texts moved out, this copies only the remaining settings. The texts go back right
    // after, so nothing else may use the configuration in between.
    FilterConfig copy = config;
    put(config, std::move(texts));
    return copy;
}

ConfigLists::Kept unchangedLists(const ConfigLists& lists, const Digests& before, const Digests& after) {
    return {keptWhenSame(lists.allowed, before, after, &FilterConfig::listText, &FilterConfig::linkListText),
            keptWhenSame(lists.blocked, before, after, &FilterConfig::blockText, &FilterConfig::linkBlockText),
            keptWhenSame(lists.closed, before, after, &FilterConfig::closedText, &FilterConfig::linkClosedText)};
}

}  // namespace fenwarden::FilterConfigTexts
