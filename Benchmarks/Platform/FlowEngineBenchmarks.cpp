/*
 * Times the FlowEngine on data segments spread over 10,000 flows. Each flow is first opened with a
 * SYN, whose question is answered with a verdict that asks to see outbound bytes. The timed loop
 * then feeds one segment per pass to the next flow and answers the question it raises, so a pass
 * covers both packet() and answer().
 */
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "Platform/ContentFilter/Netfilter/FlowEngine.h"

using platform::FlowEngine;
using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;

namespace {

constexpr size_t flowCount = 10000;
constexpr size_t segmentSize = 100;

FlowEngine::Packet packetOf(size_t flow, uint32_t id, uint32_t sequence, size_t payload, bool syn) {
    FlowEngine::Packet packet;
    packet.id = id;
    packet.family = AF_INET;
    packet.protocol = IPPROTO_TCP;
    packet.source = {192, 0, 2, 10};
    packet.destination = {198, 51, 100, static_cast<uint8_t>(flow % 250)};
    // The destination repeats every 250 flows, so the source port is what tells flows apart; the
    // highest, 20000 + 9999 = 29999, still fits 16 bits.
    packet.sourcePort = static_cast<uint16_t>(20000 + flow);
    packet.destinationPort = 443;
    packet.syn = syn;
    packet.ack = !syn;
    packet.sequence = sequence;
    packet.payload.assign(payload, 'x');
    return packet;
}

}  // namespace

// Segments through many flows whose outbound bytes are peeked: each segment is
// shown, passed and let go.
static void FlowEngine_Segments(benchmark::State& state) {
    FlowEngine engine;
    engine.ready();
    for (size_t flow = 0; flow < flowCount; ++flow) {
        auto asked = engine.packet(packetOf(flow, 1, 0, 0, true));
        engine.answer(asked.questions.front().number,
                      NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, segmentSize));
    }
    std::vector<uint64_t> offsets(flowCount, 0);
    uint32_t id = 2;
    auto step = [&](size_t flow) {
        // The SYN took sequence number 0, so data begins at 1: the third segment of a flow starts
        // at 1 + 200 = 201.
        auto shown = engine.packet(packetOf(flow, id++, static_cast<uint32_t>(1 + offsets[flow]), segmentSize, false));
        auto passed = engine.answer(shown.questions.front().number, NEFilterDataVerdict(segmentSize, segmentSize));
        offsets[flow] += segmentSize;
        return passed;
    };
    // One step outside the timing proves that an answered segment is let go; flow 0 has then had
    // its turn, so the loop starts at flow 1.
    auto first = step(0);
    if (first.verdicts.size() != 1 || first.verdicts.front().kind != FlowEngine::PacketVerdict::Kind::repeat) {
        state.SkipWithError("a passed segment did not go on");
        return;
    }
    size_t flow = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step(flow));
        if (++flow == flowCount) flow = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(FlowEngine_Segments)->Name("FlowEngine/Segments");
