/*
 * Drives the removal of the application's data through a bridge that works on fakes and temporary
 * folders. A world fills the folders, starts the bridge and then plays the other side: it presses
 * an alert's button, answers for the service manager and moves the clock until the work is done.
 * The tests then compare what is left on disk with the neighbours placed beside it. The alerts'
 * texts and the emptying of a single folder are checked directly, without a bridge.
 */
#include "Fenwarden/SupportReport/Removal.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/PlatformUI/QtAlertPresenter.h"
#include "Fenwarden/Support/Screenshots.h"
#include "Platform/Storage/Files.h"

// After the project's headers, whose names Qt's macros would take.
#include <QMessageBox>

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;

// The service manager's refusal; remove() takes std::nullopt for the opposite case, a removal that
// goes through.
const ServiceError refused{"org.freedesktop.systemd1.JobFailed", "Job for fenwarden-filter.service failed."};

// ASSERT_TRUE needs a function that returns void, which a constructor is not. It leaves only this
// function, so after a failed write the caller goes on with the test already marked as failed.
void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(platform::writeFileAtomically(file, std::string_view("x")));
}

// A bridge whose application folders hold every item the removal erases,
// a neighbour beside each, and a file in the shared temporary folder.
class RemovalWorld : public BridgeWorld {
public:
    RemovalWorld() {
        const fs::path data = folders.applicationSupportFolder();
        for (const fs::path& file : {data / "Lists" / "white.txt", data / "Backup" / "before-import.json",
                                     folders.cachesFolder() / "icons" / "a.png", data / "neighbour.txt",
                                     data.parent_path() / "other-app" / "keep.txt",
                                     folders.cachesFolder().parent_path() / "other-app" / "keep.txt",
                                     folders.applicationRuntimeFolder() / "registry.json",
                                     folders.applicationRuntimeFolder() / "attachments" / "icon.png",
                                     runtime() / "other-app.sock", tmpFile}) {
            touch(file);
        }
        userDefaults.set("ipAlerts", platform::DefaultsValue(true));
        // Puts the setting on disk as defaults.json, so that untouched() and the erasing test have
        // a real file to look for.
        userDefaults.synchronize();
        loginItem.current = LoginItem::Status::enabled;
        bridge->start();
        time.settle();
        // With nothing scripted an alert stays open until the test answers it, which remove()
        // relies on when it counts one open alert.
        alerts.script({});
    }
    ~RemovalWorld() {
        // Both switches belong to the process; the next tests write again.
        FilterSettings::mayWrite = true;
        // The error code overload keeps a failed delete from throwing out of the destructor. The
        // file lies outside the scratch home, so it has to be removed here.
        std::error_code ignored;
        fs::remove(tmpFile, ignored);
    }

    fs::path runtime() const { return home.path() / "run"; }

    // Confirms the removal and lets the service manager answer.
    void remove(std::optional<ServiceError> answer) {
        // The order is that of a real removal: the question, its first button, then the service
        // manager's answer. Files may only be gone after settle(), so callers look at the disk
        // once this returns.
        bridge->confirmRemoval();
        ASSERT_EQ(alerts.openCount(), 1u);
        ASSERT_TRUE(alerts.answer(Alert::firstButton));
        time.advance(5);  // the daemon need not answer first
        ASSERT_TRUE(services.answer(answer));
        time.settle();
    }

    // Looks at something from each place the removal clears: support folder, caches, runtime
    // folder, saved defaults and login item. One missing item is enough to answer false.
    bool untouched() const {
        const fs::path data = folders.applicationSupportFolder();
        return fs::exists(data / "Lists" / "white.txt") && fs::exists(data / "Backup") &&
               fs::exists(folders.cachesFolder()) && fs::exists(folders.applicationRuntimeFolder() / "registry.json") &&
               fs::exists(scratch.path() / "defaults.json") && loginItem.current == LoginItem::Status::enabled;
    }

    // The process id keeps test processes that run at the same time from sharing, and deleting,
    // one file.
    const fs::path tmpFile = fs::temp_directory_path() / ("fenwarden-removal-test-" + std::to_string(::getpid()));
};

// A removal can stop at two points. With the second button the service manager is never asked;
// with a refusal it is asked, and nothing may be erased afterwards.
TEST(RemovalTest, CancelAndARefusedRemovalChangeNothing) {
    {
        RemovalWorld world;
        world.bridge->confirmRemoval();
        ASSERT_EQ(world.alerts.shown().size(), 1u);
        EXPECT_EQ(world.alerts.shown()[0], removalAlert());
        world.alerts.answer(Alert::response(1));
        world.time.advance(10);
        EXPECT_TRUE(world.services.asked().empty());
        EXPECT_TRUE(world.untouched());
    }
    {
        RemovalWorld world;
        world.remove(refused);
        EXPECT_TRUE(world.untouched());
        EXPECT_EQ(world.alerts.shown().size(), 1u);  // neither the notice nor the question again
        EXPECT_EQ(world.quits, 0);
        EXPECT_TRUE(FilterSettings::mayWrite);
    }
}

