/*
 * Checks the store that remembers which names an address was looked up under: what it keeps, how
 * its generations age, when it writes its JSON file and what it accepts on reading. The fixture
 * gives the store a manual clock and a writer that records the bytes before passing them on to
 * disk, so a test moves time by hand and then compares writes. The store is made on the first call
 * of store(), so a change to `file` has to come before that call.
 */
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FenwardenRules/Policy/Policy.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Storage/Files.h"
#include "Support/Numbered.h"
#include "Support/TemporaryFolder.h"

using fenwarden::LookedUpNames;
using Names = std::vector<std::string>;
using testsupport::numbered;

namespace {

class LookedUpNamesTest : public ::testing::Test {
protected:
    // Later calls return the same store, so what it remembers carries through a test. The lock
    // pairs the writer with written() and writeCount(), which read the same list.
    LookedUpNames& store() {
        if (!made) made = std::make_unique<LookedUpNames>(file, time.clock(), [this](platform::ByteSpan bytes, const std::filesystem::path& path) {
            std::lock_guard hold(writesLock);
            writes.emplace_back(bytes.begin(), bytes.end());
            return platform::writeFileAtomically(path, bytes);
        });
        return *made;
    }
    void placeFile(const std::string& text) { std::ofstream(*file) << text; }
    void TearDown() override { time.settle(); }
    // Settling first lets a pending write finish before the list is read. Gives null JSON when
    // nothing was written; the ordered type keeps the key order of the file, which one test
    // compares.
    nlohmann::ordered_json written() {
        time.settle();
        std::lock_guard hold(writesLock);
        return writes.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(writes.back());
    }
    size_t writeCount() {
        time.settle();
        std::lock_guard hold(writesLock);
        return writes.size();
    }

