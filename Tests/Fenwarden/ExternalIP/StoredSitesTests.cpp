/*
 * Checks that stored sites survive damage and that nothing unreadable is lost by saving. Reading
 * splits the stored array into usable sites and elements it can't read; saving writes the sites
 * first and puts those elements back behind them. A value that is no readable array at all is
 * copied to a second key before it is overwritten.
 */
#include "Fenwarden/ExternalIP/StoredSites.h"

#include <string>

#include <gtest/gtest.h>

#include "Platform/Logging/LogCapture.h"
#include "Tests/Support/TemporaryFolder.h"

using fenwarden::Site;
using fenwarden::StoredSites;
using platform::Bytes;
using platform::DefaultsValue;

namespace {

Bytes dataOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string bank = R"({"id":"00000000-0000-0000-0000-000000000001","host":"bank.example"})";
// Valid JSON but not a valid site, since its host is a number. The additional field shows that
// contents unknown to the reader survive too.
const std::string broken = R"({"id":"00000000-0000-0000-0000-000000000002","host":7,"future":[1,2]})";
const std::string shop = R"({"id":"00000000-0000-0000-0000-000000000003","host":"shop.example","name":"Shop"})";

class StoredSitesTest : public testing::Test {
protected:
    // Declared before defaults, whose file lies in this folder.
    testsupport::TemporaryFolder folder{"stored-sites"};
    platform::UserDefaults defaults{folder.path() / "defaults.json"};
};

}  // namespace

TEST_F(StoredSitesTest, OneBadElementCostsOnlyItself) {
    platform::LogCapture log;
    auto stored = StoredSites::read({{"ipSites", dataOf("[" + bank + "," + broken + "," + shop + "]")}});
    ASSERT_EQ(stored.sites().size(), 2u);
    EXPECT_EQ(stored.sites()[0].host, "bank.example");
    EXPECT_EQ(stored.sites()[1].name, "Shop");
    EXPECT_EQ(log.records().size(), 1u);

    std::vector<Site> edited{stored.sites()[1]};
    stored.save(defaults, edited);
    const auto persisted = defaults.persisted();  // a copy: the pointer below reads into it
    const Bytes* saved = persisted.at("ipSites").getIf<Bytes>();
    ASSERT_TRUE(saved);
    // The unread element moves behind the edited sites but keeps its exact text, including the
    // unknown field.
    EXPECT_EQ(text(*saved), "[" + shop + "," + broken + "]");
    // The array itself was readable, so there is no need for the copy of the whole value.
    EXPECT_FALSE(persisted.contains("ipSites.unread"));

    // Kept for every later save, and read back the same way.
    auto again = StoredSites::read(defaults.persisted());
    EXPECT_EQ(again.sites(), edited);
    // Removing every site still must not remove the unread element.
    again.save(defaults, {});
    EXPECT_EQ(text(*defaults.persisted().at("ipSites").getIf<Bytes>()), "[" + broken + "]");
}

TEST_F(StoredSitesTest, UnreadableValueIsCopiedAsideBeforeTheFirstSave) {
    // Four ways to be unreadable: an object in place of an array, broken JSON, a string and a
    // number. The string "[]" counts because sites are stored as bytes, so the type alone rules it
    // out.
    const DefaultsValue values[] = {dataOf("{\"host\":\"bank.example\"}"), dataOf("not json"), DefaultsValue("[]"),
                                    DefaultsValue(int64_t(3))};
    for (const DefaultsValue& value : values) {
        // Each value starts from empty defaults, or the copy made for the previous one would still
        // be there.
        defaults.removePersistentDomain();
        auto stored = StoredSites::read({{"ipSites", value}});
        EXPECT_TRUE(stored.sites().empty());
        Site site;
        site.host = "bank.example";
        stored.save(defaults, {site});
        // The copy equals the original in type as well as contents.
        EXPECT_EQ(defaults.persisted().at("ipSites.unread"), value);
        // Deleting the copy makes a repeated one visible: the second save from the same object
        // must not bring it back.
        defaults.remove("ipSites.unread");
        stored.save(defaults, {site});
        EXPECT_FALSE(defaults.persisted().contains("ipSites.unread")) << "copied aside once only";
        EXPECT_EQ(StoredSites::read(defaults.persisted()).sites(), std::vector<Site>{site});
    }
}

TEST_F(StoredSitesTest, NothingStoredIsNoSites) {
    auto stored = StoredSites::read({});
    EXPECT_TRUE(stored.sites().empty());
    // Saving no sites writes an empty array. A missing value isn't an unreadable one, so nothing
    // is copied aside.
    stored.save(defaults, {});
    EXPECT_EQ(text(*defaults.persisted().at("ipSites").getIf<Bytes>()), "[]");
    EXPECT_FALSE(defaults.persisted().contains("ipSites.unread"));
}
