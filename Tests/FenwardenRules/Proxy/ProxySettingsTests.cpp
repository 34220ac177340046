#include "FenwardenRules/Proxy/ProxySettings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

namespace {

using fenwarden::ProxyPair;
using fenwarden::ProxySettings;
using nlohmann::json;
using Pairs = std::vector<ProxyPair>;

ProxySettings parse(const json& dictionary, const std::set<std::string>& live = {}) {
    return ProxySettings::parse(dictionary, live);
}

TEST(ProxySettings, ReadsEnabledProxies) {
    EXPECT_TRUE(parse(json::object()).isEmpty());
    EXPECT_TRUE(parse(json::array()).isEmpty());

    struct Case {
        std::string name;
        json dictionary;
        Pairs pairs;
    } cases[] = {
        {"enable as number", {{"HTTPEnable", 1}, {"HTTPProxy", "proxy"}, {"HTTPPort", 3128}}, {{"proxy", "3128"}}},
        {"enable as flag", {{"HTTPSEnable", true}, {"HTTPSProxy", "p"}, {"HTTPSPort", 443}}, {{"p", "443"}}},
        {"enable as text", {{"SOCKSEnable", "1"}, {"SOCKSProxy", "p"}, {"SOCKSPort", 1080}}, {{"p", "1080"}}},
        {"enable as +1 text", {{"FTPEnable", "+1"}, {"FTPProxy", "p"}, {"FTPPort", 21}}, {{"p", "21"}}},
        {"enable as 1.0", {{"RTSPEnable", 1.0}, {"RTSPProxy", "p"}, {"RTSPPort", 554}}, {{"p", "554"}}},
        {"enable 2", {{"HTTPEnable", 2}, {"HTTPProxy", "p"}, {"HTTPPort", 80}}, {}},
        {"enable 0", {{"HTTPEnable", 0}, {"HTTPProxy", "p"}, {"HTTPPort", 80}}, {}},
        {"enable false", {{"HTTPEnable", false}, {"HTTPProxy", "p"}, {"HTTPPort", 80}}, {}},
        {"enable word", {{"HTTPEnable", "yes"}, {"HTTPProxy", "p"}, {"HTTPPort", 80}}, {}},
        {"enable missing", {{"HTTPProxy", "p"}, {"HTTPPort", 80}}, {}},
        {"host trimmed and lower-cased", {{"GopherEnable", 1}, {"GopherProxy", " \n Proxy.LAN\t"}, {"GopherPort", 70}},
         {{"proxy.lan", "70"}}},
        {"host of spaces", {{"HTTPEnable", 1}, {"HTTPProxy", "   "}, {"HTTPPort", 80}}, {}},
        {"host not text", {{"HTTPEnable", 1}, {"HTTPProxy", 5}, {"HTTPPort", 80}}, {}},
        {"port 0", {{"HTTPEnable", 1}, {"HTTPProxy", "p"}, {"HTTPPort", 0}}, {}},
        {"port 65536", {{"HTTPEnable", 1}, {"HTTPProxy", "p"}, {"HTTPPort", 65536}}, {}},
        {"port 65535", {{"HTTPEnable", 1}, {"HTTPProxy", "p"}, {"HTTPPort", 65535}}, {{"p", "65535"}}},
        {"port negative", {{"HTTPEnable", 1}, {"HTTPProxy", "p"}, {"HTTPPort", -80}}, {}},
        {"port word", {{"HTTPEnable", 1}, {"HTTPProxy", "p"}, {"HTTPPort", "eighty"}}, {}},
        {"port with space", {{"HTTPEnable", 1}, {"HTTPProxy", "p"}, {"HTTPPort", " 80"}}, {}},
        {"port 080 as text", {{"HTTPEnable", 1}, {"HTTPProxy", "p"}, {"HTTPPort", "080"}}, {{"p", "80"}}},
        {"port huge float", {{"HTTPEnable", 1}, {"HTTPProxy", "p"}, {"HTTPPort", 1e300}}, {}},
        {"same pair for two protocols",
         {{"HTTPEnable", 1}, {"HTTPProxy", "p"}, {"HTTPPort", 8080}, {"HTTPSEnable", 1}, {"HTTPSProxy", "P"},
          {"HTTPSPort", "8080"}, {"SOCKSEnable", 1}, {"SOCKSProxy", "s"}, {"SOCKSPort", 1080}},
         {{"p", "8080"}, {"s", "1080"}}},
        {"protocol order", {{"SOCKSEnable", 1}, {"SOCKSProxy", "s"}, {"SOCKSPort", 1}, {"HTTPEnable", 1},
                            {"HTTPProxy", "h"}, {"HTTPPort", 2}},
         {{"h", "2"}, {"s", "1"}}},
    };
    for (const auto& c : cases) {
        const auto settings = parse(c.dictionary);
        EXPECT_EQ(settings.pairs, c.pairs) << c.name;
        EXPECT_FALSE(settings.autoConfig) << c.name;
    }
}

TEST(ProxySettings, ReadsAutomaticConfiguration) {
    EXPECT_TRUE(parse({{"ProxyAutoConfigEnable", 1}}).autoConfig);
    EXPECT_TRUE(parse({{"ProxyAutoConfigEnable", 0}, {"ProxyAutoDiscoveryEnable", true}}).autoConfig);
    EXPECT_FALSE(parse({{"ProxyAutoConfigEnable", "on"}}).autoConfig);
    EXPECT_FALSE(parse({{"ProxyAutoConfigEnable", 1}}).isEmpty());
}

TEST(ProxySettings, ReadsScopedDictionariesOfLiveInterfacesAfterTheTopLevel) {
    const json dictionary = {
        {"HTTPEnable", 1},
        {"HTTPProxy", "top"},
        {"HTTPPort", 80},
        {"__SCOPED__",
         {{"wlan0", {{"HTTPEnable", 1}, {"HTTPProxy", "wireless"}, {"HTTPPort", 80}}},
          {"eth0", {{"HTTPEnable", 1}, {"HTTPProxy", "wired"}, {"HTTPPort", 80}, {"SOCKSEnable", 1},
                    {"SOCKSProxy", "top"}, {"SOCKSPort", 80}}},
          {"tun0", {{"HTTPEnable", 1}, {"HTTPProxy", "gone"}, {"HTTPPort", 80}, {"ProxyAutoConfigEnable", 1}}},
          {"wg0", "not a dictionary"}}},
    };
    const auto settings = parse(dictionary, {"wlan0", "eth0", "wg0"});
    EXPECT_EQ(settings.pairs, (Pairs{{"top", "80"}, {"wired", "80"}, {"wireless", "80"}}));
    EXPECT_FALSE(settings.autoConfig);
    EXPECT_EQ(parse(dictionary, {"tun0"}), (ProxySettings{{{"top", "80"}, {"gone", "80"}}, true}));
    EXPECT_EQ(parse({{"__SCOPED__", 1}, {"ProxyAutoDiscoveryEnable", 1}}, {"eth0"}), (ProxySettings{{}, true}));
}

TEST(ProxySettings, ComparesPairsInOrder) {
    const ProxySettings one{{{"a", "1"}, {"b", "2"}}, false};
    const ProxySettings other{{{"b", "2"}, {"a", "1"}}, false};
    EXPECT_NE(one, other);
    EXPECT_EQ(std::hash<ProxyPair>()({"a", "1"}), std::hash<ProxyPair>()({"a", "1"}));
}

TEST(ProxySettings, CodesPairsAsJSON) {
    const json coded = ProxyPair{"proxy.lan", "3128"};
    EXPECT_EQ(coded, (json{{"host", "proxy.lan"}, {"port", "3128"}}));
    EXPECT_EQ(platform::readValue<ProxyPair>(coded), (ProxyPair{"proxy.lan", "3128"}));
    EXPECT_FALSE(platform::readValue<ProxyPair>(json{{"host", "p"}}));
    EXPECT_FALSE(platform::readValue<ProxyPair>(json{{"host", "p"}, {"port", 80}}));
}

}  // namespace
