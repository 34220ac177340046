// The site exit watch's answer for every new flow of a watched site.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FilterExtension/SiteWatch/MeasuringSiteWatch.h"
#include "Support/Platform/FakePathSource.h"

namespace {

using fenwarden::Echo;
using fenwarden::MeasuringSiteWatch;
using Outcome = fenwarden::SiteProbe::Outcome;

// Every probe answers at once with an address in the Netherlands.
class AnsweringNeighbours final : public MeasuringSiteWatch::Neighbours {
public:
    // The single path is named "tun0", the same name that `defaultRoute` gives and that the
    // benchmark passes as each flow's tunnel.
    AnsweringNeighbours() { source.set({{"tun0", 3, platform::NWInterface::InterfaceType::other}}); }
    std::optional<std::filesystem::path> settingsFile() override { return std::nullopt; }
    void writeFile(const std::string&, const std::filesystem::path&) override {}
    std::optional<std::string> country(const std::string&) override { return "NL"; }
    std::optional<std::string> defaultRoute(bool) override { return "tun0"; }
    bool isTunnel(const std::string&) override { return true; }
    bool ownProbeCarried(platform::Date) override { return false; }
    void remember(const std::vector<std::string>&, const std::string&) override {}
    std::vector<std::string> resolve(const std::string&) override { return {}; }
    // The low bound instead of a random value, so that runs do not differ by chance.
    double uniform(double low, double) override { return low; }
    std::string waiterID() override { return "waiter"; }
    const platform::Logger& log() override { return logger; }
    platform::PathSource& paths() override { return source; }
    // Like the other completions here, this one is called before the method returns: no
    // measurement waits for a network.
    void firstRealNetwork(double, MeasuringSiteWatch::AddressCompletion completion) override { completion("eth0"); }
    void firstAnswer(std::vector<std::vector<Echo>>, double, fenwarden::SiteProbe::CandidateBody,
                     MeasuringSiteWatch::OutcomeCompletion completion) override {
        completion(Outcome::echo("198.51.100.1"));
    }
    void measure(const std::string&, std::vector<Echo>, std::optional<std::string>, bool,
                 MeasuringSiteWatch::OutcomeCompletion completion) override {
        completion(Outcome::echo("198.51.100.1"));
    }
    void secureEcho(const Echo&, std::optional<std::string>, MeasuringSiteWatch::OutcomeCompletion completion) override {
        // An address other than the one the plain probes report, though `country` answers "NL" for
        // both.
        completion(Outcome::echo("203.0.113.9"));
    }
    void siteTrace(const std::string&, std::optional<std::string>, bool,
                   MeasuringSiteWatch::AddressCompletion completion) override {
        completion(std::nullopt);
    }
    void traceHostExit(std::optional<std::string>, bool, MeasuringSiteWatch::AddressCompletion completion) override {
        completion(std::nullopt);
    }

private:
    platform::Logger logger{"tech.tavrin.fenwarden.benchmark", "filter"};
    platform::FakePathSource source;
};

// Stores an exit for each of 200 watched sites first, then times only `siteExit` on flows prepared
// in advance, going round them in order.
void SiteExit(benchmark::State& state) {
    auto watch = MeasuringSiteWatch::make(std::make_shared<AnsweringNeighbours>());
    fenwarden::SiteWatchSettings settings;
    // The wait below needs exactly 200 stored exits, so the two counts must change together: with
    // any other number of sites it would spin forever.
    for (int i = 0; i < 200; ++i) {
        std::string host = "site" + std::to_string(i) + ".example";
        // "NL" is the country that the neighbours report for every address. The site also gets two
        // further names, for site 7 "cdn7.example.net" and "img.site7.example".
        settings.sites.push_back({host, true, {"NL"}, {"cdn" + std::to_string(i) + ".example.net", "img." + host}});
    }
    watch->apply(settings);
    // One question for each site before the timing starts, with the same tunnel that the timed
    // flows name.
    for (const auto& site : settings.sites) watch->siteExit({site.host}, std::string("tun0"));
    // Until every measurement is stored: the flows below find them current.
    while (!watch->read([](const MeasuringSiteWatch::Tables& t) { return t.exits.size() == 200 && t.own; }))
        std::this_thread::yield();

    // A fixed seed gives the same flows in every run, so that figures can be compared.
    std::mt19937 random(7);
    // Built before the timed loop, so that making the strings is not measured.
    std::vector<std::vector<std::string>> flows(4096);
    for (auto& names : flows) {
        size_t count = 1 + random() % 3;
        for (size_t n = 0; n < count; ++n) {
            int site = static_cast<int>(random() % 200);
            // Only a flow's last name can belong to a watched site, and does in about half of the
            // flows. With three names, the first two are misses such as "a.b.other7.example" and
            // the third may be "a.b.site7.example". That name lies two labels below the watched
            // host, so comparing whole names alone would not find it.
            bool hit = random() % 2 == 0 && n + 1 == count;
            names.push_back(hit ? "a.b.site" + std::to_string(site) + ".example"
                                : "a.b.other" + std::to_string(site) + ".example");
        }
    }
    const std::optional<std::string> tunnel = "tun0";
    size_t next = 0;
    for (auto _ : state) {
        // Keeps the compiler from dropping a call whose answer is not used.
        benchmark::DoNotOptimize(watch->siteExit(flows[next], tunnel));
        next = (next + 1) % flows.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SiteExit)->Name("SiteExitWatch/SiteExit");

}  // namespace