TEST(RemovalTest, ARemovalErasesExactlyTheApplicationsData) {
    RemovalWorld world;
    world.remove(std::nullopt);
    const fs::path data = world.folders.applicationSupportFolder();
    EXPECT_FALSE(fs::exists(data / "Lists"));
    EXPECT_FALSE(fs::exists(data / "Backup"));
    EXPECT_FALSE(fs::exists(world.folders.cachesFolder()));
    // The caches folder goes as a whole, but the runtime folder itself stays and only its contents
    // go. is_empty would throw if the folder were missing.
    EXPECT_TRUE(fs::is_empty(world.folders.applicationRuntimeFolder()));
    EXPECT_FALSE(fs::exists(world.scratch.path() / "defaults.json"));
    EXPECT_EQ(world.loginItem.current, LoginItem::Status::notRegistered);
    // Everything beside them stays.
    EXPECT_TRUE(fs::exists(data / "neighbour.txt"));
    EXPECT_TRUE(fs::exists(data.parent_path() / "other-app" / "keep.txt"));
    EXPECT_TRUE(fs::exists(world.folders.cachesFolder().parent_path() / "other-app" / "keep.txt"));
    EXPECT_TRUE(fs::exists(world.runtime() / "other-app.sock"));
    EXPECT_TRUE(fs::exists(world.tmpFile));

    // The question was the first alert and the notice is the second, so the notice is found at
    // index 1.
    ASSERT_EQ(world.alerts.shown().size(), 2u);
    EXPECT_EQ(world.alerts.shown()[1], removedNotice());
    EXPECT_EQ(world.app.fronts, 1);
    // Nothing is written while the notice is open.
    world.settings->setEntries({"late.example"}, false);
    world.windowPlaces.windowMoved("settings", {10, 20});
    world.time.advance(5);
    EXPECT_FALSE(fs::exists(world.scratch.path() / "Lists" / "white.txt"));
    // No save may even be pending: a write merely put off would pass the file check below and
    // still land later.
    EXPECT_FALSE(world.windowPlaces.isSaving());
    EXPECT_FALSE(fs::exists(world.scratch.path() / "defaults.json"));
    EXPECT_EQ(world.quits, 0);
}

TEST(RemovalTest, BothButtonsQuitAndOnlyShowReveals) {
    for (const int button : {0, 1}) {
        SCOPED_TRACE(button);
        RemovalWorld world;
        world.remove(std::nullopt);
        // Button 0 of the notice maps to the first response and button 1 to the second; both must
        // lead to exactly one quit.
        ASSERT_TRUE(world.alerts.answer(Alert::response(size_t(button))));
        world.time.settle();
        EXPECT_EQ(world.quits, 1);
        EXPECT_EQ(world.revealed, button == 0 ? std::vector<fs::path>{"/usr/bin/fenwarden"} : std::vector<fs::path>{});
    }
}

TEST(RemovalTest, TheQuestionAndTheNoticeSpeakOfThisSystem) {
    struct Case {
        Alert alert;
        const char* state;
        std::string said;
        std::string firstButton;
    };
    const Case cases[] = {
        {removalAlert(), "confirm", "Remove Fenwarden from this computer?", "Remove"},
        {removedNotice(), "notice", "The program itself can now be uninstalled.", "Show in File Manager"},
    };
    for (const auto& [alert, state, said, firstButton] : cases) {
        SCOPED_TRACE(state);
        // The expected sentence may stand in either of the alert's two texts, so a match in one of
        // them is enough.
        EXPECT_TRUE(alert.message == said || alert.informativeText == said) << alert.message;
        ASSERT_FALSE(alert.buttons.empty());
        EXPECT_EQ(alert.buttons[0].title, firstButton);
        std::unique_ptr<QMessageBox> box(QtAlertPresenter::makeBox(alert, nullptr));
        // The box grows to at least 420 by 160 and keeps its own size where that is larger, so a
        // picture never cuts off text.
        box->resize(box->sizeHint().expandedTo(QSize(420, 160)));
        testsupport::saveScreenshots(*box, "removal", state);
    }
}

TEST(RemovalTest, TheRuntimeFolderIsEmptiedOnlyWhenItIsOurOwn) {
    testsupport::TemporaryFolder scratch{"runtime"};
    const fs::path elsewhere = scratch.path() / "elsewhere";
    touch(elsewhere / "precious.txt");
    fs::create_symlink(elsewhere, scratch.path() / "linked");
    // The folder handed over is itself a link, so nothing may be deleted through it, although the
    // target belongs to the same user.
    emptyOwnFolder(scratch.path() / "linked");
    EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));

    // Inside our folder a link is removed, not followed.
    const fs::path own = scratch.path() / "own";
    touch(own / "deep" / "file");
    fs::create_symlink(elsewhere, own / "link");
    emptyOwnFolder(own);
    EXPECT_TRUE(fs::is_empty(own));
    EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));

    // GTEST_SKIP leaves the test here, when both link checks have already run. Only the ownership
    // check below needs root, because giving a folder to another user does.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    const fs::path foreign = scratch.path() / "foreign";
    touch(foreign / "theirs");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    emptyOwnFolder(foreign);
    EXPECT_TRUE(fs::exists(foreign / "theirs"));
}

}  // namespace
}  // namespace fenwarden::testing
