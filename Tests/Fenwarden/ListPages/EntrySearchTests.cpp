/*
 * Checks how a list of entries is searched: which entries a query shows, which listed entry covers
 * a queried address or domain, and when an earlier answer is reused. The first two tests are
 * tables of cases over a fixed list. The last one keeps a single EntrySearch across calls, because
 * what it remembers depends on the version number and query passed to it.
 */
#include "Fenwarden/ListPages/EntrySearch.h"

#include <gtest/gtest.h>

namespace fenwarden::testing {
namespace {

// Keeps the order and any duplicates, and sets the second field to false throughout, so these
// tests don't vary it.
std::vector<ListEntry> listOf(const std::vector<std::string>& values) {
    std::vector<ListEntry> entries;
    for (const auto& value : values) entries.push_back({value, false});
    return entries;
}

std::vector<std::string> valuesOf(const std::vector<ListEntry>& entries) {
    std::vector<std::string> values;
    for (const auto& entry : entries) values.push_back(entry.value);
    return values;
}

TEST(EntrySearchTest, Filter) {
    const auto entries = listOf({"mail.example.com", "xn--bcher-kva.example", "news.example.org", "10.0.0.0/8"});
    const struct {
        const char* label;
        std::string query;
        std::vector<std::string> expected;
    } cases[] = {
        {"upper case", "EXAMPLE.COM", {"mail.example.com"}},
        {"empty", "", valuesOf(entries)},
        {"a Unicode name finds its stored form", "BÜCHER", {"xn--bcher-kva.example"}},
        {"a piece of the stored form", "bcher-kva", {"xn--bcher-kva.example"}},
        {"list order", "example", {"mail.example.com", "xn--bcher-kva.example", "news.example.org"}},
        {"a tab inside is no wildcard", "mail\texample", {}},
        {"nothing", "absent", {}},
    };
    for (const auto& test : cases) {
        // A new search per case, since they all pass version 1 and none should depend on what
        // another left cached.
        EntrySearch search;
        EXPECT_EQ(valuesOf(search.shown(test.query, entries, 1)), test.expected) << test.label;
    }
}

TEST(EntrySearchTest, Cover) {
    // Beside the valid ranges stand four with a bad length: /33 is past the 32 bits of an IPv4
    // address, and the others are empty, a letter and negative.
    const auto entries = listOf({"example.com", "192.0.2.0/24", "0.0.0.0/0", "10.9.9.9/32", "10.1.0.0/33",
                                 "10.2.0.0/", "10.3.0.0/x", "10.4.0.0/-1", "2001:db8::/32", "print"});
    const auto without = [&](const std::string& skipped) {
        auto kept = entries;
        std::erase_if(kept, [&](const ListEntry& entry) { return entry.value == skipped; });
        return kept;
    };
    using Cover = EntrySearch::Cover;
    const struct {
        const char* label;
        std::string query;
        std::vector<ListEntry> list;
        std::optional<Cover> expected;
    } cases[] = {
        {"a subdomain", "mail.example.com", entries, Cover{"mail.example.com", "example.com"}},
        {"three labels down", "a.b.c.example.com", entries, Cover{"a.b.c.example.com", "example.com"}},
        {"the listed domain itself", "example.com", entries, std::nullopt},
        {"an address in a /24", "192.0.2.77", entries, Cover{"192.0.2.77", "192.0.2.0/24"}},
        {"/0 covers everything", "203.0.113.5", entries, Cover{"203.0.113.5", "0.0.0.0/0"}},
        {"/32 covers its address", "10.9.9.9", without("0.0.0.0/0"), Cover{"10.9.9.9", "10.9.9.9/32"}},
        {"/32 no other", "10.9.9.8", without("0.0.0.0/0"), std::nullopt},
        {"/33", "10.1.0.1", without("0.0.0.0/0"), std::nullopt},
        {"nothing after the slash", "10.2.0.1", without("0.0.0.0/0"), std::nullopt},
        {"x", "10.3.0.1", without("0.0.0.0/0"), std::nullopt},
        {"-1", "10.4.0.1", without("0.0.0.0/0"), std::nullopt},
        {"IPv6 in a range", "2001:db8::1", entries, Cover{"2001:db8::1", "2001:db8::/32"}},
        {"IPv6 outside", "2001:db9::1", entries, std::nullopt},
        {"no dot or colon", "printer", listOf({"printer", "print"}), std::nullopt},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(EntrySearch::covering(test.query, test.list), test.expected) << test.label;
    }
    // A leading zero is still a decimal length.
    EXPECT_EQ(EntrySearch::covering("10.5.1.1", listOf({"10.5.0.0/016"})), (Cover{"10.5.1.1", "10.5.0.0/016"}));
    // Unicode queries are compared in their ASCII form.
    EXPECT_EQ(EntrySearch::covering("shop.bücher.example", listOf({"xn--bcher-kva.example"})),
              (Cover{"shop.bücher.example", "xn--bcher-kva.example"}));
}

TEST(EntrySearchTest, Caches) {
    EntrySearch search;
    const auto first = listOf({"a.example", "mail.b.example"});
    // Shares no entry with the first list, so an answer from the wrong list shows up at once.
    const auto second = listOf({"c.example"});
    EXPECT_EQ(valuesOf(search.shown("example", first, 1)), (std::vector<std::string>{"a.example", "mail.b.example"}));
    EXPECT_EQ(search.cover("x.a.example", first, 1), (EntrySearch::Cover{"x.a.example", "a.example"}));
    // The same version and query answer from the cache, whatever is passed.
    EXPECT_EQ(valuesOf(search.shown("example", second, 1)), (std::vector<std::string>{"a.example", "mail.b.example"}));
    // Computed afresh this would be nullopt, as c.example doesn't cover x.a.example.
    EXPECT_EQ(search.cover("x.a.example", second, 1), (EntrySearch::Cover{"x.a.example", "a.example"}));
    // A new version, or another query text, computes again.
    EXPECT_EQ(valuesOf(search.shown("example", second, 2)), (std::vector<std::string>{"c.example"}));
    EXPECT_EQ(search.cover("x.a.example", second, 2), std::nullopt);
    // Case matters to the cache though not to the filter: "example" at version 2 is already
    // answered for the second list, yet "EXAMPLE" is worked out from the list passed here.
    EXPECT_EQ(valuesOf(search.shown("EXAMPLE", first, 2)), (std::vector<std::string>{"a.example", "mail.b.example"}));
}

}  // namespace
}  // namespace fenwarden::testing
