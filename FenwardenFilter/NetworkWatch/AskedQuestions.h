#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/Data/UUID.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct DNSMessage;

// The DNS questions asked on each filter flow, so that an answer is learned
// only when it answers a question of its own flow, asked less than 15 s
// before. Bounded: a flow's questions are pruned at 64, the table at 4096
// flows, each time keeping what is younger than 15 s.
//
// Thread-safe: one lock, held for each whole operation.
class AskedQuestions {
public:
    struct Question {
        uint16_t id = 0;
        std::string name;  // lower case; empty without a question name
        std::optional<uint16_t> type;

        auto operator<=>(const Question&) const = default;
        bool operator==(const Question&) const = default;
    };

    static constexpr double lifetime = 15;
    static constexpr size_t mostFlows = 4096;
    static constexpr size_t mostQuestions = 64;

    static AskedQuestions& shared();

    // Records the message's question for the flow at `at`.
    void note(const DNSMessage& message, const platform::UUID& flow, platform::Date at);
    // Whether the message answers a question of the flow asked less than 15 s
    // before `now`; the question is used up either way.
    bool answered(const DNSMessage& message, const platform::UUID& flow, platform::Date now);

    size_t flowCount() const;

private:
    using Questions = std::map<Question, platform::Date>;

    static Question questionOf(const DNSMessage& message);

    mutable std::mutex lock;
    std::unordered_map<platform::UUID, Questions> asked;
};

}  // namespace fenwarden
