/*
 * Lets a test queue verdicts beforehand and read back afterwards what the provider was handed. The
 * data handlers and the outbound completion share one private function that records the call and
 * takes the next verdict under a single lock, so records and answers stay in step when flows run
 * on another thread. Reports are collected under the same lock, but the new-flow callback runs
 * outside it.
 */
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/ContentFilter/NEFilterDataProvider.h"

// A provider for host tests: it answers new flows with `newFlowVerdict` and
// data with the queued answers of its direction (allow once they run out), and
// records what it was shown.
class ScriptedProvider : public platform::NEFilterDataProvider {
public:
    // A completion is recorded with offset 0 and no bytes, so only `complete` tells it from an
    // empty piece of data at the start.
    struct Seen {
        platform::NETrafficDirection direction;
        uint64_t offset;
        std::string bytes;
        bool complete;

        bool operator==(const Seen&) const = default;
        // GoogleTest finds this by argument-dependent lookup and prints it when an expectation
        // fails: outbound "ab" at offset 4 reads `out 4 "ab"`.
        friend void PrintTo(const Seen& seen, std::ostream* out) {
            *out << (seen.direction == platform::NETrafficDirection::inbound ? "in " : "out ")
                 << (seen.complete ? "complete" : std::to_string(seen.offset) + " \"" + seen.bytes + "\"");
        }
    };

    // Called without the lock, so set it before flows arrive on another thread; an empty function
    // would throw when called.
    std::function<platform::NEFilterNewFlowVerdict()> newFlowVerdict = [] {
        return platform::NEFilterNewFlowVerdict::allow();
    };

    // Appends, so repeated calls extend the script and answers not yet used keep their place.
    void answerOutbound(std::vector<platform::NEFilterDataVerdict> verdicts) {
        std::lock_guard guard(lock);
        outboundAnswers.insert(outboundAnswers.end(), verdicts.begin(), verdicts.end());
    }
    void answerInbound(std::vector<platform::NEFilterDataVerdict> verdicts) {
        std::lock_guard guard(lock);
        inboundAnswers.insert(inboundAnswers.end(), verdicts.begin(), verdicts.end());
    }
    // Returns a copy taken under the lock, so later calls to the provider do not change what the
    // test is looking at.
    std::vector<Seen> seen() const {
        std::lock_guard guard(lock);
        return shown;
    }
    std::vector<platform::NEFilterReport> reports() const {
        std::lock_guard guard(lock);
        return received;
    }

    platform::NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<platform::NEFilterFlow>&) override {
        return newFlowVerdict();
    }
    platform::NEFilterDataVerdict handleOutboundData(const std::shared_ptr<platform::NEFilterFlow>&,
                                                     uint64_t offset, platform::ByteSpan bytes) override {
        return answer(platform::NETrafficDirection::outbound, offset, bytes, false);
    }
    // Takes its verdict from the same queue as outbound data: after two pieces of data, the third
    // queued answer decides the completion.
    platform::NEFilterDataVerdict handleOutboundDataComplete(const std::shared_ptr<platform::NEFilterFlow>&) override {
        return answer(platform::NETrafficDirection::outbound, 0, {}, true);
    }
    platform::NEFilterDataVerdict handleInboundData(const std::shared_ptr<platform::NEFilterFlow>&,
                                                    uint64_t offset, platform::ByteSpan bytes) override {
        return answer(platform::NETrafficDirection::inbound, offset, bytes, false);
    }
    void handle(const platform::NEFilterReport& report) override {
        std::lock_guard guard(lock);
        received.push_back(report);
    }

private:
    platform::NEFilterDataVerdict answer(platform::NETrafficDirection direction, uint64_t offset,
                                         platform::ByteSpan bytes, bool complete) {
        std::lock_guard guard(lock);
        // Recorded before a verdict is picked, so calls that find the queue empty show up too; the
        // bytes are copied because the span does not own them.
        shown.push_back(Seen{direction, offset, std::string(platform::asText(bytes)), complete});
        auto& answers = direction == platform::NETrafficDirection::inbound ? inboundAnswers : outboundAnswers;
        if (answers.empty()) return platform::NEFilterDataVerdict::allow();
        auto verdict = answers.front();
        answers.pop_front();
        return verdict;
    }

    mutable std::mutex lock;
    std::deque<platform::NEFilterDataVerdict> outboundAnswers;
    std::deque<platform::NEFilterDataVerdict> inboundAnswers;
    std::vector<Seen> shown;
    std::vector<platform::NEFilterReport> received;
};
