/*
 * Runs FeedUpdater against a local HTTPS server and checks what it shows, stores and asks the
 * system to install. The server's handler answers from a map of files, which tests change to spoil
 * a feed, a signature or an archive. A recording driver notes the steps as strings and keeps the
 * reply functions, so a test plays the user by waiting for a step and then calling a reply. A fake
 * service manager takes the unit requests, and the fixture's time lets a day pass at once.
 */
#include "Fenwarden/Updates/FeedUpdater.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Support/AppTestTime.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Storage/Files.h"
#include "Support/Fenwarden/FakeServiceManager.h"
#include "Support/HTTPSServer.h"
#include "Support/TemporaryFolder.h"
#include "Support/UpdateSigner.h"

namespace {

namespace fs = std::filesystem;
using fenwarden::FeedUpdater;
using fenwarden::UpdateChoice;
using fenwarden::UpdateError;

// Records every step the updater shows, and keeps the last answer functions.
class RecordingDriver final : public fenwarden::UserDriver {
public:
    // In call order. The tests wait on the last entry, so a second check needs this cleared first,
    // or an old entry ends the wait at once.
    std::vector<std::string> steps;
    std::function<void()> acknowledgement, cancellation;
    ChoiceReply reply;
    std::optional<UpdateError> error;
    fenwarden::FoundUpdate found;
    std::string notes;
    // The expected length is overwritten and the received lengths are added up, so the two agree
    // after a full download if the updater reports each piece's own size and not a running total.
    uint64_t expected = 0, received = 0;

    void showUpdatePermissionRequest(std::function<void(bool, bool)> answer) override {
        steps.push_back("permission");
        answer(true, false);
    }
    void showUserInitiatedUpdateCheck(Cancellation cancel) override {
        steps.push_back("checking");
        cancellation = std::move(cancel);
    }
    void showUpdateFound(const fenwarden::FoundUpdate& update, ChoiceReply answer) override {
        steps.push_back("found");
        found = update;
        reply = std::move(answer);
    }
    void showUpdateReleaseNotes(const platform::Bytes& data) override { notes.assign(data.begin(), data.end()); }
    void showUpdateReleaseNotesFailedToDownload() override { steps.push_back("notes failed"); }
    void showUpdateNotFound(const UpdateError&, Acknowledgement ack) override {
        steps.push_back("up to date");
        acknowledgement = std::move(ack);
    }
    // The code goes into the step itself, as in "error 3000", so that a test can wait for one
    // particular failure.
    void showUpdaterError(const UpdateError& shown, Acknowledgement ack) override {
        steps.push_back("error " + std::to_string(shown.code));
        error = shown;
        acknowledgement = std::move(ack);
    }
    void showDownloadInitiated(Cancellation cancel) override {
        steps.push_back("downloading");
        cancellation = std::move(cancel);
    }
    void showDownloadDidReceiveExpectedContentLength(uint64_t length) override { expected = length; }
    void showDownloadDidReceiveDataOfLength(uint64_t length) override { received += length; }
    void showDownloadDidStartExtractingUpdate() override { steps.push_back("extracting"); }
    void showExtractionReceivedProgress(double) override {}
    // Agrees without waiting for the test, so a single install reply to the found update carries
    // the run from download to installation.
    void showReadyToInstallAndRelaunch(ChoiceReply answer) override {
        steps.push_back("ready");
        answer(UpdateChoice::install);
    }
    void showInstallingUpdate(bool, std::function<void()>) override { steps.push_back("installing"); }
    void showUpdateInstalledAndRelaunched(bool, Acknowledgement ack) override {
        steps.push_back("installed");
        ack();
    }
    void showUpdateInFocus() override {}
    void dismissUpdateInstallation() override {}
};

class Delegate final : public fenwarden::UpdaterDelegate {
public:
    std::string address;
    std::optional<UpdateError> refusal;
    std::string feedAddress() override { return address; }
    std::optional<UpdateError> mayPerformUpdateCheck() override { return refusal; }
};

// Member order matters. The server's handler uses `lock`, `files` and `feedRequests`, so they are
// declared before it and, as members are destroyed in reverse order, outlive it. `folder` likewise
// precedes `defaults`, whose path is built from it.
class FeedUpdaterTest : public testing::Test {
protected:
    FeedUpdaterTest() {
        platform::writeFileAtomically(folder.path() / "update-key.pem", signer.publicKeyPEM());
        delegate.address = server.url("/feed.json");
        publish(server.url("/archive.tar.gz"));
    }

