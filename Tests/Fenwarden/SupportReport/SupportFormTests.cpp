/*
 * Follows a support report from the filled form to the answer, with sending held back by a
 * FormWorld so that each phase can be seen. A form starts idle, goes to sending, and ends as sent
 * or failed; from a failure it can be sent again or taken back to idle. Later tests put the
 * service between bridge, form and updater, to check that each callback arrives where it is used.
 * The last one starts the application's shared objects, which need a child process with a home of
 * its own.
 */
#include "Fenwarden/SupportReport/SupportForm.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/SupportReport/SupportAndUpdates.h"
#include "Fenwarden/SupportReport/TechnicalReport.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/ScratchHome.h"
#include "Fenwarden/SupportReport/FormWorld.h"
#include "Support/TemporaryFolder.h"

namespace {

using fenwarden::testing::FormWorld;
using fenwarden::SupportForm;
using Answer = SupportForm::Answer;
using Failure = SupportForm::Failure;
using Phase = SupportForm::Phase;
using Step = SupportForm::Phase::Step;

// The form owns its window, so the counts live in the test as references and can be read without
// reaching into the form.
class FakeWindow final : public SupportForm::Window {
public:
    explicit FakeWindow(int& shows, int& closes) : shows(shows), closes(closes) {}
    void show() override { ++shows; }
    void close() override { ++closes; }
    int& shows;
    int& closes;
};

TEST(SupportFormTest, CanSendWithConsentAndAMessageOnly) {
    FormWorld world;
    EXPECT_FALSE(world.form->canSend());
    world.form->setMessage(" \n\t \r\n");
    world.form->consent = true;
    EXPECT_FALSE(world.form->canSend());
    // A direct send() must hold to the same rule as canSend(): a message of white space alone
    // leaves the form idle and sends nothing.
    world.form->send();
    EXPECT_EQ(world.form->phase.get(), Phase{});
    EXPECT_TRUE(world.sent.empty());

    world.form->setMessage("x");
    world.form->setEmail("not an address");  // not looked at
    EXPECT_TRUE(world.form->canSend());
    world.form->consent = false;
    EXPECT_FALSE(world.form->canSend());
    world.form->consent = true;
    // The phase is set by hand, with message and consent still in order, so that only the running
    // send can be the reason for the refusal.
    world.form->phase = Phase{Step::sending};
    EXPECT_FALSE(world.form->canSend());
}

TEST(SupportFormTest, TheMessageKeepsItsFirstTenThousandScalars) {
    FormWorld world;
    world.form->setMessage(std::string(10'001, 'a'));
    EXPECT_EQ(world.form->message(), std::string(10'000, 'a'));

    // A family emoji is five scalars, eighteen bytes.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // 9,998 letters leave room for two scalars: the first person and the joiner after it. The cut
    // counts scalars, so it may split an emoji but never a scalar's bytes.
    world.form->setMessage(std::string(9'998, 'a') + family);
    EXPECT_EQ(world.form->message(), std::string(9'998, 'a') + "\U0001F468\u200D");

    // The length is given, since a string built from the bare literal would end at the zero byte.
    const std::string withNul("a\0b", 3);
    world.form->setMessage(withNul);
    EXPECT_EQ(world.form->message(), withNul);
}

TEST(SupportFormTest, TheAddressSetterClearsTheRefusalOnlyOnAChange) {
    FormWorld world;
    world.fill();
    world.form->setEmail("a@@b.c");
    // submit() checks the address, and a bad one stops it before the phase changes; canSend() does
    // not look at the address.
    world.form->submit();
    EXPECT_TRUE(world.form->emailInvalid);
    EXPECT_EQ(world.form->phase.get(), Phase{});
    EXPECT_TRUE(world.sent.empty());

    // Setting the same text again is no change, so the refusal stays. The next text is still no
    // valid address but clears the mark, because validity is only judged again on submit.
    world.form->setEmail("a@@b.c");
    EXPECT_TRUE(world.form->emailInvalid);
    world.form->setEmail("a@@b.cd");
    EXPECT_FALSE(world.form->emailInvalid);
}

TEST(SupportFormTest, TheReportsMembers) {
    FormWorld world;
    world.fill("  Nothing loads \n");
    world.form->send();
    ASSERT_EQ(world.sent.size(), 1u);
    // The whole map is compared, so this also proves that no "email" or "report" member is sent
    // while the address is empty and the switch is off. The message arrives trimmed.
    EXPECT_EQ(world.sent[0].fields, (SupportForm::Fields{
                                        {"message", "Nothing loads"},
                                        {"app", fenwarden::appVersionLine()},
                                        {"system", fenwarden::systemVersionLine()},
                                        {"language", "en"},
                                        {"consent", "https://fenwarden.test/en/consent"},
                                    }));

    // The failure ends the sending phase; without an answer the second submit would be refused.
    world.answer(Answer::status(500));
    world.language = "ru";
    world.form->setEmail(" a@b.c ");
    world.form->attachReport = true;
    world.form->submit();
    ASSERT_EQ(world.sent.size(), 2u);
    const auto& fields = world.sent[1].fields;
    EXPECT_EQ(fields.at("email"), "a@b.c");
    // The report is sent in its compact form, while copyReport() takes the indented one.
    EXPECT_EQ(fields.at("report"), "{\"a\":1}");
    EXPECT_EQ(fields.at("language"), "ru");
    EXPECT_EQ(fields.at("consent"), "https://fenwarden.test/consent");
}

// Russian pages stand at the root of the site. Other languages get a folder with their code in
// lower case, so "zh-Hans" becomes "zh-hans".
TEST(SupportFormTest, TheConsentPageByLanguage) {
    FormWorld world;
    world.language = "ru";
    EXPECT_EQ(world.form->consentPage(), "https://fenwarden.test/consent");
    world.language = "en";
    EXPECT_EQ(world.form->consentPage(), "https://fenwarden.test/en/consent");
    world.language = "zh-Hans";
    EXPECT_EQ(world.form->consentPage(), "https://fenwarden.test/zh-hans/consent");
}

TEST(SupportFormTest, TheConsentSentenceLinksItsFirstBracketedPart) {
    using Sentence = SupportForm::ConsentSentence;
    // Each result is the text before the link, the link and the text after it. Only a "[" with a
    // "]" somewhere after it makes a link; otherwise the whole text is the first part and the link
    // is absent, which differs from the empty link of "[]".
    const std::pair<const char*, Sentence> cases[] = {
        {"I give [consent to the processing]", {"I give ", "consent to the processing", ""}},
        {"[All] of it, [twice]", {"", "All", " of it, [twice]"}},
        {"a ] b [c] d", {"a ] b ", "c", " d"}},
        {"no link here", {"no link here", std::nullopt, ""}},
        {"an [open bracket only", {"an [open bracket only", std::nullopt, ""}},
        {"closed] before [open", {"closed] before [open", std::nullopt, ""}},
        {"empty [] link", {"empty ", "", " link"}},
    };
    for (const auto& [text, sentence] : cases) EXPECT_EQ(SupportForm::splitConsent(text), sentence) << text;
}

TEST(SupportFormTest, AnswersBecomePhases) {
    struct Case {
        Answer answer;
        bool blocked;
        Phase phase;
    };
    // Only accepted() counts as success, so even the statuses 201 and 204 are server failures.
    // Without an answer, blocking is the first explanation and wins over being offline.
    const Case cases[] = {
        {Answer::accepted(), false, Phase{Step::sent}},
        {Answer::status(201), false, Phase::failed(Failure::server)},
        {Answer::status(204), false, Phase::failed(Failure::server)},
        {Answer::status(429), false, Phase::failed(Failure::busy)},
        {Answer::status(429), true, Phase::failed(Failure::busy)},  // an HTTP status is never blocked
        {Answer::status(0), false, Phase::failed(Failure::server)},
        {Answer::noAnswer(true), false, Phase::failed(Failure::offline)},
        {Answer::noAnswer(false), false, Phase::failed(Failure::server)},
        {Answer::noAnswer(false), true, Phase::failed(Failure::blocked)},
        {Answer::noAnswer(true), true, Phase::failed(Failure::blocked)},
    };
    for (const auto& [answer, blocked, phase] : cases) {
        SCOPED_TRACE(::testing::Message() << int(answer.kind) << " " << answer.code << " " << blocked);
        FormWorld world;
        world.blocked = blocked;
        world.fill();
        world.form->setEmail("a@b.c");
        world.form->attachReport = true;
        world.form->submit();
        // Submitting only reaches the sending phase; the world holds the callback until the answer
        // below.
        EXPECT_EQ(world.form->phase.get(), Phase{Step::sending});
        world.answer(answer);
        EXPECT_EQ(world.form->phase.get(), phase);
        const bool accepted = phase.step == Step::sent;
        // Only an accepted report clears the form; the report switch stays.
        EXPECT_EQ(world.form->message().empty(), accepted);
        EXPECT_EQ(world.form->email().empty(), accepted);
        EXPECT_EQ(world.form->consent.get(), !accepted);
        EXPECT_TRUE(world.form->attachReport);
    }
}

// Walks one form through its phases. A submit is refused when nothing is filled in and while a
// report is under way, and works again after a failure.
TEST(SupportFormTest, ThePhaseTable) {
    FormWorld world;
    world.form->submit();  // nothing to send
    EXPECT_EQ(world.form->phase.get(), Phase{});
    world.fill();
    world.form->submit();
    world.form->submit();  // refused while sending
    // allowAndSend() has no effect here either, because the form is sending and has not failed as
    // blocked; one report in `sent` proves all three calls.
    world.form->allowAndSend();
    EXPECT_EQ(world.sent.size(), 1u);

    world.answer(Answer::noAnswer(true));
    world.form->submit();  // Retry
    EXPECT_EQ(world.form->phase.get(), Phase{Step::sending});
    world.answer(Answer::status(503));
    world.form->back();
    EXPECT_EQ(world.form->phase.get(), Phase{});
    // Going back from idle changes nothing, and the message and consent survive the failure so the
    // user need not type them again.
    world.form->back();
    EXPECT_EQ(world.form->phase.get(), Phase{});
    EXPECT_EQ(world.form->message(), "It stopped working");
    EXPECT_TRUE(world.form->consent);
}

TEST(SupportFormTest, AllowAndSendSendsOnceTheServerIsAllowed) {
    FormWorld world;
    std::function<void()> allowed;
    // Keeps the continuation in place of changing settings, so the test decides when the server
    // counts as allowed.
    world.form->allowServer = [&](std::function<void()> then) { allowed = std::move(then); };
    world.blocked = true;
    world.fill();
    world.form->submit();
    world.answer(Answer::noAnswer(false));
    ASSERT_EQ(world.form->phase.get(), Phase::failed(Failure::blocked));

    world.form->allowAndSend();
    // The form shows sending at once, though no second report exists until the settings are in
    // force. `sent` therefore still holds one entry here and two after allowed().
    EXPECT_EQ(world.form->phase.get(), Phase{Step::sending});
    EXPECT_EQ(world.sent.size(), 1u);
    ASSERT_TRUE(allowed);
    world.blocked = false;
    allowed();
    EXPECT_EQ(world.sent.size(), 2u);
    world.answer(Answer::accepted());
    EXPECT_EQ(world.form->phase.get(), Phase{Step::sent});

    // The form may be gone by the time the daemon has the new settings.
    world.form->setMessage("again");
    world.form->consent = true;
    world.form->phase = Phase::failed(Failure::blocked);
    world.form->allowAndSend();
    // The world held the form through this pointer. The continuation kept in `allowed` outlives it
    // and must find the form gone and send nothing, so the count stays at two.
    world.form.reset();
    allowed();
    EXPECT_EQ(world.sent.size(), 2u);
}

// One window is made at the first show and used again afterwards. Closing it never cancels a
// report, and showing it resets a finished phase but not a running one.
TEST(SupportFormTest, ShowingAndClosingTheWindow) {
    FormWorld world;
    int made = 0, shows = 0, closes = 0;
    world.form->windowMaker = [&](SupportForm&) {
        ++made;
        return std::make_unique<FakeWindow>(shows, closes);
    };
    world.fill();
    world.form->submit();
    world.form->showingReport = true;
    // No window exists yet, so this close only puts away the report view and does not reach a
    // FakeWindow.
    world.form->close();  // the request goes on
    EXPECT_FALSE(world.form->showingReport);
    world.form->show();
    EXPECT_EQ(world.form->phase.get(), Phase{Step::sending});
    world.answer(Answer::status(500));
    world.form->show();
    // Showing the form after a failure starts from idle again but keeps the message, unlike the
    // accepted report further down, which empties it.
    EXPECT_EQ(world.form->phase.get(), Phase{});
    EXPECT_EQ(world.form->message(), "It stopped working");

    world.form->submit();
    world.answer(Answer::accepted());
    world.form->close();
    world.form->show();
    EXPECT_EQ(world.form->phase.get(), Phase{});
    EXPECT_TRUE(world.form->message().empty());
    EXPECT_FALSE(world.form->consent);
    EXPECT_EQ(made, 1);
    // The three shows are the one during sending, the one after the failure and the one after the
    // accepted report.
    EXPECT_EQ(shows, 3);
    EXPECT_EQ(closes, 1);  // the first close came before any window
}

TEST(SupportFormTest, CopyReportCopiesTheIndentedReport) {
    FormWorld world;
    std::vector<std::string> copied;
    world.form->copyText = [&](const std::string& text) { copied.push_back(text); };
    world.form->copyReport();
    EXPECT_EQ(copied, std::vector<std::string>{"{\n  \"a\" : 1\n}"});
}

TEST(SupportFormTest, TheBridgesFunctionsReachTheFormAndTheUpdaterThroughTheService) {
    FormWorld world;
    fenwarden::FakeUpdateService updates;
    // The service only refers to the form and the updater, so both are declared first and outlive
    // it.
    fenwarden::SupportAndUpdates service(*world.form, updates);
    int checkedAgain = 0;
    service.setCallbacks({
        .report = [](bool pretty) { return std::string(pretty ? "pretty" : "compact"); },
        .serverBlocked = [] { return true; },
        .allowServer = [](std::function<void()> then) { then(); },
        .checkAgain = [&] { ++checkedAgain; },
    });
    // One set of callbacks serves two receivers: the form gets the report and the blocking
    // question, the updater gets the blocking question and the renewed check.
    EXPECT_EQ(world.form->report(true), "pretty");
    EXPECT_TRUE(world.form->serverBlocked());
    EXPECT_TRUE(updates.callbacks.serverBlocked());
    updates.callbacks.checkAgain();
    EXPECT_EQ(checkedAgain, 1);

    // The update members are the updater's.
    updates.automatic = false;
    updates.inProgress = true;
    EXPECT_FALSE(service.automaticChecks());
    EXPECT_TRUE(service.checkInProgress());
    service.setAutomaticChecks(true);
    EXPECT_TRUE(updates.automatic);
    service.checkForUpdates();
    EXPECT_EQ(updates.checks, 1);
}

// Takes the callbacks that a started bridge gave to its own fake updater and passes them through a
// service to a separate form. The form must then give the bridge's own answers.
TEST(SupportFormTest, TheStartedBridgeAnswersTheForm) {
    fenwarden::testing::BridgeWorld world;
    FormWorld form;
    fenwarden::FakeUpdateService updates;
    fenwarden::SupportAndUpdates service(*form.form, updates);
    world.bridge->start();
    service.setCallbacks(world.updates.callbacks);
    EXPECT_EQ(form.form->report(false), world.bridge->technicalReport(false));
    EXPECT_EQ(form.form->serverBlocked(), world.bridge->serverBlocked());
    // The callbacks are still held by the form after the bridge is destroyed. They must notice
    // this and fall back to an empty report and "not blocked".
    world.bridge.reset();
    EXPECT_EQ(form.form->report(true), "{}");
    EXPECT_FALSE(form.form->serverBlocked());
}

TEST(SupportFormTest, FailureTexts) {
    EXPECT_EQ(SupportForm::failureText(Failure::busy), "The Fenwarden server is temporarily not accepting messages.");
    EXPECT_EQ(SupportForm::failureText(Failure::offline), "No connection to the Fenwarden server.");
}

}  // namespace

namespace fenwarden::testing {
namespace {

// Starts the application's own bridge over a scratch home and ends the
// process: 0 when the shared form answers with the bridge's report.
[[noreturn]] void startTheApplicationsBridge() {
    // The check runs inside the scratch home, so the shared objects are first created when the
    // environment already points there. The helper ends the process without running their
    // destructors.
    testsupport::exitWithCheckInScratchHome("support-form-shared", [] {
        testsupport::AppTestTime time;
        AppBridge& bridge = AppBridge::shared();
        bridge.start();
        time.settle();
        const std::string report = SupportForm::shared().report(false);
        // The two reports being equal is not enough: "{}" is also what a callback answers once its
        // bridge is gone, so an empty report fails the check.
        return report == bridge.technicalReport(false) && report != "{}" ? 0 : 1;
    });
}

TEST(SupportFormSharedTest, TheApplicationsBridgeAnswersTheSharedForm) {
    // In this style the child runs the test program anew instead of going on from a fork, so it
    // does not inherit shared objects or threads that earlier tests created.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The check's result arrives as the exit status: 1 means that the reports differ or are empty,
    // and a crash fails the expectation as well.
    EXPECT_EXIT(startTheApplicationsBridge(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenwarden::testing
