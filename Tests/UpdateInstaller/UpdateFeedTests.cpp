/*
 * Checks what the update code accepts as a signed feed and which item it picks from one. Feeds and
 * signatures are made on the spot by the signer helpers, with keys that exist only for the test,
 * so no stored key or fixture file is needed. The tests cover the signature over the raw bytes,
 * the strict reading of the JSON, the order of build numbers, and the choice of the newest item,
 * which depends on that order. Most are tables of named cases, where a failure names its case and
 * the rest still run.
 */
#include "UpdateInstaller/UpdateFeed.h"

#include <string>

#include <gtest/gtest.h>

#include "Support/UpdateSigner.h"

namespace {

using fenwarden::UpdateFeed;
using platform::asBytes;
using testsupport::feedItem;

// Must be an https address, since the same item with an http or file address is refused below.
const std::string archiveURL = "https://updates.example/1.4.tar.gz";

TEST(UpdateFeedTest, SignaturesOfTheKeyOverTheExactBytesOnly) {
    // Each signer generates its own key, so the stranger's signature is well formed and fails only
    // because the key differs.
    const testsupport::UpdateSigner signer, stranger;
    const std::string feed = testsupport::feedDocument({feedItem("1.4", "140", "archive", archiveURL)});
    const std::string good = signer.signature(feed);
    std::string truncated = good;
    // Four base64 characters carry three bytes. What is left still has a length that base64 allows
    // but decodes to 61 bytes instead of 64, so this case tests the length of the signature and
    // not its encoding.
    truncated.erase(10, 4);
    struct Case {
        const char* name;
        std::string feed;
        std::string signature;
        bool valid;
    };
    // The added space in "other bytes" leaves the JSON meaning the same, which shows that the
    // signature covers the bytes and not the content. In "over 1 KiB" the signature itself is good
    // and only the padding takes it past 1024 bytes.
    const Case cases[] = {
        {"signed", feed, good, true},
        {"without the line break", feed, good.substr(0, good.size() - 1), true},
        {"another key", feed, stranger.signature(feed), false},
        {"other bytes", feed + " ", good, false},
        {"truncated", feed, truncated, false},
        {"not base64", feed, "not base64 at all!\n", false},
        {"empty", feed, "", false},
        {"over 1 KiB", feed, good + std::string(1024, ' '), false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(fenwarden::feedSignatureValid(asBytes(each.feed), asBytes(each.signature), signer.publicKeyPEM()),
                  each.valid);
    }
}

TEST(UpdateFeedTest, ReadsOnlyStrictFeeds) {
    const auto item = feedItem("1.4", "140", "archive", archiveURL);
    // This helper and the next two change one field in a copy of the good item, so a refused case
    // has a single reason to be refused.
    auto with = [&](const char* key, nlohmann::json value) {
        auto changed = item;
        changed[key] = std::move(value);
        return testsupport::feedDocument({changed});
    };
    auto withArchive = [&](const char* key, nlohmann::json value) {
        auto changed = item;
        changed["archive"][key] = std::move(value);
        return testsupport::feedDocument({changed});
    };
    auto without = [&](const char* key) {
        auto changed = item;
        changed.erase(key);
        return testsupport::feedDocument({changed});
    };
    // The good feed, padded with spaces to `size` bytes.
    auto padded = [&](size_t size) {
        std::string document = testsupport::feedDocument({item});
        // The spaces go in before the closing brace, where JSON allows them, so only the size
        // differs from the good feed. `size` must not be below the length of the unpadded
        // document, or the unsigned subtraction wraps round.
        document.insert(document.size() - 1, std::string(size - document.size(), ' '));
        return document;
    };
    struct Case {
        const char* name;
        std::string document;
        bool reads;
    };
    // The two sizes stand on either side of the limit: exactly `maxBytes` reads and one byte more
    // does not. "bad hex" has the right 64 characters with one that is no hex digit, while "short
    // hex" has good digits for only 31 bytes.
    const Case cases[] = {
        {"good", testsupport::feedDocument({item}), true},
        {"no items", testsupport::feedDocument({}), true},
        {"1 MiB", padded(UpdateFeed::maxBytes), true},
        {"1 MiB + 1", padded(UpdateFeed::maxBytes + 1), false},
        {"not JSON", "<rss/>", false},
        {"another format", R"({"format":"other","version":1,"items":[]})", false},
        {"version 2", R"({"format":"fenwarden-update-feed","version":2,"items":[]})", false},
        {"items not a list", R"({"format":"fenwarden-update-feed","version":1,"items":{}})", false},
        {"build 1.x", with("build", "1.x"), false},
        {"build 1..4", with("build", "1..4"), false},
        {"build as a number", with("build", 140), false},
        {"no version", without("version"), false},
        {"no notes", without("notes"), false},
        {"published not a date", with("published", "yesterday"), false},
        {"length -1", withArchive("length", -1), false},
        {"length 1.5", withArchive("length", 1.5), false},
        {"bad hex", withArchive("sha256", std::string(63, 'a') + "g"), false},
        {"short hex", withArchive("sha256", std::string(62, 'a')), false},
        {"http url", withArchive("url", "http://updates.example/1.4.tar.gz"), false},
        {"file url", withArchive("url", "file:///tmp/x.tar.gz"), false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(UpdateFeed::parse(asBytes(each.document)).has_value(), each.reads);
    }
    const auto read = UpdateFeed::parse(asBytes(testsupport::feedDocument({item})));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->items.size(), 1u);
    EXPECT_EQ(read->items[0].version, "1.4");
    EXPECT_EQ(read->items[0].build, "140");
    EXPECT_EQ(read->items[0].notes, "<p>Better.</p>");
    EXPECT_EQ(read->items[0].archive.url, archiveURL);
    // The item was made from the text "archive", so its length is 7 and the hash is that of those
    // seven bytes.
    EXPECT_EQ(read->items[0].archive.length, 7u);
    EXPECT_EQ(read->items[0].archive.sha256, platform::crypto::sha256(asBytes("archive")));
}

TEST(UpdateFeedTest, BuildsOrderAsDottedNumbers) {
    struct Case {
        const char* one;
        const char* other;
        int order;
    };
    // Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero, so 2 equals
    // 2.0.0. The 21-digit build is more than 64 bits can hold and must still compare as the
    // larger.
    const Case cases[] = {
        {"1.10", "1.9", 1}, {"2", "2.0", 0},  {"2.0.0", "2", 0},    {"1.9", "1.10", -1},
        {"10", "9", 1},     {"007", "7", 0},  {"1.0.1", "1", 1},    {"123456789012345678901", "99", 1},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.one) + " vs " + each.other);
        const int order = fenwarden::compareBuilds(each.one, each.other);
        // Reduces the result to -1, 0 or 1, since only its sign matters: a result of 5 would count
        // as 1.
        EXPECT_EQ((order > 0) - (order < 0), each.order);
    }
    for (const char* bad : {"", "1.x", ".1", "1.", "1..2", "-1", "1 ", " 1"}) {
        EXPECT_FALSE(fenwarden::isBuild(bad)) << bad;
    }
}

TEST(UpdateFeedTest, TheNewestItemAboveTheInstalledBuild) {
    // The newest item stands in the middle, so taking the first or the last would fail, and so
    // would comparing as text, which puts 1.9 above 1.10.
    const auto feed = UpdateFeed::parse(asBytes(testsupport::feedDocument({
        feedItem("1.9", "1.9", "a", archiveURL),
        feedItem("1.10", "1.10", "b", archiveURL),
        feedItem("1.2", "1.2", "c", archiveURL),
    })));
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->newestAbove("1.9").value().version, "1.10");
    EXPECT_EQ(feed->newestAbove("1").value().version, "1.10");
    EXPECT_FALSE(feed->newestAbove("1.10"));
    // 1.10.0 equals 1.10, and an equal build is not an update.
    EXPECT_FALSE(feed->newestAbove("1.10.0"));
    EXPECT_FALSE(feed->newestAbove("2"));
    // An empty text is not a build, so nothing counts as above it, although the feed has items.
    EXPECT_FALSE(feed->newestAbove(""));
    EXPECT_FALSE(UpdateFeed{}.newestAbove("1"));
}

}  // namespace
