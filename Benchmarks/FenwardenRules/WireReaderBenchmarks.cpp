// Throughput of the readers that run on every new flow's first bytes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "FenwardenRules/Wire/HostSniffer.h"
#include "FenwardenRules/Wire/QUICInitial.h"
#include "Platform/Data/Bytes.h"

namespace {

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
    const platform::Bytes datagram = seed("QUICInitial/rfc9001-client-initial.bin");
    for (auto _ : state) benchmark::DoNotOptimize(fenwarden::QUICInitial::read(datagram));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(quicInitial)->Name("QUICInitial/Read");

}  // namespace
