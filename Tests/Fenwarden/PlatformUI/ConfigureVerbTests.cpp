/*
 * Runs the built daemon with `--configure` as a child process and checks that the application side
 * sees the files it changes. Enabling or removing a configuration goes through
 * SystemSavedConfigurations to the service manager, here VerbRunner, which cuts the verb out of
 * the unit's name, starts the daemon and reports its exit status. The observers report the file
 * changes separately, and the test takes these events one by one. A second test reads unusable
 * files directly, without the daemon.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fenwarden/PlatformUI/SavedConfigurations.h"
#include "Platform/Storage/Files.h"
#include "Fenwarden/Support/Arrivals.h"
#include "Support/TemporaryFolder.h"

extern char** environ;

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;
using Kind = SavedConfigurations::Kind;

// Runs the configure unit's command line the way the template does, with the
// built daemon and a configuration folder of the test's.
class VerbRunner final : public ServiceManager {
public:
    explicit VerbRunner(fs::path folder) : folder(std::move(folder)) {}

    // Saving a configuration must only start units, so a call to either of these two fails the
    // test.
    void activate(Completion) override { ADD_FAILURE() << "not a configuration change"; }
    void deactivate(Completion) override { ADD_FAILURE() << "not a configuration change"; }
    void startUnit(const std::string& unit, Completion completion) override {
        const std::string prefix = "fenwarden-configure@", suffix = ".service";
        EXPECT_TRUE(unit.starts_with(prefix) && unit.ends_with(suffix)) << unit;
        const int status = run(unit.substr(prefix.size(), unit.size() - prefix.size() - suffix.size()));
        // The completion is called before startUnit returns. Status 0 means no error; a status of
        // 2 becomes the message "exit 2".
        completion(status == 0 ? std::nullopt : std::optional(ServiceError{"", "exit " + std::to_string(status)}));
    }

    // Returns the daemon's exit status, or -1 when it could not be started or waited for, or was
    // ended by a signal.
    int run(const std::string& verb) const {
        std::vector<std::string> environment{"FENWARDEN_CONFIG_DIR=" + folder.string()};
        std::vector<char*> envp;
        // The pointers lead into the strings of `environment`, which must therefore stay unchanged
        // until the spawn. The child gets this one variable and nothing of the test's own
        // environment.
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // These are writable copies because argv takes non-const pointers. The verb stays a single
        // argument even if it contains a space.
        std::string program = FENWARDEN_FILTER_EXECUTABLE, option = "--configure", word = verb;
        char* argv[] = {program.data(), option.data(), word.data(), nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    fs::path folder;
};

TEST(ConfigureVerbTest, TheDaemonsVerbsChangeTheFilesAndTheApplicationSeesEachChange) {
    if (geteuid() != 0) GTEST_SKIP() << "the verbs write root-owned files";
    testsupport::TemporaryFolder scratch("fenwarden-configure");
    const fs::path folder = scratch.path() / "etc" / "fenwarden";
    // Only the parent is created, so observing starts before the configuration folder exists.
    fs::create_directories(folder.parent_path());
    // The runner and the queue are declared before the configurations that use them, and so are
    // destroyed after them.
    VerbRunner runner(folder);
    platform::DispatchQueue queue("configure-test");
    auto configurations = SystemSavedConfigurations::make(folder, runner, queue);
    testsupport::Arrivals<std::string> events;
    // Observing, loading and changing are all done on the queue, here and in the helpers below.
    auto filterChanges = queue.sync([&] {
        return configurations->observeChanges(Kind::filter, [&] { events.add("filter changed"); });
    });
    auto proxyChanges = queue.sync([&] {
        return configurations->observeChanges(Kind::dnsProxy, [&] { events.add("dns proxy changed"); });
    });
    auto loaded = [&](Kind kind) {
        std::optional<LoadedConfiguration> result;
        queue.sync([&] { configurations->load(kind, [&](LoadedConfiguration answer) { result = answer; }); });
        // An empty turn on the queue gives an answer that was queued there time to arrive before
        // `result` is read.
        queue.sync([] {});
        return result;
    };
    auto change = [&](Kind kind, bool enable) {
        // Starting with an error makes a completion that is never called show up as a failure,
        // since success is nullopt.
        std::optional<ServiceError> error{ServiceError{"unanswered", ""}};
        auto done = [&](std::optional<ServiceError> answer) { error = answer; };
        queue.sync([&] { enable ? configurations->enable(kind, done) : configurations->remove(kind, done); });
        return error;
    };
    const SavedConfiguration ourFilter{"tech.tavrin.fenwarden.filter", "Fenwarden", true, true, false};
    const SavedConfiguration ourProxy{"tech.tavrin.fenwarden.filter", "Fenwarden", true};

    // With no file there is neither a configuration nor an error.
    EXPECT_EQ(loaded(Kind::filter), LoadedConfiguration{});
    EXPECT_EQ(change(Kind::filter, true), std::nullopt);  // the folder is made too
    // Each event is taken before the next change is made, so a missing event or one of the wrong
    // kind shows at the change that caused it.
    EXPECT_EQ(events.next(), std::optional<std::string>("filter changed"));
    EXPECT_EQ(loaded(Kind::filter), (LoadedConfiguration{ourFilter, std::nullopt}));
    struct stat status {};
    ASSERT_EQ(stat((folder / "filter.json").c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits. With 0644 only the owner can
    // write, while an application without root can still read.
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    // Turned off by someone else, then on again: the description stays.
    ASSERT_TRUE((SavedConfiguration{"tech.tavrin.fenwarden.filter", "Mine", false}).write(folder / "filter.json"));
    EXPECT_EQ(events.next(), std::optional<std::string>("filter changed"));
    EXPECT_EQ(change(Kind::filter, true), std::nullopt);
    EXPECT_EQ(events.next(), std::optional<std::string>("filter changed"));
    EXPECT_EQ(loaded(Kind::filter)->configuration->localizedDescription, "Mine");

    EXPECT_EQ(change(Kind::dnsProxy, true), std::nullopt);
    EXPECT_EQ(events.next(), std::optional<std::string>("dns proxy changed"));
    EXPECT_EQ(loaded(Kind::dnsProxy), (LoadedConfiguration{ourProxy, std::nullopt}));
    EXPECT_EQ(change(Kind::dnsProxy, false), std::nullopt);
    EXPECT_EQ(events.next(), std::optional<std::string>("dns proxy changed"));
    EXPECT_EQ(change(Kind::filter, false), std::nullopt);
    EXPECT_EQ(events.next(), std::optional<std::string>("filter changed"));
    EXPECT_EQ(loaded(Kind::filter), LoadedConfiguration{});
    EXPECT_EQ(loaded(Kind::dnsProxy), LoadedConfiguration{});

    // Status 2 is the refusal of an unknown verb. The second word begins like a verb but must
    // match as a whole.
    EXPECT_EQ(runner.run("filter-disable"), 2);
    EXPECT_EQ(runner.run("filter-enable extra"), 2);
    // Neither the removals nor the refused verbs may leave a file behind.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(ConfigureVerbTest, AFileThatIsNoConfigurationIsALoadError) {
    testsupport::TemporaryFolder scratch("fenwarden-saved");
    const fs::path file = scratch.path() / "filter.json";
    // Each row fails for its own reason. In the mistyped one isEnabled is text instead of a
    // boolean; the large one is well-formed JSON with the right types, so only its
    // 70,000-character identifier can cause the refusal.
    const struct {
        const char* name;
        std::string contents;
    } bad[] = {
        {"empty", ""},
        {"not JSON", "filter on"},
        {"mistyped", R"({"providerBundleIdentifier":"p","localizedDescription":"F","isEnabled":"true"})"},
        {"too large", R"({"providerBundleIdentifier":")" + std::string(70'000, 'p') +
                          R"(","localizedDescription":"F","isEnabled":true})"},
    };
    for (const auto& example : bad) {
        ASSERT_TRUE(platform::writeFileAtomically(file, std::string_view(example.contents)));
        const auto loaded = SavedConfiguration::load(file);
        EXPECT_FALSE(loaded.configuration) << example.name;
        EXPECT_TRUE(loaded.error) << example.name;
    }
    // A link, even to a good file, is not taken.
    const fs::path good = scratch.path() / "elsewhere.json";
    ASSERT_TRUE((SavedConfiguration{"tech.tavrin.fenwarden.filter", "F", true}).write(good));
    // The name has to be free, because creating a link fails where a file exists.
    fs::remove(file);
    fs::create_symlink(good, file);
    EXPECT_TRUE(SavedConfiguration::load(file).error);
    // A missing file is the ordinary state of being switched off, unlike the link above, which is
    // an error.
    EXPECT_EQ(SavedConfiguration::load(scratch.path() / "missing.json"), LoadedConfiguration{});
}

}  // namespace
}  // namespace fenwarden::testing