    // Serves a feed offering `archive` as build 1.4 (over installed 1.0).
    void publish(const std::string& archiveURL, const std::string& build = "1.4") {
        // The build follows the parameter while the version stays 1.4, so a test can offer the
        // installed build under a newer version.
        const std::string feed = testsupport::feedDocument(
            {testsupport::feedItem("1.4", build, archive, archiveURL, "<h1>New</h1>\n<ul><li>Faster</li></ul>")});
        // The signature covers the exact bytes of the feed, so the files change under one lock. A
        // request between two of these writes could get a new feed's signature missing or out of
        // date.
        std::lock_guard guard(lock);
        files["/feed.json"] = feed;
        files["/feed.json.sig"] = signer.signature(feed);
        files["/archive.tar.gz"] = archive;
    }

    void serve(const std::string& path, std::string body) {
        std::lock_guard guard(lock);
        files[path] = std::move(body);
    }

    int requestsSeen() {
        std::lock_guard guard(lock);
        return feedRequests;
    }

    void withdraw(const std::string& path) {
        std::lock_guard guard(lock);
        files.erase(path);
    }

    std::shared_ptr<FeedUpdater> makeUpdater() {
        platform::HTTPSession::Configuration configuration;
        configuration.authorityFileForTest = server.authorityFile();
        return FeedUpdater::make({
            .driver = driver,
            .delegate = delegate,
            .defaults = defaults,
            .session = platform::HTTPSession::ephemeral(configuration),
            .services = services,
            .keyFile = folder.path() / "update-key.pem",
            .cachesFolder = folder.path() / "caches",
            .installedBuild = "1.0",
            .restart = [this] { ++restarts; },
        });
    }

    // Starts an updater and runs a user's check until it shows `step`.
    std::shared_ptr<FeedUpdater> checkUntil(const std::string& step) {
        // These are expectations because GoogleTest's ASSERT macros return no value and this
        // method must return one. A test therefore goes on after a failed wait.
        auto updater = makeUpdater();
        EXPECT_FALSE(updater->start());
        updater->checkForUpdates();
        EXPECT_TRUE(time.settleUntil([&] { return !driver.steps.empty() && driver.steps.back() == step; }))
            << testing::PrintToString(driver.steps);
        return updater;
    }

    fs::path updateFolder() const { return folder.path() / "caches/Updates/1.4"; }

