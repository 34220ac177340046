#include "FenwardenRules/Policy/ReverseZone.h"

#include <gtest/gtest.h>

using namespace fenwarden;

TEST(ReverseZone, NamedAddresses) {
    struct Case {
        const char* name;
        std::optional<std::string> address;
        bool complete = false;
    } cases[] = {
        {"4.3.2.1.in-addr.arpa", "1.2.3.4", true},
        {"1.168.192.in-addr.arpa", "192.168.1.0", false},
        {"x.1.168.192.in-addr.arpa", "192.168.1.0", false},
        {"5.4.3.2.1.in-addr.arpa", "1.2.3.4", true},
        {"+4.-3.007.1.in-addr.arpa", "1.7.-3.4", true},
        {"999.1.in-addr.arpa", "1.999.0.0", false},
        {"in-addr.arpa", std::nullopt},
        {"x.in-addr.arpa", "0.0.0.0", false},
        {"b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.ip6.arpa",
         "4321:0000:0001:0002:0003:0004:0567:89ab", true},
        {"8.b.d.0.1.0.0.2.ip6.arpa", "2001:0db8:0000:0000:0000:0000:0000:0000", false},
        {"xx.8.b.d.0.1.0.0.2.ip6.arpa", "2001:0db8:0000:0000:0000:0000:0000:0000", false},
        {"example.com", std::nullopt},
        {"example.arpa", std::nullopt},
    };
    for (const auto& c : cases) {
        auto named = ReverseZone::namedAddress(c.name);
        ASSERT_EQ(named.has_value(), c.address.has_value()) << c.name;
        if (!named) continue;
        EXPECT_EQ(named->address, *c.address) << c.name;
        EXPECT_EQ(named->complete, c.complete) << c.name;
    }
}
