/*
 * Checks how a user's choice on a notification turns into a callback, without a bus or a running
 * bridge. A fake centre holds the notifications and passes a response straight to
 * `NotificationCenterActions`, which picks the callback from the category, the action and the data
 * stored with the notification. Callbacks are recorded as lines of text, so an empty list means
 * that the choice was ignored. The last test checks separately that the application's own bridge
 * uses these actions.
 */
#include "Fenwarden/Problems/NotificationCenterActions.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/ScratchHome.h"
#include "Support/Fenwarden/FakeNotificationCenter.h"

namespace fenwarden {
namespace {

using State = SecureConnectionApp::State;

// The actions over a fake centre, recording every callback as one line.
struct ActionsWorld {
    ActionsWorld() {
        actions.setCallbacks({
            .decide = [this](const std::string& program,
                             std::optional<State> state) { calls.push_back("decide " + program + " " + std::string(toString(*state))); },
            .showPrograms = [this] { calls.push_back("showPrograms"); },
            .signIn = [this] { calls.push_back("signIn"); },
            .addToList = [this](const std::string& host) { calls.push_back("addToList " + host); },
            .showList = [this] { calls.push_back("showList"); },
        });
        // Also installs the responder at the centre, without which a choice would reach nobody.
        actions.registerCategories();
    }

    // Shows a notification and has the user choose `action` on it.
    std::vector<std::string> choose(const std::optional<std::string>& category,
                                    std::map<std::string, std::string> userInfo, const std::string& action) {
        // Drops what earlier choices recorded, so that one world can serve a whole table of rows.
        calls.clear();
        center.add({.identifier = "n", .title = "T", .category = category, .userInfo = std::move(userInfo)}, nullptr);
        // The callback runs within this call, so its line is there when the list is returned.
        center.respond("n", action);
        return calls;
    }

    // Declared before the actions, which refer to it and take their responder away from it when
    // they end.
    FakeNotificationCenter center;
    NotificationCenterActions actions{center};
    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

TEST(NotificationActionsTest, RegistersTheThreeCategoriesWithTheBodyClickWhereItActs) {
    ActionsWorld world;
    // An entry "default" with an empty label asks for clicks on the body. "sign-in" has none, as
    // only its button may act.
    const std::vector<NotificationCategory> expected{
        {"program", {{"default", ""}, {"allow", "Allow"}, {"ignore", "Ignore"}}},
        {"shared", {{"default", ""}, {"add", "Add to List"}}},
        {"sign-in", {{"sign-in", "Open Sign-In Page"}}},
    };
    EXPECT_EQ(world.center.categories, expected);
    EXPECT_TRUE(world.center.responder);
}

TEST(NotificationActionsTest, EachCategoryAndActionReachesItsCallback) {
    // The value that a callback needs travels in the notification's data, under "program" or
    // "site" depending on the category. Without the right key the choice is dropped, even a body
    // click that would only open a page.
    const std::map<std::string, std::string> program{{"program", "org.example.VPN"}};
    const std::map<std::string, std::string> site{{"site", "a.example"}};
    // An action counts only within its own category: "add" belongs to "shared" and does nothing on
    // a program notice. Identifiers are compared exactly, so "Allow", the label of the button, is
    // not taken for "allow".
    const struct {
        const char* name;
        std::optional<std::string> category;
        std::map<std::string, std::string> userInfo;
        std::string action;
        Calls calls;
    } rows[] = {
        {"allow", "program", program, "allow", {"decide org.example.VPN allowed"}},
        {"ignore", "program", program, "ignore", {"decide org.example.VPN ignored"}},
        {"program body", "program", program, "default", {"showPrograms"}},
        {"program, unknown action", "program", program, "add", {}},
        {"program without its key", "program", site, "allow", {}},
        {"program without its key, body", "program", {}, "default", {}},
        {"add", "shared", site, "add", {"addToList a.example"}},
        {"shared body", "shared", site, "default", {"showList"}},
        {"shared without its key", "shared", program, "add", {}},
        {"sign-in button", "sign-in", {}, "sign-in", {"signIn"}},
        {"sign-in body", "sign-in", {}, "default", {}},
        {"no category", std::nullopt, program, "allow", {}},
        {"another category", "state", program, "default", {}},
        {"action ids are exact", "program", program, "Allow", {}},
    };
    ActionsWorld world;
    for (const auto& row : rows) EXPECT_EQ(world.choose(row.category, row.userInfo, row.action), row.calls) << row.name;
}

TEST(NotificationActionsTest, ResponsesBeforeTheCallbacksOrAfterTheActionsEndDoNothing) {
    FakeNotificationCenter center;
    {
        NotificationCenterActions actions(center);
        actions.registerCategories();
        center.add({.identifier = "n", .category = "sign-in"}, nullptr);
        // The responder is already registered while the callbacks are still unset, so the call has
        // to be ignored rather than reach an empty function.
        center.respond("n", "sign-in");  // nothing installed yet
    }
    // The centre outlives the actions here. A responder left behind would call into a destroyed
    // object.
    EXPECT_FALSE(center.responder) << "the ended actions no longer answer";
}

// Ends the process with 0 when the application's own bridge answers the
// notifications with the real actions over its notification centre.
[[noreturn]] void checkTheApplicationsActions() {
    testsupport::exitWithCheckInScratchHome("notification-actions", [] {
        // In place before the first use of the shared bridge, which the next line creates or
        // fetches.
        testsupport::AppTestTime time;
        // A cast of a pointer gives null for any other type, which becomes exit status 1 instead
        // of an exception.
        return dynamic_cast<NotificationCenterActions*>(&AppBridge::shared().notificationActions()) ? 0 : 1;
    });
}

TEST(NotificationActionsSharedTest, TheApplicationsBridgeUsesTheRealActions) {
    // In this style the child process runs the test binary afresh instead of going on from a fork,
    // which is the safer way when threads may exist. The shared bridge then lives in the child
    // only and can't affect other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkTheApplicationsActions(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenwarden
