#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FilterExtension/Host/IPCServer.h"
#include "FilterExtension/Records/FilterXPC.h"
#include "FilterExtension/Records/RecordCoding.h"
#include "Platform/Control/XPCWire.h"

namespace fenwarden::testing {
namespace {

// The daemon serves exactly the protocol the application calls.
TEST(ControlProtocolTest, TheServerExportsTheSharedProtocol) {
    EXPECT_EQ(IPCServer::interface(), FilterXPC::interface());
    EXPECT_EQ(FilterXPC::methods().size(), 20u);
}

// A subscribed list as the application accepts it: names of 6 to 14
// letters, some under a common first label, up to its 8 MB download limit.
std::string subscriptionAtTheLimit(unsigned seed) {
    constexpr size_t downloadLimit = 8'000'000;
    std::mt19937 random(seed);
    const char* labels[] = {"", "ads.", "cdn.", "track.", "www."};
    const char* ends[] = {".com", ".net", ".org", ".ru", ".info"};
    std::string list;
    while (true) {
        std::string name = labels[random() % 5];
        for (size_t letters = 6 + random() % 9; letters > 0; --letters) name += char('a' + random() % 26);
        name += ends[random() % 5];
        if (list.size() + name.size() + 1 >= downloadLimit) return list;
        list += name + "\n";
    }
}

// The longest request is the configuration: with a subscription at the
// download limit on the list page and one on "Always Blocked" it still fits
// a request frame, with room to spare.
TEST(ControlProtocolTest, AConfigurationWithTwoFullSubscriptionsFitsARequestFrame) {
    FilterConfig config;
    config.listMode = Policy::ListMode::blocklist;
    config.linkBlockText = subscriptionAtTheLimit(1);
    config.linkClosedText = subscriptionAtTheLimit(2);
    const auto document = encodeRecord(config);
    const nlohmann::json request = {
        {"id", 1},
        {"method", "setConfiguration:reply:"},
        {"args", platform::detail::encodeValues({platform::Bytes(document.begin(), document.end())})}};
    const size_t length = platform::detail::encodeFrame(request).size() - 4;
    RecordProperty("frame_bytes", std::to_string(length));
    EXPECT_LT(length, platform::detail::maximumRequestLength * 3 / 4);
}

}  // namespace
}  // namespace fenwarden::testing
