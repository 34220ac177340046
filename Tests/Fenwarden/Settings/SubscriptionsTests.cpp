/*
 * Runs the life of list subscriptions against a real settings store with scratch files, manual
 * time and a scripted session: adding, downloading, keeping a previous copy, restoring, removing
 * and failing. A download's result shows in three places that must agree: the link record, the
 * entries kept by url and the files in the list folder. Work started by a call finishes when time
 * is settled, so the order is to script an answer, start the call, settle and then look. Holding
 * the session keeps a download under way while a test changes something else.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Settings/SettingsFixture.h"
#include "Support/FileSizeLimit.h"

using fenwarden::FilterSettings;
using fenwarden::ListLink;
using fenwarden::UpdateSchedule;
using Script = platform::FakeHTTPSession::Script;

namespace {

constexpr const char* url = "https://lists.example/a.txt";
constexpr const char* otherURL = "https://lists.example/b.txt";
const std::string addressRefused = "Enter an address starting with https://";
const std::string alreadyAdded = "This list is already added";

// A successful answer with the text as its single piece of body, and the announced size equal to
// the real one.
Script listAnswer(const std::string& text) { return Script{platform::HTTPResponse{200, text.size()}, {text}}; }

// The fixture base is constructed before the members here, so its defaults, folder, clock and
// session exist when makeSettings() runs, and they outlive the settings on the way down.
class SubscriptionsTest : public ::testing::Test, protected testsupport::SettingsFixture {
protected:
    std::optional<std::string> file(const std::string& link) const { return platform::readTextFile(settings->fileURL(link)); }
    std::optional<std::string> previous(const std::string& link) const {
        return platform::readTextFile(settings->previousFileURL(link));
    }
    // The list the url answers from now on, downloaded at once.
    void refresh(const std::string& link, const std::string& text) {
        // The answer has to be in place before the refresh starts, and nothing may be checked
        // until settle() has let the download finish. Calls for the same url replace the earlier
        // answer.
        session->answer(link, listAnswer(text));
        settings->refreshLink(link);
        time.settle();
    }
    // Returns a reference into the current links. A test that compares across a change takes a
    // copy first. The size check reports but does not stop the test, so there must be at least one
    // link.
    const ListLink& only() const {
        EXPECT_EQ(settings->links.get().size(), 1u);
        return settings->links.get().front();
    }
    // Looks at what the defaults hold in persisted form, not at the value in the settings, which
    // lets a test tell whether something was stored at all.
    bool stored(const std::string& key) const { return defaults->persisted().contains(key); }

    std::unique_ptr<FilterSettings> settings = makeSettings();
};

TEST_F(SubscriptionsTest, AddingChecksTheAddressAndThePage) {
    // This first subscription is what the two alreadyAdded rows run into. The rows also build on
    // one another, since accepted addresses stay in the list.
    ASSERT_EQ(settings->addLink(url, false), std::nullopt);
    struct Case {
        const char* text;
        bool closed;
        std::optional<std::string> refusal;
        const char* storedAs;
    };
    const Case cases[] = {
        {"http://lists.example/a.txt", false, addressRefused, nullptr},
        {"https://", false, addressRefused, nullptr},
        {"file:///etc/passwd", false, addressRefused, nullptr},
        {"lists.example/a.txt", false, addressRefused, nullptr},
        {url, false, alreadyAdded, nullptr},
        {" \thttps://lists.example/a.txt \n", false, alreadyAdded, nullptr},
        {"  https://lists.example/c.txt \n", false, std::nullopt, "https://lists.example/c.txt"},
        {"HTTPS://Lists.example/D.txt", false, std::nullopt, "HTTPS://Lists.example/D.txt"},
        {url, true, std::nullopt, url},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        size_t before = settings->links.get().size();
        EXPECT_EQ(settings->addLink(each.text, each.closed), each.refusal);
        if (!each.storedAs) {
            EXPECT_EQ(settings->links.get().size(), before);
            continue;
        }
        // New links go to the end, so the one just added is the last.
        const ListLink& added = settings->links.get().back();
        EXPECT_EQ(added.url, each.storedAs);
        EXPECT_EQ(added.closed, each.closed);
        EXPECT_TRUE(added.enabled);
        EXPECT_EQ(added.schedule, UpdateSchedule{});
    }
    EXPECT_EQ(settings->linksClosed(true).size(), 1u);
    // The open page has the first subscription plus c.txt and D.txt; the closed page has the one
    // from the last row.
    EXPECT_EQ(settings->linksClosed(false).size(), 3u);
}

TEST_F(SubscriptionsTest, TheOtherPageCopiesADownloadedSubscriptionWithoutADownload) {
    session->answer(url, listAnswer("a.example\nb.example\n"));
    settings->addLink(url, false);
    time.settle();
    // Settling first matters: the copy below needs a finished download to take its entries and
    // dates from.
    ASSERT_EQ(session->requests().size(), 1u);

    settings->addLink(url, true);
    time.settle();
    // The count stays at one because the second link takes its result from the first. It still
    // gets an id of its own, so either can be changed or removed separately.
    EXPECT_EQ(session->requests().size(), 1u);
    const auto& links = settings->links.get();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1].entries, 2);
    EXPECT_EQ(links[1].updated, links[0].updated);
    EXPECT_EQ(links[1].tried, links[0].tried);
    EXPECT_NE(links[1].id, links[0].id);
}

TEST_F(SubscriptionsTest, RefreshesKeepThePreviousCopyAndCountTheChanges) {
    settings->links = {testsupport::makeLink(url)};

    // The first download: no previous copy, no counts; `updated` is taken
    // after the download.
    session->hold();
    // The answer is held while five seconds pass, which separates the two dates: tried is the
    // start, updated is five seconds later.
    session->answer(url, listAnswer("a.example\nb.example\n"));
    settings->refreshLink(url);
    time.advance(5);
    session->release();
    time.settle();
    EXPECT_EQ(file(url), "a.example\nb.example\n");
    EXPECT_FALSE(previous(url));
    EXPECT_EQ(only().entries, 2);
    EXPECT_EQ(*only().updated, only().tried->adding(5));
    EXPECT_FALSE(only().added);
    EXPECT_FALSE(only().dropped);
    EXPECT_EQ(settings->linkEntries.get().at(url), (FilterSettings::TextList{"a.example", "b.example"}));

    // What one answer must leave behind. An empty previousCopy means no such file, and empty
    // counts mean that no change has been counted yet, which differs from a count of 0.
    struct Step {
        const char* name;
        std::string answer;
        std::optional<std::string> previousCopy;
        std::optional<int64_t> added, dropped;
        int64_t entries;
    };
    // Each step starts from the files of the one before. From a, b to b, c, d two entries are
    // added and one is dropped, leaving three. Text with the same entries in the same order
    // replaces the file but leaves the previous copy and the counts alone, so a new comment or
    // other spacing doesn't push out the older list. A new order does count as a change, with 0
    // added and 0 dropped.
    const Step steps[] = {
        {"unchanged", "a.example\nb.example\n# same entries\n", std::nullopt, std::nullopt, std::nullopt, 2},
        {"changed", "b.example\nc.example\nd.example\n", "a.example\nb.example\n# same entries\n", 2, 1, 3},
        {"unchanged keeps the copy and counts", "b.example c.example d.example\n",
         "a.example\nb.example\n# same entries\n", 2, 1, 3},
        {"reordered", "d.example\nc.example\nb.example\n", "b.example c.example d.example\n", 0, 0, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        time.advance(60);
        // Time stands still during refresh(), so start and end fall on the same moment and both
        // dates must equal this one. The 60 seconds before it keep them apart from the last step's
        // dates.
        platform::Date before = time.clock().now();
        refresh(url, step.answer);
        EXPECT_EQ(file(url), step.answer);
        EXPECT_EQ(previous(url), step.previousCopy);
        EXPECT_EQ(only().added, step.added);
        EXPECT_EQ(only().dropped, step.dropped);
        EXPECT_EQ(only().entries, step.entries);
        EXPECT_EQ(only().tried, before);
        EXPECT_EQ(only().updated, before);
        EXPECT_FALSE(only().error);
    }

    // A failure keeps what applies and says why; the next success clears it.
    ListLink good = only();
    time.advance(60);
    session->answer(url, Script{platform::HTTPResponse{404, 0}});
    settings->refreshLink(url);
    time.settle();
    EXPECT_EQ(only().error, "The server returned error 404.");
    // The attempt is dated even though it failed, while updated still names the last success.
    EXPECT_EQ(only().tried, time.clock().now());
    EXPECT_EQ(only().updated, good.updated);
    EXPECT_EQ(only().entries, good.entries);
    EXPECT_EQ(only().added, good.added);
    EXPECT_EQ(file(url), "d.example\nc.example\nb.example\n");
    EXPECT_EQ(settings->linkEntries.get().at(url).size(), 3u);
    refresh(url, "d.example\n");
    EXPECT_FALSE(only().error);
    EXPECT_EQ(only().entries, 1);
}

TEST_F(SubscriptionsTest, AFirstFailureLeavesNoEntries) {
    settings->links = {testsupport::makeLink(url)};
    // No response at all, just a transport error. The link then shows a general message in error
    // and the session's own text in errorDetail.
    session->answer(url, Script{std::nullopt, {}, platform::HTTPError{"Could not connect to server"}});
    settings->refreshLink(url);
    time.settle();
    EXPECT_EQ(only().error, "The list couldn't be downloaded.");
    EXPECT_EQ(only().errorDetail, "Could not connect to server");
    // With no earlier download to fall back on, the count stays unset and there is no entry for
    // the url, not an empty one.
    EXPECT_FALSE(only().entries);
    EXPECT_FALSE(settings->linkEntries.get().contains(url));
    EXPECT_FALSE(file(url));
}

TEST_F(SubscriptionsTest, OneDownloadPerURLAndNothingWrittenForARemovedSubscription) {
    session->hold();
    session->answer(url, listAnswer("a.example\n"));
    // Adding starts the download by itself. The session is held, so it is still under way when the
    // next two calls ask for the same url.
    settings->addLink(url, false);
    time.settle();
    bool secondDone = false;
    settings->refreshLink(url, [&] { secondDone = true; });
    settings->refreshLinkID(only().id);
    time.settle();
    // The callback of a refresh that finds the url already downloading runs without waiting for
    // that download, which is still held here. A caller can't take it as a sign that new entries
    // have arrived.
    EXPECT_TRUE(secondDone);
    EXPECT_EQ(session->requests().size(), 1u);

    // The link goes while its answer is still held. When the answer arrives, no link has the url
    // any more, so neither a file nor entries may appear, and the url must still leave the set of
    // running refreshes.
    settings->removeLink(only().id);
    session->release();
    time.settle();
    EXPECT_FALSE(file(url));
    EXPECT_TRUE(settings->links.get().empty());
    EXPECT_FALSE(settings->linkEntries.get().contains(url));
    EXPECT_TRUE(settings->refreshing.empty());
}

TEST_F(SubscriptionsTest, SharedFilesStayUntilTheLastSubscriptionOfTheURLGoes) {
    // An open and a closed link on one url share the files and the entries. The second refresh is
    // needed to create a previous copy, since the first has nothing to keep.
    settings->links = {testsupport::makeLink(url), testsupport::makeLink(url, fenwarden::Policy::ListMode::allowlist, true)};
    refresh(url, "a.example\n");
    refresh(url, "b.example\n");
    ASSERT_TRUE(previous(url));
    platform::UUID first = settings->links.get()[0].id, second = settings->links.get()[1].id;
    // A refresh by url updates every link that has it, not just the first.
    EXPECT_EQ(settings->links.get()[1].entries, 1);

    // Removing one link must leave the shared files and entries, because the other still uses
    // them. They go with the second removal.
    settings->removeLink(first);
    EXPECT_TRUE(file(url));
    EXPECT_TRUE(previous(url));
    EXPECT_TRUE(settings->linkEntries.get().contains(url));
    settings->removeLink(second);
    EXPECT_FALSE(file(url));
    EXPECT_FALSE(previous(url));
    EXPECT_FALSE(settings->linkEntries.get().contains(url));
}

TEST_F(SubscriptionsTest, RestoringOnceThenNothing) {
    ListLink link = testsupport::makeLink(url);
    settings->links = {link};
    refresh(url, "a.example\n");
    // The interval check shows that nothing happened: a restore that works switches the schedule
    // off.
    settings->restorePrevious(link.id);  // no previous copy yet
    time.settle();
    EXPECT_EQ(only().schedule.interval, UpdateSchedule::Interval::daily);

    refresh(url, "b.example\nc.example\n");
    // Copied before the restore so that the fields which must not change, the hour and the updated
    // date, can be compared afterwards.
    ListLink refreshed = only();
    settings->restorePrevious(link.id);
    time.settle();
    EXPECT_EQ(file(url), "a.example\n");
    EXPECT_FALSE(previous(url));
    EXPECT_EQ(settings->linkEntries.get().at(url), FilterSettings::TextList{"a.example"});
    EXPECT_EQ(only().entries, 1);
    EXPECT_FALSE(only().added);
    EXPECT_FALSE(only().dropped);
    // Just the interval is switched off; the hour stays for when the schedule is turned on again.
    // The counts are cleared, since they described the step from a.example to the list that was
    // just replaced.
    EXPECT_EQ(only().schedule.interval, UpdateSchedule::Interval::off);
    EXPECT_EQ(only().schedule.hour, refreshed.schedule.hour);
    EXPECT_EQ(only().updated, refreshed.updated);

    // The first restore used up the previous copy by moving it into place. A second one finds none
    // and must leave the link and the file as they are, not swap back.
    ListLink restored = only();
    settings->restorePrevious(link.id);
    time.settle();
    EXPECT_EQ(only(), restored);
    EXPECT_EQ(file(url), "a.example\n");
}

TEST_F(SubscriptionsTest, StaleFilesGoButNeverTheListFiles) {
    settings->links = {testsupport::makeLink(url), testsupport::makeLink(otherURL)};
    refresh(url, "a.example\n");
    refresh(url, "b.example\n");
    refresh(otherURL, "c.example\n");
    writeList("your-sites", "d.example\n");
    writeList("notes", "e.example\n");
    platform::writeFileAtomically(lists / "0123456789abcdef01234567.prev.json", "{}");

    // The argument names the urls whose files stay. The files of url go although its link is still
    // in the settings, so the caller has to pass every url it wants to keep.
    settings->removeStaleLinkFiles({otherURL});
    EXPECT_FALSE(file(url));
    EXPECT_FALSE(previous(url));
    EXPECT_TRUE(file(otherURL));
    EXPECT_TRUE(list("your-sites"));
    EXPECT_TRUE(list("notes"));
    // Names decide what may go. This one has the hexadecimal form but ends in .prev.json, and like
    // your-sites and notes it is left alone.
    EXPECT_TRUE(std::filesystem::exists(lists / "0123456789abcdef01234567.prev.json"));
}

TEST_F(SubscriptionsTest, DueSubscriptionsDownloadInTurnEnabledOrNot) {
    // Of the three links, off has never been updated and is due although disabled, fresh was
    // updated just now and is not due, and again is due but shares its url with off.
    ListLink off = testsupport::makeLink(url);
    off.enabled = false;
    ListLink fresh = testsupport::makeLink(otherURL);
    fresh.updated = time.clock().now();
    ListLink again = testsupport::makeLink(url, fenwarden::Policy::ListMode::allowlist, true);
    settings->links = {off, fresh, again};
    session->answerAll(listAnswer("a.example\n"));

    bool done = false;
    // With false, only due links are downloaded. Two links are due, but they share one url, so
    // there is one request.
    settings->refreshLinks(false, [&] { done = true; });
    time.settle();
    EXPECT_TRUE(done);
    ASSERT_EQ(session->requests().size(), 1u);
    EXPECT_EQ(session->requests()[0].url, url);
    EXPECT_EQ(settings->links.get()[0].entries, 1);

    // With true the dates don't matter: both urls are fetched, once each and in the order of the
    // links, which brings the total from one to three.
    settings->refreshLinks(true);
    time.settle();
    ASSERT_EQ(session->requests().size(), 3u);
    EXPECT_EQ(session->requests()[1].url, url);
    EXPECT_EQ(session->requests()[2].url, otherURL);
}

TEST_F(SubscriptionsTest, ExcludingAndSwitchingStoreOnlyChanges) {
    settings->links = {testsupport::makeLink(url)};
    platform::UUID id = only().id;
    settings->setExcluded({"a.example", "b.example"}, true, id);
    EXPECT_EQ(only().removed, (std::set<std::string>{"a.example", "b.example"}));
    // Taking back an exclusion that was never made, c.example here, is no error and changes
    // nothing, so just b.example is left.
    settings->setExcluded({"a.example", "c.example"}, false, id);
    EXPECT_EQ(only().removed, std::set<std::string>{"b.example"});
    settings->setLinkEnabled(false, id);
    EXPECT_FALSE(only().enabled);

    // With the key gone from the defaults, any later store of the links would bring it back. The
    // three calls change nothing: b.example is already excluded, the link is already off and the
    // random id belongs to no link.
    defaults->remove("links");
    settings->setExcluded({"b.example"}, true, id);
    settings->setLinkEnabled(false, id);
    settings->setLinkEnabled(true, platform::UUID::random());
    EXPECT_FALSE(stored("links"));
}

// Failures of the files and a store that may no longer write.
using SubscriptionFaultsTest = SubscriptionsTest;

TEST_F(SubscriptionFaultsTest, AFailingWriteKeepsBothCopiesAndRecordsTheError) {
    settings->links = {testsupport::makeLink(url)};
    refresh(url, "a.example\n");
    refresh(url, "b.example\n");
    ListLink good = only();
    {
        // The limit holds for this block, so the download has to settle inside it for the write to
        // fail. The files are checked once the limit is lifted.
        testsupport::FileSizeLimit limit(1);
        session->answer(url, listAnswer("c.example\n"));
        settings->refreshLink(url);
        time.settle();
    }
    EXPECT_EQ(file(url), "b.example\n");
    // The previous copy still holds a.example: a failed write must not leave the files half moved
    // on, with b.example as both the current and the previous list.
    EXPECT_EQ(previous(url), "a.example\n");
    EXPECT_EQ(only().error, "File too large");
    EXPECT_EQ(only().entries, good.entries);
    EXPECT_EQ(only().updated, good.updated);
    EXPECT_EQ(settings->linkEntries.get().at(url), FilterSettings::TextList{"b.example"});
}

TEST_F(SubscriptionFaultsTest, AFailingRestoreKeepsTheList) {
    settings->links = {testsupport::makeLink(url)};
    refresh(url, "a.example\n");
    refresh(url, "b.example\n");
    ListLink refreshed = only();
    // The restore is started but its file work waits for settle(), which gives the next lines time
    // to put a folder in the way.
    settings->restorePrevious(refreshed.id);
    // The previous copy turns into a folder before the restore moves it.
    platform::removeFile(settings->previousFileURL(url));
    std::filesystem::create_directories(settings->previousFileURL(url) / "inside");
    time.settle();
    EXPECT_EQ(file(url), "b.example\n");
    EXPECT_EQ(only(), refreshed);
    // Entries and link must still match the file that stayed, so the schedule is not switched off
    // and the counts are not cleared when the move fails.
    EXPECT_EQ(settings->linkEntries.get().at(url), FilterSettings::TextList{"b.example"});
}

TEST_F(SubscriptionFaultsTest, NothingIsWrittenOrStoredOnceWritingIsOff) {
    settings->links = {testsupport::makeLink(url), testsupport::makeLink(otherURL)};
    session->answerAll(listAnswer("a.example\n"));
    session->hold();
    settings->refreshLink(url);  // under way when writing stops
    time.settle();
    // Removed after the download has started and settled, so that a store made at its start
    // doesn't count. From here on the key would reappear only through a new store.
    defaults->remove("links");

    // The flag is static and shared by all settings in the process. It is set back before the
    // checks, so later tests can write again.
    FilterSettings::mayWrite = false;
    settings->refreshLinks(true);
    session->release();
    time.advance(1);
    FilterSettings::mayWrite = true;
    // The one request is the download that began earlier. Refreshing everything while writing is
    // off sends none, not even for otherURL, which had not been asked for yet.
    EXPECT_EQ(session->requests().size(), 1u);
    EXPECT_FALSE(file(url));
    EXPECT_FALSE(file(otherURL));
    EXPECT_FALSE(stored("links"));
    // The download under way must still be ended in the books although its result is dropped;
    // otherwise its url would go on counting as being refreshed.
    EXPECT_TRUE(settings->refreshing.empty());
}

}  // namespace
