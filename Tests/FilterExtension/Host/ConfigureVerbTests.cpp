/*
 * Tests the saved on/off configuration from both ends: the command verbs that write or remove its
 * JSON files, and the FilterSwitch that watches the folder and starts or stops the filter provider
 * to match. Between them stands SavedConfiguration, which reads and writes the files. Every test
 * works in a scratch folder of its own. The switch tests run a real dispatch queue and wait on
 * promises for its reports, with a time limit of 20 seconds.
 */
#include "FilterExtension/Host/SavedConfiguration.h"

#include <chrono>
#include <future>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FilterExtension/Host/FilterSwitch.h"
#include "Platform/Storage/Files.h"
#include "Support/Platform/FakeFlowHost.h"
#include "HostTestSupport.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;

// What dns-proxy-enable is expected to save; filter-enable also sets the last two fields, as in
// `ourFilter`.
const SavedConfiguration ours{"tech.tavrin.fenwarden.filter", "Fenwarden", true};
const SavedConfiguration ourFilter{"tech.tavrin.fenwarden.filter", "Fenwarden", true, true, false};

class ConfigureVerbTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = makeScratch();
        ASSERT_FALSE(scratch.empty());
        // Only the path is set here. The folder is not created, because some tests check whether
        // the code under test makes it or leaves it absent.
        folder = scratch / "etc" / "fenwarden";
    }
    void TearDown() override { fs::remove_all(scratch); }

    // A missing folder counts as empty, thanks to the error code overload. Names are sorted
    // because directory iteration has no fixed order.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path scratch;
    fs::path folder;
};

