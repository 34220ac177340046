/*
 * Checks the systemd units and the run script by running real commands. Unit templates are read
 * from the source tree, given the path of the built daemon and written to a scratch folder, where
 * systemd-analyze judges them; those tests are skipped if the tool is absent. Every command goes
 * through run(), which returns exit status and output together, so a test can judge both.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "HostTestSupport.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, which generatedUnit() treats as failure.
std::string readAll(const fs::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The search resumes behind the inserted text, so a value that contains the key is not expanded
// again: replacing X by XX in "aXb" gives "aXXb" and stops. The key must not be empty, since an
// empty one matches everywhere.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// Its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& command) {
    // Error output is joined in, because warnings and usage texts may go there.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string output;
    char buffer[512];
    while (size_t read = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
    // Comes after reading to the end, as pclose waits for the command to exit. Death by a signal
    // gives -1, which no test expects.
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

const fs::path sources = fs::path(FENWARDEN_SOURCE_DIR) / "Resources" / "systemd";

// The unit as installed, with the built daemon, in `folder`.
fs::path generatedUnit(const std::string& source, const std::string& unit, const fs::path& folder) {
    const auto text = replaced(readAll(sources / source), "@FENWARDEN_DAEMON@", FENWARDEN_FILTER_EXECUTABLE);
    if (text.empty()) return {};
    // The temporary stream closes at the end of this statement, so the unit is complete on disk
    // before a command reads it.
    std::ofstream(folder / unit) << text;
    return folder / unit;
}

TEST(UnitFilesTest, TheUnitsPassTheServiceManagersCheck) {
    if (run("command -v systemd-analyze").first != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    const fs::path scratch = makeScratch();
    ASSERT_FALSE(scratch.empty());
    // A template is checked through one of its instances.
    const std::pair<const char*, const char*> units[] = {
        {"fenwarden-filter.service.in", "fenwarden-filter.service"},
        {"fenwarden-configure@.service.in", "fenwarden-configure@dns-proxy-enable.service"},
    };
    for (const auto& [source, unit] : units) {
        const auto generated = generatedUnit(source, unit, scratch);
        ASSERT_FALSE(generated.empty()) << source;
        const auto [status, output] = run("systemd-analyze verify '" + generated.string() + "'");
        EXPECT_EQ(status, 0) << unit << "\n" << output;
        // A unit can pass with status 0 and still draw warnings, so silence is required as well.
        EXPECT_EQ(output, "") << unit;
    }
    fs::remove_all(scratch);
}

// The service manager's own measure of the daemon's sandbox: "OK" or better.
TEST(UnitSecurityTest, TheDaemonsUnitIsExposedNoMoreThanOK) {
    if (run("command -v systemd-analyze").first != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    const fs::path scratch = makeScratch();
    ASSERT_FALSE(scratch.empty());
    const auto unit = generatedUnit("fenwarden-filter.service.in", "fenwarden-filter.service", scratch);
    // Offline mode rates the file itself instead of a unit loaded in the running service manager.
    const auto [status, output] = run("systemd-analyze security --offline=true --no-pager '" + unit.string() + "'");
    // Removed before the assertions, since a failing ASSERT would leave the test early and the
    // folder behind.
    fs::remove_all(scratch);
    const std::string overall = "Overall exposure level for fenwarden-filter.service: ";
    const size_t at = output.find(overall);
    ASSERT_NE(at, std::string::npos) << output;
    // strtod stops at the first character after the number and returns 0 if there is none, which
    // the check for more than 0 catches. A score of 4.9 passes, 5.0 fails.
    const double exposure = std::strtod(output.c_str() + at + overall.size(), nullptr);
    EXPECT_GT(exposure, 0.0) << output;
    EXPECT_LE(exposure, 4.9) << output;
}

// Arguments are read before anything is built, installed or asked of sudo.
TEST(UnitFilesTest, TheRunScriptRefusesWhatItDoesNotKnow) {
    const std::string script = (fs::path(FENWARDEN_SOURCE_DIR) / "scripts" / "run").string();
    // The arguments go to the shell unquoted, so "--stop --install" arrives as two. Input from
    // /dev/null keeps a prompt from hanging the test.
    for (const char* arguments : {"--bogus", "--stop --install", "install"}) {
        const auto [status, output] = run("'" + script + "' " + arguments + " </dev/null");
        EXPECT_EQ(status, 2) << arguments << "\n" << output;
        EXPECT_NE(output.find("usage: scripts/run"), std::string::npos) << arguments;
    }
}

}  // namespace
}  // namespace fenwarden::testing
