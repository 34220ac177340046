/*
 * Checks how a JSON manifest becomes a BundleInfo, first from parsed values and then from files on
 * disk. A missing or mistyped key costs just its own field, while a manifest that is no object,
 * cannot be parsed or does not exist gives no BundleInfo at all.
 */
#include "Platform/Storage/BundleInfo.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Storage/Files.h"

using platform::BundleInfo;

TEST(BundleInfo, ReadsTheKeysOfAManifest) {
    auto info = BundleInfo::fromJSON(nlohmann::json::parse(R"({
        "CFBundleIdentifier": "tech.tavrin.fenwarden.filter",
        "CFBundleVersion": "412",
        "CFBundleShortVersionString": "2.4.1",
        "InstallPrefix": "../..",
        "NetworkExtension": {"NEMachServiceName": "group.tech.tavrin.fenwarden.filter"},
        "Other": 1})"));
    // The fourth field, the display name, is empty because the manifest has no such key; the
    // unknown key "Other" changes nothing.
    BundleInfo expected{"tech.tavrin.fenwarden.filter", "412", "2.4.1", std::nullopt,
                        "group.tech.tavrin.fenwarden.filter", "../.."};
    EXPECT_EQ(info, expected);
}

TEST(BundleInfo, LeavesMissingOrMistypedKeysEmpty) {
    auto info = BundleInfo::fromJSON(nlohmann::json::parse(
        R"({"CFBundleIdentifier": 7, "CFBundleDisplayName": "Fenwarden", "NetworkExtension": "x"})"));
    EXPECT_EQ(info, (BundleInfo{std::nullopt, std::nullopt, std::nullopt, "Fenwarden", std::nullopt, std::nullopt}));
    // Here the outer object is right and the inner value has the wrong type, which must be handled
    // as gently as a wrong outer type.
    auto nested = BundleInfo::fromJSON(nlohmann::json::parse(R"({"NetworkExtension": {"NEMachServiceName": []}})"));
    EXPECT_EQ(nested, BundleInfo{});
    EXPECT_EQ(BundleInfo::fromJSON(nlohmann::json::array()), std::nullopt);
}

TEST(BundleInfo, ReadsAManifestFile) {
    // The process id keeps test programs running at the same time out of each other's folder.
    auto folder = std::filesystem::temp_directory_path() / ("fenwarden-bundle-" + std::to_string(getpid()));
    ASSERT_TRUE(platform::makeFolder(folder, 0700));
    ASSERT_TRUE(platform::writeFileAtomically(folder / "Info.json", std::string_view(R"({"CFBundleVersion": "1"})")));
    ASSERT_TRUE(platform::writeFileAtomically(folder / "broken.json", std::string_view("{")));
    EXPECT_EQ(BundleInfo::read(folder / "Info.json").value().bundleVersion, "1");
    EXPECT_EQ(BundleInfo::read(folder / "broken.json"), std::nullopt);
    EXPECT_EQ(BundleInfo::read(folder / "absent.json"), std::nullopt);
    std::filesystem::remove_all(folder);
}
