/*
 * Drives the problem report window as a user would, with key presses, mouse clicks and button
 * clicks, and checks what the form sends and what the window then shows. The fixture joins a real
 * window to a `FormWorld`, which records what is sent and lets the test choose the answer. A
 * typical test opens the window, fills it, sends, answers and settles the clock before looking,
 * because the window follows the form's state with a delay. Consent labels are also tested alone,
 * and the last test opens the window through the application's services in a separate process.
 */
#include "Fenwarden/SupportReport/Views/SupportWindow.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/App/AppServices.h"
#include "Fenwarden/SettingsWindow/Views/StandardPageServices.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/ScratchHome.h"
#include "Fenwarden/Support/Screenshots.h"
#include "Fenwarden/SupportReport/FormWorld.h"
#include "Fenwarden/SupportReport/Views/ConsentLabel.h"
#include "Fenwarden/SupportReport/Views/ReportSheet.h"
#include "Fenwarden/SupportReport/Views/SupportView.h"
#include "Platform/Storage/UserDefaults.h"
#include "Support/TemporaryFolder.h"

// After the project's headers, whose names Qt's macros would take.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

namespace fenwarden::testing {
namespace {

using Answer = SupportForm::Answer;
using Failure = SupportForm::Failure;
using Phase = SupportForm::Phase;
using Step = SupportForm::Phase::Step;

void press(QWidget& widget, int key) {
    // The event goes straight to the widget, whatever has the focus, and `sendEvent` returns after
    // it has been handled. What the form does later still needs a settle.
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

void type(QWidget& widget, const QString& text) {
    for (const QChar character : text) {
        if (character == QLatin1Char('\n')) {
            press(widget, Qt::Key_Return);
            continue;
        }
        // The key code is 0 because text widgets insert the event's text. A line break goes
        // through `press` instead, as the Return key.
        QKeyEvent event(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
        QApplication::sendEvent(&widget, &event);
    }
}

void click(QWidget& widget, QPoint point) {
    const QPointF global = widget.mapToGlobal(QPointF(point));
    for (const auto kind : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // The last but one argument is the buttons still held after the event: the left one during
        // the press, none once it is released.
        QMouseEvent event(kind, QPointF(point), global, Qt::LeftButton,
                          kind == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&widget, &event);
    }
}

// The problem report windows open now.
std::vector<SupportView*> openViews() {
    std::vector<SupportView*> views;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // A closed window may live on hidden, as this one does to be shown again, so only visible
        // ones count as open.
        if (auto* view = dynamic_cast<SupportView*>(widget); view && view->isVisible()) views.push_back(view);
    }
    return views;
}

// Runs each test over its own defaults file in a temporary folder, with a real window maker and a
// recorded sender.
class SupportWindowTest : public ::testing::Test {
protected:
    SupportWindowTest() {
        world.form->windowMaker = supportWindowMaker(places);
        // Copying goes through the real page services, so a test can read the result from the
        // clipboard.
        world.form->copyText = [](const std::string& text) { StandardPageServices::shared().copyText(text); };
    }

    SupportView& open() {
        world.form->show();
        time.settle();
        const auto views = openViews();
        EXPECT_EQ(views.size(), 1u);
        // `at` throws when no window opened, which ends the test here instead of handing out a bad
        // reference.
        return *views.at(0);
    }
    void shoot(SupportView& view, const std::string& state) {
        time.settle();
        testsupport::saveScreenshots(view, "support", state);
    }
    // Typed as a user types, so the form hears it.
    void fill(SupportView& view) {
        type(view.messageEditor(), QStringLiteral("The list does not load after waking up."));
        // A click toggles the box, so this expects consent not yet given; a second call would take
        // it back.
        view.consentBox().click();
        time.settle();
    }
    // Sends the filled form and answers as given.
    void sendAndAnswer(SupportView& view, Answer answer) {
        // A click on a disabled button does nothing, so the form must be ready to send, by `fill`
        // or from an earlier round.
        view.sendButton().click();
        world.answer(answer);
        time.settle();
    }

    // The order matters: the defaults file lies in `folder`, and `places` is built on `defaults`.
    // Destruction runs backwards, so `world` and its form go first.
    testsupport::AppTestTime time;
    testsupport::TemporaryFolder folder{"support-window"};
    platform::UserDefaults defaults{folder.path() / "defaults.json"};
    WindowPlaces places{defaults};
    FormWorld world;
};

TEST_F(SupportWindowTest, SendWaitsForAMessageAndConsentAndAMalformedAddressIsToldUntilChanged) {
    SupportView& view = open();
    EXPECT_EQ(view.width(), 480);
    EXPECT_EQ(view.windowTitle(), QStringLiteral("Report a Problem"));
    EXPECT_FALSE(view.sendButton().isEnabled());
    shoot(view, "editing-empty");

    // Spaces and a line break are not a message, even with consent given. The words typed next are
    // added to them, and the blanks in front then do no harm.
    type(view.messageEditor(), QStringLiteral(" \n "));
    view.consentBox().click();
    time.settle();
    EXPECT_FALSE(view.sendButton().isEnabled()) << "a blank message";
    type(view.messageEditor(), QStringLiteral("Nothing loads"));
    time.settle();
    EXPECT_TRUE(view.sendButton().isEnabled());
    view.consentBox().click();
    time.settle();
    EXPECT_FALSE(view.sendButton().isEnabled()) << "without consent";
    // Return in the address field acts as Send, so it has to respect the same conditions as the
    // button.
    press(view.emailField(), Qt::Key_Return);
    EXPECT_TRUE(world.sent.empty()) << "Return does nothing without consent";

    view.consentBox().click();
    type(view.emailField(), QStringLiteral("a@@b.c"));
    time.settle();
    EXPECT_TRUE(view.sendButton().isEnabled()) << "the address is not looked at";
    EXPECT_FALSE(view.emailError().isVisibleTo(&view));
    shoot(view, "editing");
    // The address is judged at the attempt to send. A malformed one stops it, and the error takes
    // the place of the hint.
    press(view.emailField(), Qt::Key_Return);
    time.settle();
    EXPECT_TRUE(world.sent.empty());
    EXPECT_TRUE(view.emailError().isVisibleTo(&view));
    EXPECT_FALSE(view.emailHint().isVisibleTo(&view));
    shoot(view, "invalid-email");

    // Any edit withdraws the error, even though `a@@b.cx` is just as malformed; the next attempt
    // would judge it again.
    type(view.emailField(), QStringLiteral("x"));
    time.settle();
    EXPECT_FALSE(view.emailError().isVisibleTo(&view));
    EXPECT_TRUE(view.emailHint().isVisibleTo(&view));
}

TEST_F(SupportWindowTest, SendingDisablesTheFormButNotCancelAndTheAnswerShowsWhereverTheWindowIs) {
    SupportView& view = open();
    fill(view);
    // The blanks around the address are typed on purpose: what is sent must be without them.
    type(view.emailField(), QStringLiteral(" someone@mail.example "));
    time.settle();
    press(view.emailField(), Qt::Key_Return);
    time.settle();
    // An assertion, because the next line reads the first element.
    ASSERT_EQ(world.sent.size(), 1u);
    EXPECT_EQ(world.sent[0].fields.at("email"), "someone@mail.example");
    EXPECT_TRUE(view.sendingRow().isVisibleTo(&view));
    // The type is spelled out because the pointers are of different classes, from which no common
    // element type can be deduced.
    for (QWidget* item : std::initializer_list<QWidget*>{&view.messageEditor(), &view.emailField(), &view.attachBox(),
                                                         &view.showReportButton(), &view.consentBox()}) {
        EXPECT_FALSE(item->isEnabled()) << item->accessibleName().toStdString();
    }
    // The effect sits on the editor's parent, so everything inside that parent is dimmed together
    // with the editor.
    const auto* dimming = view.messageEditor().parentWidget()->graphicsEffect();
    ASSERT_NE(dimming, nullptr);
    EXPECT_EQ(static_cast<const QGraphicsOpacityEffect*>(dimming)->opacity(), 0.5);
    EXPECT_FALSE(view.sendButton().isEnabled());
    EXPECT_TRUE(view.cancelButton().isEnabled());
    shoot(view, "sending");

    view.cancelButton().click();
    EXPECT_TRUE(openViews().empty()) << "Cancel closes the window while the report goes on";
    // The form keeps its phase while the window is closed, so showing it again continues at the
    // sending row, and the answer still finds its way there.
    world.form->show();
    time.settle();
    EXPECT_TRUE(view.sendingRow().isVisibleTo(&view)) << "reopened while sending";
    world.answer(Answer::accepted());
    time.settle();
    EXPECT_TRUE(view.confirmation().isVisibleTo(&view));
    EXPECT_FALSE(view.formPart().isVisibleTo(&view));
    shoot(view, "sent");

    press(view.doneButton(), Qt::Key_Return);
    EXPECT_TRUE(openViews().empty());
    // Done ends this report: the same window comes back with an empty message, address and
    // consent.
    SupportView& again = open();
    EXPECT_EQ(&again, &view) << "one window across shows";
    EXPECT_TRUE(again.messageEditor().toPlainText().isEmpty());
    EXPECT_TRUE(again.emailField().text().isEmpty());
    EXPECT_FALSE(again.consentBox().isChecked());
    EXPECT_TRUE(again.formPart().isVisibleTo(&again));
}

TEST_F(SupportWindowTest, EachFailureIsToldAndOnlyABlockedOneOffersAllowAndSend) {
    struct Case {
        Answer answer;
        bool blocked;
        Failure failure;
        const char* name;
    };
    // The first two rows have the same answer, and `world.blocked` alone decides between offline
    // and blocked. Among the statuses, 429 means busy and 500 a server failure.
    const Case cases[] = {
        {Answer::noAnswer(true), false, Failure::offline, "offline"},
        {Answer::noAnswer(true), true, Failure::blocked, "blocked"},
        {Answer::status(500), false, Failure::server, "server"},
        {Answer::status(429), false, Failure::busy, "busy"},
    };
    SupportView& view = open();
    // Once is enough for four rounds: going back from a failure keeps the message and the consent.
    // Filling again would untick the box.
    fill(view);
    for (const auto& [answer, blocked, failure, name] : cases) {
        SCOPED_TRACE(name);
        world.blocked = blocked;
        sendAndAnswer(view, answer);
        // Compared before the views are looked at, so a wrong phase is reported as such and stops
        // the test.
        ASSERT_EQ(world.form->phase.get(), Phase::failed(failure));
        EXPECT_TRUE(view.failureView().isVisibleTo(&view));
        EXPECT_EQ(view.failureText().text().toStdString(), SupportForm::failureText(failure));
        EXPECT_EQ(view.allowButton().isVisibleTo(&view), blocked);
        EXPECT_EQ(view.retryButton().isVisibleTo(&view), !blocked);
        shoot(view, std::string("failed-") + name);
        // While a failure is shown, Escape leads back to the form and leaves the window open.
        press(view, Qt::Key_Escape);  // Back
        time.settle();
        EXPECT_TRUE(view.formPart().isVisibleTo(&view));
    }

    std::vector<std::function<void()>> allowing;
    // Keeps the continuation instead of running it, so the test can see that nothing is sent until
    // the server has been allowed.
    world.form->allowServer = [&](std::function<void()> then) { allowing.push_back(std::move(then)); };
    world.blocked = true;
    // A blocked server is offered for allowing even when the answer does not say offline.
    sendAndAnswer(view, Answer::noAnswer(false));
    press(view, Qt::Key_Return);  // Allow and Send
    ASSERT_EQ(allowing.size(), 1u);
    // Four sends in the loop and the one just answered make five. Running the continuation makes
    // the sixth.
    EXPECT_EQ(world.sent.size(), 5u) << "sent once the server is allowed";
    allowing[0]();
    EXPECT_EQ(world.sent.size(), 6u);
    world.answer(Answer::status(503));
    time.settle();
    // `world.blocked` is still true, but the server answered with a status, so Return means Retry
    // and sends the seventh at once.
    press(view, Qt::Key_Return);  // Retry
    EXPECT_EQ(world.sent.size(), 7u);
}

TEST_F(SupportWindowTest, TheReportSheetAndTheCopyShowTheIndentedReport) {
    std::string longReport = "{\n  \"blocked\" : [\n";
    for (int line = 0; line < 40; ++line) longReport += "    \"203.0.113." + std::to_string(line) + ":443\",\n";
    longReport += "  ]\n}";
    // The compact form is a different text, so a sheet or a copy that asked for it would fail the
    // comparisons below.
    world.form->report = [&](bool pretty) { return pretty ? longReport : std::string("{}"); };
    SupportView& view = open();
    fill(view);
    view.attachBox().click();
    view.showReportButton().click();
    time.settle();
    ASSERT_NE(view.reportSheet(), nullptr);
    ReportSheet& sheet = *view.reportSheet();
    EXPECT_EQ(sheet.textView().toPlainText().toStdString(), world.form->report(true));
    EXPECT_TRUE(sheet.textView().isReadOnly());
    EXPECT_EQ(sheet.width(), 560);
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    sheet.adjustSize();
    testsupport::saveScreenshots(sheet, "support", "report-sheet");

    // `reportSheet()` is null once the sheet has closed, so `sheet` must not be used from here on.
    sheet.doneButton().click();
    time.settle();
    EXPECT_FALSE(world.form->showingReport);
    EXPECT_EQ(view.reportSheet(), nullptr);
    EXPECT_EQ(openViews().size(), 1u) << "Done closes only the sheet";

    sendAndAnswer(view, Answer::status(500));
    // A known text goes in first, so that what an earlier copy left behind cannot pass for this
    // one.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    view.copyButton().click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), world.form->report(true));

    // The sheet follows the form's flag, so setting it has the same effect as the button.
    world.form->showingReport = true;
    time.settle();
    ASSERT_NE(view.reportSheet(), nullptr);
    view.cancelButton().click();  // the form's close takes the sheet too
    time.settle();
    EXPECT_EQ(view.reportSheet(), nullptr);
}

TEST_F(SupportWindowTest, TheConsentTextTogglesTheBoxAndItsLinkOpensThePage) {
    SupportView& view = open();
    ConsentLabel& label = view.consentText();
    std::vector<std::string> opened;
    // Records the address in place of opening it, so the test starts no browser.
    label.openLink = [&](const std::string& address) { opened.push_back(address); };
    EXPECT_TRUE(label.text().contains(QStringLiteral("<a href=\"https://fenwarden.test/en/consent\"")))
        << label.text().toStdString();
    const int plainWidth = label.fontMetrics().horizontalAdvance(QStringLiteral("I giv"));
    const int middle = label.height() / 2;
    click(label, QPoint(2, middle));
    time.settle();
    EXPECT_TRUE(world.form->consent) << "the plain text";
    click(label, QPoint(plainWidth + label.fontMetrics().horizontalAdvance(QStringLiteral(" e cons")), middle));
    time.settle();
    // One address in the list also shows that the first click, on plain text, opened nothing.
    EXPECT_EQ(opened, std::vector<std::string>{"https://fenwarden.test/en/consent"});
    EXPECT_TRUE(world.form->consent) << "the link does not toggle";
}

TEST(ConsentLabelTest, TheSentenceIsEscapedAroundItsLinkOrShownAsWritten) {
    QCheckBox box;
    // Square brackets mark the words that become the link. As the label is rich text, `&`, `<`,
    // `>` and quotes must be escaped in the sentence and in the address, or they would be read as
    // markup.
    ConsentLabel linked(SupportForm::splitConsent("Tom & [Jerry <b>] \"too\""), "https://x.example/?a=1&b=\"2\"", box);
    EXPECT_EQ(linked.textFormat(), Qt::RichText);
    EXPECT_TRUE(linked.text().startsWith(QStringLiteral("Tom &amp; <a href=\"https://x.example/?a=1&amp;b=&quot;2&quot;\"")))
        << linked.text().toStdString();
    EXPECT_TRUE(linked.text().endsWith(QStringLiteral(">Jerry &lt;b&gt;</a> &quot;too&quot;")))
        << linked.text().toStdString();
    // A screen reader gets the sentence itself, without brackets or escapes.
    EXPECT_EQ(box.accessibleName(), QStringLiteral("Tom & Jerry <b> \"too\""));

    // The bracket is not closed, so there is no link. The sentence is shown as plain text, where
    // escaping would be visible and is left out.
    ConsentLabel plain(SupportForm::splitConsent("I agree to <terms> & [conditions"), "https://x.example/", box);
    EXPECT_EQ(plain.textFormat(), Qt::PlainText);
    EXPECT_EQ(plain.text(), QStringLiteral("I agree to <terms> & [conditions"));
    // The label is not in a layout, so it gets its size here; the click is aimed by its height.
    plain.resize(plain.sizeHint());
    click(plain, QPoint(2, plain.height() / 2));
    EXPECT_TRUE(box.isChecked()) << "the whole text toggles the box";
}

TEST_F(SupportWindowTest, TheWindowIsPlacedAndRemembersItsMovesAsSupport) {
    SupportView& view = open();
    view.move(50, 60);
    // Lets the move reach the window, which then stores its place.
    QCoreApplication::processEvents();
    EXPECT_TRUE(platform::defaults::readText(defaults.persisted(), "windowPlace.support").has_value());
}

// Runs "Report a Problem…" as the application does, over a scratch home,
// and ends the process: 0 when the real window opened.
[[noreturn]] void reportThroughTheApplicationsServices() {
    testsupport::TemporaryFolder home("support-window-services");
    // Comes before the services are made, so that what they read and write lies in the scratch
    // home.
    testsupport::useScratchHome(home.path().string());
    testsupport::AppTestTime time;
    QMenu menu;
    SharedAppServices services(menu);
    services.reportProblem();
    time.settle();
    const bool real = openViews().size() == 1 && SupportForm::shared().hasWindow();
    std::error_code ignored;
    // Removed by hand because `_Exit` runs no destructors. The error code keeps a failed removal
    // from throwing and so changing the exit status.
    std::filesystem::remove_all(home.path(), ignored);
    // Leaves without tearing down the shared objects or Qt; the status is the only thing handed to
    // the parent.
    std::_Exit(real ? 0 : 1);
}

// The running program's "Report a Problem…" reaches this window: checked in
// a process of its own, so its shared objects touch nothing of this one.
TEST(SupportWindowMakerTest, TheApplicationsServicesOpenTheRealWindow) {
    // This style starts the test program afresh for the child instead of continuing from a fork,
    // which would carry over the state of Qt and earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(reportThroughTheApplicationsServices(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenwarden::testing
