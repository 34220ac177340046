// Replays every fuzzing seed and every kept fuzzing finding through its
// reader, so the corpora stay readable and the findings stay fixed in CI.

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fuzz/WireFuzzTargets.h"
#include "FenwardenRules/Wire/WireTestData.h"

namespace {

struct Corpus {
    const char* reader;
    std::function<bool(platform::ByteSpan)> run;
};

TEST(SeedCorpus, EveryFileHoldsItsReadersChecks) {
    const Corpus corpora[] = {
        {"DNSMessage", wirefuzz::fuzzDNSMessage},   {"HTTPFraming", wirefuzz::fuzzHTTPFraming},
        {"HostSniffer", wirefuzz::fuzzHostSniffer}, {"TLSRecord", wirefuzz::fuzzTLSRecord},
        {"QUICInitial", wirefuzz::fuzzQUICInitial}, {"ProxyRequest", wirefuzz::fuzzProxyRequest},
    };
    for (const auto& corpus : corpora) {
        const auto folder = wiretest::fixture(std::string("WireSeeds/") + corpus.reader);
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const auto data = wiretest::readFixture(std::filesystem::relative(entry.path(), FENWARDEN_FIXTURES_DIR));
            EXPECT_TRUE(corpus.run(data)) << entry.path();
            ++files;
        }
        EXPECT_GT(files, 0u) << corpus.reader;
    }
}

}  // namespace
