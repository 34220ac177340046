// Country lookups as the traffic statistics make them for every new connection.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "FilterExtension/Records/SiteProbe/GeoDB.h"
#include "FilterExtension/Records/SiteProbe/GeoIPWriter.h"

namespace {

// Each range carries only its start and a value. The starts are sorted, and the first is forced to
// 0 so that no key lies below them all. `count` must be at least 1, since `front` needs an
// element.
template <typename Key, typename Random>
std::vector<fenwarden::GeoIPWriter::Range<Key, uint8_t>> randomRanges(Random& random, size_t count) {
    std::vector<Key> starts(count);
    for (auto& start : starts) start = Key(random());
    starts.front() = 0;
    std::sort(starts.begin(), starts.end());
    std::vector<fenwarden::GeoIPWriter::Range<Key, uint8_t>> ranges;
    // The value is an index from 0 to 249 into the 250 countries `largeDatabase` makes, so the two
    // numbers must change together.
    for (auto start : starts) ranges.push_back({start, uint8_t(random() % 250)});
    return ranges;
}

// A database the size of the real one: 200,000 IPv4 and 300,000 IPv6 ranges.
std::unique_ptr<const fenwarden::GeoDB> largeDatabase(std::mt19937_64& random) {
    fenwarden::GeoIPWriter writer;
    writer.version = "benchmark";
    // Two letters count in base 26: index 0 gives "aa", 27 gives "bb" and 249 gives "jp", so no
    // code repeats.
    for (int index = 0; index < 250; ++index)
        writer.countries.push_back({char('a' + index / 26 % 26), char('a' + index % 26)});
    writer.c4 = randomRanges<uint32_t>(random, 200000);
    writer.c6 = randomRanges<uint64_t>(random, 300000);
    writer.a4 = {{0, 0xffffffff}};
    writer.a6 = {{0, 0xffffffff}};
    writer.r4 = {{0, 0xffff}};
    writer.r6 = {{0, 0xffff}};
    // The buffer is local to this function; handing over the shared pointer as well lets the
    // database hold on to it after the return.
    auto bytes = std::make_shared<platform::Bytes>(writer.bytes());
    return fenwarden::GeoDB::make(*bytes, bytes, "en");
}

// Both families mixed, as connections come.
std::vector<std::string> mixedAddresses(std::mt19937_64& random, size_t count) {
    std::vector<std::string> addresses;
    for (size_t index = 0; index < count; ++index) {
        char text[INET6_ADDRSTRLEN];
        if (index % 2 == 0) {
            uint32_t address = htonl(uint32_t(random()));
            ::inet_ntop(AF_INET, &address, text, sizeof text);
        } else {
            uint8_t address[16];
            for (auto& byte : address) byte = uint8_t(random());
            // Keeps the low four bits and sets the high ones to 2, so 0xb7 becomes 0x27 and the
            // address falls in global unicast space.
            address[0] = 0x20 | (address[0] & 0x0f);
            ::inet_ntop(AF_INET6, address, text, sizeof text);
        }
        addresses.push_back(text);
    }
    return addresses;
}

// The fixed seed gives each run the same data, as long as the database is drawn before the
// addresses.
void country(benchmark::State& state) {
    std::mt19937_64 random(42);
    auto database = largeDatabase(random);
    if (!database) std::abort();
    const auto addresses = mixedAddresses(random, 4096);
    // One lookup per family must succeed before timing starts; `addresses[1]` is IPv6 because odd
    // indexes are.
    if (!database->country("0.0.0.0") || !database->country(addresses[1])) std::abort();
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(database->country(addresses[next]));
        next = (next + 1) % addresses.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(country)->Name("GeoDB/Country");

}  // namespace
