/*
 * Pins the texts and the identity that a block record derives from its fields. Cases start from
 * record(), which fills in a fixed target and program, and with() then changes the few fields that
 * set a case apart. The fixture resets the static program name lookup around each test, because
 * the expected texts depend on it. Whole sentences are compared, so a new wording in the code has
 * to be repeated here.
 */
#include "Fenwarden/Core/BlockRecord.h"

#include <gtest/gtest.h>

#include "Fenwarden/Core/AppNames.h"

namespace fenwarden {
namespace {

using Reason = BlockRecord::Reason;
using Mode = Policy::ListMode;

// The ending in allowlist mode; blocklist mode takes the next one. Cases join it to an opening
// that tells how the connection left the secure route, so the mode and the route are checked as
// separate parts of one text.
constexpr auto whiteSentence = "The address isn't on the white list, so the connection was blocked.";
constexpr auto blackSentence = "The address is on the black list, so the connection was blocked.";

// Resetting on both sides keeps names left by an earlier test out of these, and leaves nothing
// behind for the next.
class BlockRecordTest : public testing::Test {
protected:
    // Programs named by path, so every name is the file's name.
    void SetUp() override { AppNames::resetForTest({}); }
    void TearDown() override { AppNames::resetForTest({}); }
};

// The label is printed only when a comparison fails, to tell which row it was.
struct ExplanationCase {
    std::string label;
    BlockRecord record;
    std::string explanation;
};

// Fields not set here keep their defaults, so a case without changes tests the plain reason. The
// mode is allowlist unless a case passes another.
BlockRecord record(Reason reason, Mode mode = Mode::allowlist) {
    BlockRecord made;
    made.target = "mail.example";
    made.app = "Mail";
    made.reason = reason;
    made.listMode = mode;
    return made;
}

// The base comes by value, so the change edits a copy and the result can go straight into a table.
// The auto parameter makes this a template that takes each lambda as it is.
BlockRecord with(BlockRecord base, auto change) {
    change(base);
    return base;
}

TEST_F(BlockRecordTest, ExplainsByTheFirstRuleThatApplies) {
    const std::vector<ExplanationCase> cases{
        {"launched by, proxy ignored",
         with(record(Reason::denied),
              [](auto& r) {
                  // With no name tables loaded, the path /usr/bin/launcher is shown as its last
                  // part, launcher.
                  r.launchedBy = "/usr/bin/launcher";
                  r.viaProxy = "internet";
              }),
         "The program was launched by launcher, which gets no internet access together with the programs it "
         "launches, so the connection was blocked."},
        {"denied through a proxy", with(record(Reason::denied), [](auto& r) { r.viaProxy = "device"; }),
         "The program is in «Always Blocked», so the connection through the proxy server was blocked."},
        {"denied", record(Reason::denied), "The program is in «Always Blocked», so the connection was blocked."},
        {"closed ignores the proxy", with(record(Reason::closed), [](auto& r) { r.viaProxy = "internet"; }),
         "The address is in «Always Blocked», so the connection was blocked."},
        {"no room ignores the proxy", with(record(Reason::noRoom), [](auto& r) { r.viaProxy = "program"; }),
         "Too many connections through the secure connection were open at once. The filter couldn't rule out that "
         "this one would go through the device's network if the secure connection dropped, so it was blocked."},
        {"internet proxy, black list",
         with(record(Reason::noSecureConnection, Mode::blocklist), [](auto& r) { r.viaProxy = "internet"; }),
         std::string("The connection went through a proxy server on the internet and was checked as a direct one. ") +
             blackSentence},
        {"device proxy", with(record(Reason::bypassed), [](auto& r) { r.viaProxy = "device"; }),
         std::string("The connection went through a proxy server on another device and was checked as a direct "
                     "one. ") +
             whiteSentence},
        {"program proxy with owner",
         with(record(Reason::excluded),
              [](auto& r) {
                  // Only this kind of proxy is shown with an owner: /opt/proxy/proxyd becomes
                  // proxyd, and without an owner the next row reads "another program".
                  r.viaProxy = "program";
                  r.proxyOwner = "/opt/proxy/proxyd";
              }),
         std::string("The connection went through the proxy server of the program proxyd, past the secure "
                     "connection. ") +
             whiteSentence},
        {"program proxy without owner", with(record(Reason::excluded), [](auto& r) { r.viaProxy = "program"; }),
         std::string("The connection went through the proxy server of another program, past the secure connection. ") +
             whiteSentence},
        {"other proxy kind", with(record(Reason::excluded, Mode::blocklist), [](auto& r) { r.viaProxy = "socks"; }),
         std::string("The connection went through a proxy server. ") + blackSentence},
        {"no secure connection, white list", record(Reason::noSecureConnection),
         std::string("There was no secure connection. ") + whiteSentence},
        {"excluded, black list", record(Reason::excluded, Mode::blocklist),
         std::string("The program of the secure connection excluded this address from its routes, and the connection "
                     "was sent directly. ") +
             blackSentence},
        {"bypassed, white list", record(Reason::bypassed),
         std::string("The program sent the connection directly through the device's network, past the secure "
                     "connection. ") +
             whiteSentence},
        {"site country",
         with(record(Reason::siteNotMet),
              [](auto& r) {
                  // The site differs from the target mail.example, so the text shows which is
                  // named. Rows below that set no site name the target instead. The proxy set here
                  // must leave no trace in the text.
                  r.site = "bank.example";
                  r.siteCountry = "DE";
                  r.viaProxy = "device";
              }),
         "Blocking on mismatch is on for the site bank.example. On this route the country of the IP address it would "
         "see is Germany, so the connection was blocked."},
        {"site countries in turn",
         with(record(Reason::siteNotMet),
              [](auto& r) {
                  // The codes are one text split at the comma, so "DE,FR" reads "Germany, France".
                  // siteInTurn selects the sentence about several countries.
                  r.site = "bank.example";
                  r.siteCountry = "DE,FR";
                  r.siteInTurn = true;
              }),
         "Blocking on mismatch is on for the site bank.example. On this route it would see IP addresses of different "
         "countries, including unsuitable ones (Germany, France), so the connection was blocked."},
        {"empty site country, no site names the target",
         with(record(Reason::siteNotMet), [](auto& r) { r.siteCountry = ""; }),
         "Blocking on mismatch is on for the site mail.example. On this route it would see an IP address of an "
         "unknown country, so the connection was blocked."},
        {"unverified", record(Reason::siteUnverified),
         "Blocking on mismatch is on for the site mail.example. The country check hasn't finished yet, so the "
         "connection was blocked."},
        {"unmeasurable", with(record(Reason::siteUnmeasurable), [](auto& r) { r.site = "tv.example"; }),
         "Blocking on mismatch is on for the site tv.example. The IP address lookup service didn't answer through the "
         "secure connection, so the connection was blocked."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.record.explanation(), c.explanation) << c.label;
}

TEST_F(BlockRecordTest, TitlesNameTheReasonAndTheLaunchingProgram) {
    // The rows are written by hand, so a new reason is checked only once it gets a row here.
    const std::vector<std::pair<Reason, std::string>> titles{
        {Reason::noSecureConnection, "No secure connection"},
        {Reason::excluded, "Address in the secure connection's exclusions"},
        {Reason::bypassed, "Connection sent directly"},
        {Reason::denied, "Internet access blocked"},
        {Reason::closed, "Address always blocked"},
        {Reason::noRoom, "Too many connections"},
        {Reason::siteNotMet, "Site sees another country"},
        {Reason::siteUnverified, "Country not checked yet"},
        {Reason::siteUnmeasurable, "Country couldn't be checked"},
    };
    for (const auto& [reason, title] : titles) EXPECT_EQ(record(reason).reasonTitle(), title) << title;

    // The launcher is added in brackets only when it is set, so the same record is checked before
    // and after.
    auto launched = record(Reason::denied);
    EXPECT_EQ(launched.programTitle(), "Mail");
    launched.launchedBy = "/usr/bin/launcher";
    EXPECT_EQ(launched.programTitle(), "Mail (launched by launcher)");
}

TEST_F(BlockRecordTest, RecordsThatDifferOnlyInCountAreUnequalButShareTheirRow) {
    auto first = record(Reason::closed, Mode::blocklist);
    // A quarter has an exact binary form, so the time prints in the id as 700000000.25 with no
    // rounding digits.
    first.time = platform::Date{700000000.25};
    auto second = first;
    // The count takes part in equality but not in id(). A row can thus show a new count and still
    // be recognized as the same row.
    second.count = 7;
    EXPECT_NE(first, second);
    EXPECT_EQ(first.id(), second.id());
    EXPECT_EQ(first.id(), "700000000.25 mail.example Mail closed blocklist");
    // The id names the program by appID when there is one and by its app name otherwise, so "Mail"
    // gives way to the path.
    second.appID = "/usr/bin/mail";
    EXPECT_EQ(second.id(), "700000000.25 mail.example /usr/bin/mail closed blocklist");
}

}  // namespace
}  // namespace fenwarden
