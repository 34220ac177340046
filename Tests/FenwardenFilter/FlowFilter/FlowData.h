#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "FlowWorld.h"
#include "Tests/FenwardenRules/Wire/WireTestData.h"

namespace fenwarden::testing {

// A TLS ClientHello for `name` in one record, its random made of `random`;
// with `hides` it carries an encrypted hello, `name` being the outer name.
inline platform::Bytes clientHello(std::string_view name, uint8_t random = 0xAB, bool hides = false) {
    std::vector<platform::Bytes> extensions{wiretest::serverNameExtension(name)};
    if (hides) extensions.push_back(wiretest::encryptedHelloExtension());
    platform::Bytes record = wiretest::inRecords(wiretest::clientHelloMessage(extensions));
    std::fill(record.begin() + 11, record.begin() + 43, random);
    return record;
}

inline platform::Bytes helloRandom(uint8_t random) {
    return platform::Bytes(32, random);
}

inline platform::Bytes text(std::string_view bytes) {
    return platform::Bytes(bytes.begin(), bytes.end());
}

// A DNS query for `name`, type A, without the TCP length.
inline platform::Bytes dnsQuery(const std::string& name, uint16_t id = 0x1234) {
    platform::Bytes query{uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        query.push_back(uint8_t(dot - start));
        query.insert(query.end(), name.begin() + ptrdiff_t(start), name.begin() + ptrdiff_t(dot));
        start = dot + 1;
    }
    query.insert(query.end(), {0, 0, 1, 0, 1});
    return query;
}

// The flow world with the outbound data step: bytes sent through the fake
// host, and the verdicts answered to them.
class FlowDataTest : public FlowWorldTest {
protected:
    // Enforcing a black list of "blocked.example"; 192.0.2.20 lies in the
    // tunnel, 192.0.2.30 and the local address 192.168.1.5 on the real network.
    void arrangeWorld() {
        configure(Policy::Mode::enforce, Policy::ListMode::blocklist, "blocked.example");
        routes["192.0.2.20"] = "tun0";
        routes["192.0.2.30"] = "eth0";
        owners["192.168.1.5"] = "eth0";
    }
    void start() {
        enable();
        settleAll();
    }

    // Sends `bytes` and answers the verdict of the last outbound delivery.
    platform::NEFilterDataVerdict send(const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                       platform::ByteSpan bytes) {
        host->sendOutbound(flow, bytes);
        const auto deliveries = outbound(flow);
        if (deliveries.empty()) {
            ADD_FAILURE() << "no bytes were shown to the provider";
            return platform::NEFilterDataVerdict::pause();
        }
        return deliveries.back().verdict;
    }
    std::vector<platform::FakeFlowHost::Delivery> outbound(const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
        std::vector<platform::FakeFlowHost::Delivery> deliveries;
        for (const auto& delivery : host->status(flow).deliveries) {
            if (delivery.direction == platform::NETrafficDirection::outbound && !delivery.complete) {
                deliveries.push_back(delivery);
            }
        }
        return deliveries;
    }
    static platform::NEFilterNewFlowVerdict peek(size_t bytes) {
        return platform::NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, bytes);
    }
    static platform::NEFilterDataVerdict pass(size_t bytes, size_t peekBytes) {
        return platform::NEFilterDataVerdict(bytes, peekBytes);
    }
    // A flow the host never opened, for the provider's steps called directly.
    static std::shared_ptr<platform::NEFilterSocketFlow> unopened(const FlowFacts& facts) {
        return std::make_shared<platform::NEFilterSocketFlow>(socketFacts(facts));
    }
};

}  // namespace fenwarden::testing
