/*
 * Checks how UUIDs are drawn, parsed, compared and carried through JSON. Random ones must have the
 * version 4 form, must not repeat, and must differ between a process and its forked child. Parsing
 * takes either letter case but only the hyphenated form of 36 characters, and writing gives upper
 * case. The same text form is what both kinds of JSON document hold.
 */
#include "Platform/Data/UUID.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using platform::UUID;

TEST(UUID, RandomUUIDsAreVersion4InUpperCase) {
    std::set<UUID> seen;
    for (int i = 0; i < 64; ++i) {
        UUID uuid = UUID::random();
        std::string text = uuid.uuidString();
        ASSERT_EQ(text.size(), 36u);
        // Index 14 follows two groups of 8 and 4 digits with their hyphens and holds the version.
        EXPECT_EQ(text[14], '4') << text;
        // Index 19 starts the fourth group. Its top two bits are 1 and 0, which leaves 8, 9, A or
        // B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << text;
        EXPECT_EQ(UUID::fromString(text), uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// The random bytes a thread drew ahead must not reach a forked child too:
// it would name its flows as its parent names its next ones.
TEST(UUID, AForkedChildDrawsItsOwn) {
    (void)UUID::random();
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    if (child == 0) {
        const std::string text = UUID::random().uuidString();
        // The child must leave through _exit, or it would run the parent's exit handlers and flush
        // its copied output buffers a second time. A short write gives status 1.
        _exit(write(pipeEnds[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
    }
    // While the parent held this end open, a child that died without writing would leave the read
    // below waiting forever.
    close(pipeEnds[1]);
    // Drawn after the fork, so both processes take their next UUID from the same starting state.
    const std::string parents = UUID::random().uuidString();
    std::string childs(36, '\0');
    EXPECT_EQ(read(pipeEnds[0], childs.data(), childs.size()), 36);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_NE(childs, parents);
}

TEST(UUID, ParsesEitherCaseInTheStrictForm) {
    auto upper = UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(upper);
    EXPECT_EQ(UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), upper);
    EXPECT_EQ(UUID::fromString("e621E1F8-c36C-495a-93FC-0c247A3E6E5f"), upper);
    EXPECT_EQ(upper->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
    // These include a missing or moved hyphen, braces, one character too few or too many, and a
    // plus sign, which number parsers from the C library would accept.
    for (std::string_view bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
                                 "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
                                 "E621E1F8-C36C-495A-93FC0-C247A3E6E5F", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                                 " E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-+C247A3E6E5F"})
        EXPECT_EQ(UUID::fromString(bad), std::nullopt) << bad;
}

TEST(UUID, ComparesOrdersHashesAndTravelsAsText) {
    auto low = *UUID::fromString("00000000-0000-0000-0000-000000000001");
    // Differs from low in the first byte and low from zero in the last, so the order must give the
    // first byte the most weight.
    auto high = *UUID::fromString("10000000-0000-0000-0000-000000000000");
    EXPECT_LT(UUID(), low);
    EXPECT_LT(low, high);
    EXPECT_NE(low, high);
    std::unordered_set<UUID> set{low, high, low};
    EXPECT_EQ(set.size(), 2u);

    nlohmann::json json = high;
    EXPECT_EQ(json, "10000000-0000-0000-0000-000000000000");
    EXPECT_EQ(nlohmann::json("10000000-0000-0000-0000-000000000000").get<UUID>(), high);
    // A value that is not text must raise the library's own exception type, so callers that catch
    // it need no second handler.
    EXPECT_THROW(nlohmann::json(1).get<UUID>(), nlohmann::json::exception);
    nlohmann::ordered_json ordered = low;
    EXPECT_EQ(ordered.get<UUID>(), low);
}
