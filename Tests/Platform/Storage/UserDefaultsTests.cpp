/*
 * Checks a store of typed settings kept in a JSON file, and the readers that take single values
 * from it. Changes are held in memory and written by a later turn of the main queue, or at once by
 * synchronize. The tests control that later turn through a ManualTimeScope and then look at the
 * file itself or load it into a second store. The reader tests need no file and work on a
 * dictionary.
 */
#include "Platform/Storage/UserDefaults.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Data/JSON.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Storage/Files.h"
#include "Support/TemporaryFolder.h"

namespace fs = std::filesystem;
using platform::Bytes;
using platform::DefaultsValue;
using platform::UserDefaults;
namespace defaults = platform::defaults;

namespace {

// The settings file lies in a subfolder that does not exist at first, so the store has to create
// it. `folder` must be declared before `file`, whose path is built from it.
class UserDefaultsTest : public testing::Test {
protected:
    void writeRawFile(std::string_view contents) {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(platform::writeFileAtomically(file, contents));
    }
    // An absent or unreadable file becomes empty text, which is no JSON, so value() throws and the
    // test fails.
    nlohmann::json storedJSON() const { return platform::parseJSON(platform::readTextFile(file).value_or("")).value(); }

    testsupport::TemporaryFolder folder{"fenwarden-defaults"};
    const fs::path file = folder.path() / "fenwarden" / "defaults.json";
    platform::ManualTimeScope time;
};

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Gives arrays within arrays: a depth of 3 gives "[[[]]]".
std::string nested(int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

}  // namespace

TEST_F(UserDefaultsTest, EveryKindRoundTripsAndKeepsItsKind) {
    // 1 and 1.0 are both here because they must come back as different kinds, and 2^60 because a
    // double cannot hold every integer of that size.
    const DefaultsValue::Dictionary stored = {
        {"flag", true},
        {"one", 1},
        {"onePoint", 1.0},
        {"large", int64_t(1) << 60},
        {"text", "ünïcode"},
        {"data", Bytes{0, 1, 254, 255}},
        {"array", DefaultsValue::Array{"a", 2, false}},
        {"dictionary", DefaultsValue::Dictionary{{"inner", DefaultsValue::Array{}}}},
        // Dictionaries that look like the file's own escapes stay dictionaries.
        {"looksLikeData", DefaultsValue::Dictionary{{"$data", "AAEC"}}},
        {"looksLikeEscape", DefaultsValue::Dictionary{{"$dict", DefaultsValue::Dictionary{}}}},
    };
    {
        UserDefaults writer(file);
        for (const auto& [key, value] : stored) writer.set(key, value);
        ASSERT_TRUE(writer.synchronize());
    }

    // A second store reads the file, so this compares what was written and not the writer's
    // memory.
    EXPECT_EQ(UserDefaults(file).persisted(), stored);
    const auto json = storedJSON();
    EXPECT_EQ(json["flag"], true);
    EXPECT_TRUE(json["one"].is_number_integer());
    EXPECT_TRUE(json["onePoint"].is_number_float());
    // JSON has no type for bytes, so they are stored as base64 under "$data": 0, 1, 254, 255
    // becomes "AAH+/w==".
    EXPECT_EQ(json["data"], (nlohmann::json{{"$data", "AAH+/w=="}}));
    // A real dictionary with the key "$data" is wrapped in "$dict"; without that it would load as
    // the bytes 0, 1, 2.
    EXPECT_EQ(json["looksLikeData"], (nlohmann::json{{"$dict", {{"$data", "AAEC"}}}}));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

TEST_F(UserDefaultsTest, FaultyFilesLoadWhatTheyCanAndAreReplacedAtTheNextWrite) {
    struct Case {
        const char* name;
        std::string contents;
        DefaultsValue::Dictionary loaded;
    };
    // The rows differ in how much survives: text that cannot be parsed, or is no object, loses
    // everything, while a readable object loses just its faulty values, as "n" shows in the last
    // row.
    const std::vector<Case> cases = {
        {"truncated", R"({"flag": true, "text": "ab)", {}},
        {"not an object", R"([true, 1])", {}},
        {"ten megabytes", "{\"text\": \"" + std::string(10'000'000, 'x') + "\"}", {}},
        // Past the depth the JSON parser builds, the file reads as no JSON.
        {"one key nested 1,000 deep", "{\"deep\": " + nested(1000) + ", \"flag\": true}", {}},
        {"null and broken data", R"({"none": null, "data": {"$data": "not base64"}, "n": 2})", {{"n", 2}}},
    };
    for (const auto& row : cases) {
        writeRawFile(row.contents);
        platform::LogCapture log;
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.persisted(), row.loaded) << row.name;
        // One message per file, even in the last row, where two values are faulty.
        EXPECT_EQ(log.messages().size(), 1u) << row.name;

        defaults.set("written", true);
        ASSERT_TRUE(defaults.synchronize()) << row.name;
        EXPECT_EQ(storedJSON()["written"], true) << row.name;
        // The file now holds what could be loaded plus the new key, so the faulty values are gone
        // from it.
        EXPECT_EQ(UserDefaults(file).persisted().size(), row.loaded.size() + 1) << row.name;
    }
}

TEST_F(UserDefaultsTest, MissingFileIsAnEmptyDomainWithoutComplaint) {
    platform::LogCapture log;
    UserDefaults defaults(file);
    EXPECT_TRUE(defaults.persisted().empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(UserDefaultsTest, ABurstOfChangesIsWrittenOnceAtTheNextMainTurn) {
    UserDefaults defaults(file);
    // The burst is one turn of the main queue, which runs on a thread of its
    // own here: a write it posted cannot overtake the burst, however slowly
    // the burst runs.
    platform::DispatchQueue::main().sync([&] {
        for (int i = 0; i < 100; ++i) defaults.set("count", i);
        defaults.set("gone", "soon");
        defaults.remove("gone");
        // Still inside the burst, so no change may have been written yet.
        EXPECT_FALSE(fs::exists(file));
    });

    time.settle();
    // The one write carries the final state: the last of the hundred values, and no trace of the
    // key that was set and removed.
    EXPECT_EQ(storedJSON(), (nlohmann::json{{"count", 99}}));

    // Nothing else was waiting to be written.
    fs::remove(file);
    time.settle();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(UserDefaultsTest, RemovingTheDomainForgetsEverythingAndDeletesTheFile) {
    UserDefaults defaults(file);
    defaults.set("setupDone", true);
    ASSERT_TRUE(defaults.synchronize());
    // Not synchronized on purpose: a write is still waiting when the domain is removed, and it
    // must not bring the file back when its turn comes.
    defaults.set("pending", 1);

    defaults.removePersistentDomain();
    time.settle();

    EXPECT_TRUE(defaults.persisted().empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST(UserDefaultsReaders, BoolReadersTakeOnlyWhatTheirKeysAccept) {
    struct Case {
        const char* name;
        std::optional<DefaultsValue> stored;
        // What the strict reader gives: a stored number is no answer, not even 0 or 1.
        std::optional<bool> boolOnly;
        // What the lenient reader gives: a number counts as true unless it is zero, so -3 and 0.5
        // are both true. Text is refused even when it says "true".
        std::optional<bool> boolOrNumber;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt, std::nullopt},
        {"true", true, true, true},
        {"false", false, false, false},
        {"integer 1", 1, std::nullopt, true},
        {"integer 0", 0, std::nullopt, false},
        {"integer -3", -3, std::nullopt, true},
        {"double 0.5", 0.5, std::nullopt, true},
        {"double 0", 0.0, std::nullopt, false},
        {"text \"true\"", "true", std::nullopt, std::nullopt},
        {"array [true]", DefaultsValue::Array{true}, std::nullopt, std::nullopt},
    };
    for (const auto& row : cases) {
        DefaultsValue::Dictionary domain;
        // The row without a value leaves the key out, which tests absence rather than an empty
        // value.
        if (row.stored) domain.emplace("key", *row.stored);
        EXPECT_EQ(defaults::readBool(domain, "key"), row.boolOnly) << row.name;
        EXPECT_EQ(defaults::readBoolOrNumber(domain, "key"), row.boolOrNumber) << row.name;
    }
}

TEST(UserDefaultsReaders, OtherReadersTakeOnlyTheirOwnKind) {
    const DefaultsValue::Dictionary domain = {
        {"text", "allowlist"},
        {"texts", DefaultsValue::Array{"a", "b"}},
        {"mixed", DefaultsValue::Array{"a", 1}},
        {"dictionary", DefaultsValue::Dictionary{{"k", 1}}},
        {"data", Bytes{7}},
    };
    EXPECT_EQ(defaults::readText(domain, "text"), "allowlist");
    EXPECT_EQ(defaults::readText(domain, "texts"), std::nullopt);
    EXPECT_EQ(defaults::readTextArray(domain, "texts"), (std::vector<std::string>{"a", "b"}));
    // One element of another kind rejects the whole array; the texts in it are not returned on
    // their own.
    EXPECT_EQ(defaults::readTextArray(domain, "mixed"), std::nullopt);
    EXPECT_EQ(defaults::readTextArray(domain, "text"), std::nullopt);
    EXPECT_EQ(defaults::readDictionary(domain, "dictionary"), (DefaultsValue::Dictionary{{"k", 1}}));
    EXPECT_EQ(defaults::readDictionary(domain, "data"), std::nullopt);
    EXPECT_EQ(defaults::readData(domain, "data"), (Bytes{7}));
    EXPECT_EQ(defaults::readData(domain, "text"), std::nullopt);
}
