/*
 * Changes the user's lists, the denied programs and the rules for what those programs launch.
 * Edits of entries and launcher rules work on a copy and store it only when something has changed.
 * add splits typed text into words and leaves the storing to addEntries, while switchListMode goes
 * through a whole snapshot. setDeniedApps also trims the launcher rules, so none outlives the
 * denial it belongs to.
 */
#include <algorithm>
#include <unordered_set>

#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/Settings/Snapshot.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

using TextList = FilterSettings::TextList;

bool contains(const TextList& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    // For "  a b " the start is 2 and the last character at 4, so 3 characters remain. The second
    // search cannot fail once the first has found something.
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

}  // namespace

AddOutcome FilterSettings::add(std::string_view text, bool closed) {
    std::vector<WordEntry> words;
    TextList invalidLines;
    for (auto line : platform::text::splitLines(text)) {
        size_t before = words.size();
        auto lineWords = SiteList::words(line);
        for (auto word : lineWords) {
            if (auto entry = SiteList::entry(word)) words.push_back({std::string(word), std::move(entry)});
        }
        // A line is reported only if it has words and none of them is an entry. If at least one
        // is, its other words are passed over without a report.
        if (!lineWords.empty() && words.size() == before) invalidLines.emplace_back(trimSpacesAndTabs(line));
    }
    AddOutcome outcome = addEntries(words, closed);
    // Nothing is lost by overwriting: only words with an entry were handed over, so addEntries
    // found no invalid ones.
    outcome.invalid = std::move(invalidLines);
    return outcome;
}

AddOutcome FilterSettings::addEntries(const std::vector<WordEntry>& words, bool closed) {
    TextList list = entries(closed);
    // Holds the stored entries and those added in this call. A new entry given twice is therefore
    // counted once as added and once as present.
    std::unordered_set<std::string> held(list.begin(), list.end());
    AddOutcome outcome;
    for (const auto& [word, entry] : words) {
        if (!entry) {
            outcome.invalid.push_back(word);
        } else if (held.insert(*entry).second) {
            list.push_back(*entry);
            outcome.added.push_back(*entry);
        } else {
            outcome.present.push_back(*entry);
        }
    }
    if (!outcome.added.empty()) setEntries(std::move(list), closed);
    return outcome;
}

// The replacement keeps the old entry's place. Nothing happens if the text is not an entry, is the
// same entry or is already in the list, or if the old entry is gone.
void FilterSettings::replace(const std::string& entry, std::string_view text, bool closed) {
    auto replacement = SiteList::entry(text);
    if (!replacement || *replacement == entry) return;
    TextList list = entries(closed);
    if (contains(list, *replacement)) return;
    auto found = std::find(list.begin(), list.end(), entry);
    if (found == list.end()) return;
    *found = std::move(*replacement);
    setEntries(std::move(list), closed);
}

void FilterSettings::switchListMode(Policy::ListMode mode) {
    if (mode == listMode.get()) return;
    // The mode in force is still the old one, so the list cleared next is the one being left: the
    // own list when leaving the allowlist, otherwise the block list.
    Snapshot next = snapshot();
    (listMode.get() == Policy::ListMode::allowlist ? next.ownList : next.blockList).clear();
    // Closed links stay, as they do not depend on the mode.
    std::erase_if(next.links, [](const ListLink& link) { return !link.closed; });
    next.listMode = mode;
    apply(next, /*keepFiles=*/false);
}

void FilterSettings::setDeniedApps(const TextList& identities) {
    if (identities != deniedApps.get()) storeDeniedApps(identities);
    LaunchedRules rules = launched;
    // Both parts of the rules are trimmed against the new identities, not the stored ones.
    std::erase_if(rules.denied, [&](const std::string& identity) { return !contains(identities, identity); });
    std::erase_if(rules.deniedExcept, [&](const auto& pair) { return !contains(identities, pair.first); });
    if (rules != launched.get()) launched = std::move(rules);
}

void FilterSettings::setLauncherRule(const std::string& identity, bool on) {
    LaunchedRules rules = launched;
    if (on && !contains(rules.denied, identity)) rules.denied.push_back(identity);
    // The exceptions are left alone, so switching the rule on again finds them as they were.
    if (!on) std::erase(rules.denied, identity);
    if (rules != launched.get()) launched = std::move(rules);
}

void FilterSettings::setLauncherExceptions(const TextList& exceptions, const std::string& identity) {
    LaunchedRules rules = launched;
    if (exceptions.empty()) {
        // No empty list is stored, so rules whose exceptions were cleared compare equal to rules
        // that never had them.
        rules.deniedExcept.erase(identity);
    } else {
        rules.deniedExcept[identity] = exceptions;
    }
    if (rules != launched.get()) launched = std::move(rules);
}

}  // namespace fenwarden