    platform::ManualTimeScope time;
    testsupport::TemporaryFolder folder{"fenwarden-names"};
    // Built from `folder`, so it must stay declared after it.
    std::optional<std::filesystem::path> file = folder.path() / "looked-up-names.json";
    std::mutex writesLock;
    std::vector<std::string> writes;
    // Declared last and so destroyed first, while the clock, lock and list that its writer reaches
    // through `this` still exist.
    std::unique_ptr<LookedUpNames> made;
};

TEST_F(LookedUpNamesTest, AddressesAreCanonicalNonLocalAndNamesKeepTheLastEight) {
    // Link-local and private addresses and unreadable texts are dropped. The global IPv6 address
    // loses its zone and is stored in one canonical spelling, so another spelling finds it below.
    store().remember({"fe80::1%eth0", "192.168.1.1", "2001:0DB8::0001%eth0", "8.8.8.8", "not an address", "%%"}, "Example.COM");
    EXPECT_EQ(store().names("fe80::1"), Names{});
    EXPECT_EQ(store().names("192.168.1.1"), Names{});
    EXPECT_EQ(store().names("2001:db8:0:0::1"), Names{"example.com"});
    EXPECT_EQ(store().names("8.8.8.8%lo"), Names{"example.com"});
    EXPECT_EQ(store().names("example.com"), Names{});

    // With example.com already there, eight more names make nine, one over the limit.
    for (int index = 1; index <= 8; ++index) store().remember({"8.8.8.8"}, numbered("n", index).append(".example"));
    EXPECT_EQ(store().names("8.8.8.8"), (Names{"n1.example", "n2.example", "n3.example", "n4.example", "n5.example",
                                                "n6.example", "n7.example", "n8.example"}))
        << "the ninth name pushed out the oldest";
    // A repeated name moves to the newest place and takes no new one, so n1 stays the oldest.
    store().remember({"8.8.8.8"}, "n3.example");
    EXPECT_EQ(store().names("8.8.8.8").back(), "n3.example");
    EXPECT_EQ(store().names("8.8.8.8").front(), "n1.example");
}

TEST_F(LookedUpNamesTest, GenerationsRotateAtSevenAndFourteenDaysAndEarlyAt8192) {
    store().remember({"1.1.1.1"}, "one.example");
    time.advance(LookedUpNames::generationAge + 1);
    EXPECT_EQ(store().names("1.1.1.1"), Names{"one.example"}) << "answered from the previous generation";
    store().remember({"1.1.1.1"}, "two.example");
    EXPECT_EQ(store().names("1.1.1.1"), (Names{"one.example", "two.example"})) << "copied into the current one";
    store().remember({"9.9.9.9"}, "nine.example");
    time.advance(LookedUpNames::generationAge + 1);
    store().remember({"4.4.4.4"}, "four.example");
    time.advance(LookedUpNames::generationAge + 1);
    EXPECT_EQ(store().names("4.4.4.4"), Names{"four.example"});
    EXPECT_EQ(store().names("9.9.9.9"), Names{}) << "more than 14 days since its generation began";

    LookedUpNames full(std::nullopt, time.clock(), nullptr);
    // Fills one generation with distinct addresses; index 300, for example, becomes 11.0.1.44.
    for (size_t index = 0; index < LookedUpNames::addressesPerGeneration; ++index)
        full.remember({"11." + std::to_string(index / 65536) + "." + std::to_string(index / 256 % 256) + "." +
                       std::to_string(index % 256)},
                      "many.example");
    // A known address needs no room even in a full generation. The new address after it is what
    // forces the early rotation.
    full.remember({"11.0.0.0"}, "again.example");
    full.remember({"12.0.0.1"}, "new.example");
    EXPECT_EQ(full.names("11.0.0.0"), (Names{"many.example", "again.example"})) << "from the previous generation";
    full.remember({"11.0.0.5"}, "moved.example");
    EXPECT_EQ(full.names("11.0.0.5"), (Names{"many.example", "moved.example"}));
}

TEST_F(LookedUpNamesTest, SavesAtMostEvery300SecondsOnlyWhenChangedAndClearSaves) {
    store().remember({"1.1.1.1"}, "a.example");
    EXPECT_EQ(writeCount(), 1u);
    EXPECT_EQ(written()["names"], (nlohmann::ordered_json{{"1.1.1.1", {"a.example"}}}));
    EXPECT_EQ(written().begin().key(), "since");
    store().remember({"1.1.1.1"}, "b.example");
    time.advance(300);
    store().remember({"1.1.1.1"}, "c.example");
    // The interval is exclusive: at exactly 300 s the write still waits, at 301 s it goes out.
    EXPECT_EQ(writeCount(), 1u);
    time.advance(1);
    store().remember({"1.1.1.1"}, "c.example");  // the same name again changes nothing, yet the earlier names wait
    EXPECT_EQ(writeCount(), 2u);
    store().save();
    EXPECT_EQ(writeCount(), 2u) << "nothing unsaved";

    // Clearing writes at once, though no time has passed since the second write.
    store().clear();
    EXPECT_EQ(writeCount(), 3u);
    EXPECT_EQ(written()["names"], nlohmann::ordered_json::object());
    store().save();
    EXPECT_EQ(writeCount(), 3u);
}

TEST_F(LookedUpNamesTest, TheFileIsReadInEitherFormAndFaultyFilesLoadNothing) {
    struct Row {
        const char* label;
        std::string text;
        Names names;
    } rows[] = {
        {"saved record", R"({"since":725846000.5,"names":{"1.1.1.1":["a.example","b.example"]}})", {"a.example", "b.example"}},
        {"bare map", R"({"1.1.1.1":["bare.example"]})", {"bare.example"}},
        {"names not arrays", R"({"since":1,"names":{"1.1.1.1":"a.example"}})", {}},
        {"no names", R"({"since":1})", {}},
        {"since not a number", R"({"since":"x","names":{"1.1.1.1":["a.example"]}})", {}},
        {"not JSON", "\x01\xff{", {}},
        {"an array", R"([1,2])", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        placeFile(row.text);
        // A fresh store for each row, because store() would keep the first one and never read the
        // later files.
        LookedUpNames loaded(file, time.clock(), nullptr);
        EXPECT_EQ(loaded.names("1.1.1.1"), row.names);
    }
    placeFile(R"({"since":725846000,"names":{"1.1.1.1":["old.example"]}})");
    LookedUpNames dated(file, time.clock(), nullptr);
    // The age becomes 400 + oldestAge - 399, one second past the limit.
    time.advance(LookedUpNames::oldestAge - 399);  // the file's date lies 400 s before the start
    EXPECT_EQ(dated.names("1.1.1.1"), Names{}) << "loaded names expire 14 days after the file's date";
}

TEST_F(LookedUpNamesTest, WithoutADataFolderNothingIsReadOrWritten) {
    // Must precede the first store(), which hands the path over on construction.
    file.reset();
    store().remember({"1.1.1.1"}, "a.example");
    store().save();
    EXPECT_EQ(store().names("1.1.1.1"), Names{"a.example"});
    EXPECT_EQ(writeCount(), 0u);
}

TEST_F(LookedUpNamesTest, ResponsesAreLearnedUnderTheirLookupName) {
    fenwarden::DNSMessage answer;
    answer.isResponse = true;
    answer.name = "WWW.Example.com.";
    answer.addresses = {"93.184.216.34"};
    store().learn(answer);
    EXPECT_EQ(store().names("93.184.216.34"), Names{fenwarden::Policy::lookupName("www.example.com.")});
    // The same message marked as a question teaches nothing, even with an address in it.
    answer.isResponse = false;
    answer.addresses = {"93.184.216.35"};
    store().learn(answer);
    EXPECT_EQ(store().names("93.184.216.35"), Names{});
}

}  // namespace
