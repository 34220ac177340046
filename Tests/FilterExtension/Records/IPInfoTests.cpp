/*
 * Checks the IPInfo record in both directions of its coding, and the function that sorts address
 * text into public and not public. The address table sets values from both sides of several range
 * edges next to each other, so a prefix compared with the wrong length fails a row.
 */
#include "FilterExtension/Records/IPInfo.h"

#include <gtest/gtest.h>

#include "FilterExtension/Records/RecordCoding.h"
#include "RecordSamples.h"

using nlohmann::json;

namespace fenwarden {
namespace {

TEST(IPInfo, ReadsEveryFieldOfItsSample) {
    IPInfo expected{.ip = "203.0.113.7",
                    .country = "NL",
                    .org = "Example Net",
                    .region = "North Holland",
                    .byServer = true,
                    .countries = std::vector<std::string>{"NL", "DE"}};
    EXPECT_EQ(decodeRecord<IPInfo>(samples::ipInfo().dump()), expected);
}

// Required fields are written even when empty, while the unset optional ones leave no key.
TEST(IPInfo, TheExtensionsReplyWritesExactlyTheThreeRequiredKeys) {
    EXPECT_EQ(encodeRecord(IPInfo{.ip = "2001:db8::7"}), R"({"country":"","ip":"2001:db8::7","org":""})");
}

TEST(IPInfo, TellsPublicAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"8.8.8.8", true},
        {"0.1.2.3", false},
        {"10.0.0.1", false},
        {"127.0.0.1", false},
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        {"169.254.1.1", false},
        {"169.253.1.1", true},
        {"172.15.0.1", true},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"192.169.1.1", true},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"2001:db8::1", true},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", true},
        {"fd00::1", false},
        {"fc00::1", false},
        {"ff02::1", true},
        {"::2", true},
        {"::", false},
        {"::1", false},
        {"example.org", false},
        {"", false},
        {"8.8.8", false},
        {"8.8.8.8 ", false},
        {"fe80::1%eth0", false},
    };
    for (const auto& [text, isPublic] : cases) EXPECT_EQ(IPInfo::isPublicAddress(text), isPublic) << text;
}

}  // namespace
}  // namespace fenwarden
