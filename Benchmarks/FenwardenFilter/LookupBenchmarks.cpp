/*
 * Times the store of looked-up names, by finding one address and by learning a name, and then the
 * whole path of a DNS question and its answer through Lookups. That path notes the question,
 * matches the answer to it and hands the addresses to the store. Each benchmark also checks that
 * the store learned something, so an idle path is not timed as a fast one.
 */
#include <benchmark/benchmark.h>

#include "FenwardenFilter/NetworkWatch/AskedQuestions.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/Lookups.h"
#include "Platform/Dispatch/ManualClock.h"

namespace {

using fenwarden::LookedUpNames;

// Index 1234 gives 1234 / 256 = 4 and 1234 % 256 = 210, so 93.184.4.210. Addresses are distinct
// for the first 65,536 indices.
std::string address(int index) { return "93.184." + std::to_string(index / 256 % 256) + "." + std::to_string(index % 256); }

// A look-up under the store's lock among 4096 known addresses.
void lookedUpNamesLookUp(benchmark::State& state) {
    platform::ManualClock clock;
    LookedUpNames names(std::nullopt, clock, nullptr);
    for (int index = 0; index < 4096; ++index) names.remember({address(index)}, "site" + std::to_string(index) + ".example");
    const std::string wanted = address(1234);
    if (names.names(wanted).empty()) return state.SkipWithError("nothing learned");
    for (auto _ : state) {
        // The caller holds the lock around lookUp, while names() above is called without it.
        std::lock_guard hold(names.lock);
        benchmark::DoNotOptimize(names.lookUp(wanted));
    }
}
BENCHMARK(lookedUpNamesLookUp)->Name("LookedUpNames/LookUp");

// Learning a name for an answer's address, alternating names so each call changes the list.
void lookedUpNamesRemember(benchmark::State& state) {
    platform::ManualClock clock;
    LookedUpNames names(std::nullopt, clock, nullptr);
    const std::vector<std::string> addresses{"93.184.216.34"};
    const std::string first = "a.example", second = "b.example";
    bool flip = false;
    for (auto _ : state) {
        names.remember(addresses, (flip = !flip) ? first : second);
    }
    if (names.names("93.184.216.34").empty()) state.SkipWithError("nothing learned");
}
BENCHMARK(lookedUpNamesRemember)->Name("LookedUpNames/Remember");

// Writes the high byte first, as DNS messages need: 0x8180 becomes 0x81, 0x80.
void append16(platform::Bytes& out, uint16_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

platform::Bytes dnsMessage(bool response) {
    platform::Bytes out;
    // Question and answer share the identifier 0x4242, so that one can be matched to the other;
    // only the flags and the count of answers differ.
    for (uint16_t word : {uint16_t(0x4242), uint16_t(response ? 0x8180 : 0x0100), uint16_t(1), uint16_t(response ? 1 : 0),
                          uint16_t(0), uint16_t(0)})
        append16(out, word);
    const platform::Bytes name{3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
    out.insert(out.end(), name.begin(), name.end());
    append16(out, 1);
    append16(out, 1);
    if (response) {
        out.insert(out.end(), name.begin(), name.end());
        // The record's lifetime is 32 bits wide and so takes two words, 0 and 300; the final 4 is
        // the number of address bytes that follow.
        for (uint16_t word : {uint16_t(1), uint16_t(1), uint16_t(0), uint16_t(300), uint16_t(4)}) append16(out, word);
        for (uint8_t byte : {93, 184, 216, 34}) out.push_back(byte);
    }
    return out;
}

// A question noted on a flow, its answer matched to it and learned.
void lookupsNoteAndLearn(benchmark::State& state) {
    platform::ManualClock clock;
    LookedUpNames names(std::nullopt, clock, nullptr);
    fenwarden::AskedQuestions questions;
    fenwarden::Lookups::Services services;
    // These functions refer to the clock, the questions and the names above, which must outlive
    // `lookups`.
    services.now = [&clock] { return clock.now(); };
    services.noteAsked = [&](const fenwarden::DNSMessage& message, const platform::UUID& flow, platform::Date at) {
        questions.note(message, flow, at);
    };
    services.answered = [&](const fenwarden::DNSMessage& message, const platform::UUID& flow, platform::Date now) {
        return questions.answered(message, flow, now);
    };
    services.rememberNames = [&](const std::vector<std::string>& addresses, const std::string& name) {
        names.remember(addresses, name);
    };
    services.addOn = [] { return std::shared_ptr<fenwarden::FilterAddOn>(); };
    const fenwarden::Lookups lookups(services, platform::Logger("tech.tavrin.fenwarden", "bench"));
    const platform::Bytes query = dnsMessage(false), answer = dnsMessage(true);
    const platform::UUID flow = platform::UUID::random();
    // The question has to be noted first and on the same flow, since the answer is matched against
    // what was asked there.
    lookups.noteQuestion(query, false, flow);
    lookups.learn(answer, false, flow);
    if (names.names("93.184.216.34").empty()) return state.SkipWithError("nothing learned");
    for (auto _ : state) {
        lookups.noteQuestion(query, false, flow);
        lookups.learn(answer, false, flow);
    }
}
BENCHMARK(lookupsNoteAndLearn)->Name("Lookups/NoteAndLearn");

}  // namespace
