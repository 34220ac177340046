/*
 * Filters a list of entries by a substring in one pass, counting every match but copying only the
 * first few. The token overload wraps the token in a callback and runs the same pass, which ends
 * without a result once that callback answers true. An empty query skips the pass and never asks
 * the callback.
 */
#include "Fenwarden/ListPages/EntryMatch.h"

#include <algorithm>

#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

bool matches(const std::string& entry, std::string_view query) {
    if (entry.find(query) != std::string::npos) return true;
    return entry.find("xn--") != std::string::npos &&
           platform::text::lowercased(SiteList::readable(entry)).find(query) != std::string::npos;
}

}  // namespace

std::optional<EntryMatches> matchEntries(const std::vector<std::string>& entries, std::string_view query, size_t limit,
                                         const std::function<bool()>& givenUp) {
    EntryMatches found;
    if (query.empty()) {
        found.count = int64_t(entries.size());
        found.kept.assign(entries.begin(), entries.begin() + ptrdiff_t(std::min(limit, entries.size())));
        return found;
    }
    for (size_t index = 0; index < entries.size(); ++index) {
        // Index 0 is a multiple too, so a search already given up ends before its first
        // comparison.
        if (index % entryMatchCheckEvery == 0 && givenUp()) return std::nullopt;
        if (!matches(entries[index], query)) continue;
        ++found.count;
        if (found.kept.size() < limit) found.kept.push_back(entries[index]);
    }
    return found;
}

std::optional<EntryMatches> matchEntries(const std::vector<std::string>& entries, std::string_view query, size_t limit,
                                         const platform::CancelToken& token) {
    return matchEntries(entries, query, limit, [&token] { return token.isCancelled(); });
}

}  // namespace fenwarden