TEST_F(ConfigureVerbTest, EachVerbWritesOrRemovesItsFileAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "the verbs write root-owned files";
    const struct {
        const char* verb;
        std::vector<std::string> after;
    } steps[] = {
        {"filter-enable", {"filter.json"}},
        {"dns-proxy-enable", {"dns-proxy.json", "filter.json"}},
        {"filter-enable", {"dns-proxy.json", "filter.json"}},
        {"filter-remove", {"dns-proxy.json"}},
        {"filter-remove", {"dns-proxy.json"}},
        {"dns-proxy-remove", {}},
    };
    // The steps build on each other in one folder. The repeated filter-enable and filter-remove
    // rows show that a verb whose work is already done still returns 0 and changes no file names.
    for (const auto& step : steps) {
        EXPECT_EQ(runConfigureCommand({step.verb}, folder), 0) << step.verb;
        // Nothing else, no temporary file left behind.
        EXPECT_EQ(entries(), step.after) << step.verb;
        for (const auto& name : step.after) {
            EXPECT_EQ(SavedConfiguration::read(folder / name), name == "filter.json" ? ourFilter : ours) << name;
            struct stat info {};
            ASSERT_EQ(stat((folder / name).c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u) << name;
            // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0644,
            // whatever the umask.
            EXPECT_EQ(info.st_mode & 07777, 0644u) << name;
        }
    }
}

TEST_F(ConfigureVerbTest, EnablingAFilterTurnedOffKeepsItsProviderAndDescription) {
    if (geteuid() != 0) GTEST_SKIP() << "the verbs write root-owned files";
    fs::create_directories(folder);
    // Both files start switched off. The filter's has our provider identifier, so "Mine" survives
    // and only the switch and the two later fields change; the proxy's names another provider and
    // is replaced as a whole.
    ASSERT_TRUE((SavedConfiguration{"tech.tavrin.fenwarden.filter", "Mine", false}).write(folder / "filter.json"));
    ASSERT_TRUE((SavedConfiguration{"org.example.proxy", "Theirs", false}).write(folder / "dns-proxy.json"));
    EXPECT_EQ(runConfigureCommand({"filter-enable"}, folder), 0);
    EXPECT_EQ(runConfigureCommand({"dns-proxy-enable"}, folder), 0);
    EXPECT_EQ(SavedConfiguration::read(folder / "filter.json"),
              (SavedConfiguration{"tech.tavrin.fenwarden.filter", "Mine", true, true, false}));
    // The proxy is ours again: only the filter keeps what it was saved with.
    EXPECT_EQ(SavedConfiguration::read(folder / "dns-proxy.json"), ours);
}

// Needs no root, since a refused command returns 2 before it touches the disk. Verbs are matched
// exactly: case, an extra argument or a path prefix makes them unknown.
TEST_F(ConfigureVerbTest, AnythingButOneKnownVerbIsAUsageErrorThatWritesNothing) {
    const std::vector<std::vector<std::string>> wrong = {
        {}, {"filter-disable"}, {"Filter-Enable"}, {"filter-enable", "extra"}, {""}, {"../filter-enable"}};
    for (const auto& arguments : wrong) {
        EXPECT_EQ(runConfigureCommand(arguments, folder), 2) << ::testing::PrintToString(arguments);
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ConfigureVerbTest, OnlyTheThreeKeysOfTheirTypesMakeAConfiguration) {
    fs::create_directories(folder);
    // An unknown key such as "x" is ignored. A missing key, a value of the wrong type, JSON that
    // is not an object, cut-off text and an empty file each give no configuration. An optional key
    // counts as well: filterSockets may be left out, but as the number 1 it spoils the whole file.
    const struct {
        const char* text;
        std::optional<SavedConfiguration> read;
    } cases[] = {
        {R"({"providerBundleIdentifier":"tech.tavrin.fenwarden.filter","localizedDescription":"F","isEnabled":false,"x":1})",
         SavedConfiguration{"tech.tavrin.fenwarden.filter", "F", false}},
        {R"({"providerBundleIdentifier":"tech.tavrin.fenwarden.filter","localizedDescription":"F","isEnabled":"yes"})",
         std::nullopt},
        {R"({"providerBundleIdentifier":"tech.tavrin.fenwarden.filter","isEnabled":true})", std::nullopt},
        {R"([true])", std::nullopt},
        {"{", std::nullopt},
        {R"({"providerBundleIdentifier":"p","localizedDescription":"F","isEnabled":true,"filterSockets":1})",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& example : cases) {
        ASSERT_TRUE(platform::writeFileAtomically(folder / "filter.json", std::string_view(example.text)));
        EXPECT_EQ(SavedConfiguration::read(folder / "filter.json"), example.read) << example.text;
    }
    // Enabling takes both our provider identifier and isEnabled; each of these two lines fails
    // just one of the conditions.
    EXPECT_FALSE((SavedConfiguration{"org.example.other", "Other", true}).enablesProvider());
    EXPECT_FALSE((SavedConfiguration{"tech.tavrin.fenwarden.filter", "Fenwarden", false}).enablesProvider());
}

// Notes how it was stopped.
class StopRecordingProvider final : public platform::NEFilterDataProvider {
public:
    // The list is shared with the test, so reasons from successive providers gather in one place
    // and outlast them.
    explicit StopRecordingProvider(std::shared_ptr<std::vector<platform::NEProviderStopReason>> stops)
        : stops(std::move(stops)) {}
    void stopFilter(platform::NEProviderStopReason reason, std::function<void()> completionHandler) override {
        stops->push_back(reason);
        completionHandler();
    }

private:
    std::shared_ptr<std::vector<platform::NEProviderStopReason>> stops;
};

TEST_F(ConfigureVerbTest, TheWatchStartsAndStopsTheProviderAsTheFileChanges) {
    auto host = platform::FakeFlowHost::make();
    auto stops = std::make_shared<std::vector<platform::NEProviderStopReason>>();
    auto made = std::make_shared<std::atomic<int>>(0);
    // Each turn of the switch is handed to the test through a promise, so the
    // test waits for inotify's events instead of for time.
    struct Turns {
        std::mutex lock;
        std::shared_ptr<std::promise<bool>> next;
    };
    auto turns = std::make_shared<Turns>();
    // Installs a fresh promise before making the change, so that even an immediate report finds
    // it. Returns the running state reported, or nullopt after 20 seconds without one, which keeps
    // a missing report apart from a reported false.
    auto expectTurn = [&](const std::function<void()>& change) -> std::optional<bool> {
        auto promise = std::make_shared<std::promise<bool>>();
        {
            std::lock_guard guard(turns->lock);
            turns->next = promise;
        }
        change();
        auto future = promise->get_future();
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
        return future.get();
    };
    platform::DispatchQueue queue("filter-switch-test");
    auto filter = FilterSwitch::make(
        host,
        [stops, made] {
            ++*made;
            return std::make_shared<StopRecordingProvider>(stops);
        },
        folder, queue, platform::Logger("tech.tavrin.fenwarden", "filter"), [turns](bool running) {
            std::lock_guard guard(turns->lock);
            // Taking the promise out means it is set at most once; a further report before the
            // next expectTurn finds null and is dropped instead of throwing on a promise already
            // satisfied.
            if (turns->next) std::exchange(turns->next, nullptr)->set_value(running);
        });

    queue.sync([&] { filter->start(); });  // nothing saved yet: the folder is made, the filter stays off
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(*made, 0);

    // A failed ASSERT leaves only the inner lambda, not the test; no report would follow, and
    // expectTurn would then end in nullopt.
    EXPECT_EQ(expectTurn([&] { ASSERT_TRUE(ours.write(folder / "filter.json")); }), true);
    EXPECT_EQ(host->startOutcome().completions, 1);
    auto off = ours;
    off.isEnabled = false;
    EXPECT_EQ(expectTurn([&] { ASSERT_TRUE(off.write(folder / "filter.json")); }), false);
    EXPECT_EQ(expectTurn([&] { ASSERT_TRUE(ours.write(folder / "filter.json")); }), true);
    EXPECT_EQ(expectTurn([&] { fs::remove(folder / "filter.json"); }), false);
    // The sequence on, off, on, removed needs two providers, as each start makes a new one. The
    // stop reason tells a file that says disabled from a file that is gone.
    EXPECT_EQ(*made, 2);
    EXPECT_EQ(*stops, (std::vector<platform::NEProviderStopReason>{
                          platform::NEProviderStopReason::configurationDisabled,
                          platform::NEProviderStopReason::configurationRemoved}));
    queue.sync([&] { filter->stop(platform::NEProviderStopReason::userInitiated); });
    EXPECT_EQ(stops->size(), 2u);  // nothing ran, nothing to stop
}

// The daemon reports itself ready through this: told exactly once, after the
// host's start completed when the configuration is on, at once when it is off.
TEST_F(ConfigureVerbTest, TheFirstStartIsToldOnceWhatTheConfigurationSays) {
    // The order matters: both passes share one folder, and the disabled pass relies on there being
    // no file yet.
    for (const bool enabled : {false, true}) {
        if (enabled) {
            ASSERT_TRUE(ours.write(folder / "filter.json"));
        }
        auto host = platform::FakeFlowHost::make();
        auto stops = std::make_shared<std::vector<platform::NEProviderStopReason>>();
        platform::DispatchQueue queue("filter-switch-test");
        auto filter = FilterSwitch::make(
            host, [stops] { return std::make_shared<StopRecordingProvider>(stops); }, folder, queue,
            platform::Logger("tech.tavrin.fenwarden", "filter"));
        // A second call would set the promise twice and end the test program.
        auto told = std::make_shared<std::promise<int>>();
        // Reads the completion count inside the callback, at the moment of telling. Read later, it
        // could be 1 even if the callback had come before the host's start completed.
        queue.sync([&] { filter->start([told, host] { told->set_value(host->startOutcome().completions); }); });
        auto completionsWhenTold = told->get_future();
        ASSERT_EQ(completionsWhenTold.wait_for(std::chrono::seconds(20)), std::future_status::ready) << enabled;
        EXPECT_EQ(completionsWhenTold.get(), enabled ? 1 : 0) << enabled;
        // Stops on the switch's own queue, so the provider started in the enabled pass does not
        // run on past its turn of the loop.
        queue.sync([&] { filter->stop(platform::NEProviderStopReason::userInitiated); });
    }
}

}  // namespace
}  // namespace fenwarden::testing
