/*
 * Checks how log lines are rendered, masked, captured and routed. Texts are masked unless the
 * format marks them public, numbers are shown unless it marks them private, and a process-wide
 * setting can show both. The logger tests read their lines back through a LogCapture. The sink
 * tests pass the journal's signs in as arguments, so they do not depend on how the test process
 * itself was started.
 */
#include "Platform/Logging/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Logging/LogCapture.h"
#include "Platform/Logging/LogConsole.h"
#include "Platform/Logging/LogFormat.h"

using platform::LogArgument;
using platform::LogCapture;
using platform::Logger;
using platform::LogLevel;
using platform::LogRecord;
using platform::maskedLogValue;
using platform::renderLogMessage;

namespace {

// Lets a test pass plain values. The arguments are held by reference until the call ends, which
// keeps the viewed texts alive while the line is rendered.
template <typename... Arguments>
std::string render(std::string_view format, const Arguments&... arguments) {
    const std::vector<LogArgument> converted{LogArgument(arguments)...};
    return renderLogMessage(format, converted);
}

}  // namespace

// Width and precision apply to public texts, so "ab" in %{public}-5s is padded to five characters,
// but a masked value is inserted without padding. 2.25 is exact in binary, so %.1f rounds the tie
// to the even digit and gives 2.2. A uint8_t counts as a number, not as a character.
TEST(LogFormat, RendersEachConversion) {
    // Arguments only view their texts, so the texts must outlive the table.
    const std::string host = "example.com";
    const std::string one = "one";
    struct Case {
        std::string format;
        std::vector<LogArgument> arguments;
        std::string expected;
    } cases[] = {
        {"dns proxy: started", {}, "dns proxy: started"},
        {"route probe: %{public}s failed", {"en0"}, "route probe: en0 failed"},
        {"flow to %{private,mask.hash}s", {host}, "flow to " + maskedLogValue("example.com")},
        {"flow to %{private}s", {std::string_view("10.0.0.1")}, "flow to " + maskedLogValue("10.0.0.1")},
        {"flow to %s", {"10.0.0.1"}, "flow to " + maskedLogValue("10.0.0.1")},
        {"program %@", {"org.example.app"}, "program " + maskedLogValue("org.example.app")},
        {"program %{public}@", {"org.example.app"}, "program org.example.app"},
        {"errno %d", {-2}, "errno -2"},
        {"errno %{public}d", {13}, "errno 13"},
        {"%ld system rules", {long(42)}, "42 system rules"},
        {"%{public}ld rules", {int64_t(-7)}, "-7 rules"},
        {"%lld bytes", {int64_t(9'000'000'000)}, "9000000000 bytes"},
        {"%llu ms", {UINT64_MAX}, "18446744073709551615 ms"},
        {"%u flows", {7u}, "7 flows"},
        {"%04d-%02d-%02d", {2024, 3, 5}, "2024-03-05"},
        {"%02x%02x", {uint8_t(0x0a), 255}, "0aff"},
        {"%.1f s (the service %.1f s)", {2.25, 0.04}, "2.2 s (the service 0.0 s)"},
        {"control taken: %{bool}d", {true}, "control taken: true"},
        {"control taken: %{bool}d", {false}, "control taken: false"},
        {"100%% done", {}, "100% done"},
        {"%d%%", {50}, "50%"},
        {"port %{private}d", {443}, "port " + maskedLogValue("443")},
        {"[%-5s]", {"ab"}, "[" + maskedLogValue("ab") + "]"},
        {"[%{public}-5s][%{public}5s][%{public}.2s]", {"ab", "cd", "efg"}, "[ab   ][   cd][ef]"},
        {"%{public}s and %d", {one, uint64_t(2)}, "one and 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderLogMessage(c.format, c.arguments), c.expected) << c.format;
}

// A wrong conversion must not disturb the ones after it: in "%k then %d" the unknown %k uses up
// the 1, so %d still shows 2. Numbers follow the argument's own type, which is why %d shows 2 to
// the 63rd as a positive number. A conversion cut short by the end of the format is left as
// written.
TEST(LogFormat, ShowsMismatchesInsteadOfFailing) {
    struct Case {
        std::string format;
        std::vector<LogArgument> arguments;
        std::string expected;
    } cases[] = {
        {"%d and %d", {1}, "1 and <?>"},
        {"%d", {"text"}, "<?>"},
        {"%d", {1.5}, "<?>"},
        {"%.1f", {"text"}, "<?>"},
        {"%.1f", {3}, "3.0"},
        {"%{public}s", {12}, "12"},
        {"%{public}@", {true}, "true"},
        {"%{public}s", {static_cast<const char*>(nullptr)}, "(null)"},
        {"%y", {1}, "<?>"},
        {"%lq", {1}, "%lq"},
        {"%k then %d", {1, 2}, "<?> then 2"},
        {"trailing %", {}, "trailing %"},
        {"cut %{public", {"x"}, "cut %{public"},
        {"unused", {1, "x"}, "unused"},
        {"%d", {uint64_t(1) << 63}, "9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderLogMessage(c.format, c.arguments), c.expected) << c.format;
}

TEST(LogFormat, NeverShowsAPrivateValueInClear) {
    const std::string secret = "secret-host.example";
    // Includes unmarked texts, a mask without the word private, a width, and a text given to a
    // number conversion, since none of these may open a way around the masking.
    for (std::string format : {"%s", "%@", "%{private}s", "%{private,mask.hash}s", "%{mask.hash}s", "%20s",
                               "%{private}@", "%{private}d"}) {
        std::string line = render(format, secret);
        // The two halves are looked for separately, so that a value shown only in part fails as
        // well.
        EXPECT_EQ(line.find("secret"), std::string::npos) << format << ": " << line;
        EXPECT_EQ(line.find("example"), std::string::npos) << format << ": " << line;
    }
    // Numbers are shown by default, so the private mark is the only thing that hides this one.
    std::string line = render("%{private}d", 314159);
    EXPECT_EQ(line.find("314159"), std::string::npos) << line;
}

TEST(LogFormat, HashesTheSameValueTheSameWithinARun) {
    // The format is nothing but the conversion, so this string is the masked value itself. The
    // next two lines need it to be the same for each text type and for both %s and %@, so that
    // lines about one host can be matched.
    std::string first = render("%{private,mask.hash}s", "example.com");
    EXPECT_EQ(render("%s", std::string("example.com")), first);
    EXPECT_EQ(render("%@", std::string_view("example.com")), first);
    EXPECT_NE(render("%s", "example.org"), first);
    EXPECT_NE(first, "<private>");
    // Keeps the masked form short however it is built.
    EXPECT_LT(first.size(), 24u);
}

TEST(LogFormat, ShowsPrivateValuesInFullOnlyWhenAsked) {
    const std::vector<LogArgument> arguments{"203.0.113.9", 8081, "org.example.app"};
    const std::string format = "blocked %s:%{private}d from %{private,mask.hash}s";
    // With privacy shown, even values explicitly marked private appear in clear. The default used
    // below masks the same arguments.
    EXPECT_EQ(renderLogMessage(format, arguments, platform::LogPrivacy::shown),
              "blocked 203.0.113.9:8081 from org.example.app");
    EXPECT_EQ(renderLogMessage(format, arguments), "blocked " + maskedLogValue("203.0.113.9") + ":" +
                                                       maskedLogValue("8081") + " from " +
                                                       maskedLogValue("org.example.app"));
}

class LoggerTest : public testing::Test {
protected:
    // Both settings belong to the whole process, so they are put back here; otherwise a test that
    // changes them would alter the results of later ones.
    void TearDown() override {
        Logger::setDebugEnabled(false);
        platform::setProcessLogPrivacy(platform::LogPrivacy::masked);
    }

    // Lives as long as the test, and receives its lines except while an inner capture is in place.
    LogCapture capture;
    Logger logger{"tech.tavrin.fenwarden", "filter"};
};

TEST_F(LoggerTest, CapturesLevelSubsystemCategoryAndText) {
    logger.log("filter started, %ld system rules", 3);
    logger.info("dns proxy: %{public}s", "started");
    logger.error("route probe: %{public}s failed, errno %d", "eth0", 101);
    // A second logger with another category lands in the same capture, so capturing is not tied to
    // one logger.
    Logger("tech.tavrin.fenwarden", "probe").log("probe: %s", "example.com");

    std::vector<LogRecord> expected = {
        {LogLevel::defaultLevel, "tech.tavrin.fenwarden", "filter", "filter started, 3 system rules"},
        {LogLevel::info, "tech.tavrin.fenwarden", "filter", "dns proxy: started"},
        {LogLevel::error, "tech.tavrin.fenwarden", "filter", "route probe: eth0 failed, errno 101"},
        {LogLevel::defaultLevel, "tech.tavrin.fenwarden", "probe", "probe: " + maskedLogValue("example.com")},
    };
    EXPECT_EQ(capture.records(), expected);
    EXPECT_TRUE(capture.contains("dns proxy: started"));
}

TEST_F(LoggerTest, DropsDebugLinesUnlessEnabled) {
    // Set explicitly, so the test does not depend on the setting it starts with.
    Logger::setDebugEnabled(false);
    logger.debug("lookup %{public}s", "hidden");
    Logger::setDebugEnabled(true);
    logger.debug("lookup %{public}s", "shown");
    // Must stop the test on failure, because the next lines index the first record.
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, LogLevel::debug);
    EXPECT_EQ(capture.records()[0].message, "lookup shown");
}

TEST_F(LoggerTest, ShowsPrivateValuesOnlyWhileTheProcessSaysSo) {
    logger.log("flow to %s", "example.com");
    // The same logger is used before and after, so the setting has to be read for each line and
    // not when the logger is made. The line captured earlier stays masked.
    platform::setProcessLogPrivacy(platform::LogPrivacy::shown);
    logger.log("flow to %s", "example.com");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"flow to " + maskedLogValue("example.com"),
                                                            "flow to example.com"}));
}

TEST_F(LoggerTest, NestedCapturesRestoreTheOuterOne) {
    {
        // Takes over from the fixture's capture until the end of this block. The last check shows
        // that the inner line never reached the outer capture as well.
        LogCapture inner;
        logger.log("inner line");
        EXPECT_EQ(inner.messages(), std::vector<std::string>{"inner line"});
    }
    logger.log("outer line");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"outer line"});
}

TEST(LogSink, ChoosesTheJournalOnlyUnderSystemd) {
    char path[] = "/tmp/fenwarden-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The descriptor stays valid after the name is gone, so the file vanishes by itself even if an
    // assertion ends the test early.
    unlink(path);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    // Device and inode number in decimal, joined by a colon, is the form systemd uses in
    // JOURNAL_STREAM to name the stream it connected.
    std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    // The next inode number names some other file, as when a descriptor has been redirected since
    // the variable was set.
    std::string otherStream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);

    EXPECT_TRUE(platform::journalTakesLogs(stream.c_str(), nullptr, false, fd));
    EXPECT_FALSE(platform::journalTakesLogs(otherStream.c_str(), nullptr, false, fd));
    // Without a stream to compare, the second argument must be a non-empty text and the third must
    // be true; the lines below remove one condition at a time.
    EXPECT_TRUE(platform::journalTakesLogs(nullptr, "0123abcd", true, fd));
    EXPECT_FALSE(platform::journalTakesLogs(nullptr, "0123abcd", false, fd));
    EXPECT_FALSE(platform::journalTakesLogs(nullptr, "", true, fd));
    EXPECT_FALSE(platform::journalTakesLogs(nullptr, nullptr, true, fd));
    close(fd);
}

TEST(LogSink, ReachesATerminalOnlyOutsideTheJournal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal on this machine";
    struct stat status {};
    ASSERT_EQ(fstat(terminal, &status), 0);
    const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    char path[] = "/tmp/fenwarden-log-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);

    // A terminal counts only when the journal does not take the logs. The next two lines let the
    // journal claim them in its two ways, by the second and third arguments and by a matching
    // stream, and the last passes a descriptor that is no terminal.
    EXPECT_TRUE(platform::logsReachTerminal(nullptr, nullptr, true, terminal));
    EXPECT_FALSE(platform::logsReachTerminal(nullptr, "0123abcd", true, terminal));
    EXPECT_FALSE(platform::logsReachTerminal(stream.c_str(), nullptr, false, terminal));
    EXPECT_FALSE(platform::logsReachTerminal(nullptr, nullptr, true, file));
    close(file);
    close(terminal);
}
