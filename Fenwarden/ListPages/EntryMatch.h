#pragma once

// The search of a subscription's entries: a pass over all of them that a
// newer search can stop early. Safe on any thread: it reads only what it is
// given.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/CancelToken.h"

namespace fenwarden {

struct EntryMatches {
    int64_t count = 0;                  // all matching entries
    std::vector<std::string> kept{};    // the first `limit` of them, in order

    bool operator==(const EntryMatches&) const = default;
};

// How often a pass asks whether it should give up.
inline constexpr size_t entryMatchCheckEvery = 20'000;

// Entries holding `query` (already trimmed and lower-cased), or whose
// readable form does for entries written in Punycode; an empty query matches
// every entry. Before the entry at each multiple of `entryMatchCheckEvery`,
// `givenUp` is asked; when it answers true the pass ends with nothing.
std::optional<EntryMatches> matchEntries(const std::vector<std::string>& entries, std::string_view query, size_t limit,
                                         const std::function<bool()>& givenUp);
std::optional<EntryMatches> matchEntries(const std::vector<std::string>& entries, std::string_view query, size_t limit,
                                         const platform::CancelToken& token);

}  // namespace fenwarden
