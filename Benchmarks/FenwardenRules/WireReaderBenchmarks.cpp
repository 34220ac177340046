// Throughput of the readers that run on every new flow's first bytes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BuildPaths.h"
#include "FenwardenRules/Wire/HostSniffer.h"
#include "FenwardenRules/Wire/QUICInitial.h"
#include "Platform/Data/Bytes.h"
#include "Tests/FenwardenRules/Wire/WireTestData.h"

namespace {

// Reads a whole fixture as raw bytes. A file that can't be opened yields no bytes, just like an
// empty one, and either ends the entire run: a reader timed on empty input would give a
// meaninglessly fast figure.
platform::Bytes seed(const std::string& relative) {
    std::ifstream file(std::string(FENWARDEN_FIXTURES_DIR) + "/WireSeeds/" + relative, std::ios::binary);
    platform::Bytes bytes(std::istreambuf_iterator<char>(file), {});
    if (bytes.empty()) std::abort();
    return bytes;
}

// A 517-byte TLS 1.3 ClientHello with server_name and ALPN, as browsers send.
void clientHello(benchmark::State& state) {
    const platform::Bytes hello = seed("HostSniffer/client-hello-517.bin");
    for (auto _ : state) benchmark::DoNotOptimize(fenwarden::HostSniffer::host(hello));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(clientHello)->Name("HostSniffer/ClientHello");

// The 1200-byte client Initial of RFC 9001 appendix A.2.
void quicInitial(benchmark::State& state) {
    // The same datagram, and so the same connection ID, is read in every iteration;
    // quicInitialNewConnection is the counterpart where the ID changes.
    const platform::Bytes datagram = seed("QUICInitial/rfc9001-client-initial.bin");
    for (auto _ : state) benchmark::DoNotOptimize(fenwarden::QUICInitial::read(datagram));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(quicInitial)->Name("QUICInitial/Read");

// Each read a connection ID of its own, so that the key derivation shows.
void quicInitialNewConnection(benchmark::State& state) {
    constexpr size_t connections = 4096;
    const platform::Bytes hello = wiretest::helloWithName("www.example.com");
    std::vector<platform::Bytes> datagrams;
    for (size_t index = 0; index < connections; ++index) {
        wiretest::InitialPacket packet;
        // The index fills the first two bytes, high byte first, so all 4096 IDs differ: index 258
        // begins 0x01, 0x02. Initial keys are derived from this ID, so each packet needs its own.
        packet.dcid = {uint8_t(index >> 8), uint8_t(index), 0x51, 0x57, 0x08, 0x3e, 0x51, 0x57};
        // The frame starts at offset 0 and holds the whole ClientHello, so one datagram is enough
        // to find the name.
        packet.payload = wiretest::padded(wiretest::cryptoFrame(0, hello), 1162);
        datagrams.push_back(wiretest::sealPacket(packet));
    }
    // The packets differ only in their connection ID, so checking the first one stands for the
    // rest.
    if (fenwarden::QUICInitial::read(datagrams.front()).name != "www.example.com") {
        state.SkipWithError("the Initial was not read");
        return;
    }
    size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fenwarden::QUICInitial::read(datagrams[index]));
        // An ID comes round again only after the 4095 others have been read.
        index = (index + 1) % connections;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(quicInitialNewConnection)->Name("QUICInitial/ReadNewConnection");

}  // namespace