    testsupport::AppTestTime time;
    testsupport::TemporaryFolder folder{"feed-updater"};
    testsupport::UpdateSigner signer;
    std::string archive = std::string(100'000, 'a') + "end";
    std::mutex lock;
    std::map<std::string, std::string> files;
    int feedRequests = 0;
    testsupport::HTTPSServer server{[this](const std::string& request, const testsupport::HTTPSServer::Send& send) {
        std::lock_guard guard(lock);
        // Counted before the lookup, so a check that gets a 404 for a withdrawn feed counts too;
        // the schedule test waits for such a request.
        if (testsupport::requestPath(request) == "/feed.json") ++feedRequests;
        const auto found = files.find(testsupport::requestPath(request));
        send(found == files.end() ? testsupport::httpAnswer(404, "", "") : testsupport::httpAnswer(200, "", found->second));
    }};
    RecordingDriver driver;
    Delegate delegate;
    platform::UserDefaults defaults{folder.path() / "defaults.json"};
    fenwarden::FakeServiceManager services;
    int restarts = 0;
};

TEST_F(FeedUpdaterTest, AFoundUpdateIsDownloadedInstalledByTheUnitAndRestarts) {
    auto updater = checkUntil("found");
    EXPECT_TRUE(updater->sessionInProgress());
    EXPECT_EQ(driver.found, (fenwarden::FoundUpdate{"1.4", "1.4"}));
    EXPECT_EQ(driver.notes, "<h1>New</h1>\n<ul><li>Faster</li></ul>");
    driver.reply(UpdateChoice::install);
    ASSERT_TRUE(time.settleUntil([&] { return services.openCount() == 1; })) << testing::PrintToString(driver.steps);

    EXPECT_EQ(driver.steps,
              (std::vector<std::string>{"permission", "checking", "found", "downloading", "extracting", "ready",
                                        "installing"}));
    EXPECT_EQ(driver.expected, archive.size());
    EXPECT_EQ(driver.received, archive.size());
    // The folder the helper is given, with the feed as it was signed.
    EXPECT_EQ(platform::readTextFile(updateFolder() / "archive.tar.gz"), archive);
    EXPECT_EQ(platform::readTextFile(updateFolder() / "feed.json"), files["/feed.json"]);
    EXPECT_EQ(platform::readTextFile(updateFolder() / "feed.sig"), files["/feed.json.sig"]);
    EXPECT_EQ(fs::status(updateFolder()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(updateFolder().parent_path()).permissions(), fs::perms::owner_all);
    ASSERT_EQ(services.asked().size(), 1u);
    EXPECT_EQ(services.asked()[0], FeedUpdater::installUnit(updateFolder()));
    EXPECT_EQ(restarts, 0);

    // An answer without an error means the job succeeded. Until then no restart may happen;
    // afterwards the restart function has run exactly once.
    services.answer();
    time.settle();
    EXPECT_EQ(driver.steps.back(), "installed");
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(updater->sessionInProgress());
}

TEST_F(FeedUpdaterTest, UnitFailuresBecomeTheirCodes) {
    struct Case {
        fenwarden::ServiceError error;
        long code;
    };
    // The first two carry the D-Bus error name of a request that was turned down; the third tells
    // of a job that ended in failure.
    const Case cases[] = {
        {{"org.freedesktop.systemd1.NoSuchUnit", "Unit not found."}, FeedUpdater::unitMissing},
        {{"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", ""}, FeedUpdater::notAuthorised},
        {{"", "The job ended with \"failed\"."}, FeedUpdater::jobFailed},
    };
    auto updater = makeUpdater();
    ASSERT_FALSE(updater->start());
    for (const auto& each : cases) {
        SCOPED_TRACE(each.code);
        driver.steps.clear();
        updater->checkForUpdates();
        ASSERT_TRUE(time.settleUntil([&] { return !driver.steps.empty() && driver.steps.back() == "found"; }));
        driver.reply(UpdateChoice::install);
        ASSERT_TRUE(time.settleUntil([&] { return services.openCount() == 1; }));
        services.answer(each.error);
        time.settle();
        EXPECT_EQ(driver.steps.back(), "error " + std::to_string(each.code));
        EXPECT_EQ(driver.error->domain, UpdateError::updaterDomain);
        // An error on show still counts as a session, and the acknowledgement ends it. By then the
        // update's folder is gone too, so the next case downloads afresh with the same updater.
        EXPECT_TRUE(updater->sessionInProgress());
        driver.acknowledgement();
        EXPECT_FALSE(updater->sessionInProgress());
        EXPECT_FALSE(fs::exists(updateFolder()));
    }
    EXPECT_EQ(restarts, 0);
}

// Three ways to differ from the archive in the feed: one byte changed at the same length
// (100,003), one byte added (100,004) and the first byte missing (100,002). The first shows that
// comparing lengths is not enough.
TEST_F(FeedUpdaterTest, ArchivesThatAreNotTheSignedOneAreNotKept) {
    std::string altered = archive;
    altered[5] = 'b';
    for (const std::string& served : {altered, archive + "x", archive.substr(1)}) {
        SCOPED_TRACE(served.size());
        driver.steps.clear();
        auto updater = checkUntil("found");
        // Swapped after the update was found, so the signed feed still describes the original
        // archive and the download is the first thing to go wrong.
        serve("/archive.tar.gz", served);
        driver.reply(UpdateChoice::install);
        // Ends at whatever step follows the download. It needs the reply to have shown
        // "downloading" already, since a last step of "found" would end the wait too.
        ASSERT_TRUE(time.settleUntil([&] { return driver.steps.back() != "downloading"; }));
        EXPECT_EQ(driver.steps.back(), "error 3000");
        EXPECT_FALSE(fs::exists(updateFolder()));
        EXPECT_TRUE(services.asked().empty());
    }
}

TEST_F(FeedUpdaterTest, FeedFailuresBecomeTheirCodes) {
    const std::string feed = files["/feed.json"];
    const testsupport::UpdateSigner stranger;
    struct Case {
        const char* name;
        std::function<void()> change;
        long code;
    };
    // The codes show the order of the checks. A feed of 1,048,577 bytes (1 MiB + 1) also fails to
    // match the published signature, yet counts as unreadable, so its length is judged before the
    // signature. The feed `[]` is properly signed and fails later, when its content is read.
    const Case cases[] = {
        {"no feed", [&] { withdraw("/feed.json"); }, FeedUpdater::feedDownload},
        {"no signature", [&] { withdraw("/feed.json.sig"); }, FeedUpdater::feedDownload},
        {"another key", [&] { serve("/feed.json.sig", stranger.signature(feed)); }, FeedUpdater::feedSignature},
        {"other bytes", [&] { serve("/feed.json", feed + "\n"); }, FeedUpdater::feedSignature},
        {"signature too long", [&] { serve("/feed.json.sig", std::string(2000, 'A')); }, FeedUpdater::feedSignature},
        {"feed too long", [&] { serve("/feed.json", std::string((1 << 20) + 1, ' ')); }, FeedUpdater::feedUnreadable},
        {"signed but not a feed",
         [&] {
             serve("/feed.json", "[]");
             serve("/feed.json.sig", signer.signature("[]"));
         },
         FeedUpdater::feedUnreadable},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Puts the good feed and signature back, so that each case starts without the change made
        // by the one before.
        publish(server.url("/archive.tar.gz"));
        each.change();
        driver.steps.clear();
        auto updater = checkUntil("error " + std::to_string(each.code));
    }
    // A server that is not there: the session's error is the one wrapped.
    delegate.address = "https://127.0.0.1:1/feed.json";
    driver.steps.clear();
    auto updater = checkUntil("error 1000");
    ASSERT_TRUE(driver.error->underlying);
    EXPECT_EQ(driver.error->underlying->domain, UpdateError::sessionDomain);
}

TEST_F(FeedUpdaterTest, NothingNewerAndARefusedCheck) {
    // Build 1.0 equals the installed build although the version offered is still 1.4, so the
    // comparison goes by build.
    publish(server.url("/archive.tar.gz"), "1.0");
    auto updater = checkUntil("up to date");
    driver.acknowledgement();
    EXPECT_FALSE(updater->sessionInProgress());

    delegate.refusal = UpdateError{"tech.example", 1, "refused"};
    driver.steps.clear();
    updater->checkForUpdates();
    // No wait is needed: a refusal is shown inside `checkForUpdates`, with no "checking" step
    // before it. The delegate's error reaches the driver unchanged.
    EXPECT_EQ(driver.steps, (std::vector<std::string>{"error 1"}));
    EXPECT_EQ(*driver.error, *delegate.refusal);
}

// `start` turns down three setups with the same code: no feed address, an http address in place of
// https, and a missing key file. The address is put right before the key is removed.
TEST_F(FeedUpdaterTest, UpdatesNeedAFeedAndAKey) {
    delegate.address = "";
    auto withoutFeed = makeUpdater();
    EXPECT_EQ(withoutFeed->start()->code, FeedUpdater::notSetUp);
    // Even while the server is blocked: a user's check says there is no feed.
    delegate.refusal = UpdateError{"tech.example", 1, "refused"};
    withoutFeed->checkForUpdates();
    // This is the whole list, so the failed `start` asked for no permission. The missing address
    // was judged before the delegate's refusal, which would show as "error 1".
    EXPECT_EQ(driver.steps, std::vector<std::string>{"error 1003"});
    delegate.refusal.reset();
    delegate.address = "http://127.0.0.1/feed.json";
    EXPECT_EQ(makeUpdater()->start()->code, FeedUpdater::notSetUp);
    delegate.address = server.url("/feed.json");
    fs::remove(folder.path() / "update-key.pem");
    EXPECT_EQ(makeUpdater()->start()->code, FeedUpdater::notSetUp);
}

TEST_F(FeedUpdaterTest, StartClearsTheStoredFeedAddress) {
    defaults.set(FeedUpdater::feedAddressKey, "https://elsewhere.example/feed.json");
    auto updater = makeUpdater();
    EXPECT_EQ(updater->clearFeedAddressInUserDefaults(), "https://elsewhere.example/feed.json");
    EXPECT_FALSE(defaults.persisted().contains(FeedUpdater::feedAddressKey));
}

// The delay is the time left until a day after the last check: with now at 1000, a last check at
// 1000 - 86400 + 600 leaves 600 seconds. If the day is up, even exactly, or there was no check, it
// is 60. A last check in the future counts the same way: 1100 + 86400 - 1000 = 86500.
TEST_F(FeedUpdaterTest, TheCheckSchedule) {
    const platform::Date now{1000};
    struct Case {
        std::optional<double> last;
        double delay;
    };
    const Case cases[] = {
        {std::nullopt, 60},   {1000 - 86400 - 5, 60}, {1000 - 86400 + 600, 600}, {1000, 86400},
        {1000 - 86400, 60},   {1000 + 100, 86500},
    };
    for (const auto& each : cases) {
        const auto last = each.last ? std::optional(platform::Date{*each.last}) : std::nullopt;
        EXPECT_EQ(FeedUpdater::automaticCheckDelay(last, now), each.delay);
    }
}

// Follows one updater over several days of test time. The feed count reaches 1 with the check
// after a minute, 2 with the skipped build, 3 with the withdrawn feed and 4 with the user's own
// check.
TEST_F(FeedUpdaterTest, AutomaticChecksShowOnlyAnUpdateNotSkippedAndLogFailures) {
    platform::LogCapture logs;
    auto updater = makeUpdater();
    ASSERT_FALSE(updater->start());
    EXPECT_EQ(driver.steps, std::vector<std::string>{"permission"});
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());

    time.advance(59);
    EXPECT_FALSE(updater->sessionInProgress());
    time.advance(1);
    ASSERT_TRUE(time.settleUntil([&] { return driver.steps.back() == "found"; }));
    driver.reply(UpdateChoice::skip);
    EXPECT_FALSE(updater->sessionInProgress());

    // A day later the skipped build is not shown again.
    driver.steps.clear();
    time.advance(FeedUpdater::checkInterval - 1);
    EXPECT_FALSE(updater->sessionInProgress());
    time.advance(1);
    // A skipped build shows no step to wait for, and an ended session is also the state before the
    // check starts. The second feed request is what proves that the check took place.
    ASSERT_TRUE(time.settleUntil([&] { return !updater->sessionInProgress() && requestsSeen() == 2; }));
    EXPECT_TRUE(driver.steps.empty());

    // A failure is only logged, and the user's own check still shows the build.
    withdraw("/feed.json");
    time.advance(FeedUpdater::checkInterval);
    ASSERT_TRUE(time.settleUntil([&] { return !updater->sessionInProgress() && requestsSeen() == 3; }));
    EXPECT_TRUE(driver.steps.empty());
    const auto messages = logs.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.starts_with("The automatic update check failed: ");
    }));
    publish(server.url("/archive.tar.gz"));
    updater->checkForUpdates();
    ASSERT_TRUE(time.settleUntil([&] { return driver.steps.back() == "found"; }));
    driver.reply(UpdateChoice::later);

    // Turned off, no check runs.
    updater->setAutomaticallyChecksForUpdates(false);
    driver.steps.clear();
    time.advance(2 * FeedUpdater::checkInterval);
    time.settle();
    EXPECT_EQ(requestsSeen(), 4);
    EXPECT_TRUE(driver.steps.empty());
}

}  // namespace

namespace {

// The leading slash goes and the other slashes become dashes, so a dash in the path has to be
// escaped, or `/a-b` and `/a/b` would share a name. A dot is escaped as the very first character,
// as in `/.hidden`, but not after a later slash. Other characters are escaped byte by byte: C3 BC
// becomes `\xc3\xbc`.
TEST(FeedUpdaterUnitTest, TheFolderIsThePathInstanceThatSystemdReadsBack) {
    // As `systemd-escape --path` writes them.
    const std::pair<const char*, const char*> cases[] = {
        {"/root/.cache/fenwarden/Updates/140", "root-.cache-fenwarden-Updates-140"},
        {"/home/us-er/.cache/fen warden/Updates/1.4", "home-us\\x2der-.cache-fen\\x20warden-Updates-1.4"},
        {"/.hidden/x", "\\x2ehidden-x"},
        {"/home/j\xC3\xBCrgen/a:b_c", "home-j\\xc3\\xbcrgen-a:b_c"},
    };
    for (const auto& [folder, instance] : cases) {
        EXPECT_EQ(FeedUpdater::installUnit(folder), std::string("fenwarden-update@") + instance + ".service");
    }
}

}  // namespace
