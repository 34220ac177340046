// The daemon finds the application it was installed with, through the prefix
// its manifest names, in an installation that `cmake --install` made.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "FenwardenFilter/ProgramIdentity/InstalledApplication.h"
#include "Platform/Identity/CodeIdentity.h"
#include "Tests/Support/TemporaryFolder.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;

// Under DESTDIR and another prefix than the configured one: the installation
// must find its own application, not one under the configured prefix.
constexpr const char* installPrefix = "/opt/fenwarden-install-test";

bool installDaemon(const fs::path& destination) {
    const std::string command = "DESTDIR='" + destination.string() + "' '" FENWARDEN_CMAKE_COMMAND "' --install '" +
                                FENWARDEN_BUILD_FOLDER "' --prefix " + installPrefix +
                                " --component daemon >/dev/null";
    return std::system(command.c_str()) == 0;
}

// The application as its component installs it: its program in bin/ beside
// its manifest. Any program stands in for it; its manifest names it.
bool placeApplication(const fs::path& bin) {
    std::error_code error;
    fs::create_directories(bin, error);
    fs::copy_file(FENWARDEN_TEST_CONTROL_CLIENT, bin / "fenwarden", error);
    std::ofstream(bin / "Info.json") << R"({"CFBundleIdentifier": "tech.tavrin.fenwarden", "CFBundleVersion": "1.0",)"
                                     << R"( "CFBundleShortVersionString": "1.0"})";
    return !error;
}

TEST(OwnAppBundleTest, TheInstalledDaemonFindsTheApplicationUnderItsPrefix) {
    if (geteuid() != 0) GTEST_SKIP() << "the team of an installation needs files only root may change";
    testsupport::TemporaryFolder tree("fenwarden-install");
    ASSERT_TRUE(installDaemon(tree.path()));
    const fs::path prefix = tree.path() / fs::path(installPrefix).relative_path();
    const auto daemon = platform::CodeIdentity::ofFile(prefix / "libexec/fenwarden/fenwarden-filter");
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->team) << "the installed daemon carries the build's team";
    EXPECT_EQ(InstalledApplication::bundleOf(*daemon), std::nullopt) << "no application installed yet";

    ASSERT_TRUE(placeApplication(prefix / "bin"));
    EXPECT_EQ(InstalledApplication::bundleOf(*daemon), "tech.tavrin.fenwarden");
}

}  // namespace
}  // namespace fenwarden::testing
