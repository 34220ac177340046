/*
 * Shows lists of notices on a `NoticeBoard` and checks what it posts to and withdraws from a fake
 * notification centre. Every `show` hands over the full current list of one group, and the board
 * acts on the difference from before. The fake centre keeps the completion of a post until the
 * test calls it, so a notice can be held on its way while newer lists arrive. Much of what is
 * checked is how the board treats notices on their way compared with those already told.
 */
#include "Fenwarden/Problems/NoticeBoard.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fenwarden {
namespace {

using Notice = MenuProblem::Notice;
using Ids = std::vector<std::string>;

// A board over a notification centre that answers when the test says so.
struct Centre {
    struct Post {
        Notice notice;
        std::function<void(bool)> done;
    };

    // Both callbacks capture `this`, so a `Centre` must stay where it was built and not be copied
    // or moved.
    Centre()
        : board(NoticeBoard::make([this](const Notice& notice, std::function<void(bool)> done) {
                                      posts.push_back({notice, std::move(done)});
                                  },
                                  [this](const Ids& ids) { withdrawn.push_back(ids); })) {}

    // Answers every post still waiting, in the order they were made.
    void answerAll(bool accepted) {
        // The completion is taken out before it is called, so a later `answerAll` skips it. It
        // must not lead to a new post, since growing `posts` would invalidate this loop.
        for (auto& post : posts)
            if (post.done) std::exchange(post.done, nullptr)(accepted);
    }
    Ids postedIds() const {
        Ids ids;
        for (const auto& post : posts) ids.push_back(post.notice.id);
        return ids;
    }

    // Declared before the board, so that both records exist before its callbacks can run and are
    // destroyed after it.
    std::vector<Post> posts;
    std::vector<Ids> withdrawn;
    std::shared_ptr<NoticeBoard> board;
};

// With the defaults, two calls with the same id give equal notices; a test varies only the words
// or `once`.
Notice notice(std::string id, std::string body = "Body", bool once = false) {
    return {.id = std::move(id), .title = "Title", .body = std::move(body), .once = once};
}

TEST(NoticeBoardTest, PostsWhatIsNewOrChangedOnce) {
    Centre centre;
    // "b" comes before "a" on purpose: posts keep the order of the list, while withdrawals are
    // sorted.
    centre.board->show({notice("b"), notice("a")}, "problems");
    centre.board->show({notice("b"), notice("a")}, "problems");
    EXPECT_EQ(centre.postedIds(), (Ids{"b", "a"})) << "the same notice on its way is not posted again";
    centre.answerAll(true);
    centre.board->show({notice("b"), notice("a")}, "problems");
    EXPECT_EQ(centre.posts.size(), 2u);
    EXPECT_TRUE(centre.withdrawn.empty());

    // A new body is posted again under the same identifier, and replaces
    // what was told: dropping it withdraws one identifier once.
    centre.board->show({notice("b"), notice("a", "Other")}, "problems");
    // The new words went out without a withdrawal first, since the identifier is unchanged.
    EXPECT_EQ(centre.postedIds(), (Ids{"b", "a", "a"}));
    EXPECT_EQ(centre.posts.back().notice.body, "Other");
    centre.answerAll(true);
    centre.board->show({notice("b")}, "problems");
    // The second showing proves that "a" was forgotten at its withdrawal, as it is not withdrawn
    // again.
    centre.board->show({notice("b")}, "problems");
    EXPECT_EQ(centre.withdrawn, (std::vector<Ids>{{"a"}}));
    EXPECT_EQ(centre.posts.size(), 3u);
}

TEST(NoticeBoardTest, AnEmptyListWithdrawsOnlyItsOwnGroup) {
    Centre centre;
    centre.board->show({notice("state")}, "state");
    centre.board->show({notice("zeta"), notice("alpha"), notice("mid")}, "problems");
    centre.answerAll(true);
    // The first three are told by now, so only "late" is posted, as the fifth post, and it stays
    // unanswered.
    centre.board->show({notice("zeta"), notice("alpha"), notice("mid"), notice("late")}, "problems");
    centre.board->show({}, "problems");
    EXPECT_EQ(centre.withdrawn, (std::vector<Ids>{{"alpha", "late", "mid", "zeta"}}))
        << "told and pending alike, once, in ascending order";
    // Were the groups not kept apart, the empty list would have cleared "state" too, and this
    // would make a sixth post.
    centre.board->show({notice("state")}, "state");
    EXPECT_EQ(centre.posts.size(), 5u) << "the state notice is still told";
}

TEST(NoticeBoardTest, AOnceNoticeIsToldOnceForItsWordsAndNeverWithdrawn) {
    Centre centre;
    const auto once = [](std::string body) { return notice("asking", std::move(body), true); };
    centre.board->show({once("Words")}, "problems");
    centre.answerAll(true);
    // An ordinary notice would be withdrawn here and posted again by the next show. This one stays
    // remembered by its words, even while its group is empty.
    centre.board->show({}, "problems");
    centre.board->show({once("Words")}, "problems");
    EXPECT_EQ(centre.posts.size(), 1u);
    EXPECT_TRUE(centre.withdrawn.empty());
    centre.board->show({once("New words")}, "problems");
    EXPECT_EQ(centre.posts.size(), 2u);
    EXPECT_EQ(centre.posts.back().notice.body, "New words");
}

TEST(NoticeBoardTest, RefusedPostsLeaveNoTrace) {
    Centre centre;
    // Notifications off: each show posts again, and each post fails at once.
    for (int refresh = 0; refresh < 2; ++refresh) {
        centre.board->show({notice("a"), notice("o", "Body", true)}, "problems");
        centre.answerAll(false);
    }
    // The once notice is repeated as well: only an accepted post counts as told.
    EXPECT_EQ(centre.postedIds(), (Ids{"a", "o", "a", "o"}));
    centre.board->show({}, "problems");
    EXPECT_TRUE(centre.withdrawn.empty()) << "nothing was told";
    // Turned on: the next refresh posts every current notice.
    centre.board->show({notice("a"), notice("o", "Body", true)}, "problems");
    centre.answerAll(true);
    centre.board->show({notice("a"), notice("o", "Body", true)}, "problems");
    // Four refused posts and two accepted ones; the last show adds none.
    EXPECT_EQ(centre.posts.size(), 6u);
}

TEST(NoticeBoardTest, LateCompletions) {
    // Each case holds back the completion of the first post while other lists are shown.
    // `meanwhile` needs at least one list, because its last one is shown again at the end.
    struct Case {
        const char* name;
        // What is shown after "a" with body "Body" was posted, before its
        // post completes; the last list is shown again after it completed.
        std::vector<std::vector<Notice>> meanwhile;
        bool accepted;
        std::vector<Ids> withdrawn;
        size_t posts;  // in all, after the last list was shown again
    };
    // In the first case the drop withdraws "a" at once, but the post is accepted only later and
    // may have put the notice up after that, so it is withdrawn again. A refused post needs no
    // second withdrawal. In the last two cases a newer post of "a" is under way, so the old
    // completion must neither withdraw it nor end its wait, or the final show would post a third
    // time.
    const Case cases[] = {
        {"dropped while posting, then accepted: withdrawn after it", {{}}, true, {{"a"}, {"a"}}, 1},
        {"dropped while posting, then refused", {{}}, false, {{"a"}}, 1},
        {"replaced by newer words: the newer post still counts as on its way",
         {{notice("a", "Newer")}}, true, {}, 2},
        {"the same words, now once: the once post still counts as on its way",
         {{}, {notice("a", "Body", true)}}, true, {{"a"}}, 2},
    };
    for (const auto& test : cases) {
        Centre centre;
        centre.board->show({notice("a")}, "problems");
        for (const auto& notices : test.meanwhile) centre.board->show(notices, "problems");
        // Only the first post is answered; a newer one stays on its way until the end of the case.
        std::exchange(centre.posts.front().done, nullptr)(test.accepted);
        EXPECT_EQ(centre.withdrawn, test.withdrawn) << test.name;
        centre.board->show(test.meanwhile.back(), "problems");
        EXPECT_EQ(centre.posts.size(), test.posts) << test.name;
    }
}

TEST(NoticeBoardTest, CompletionsOutOfOrderKeepTheNewestWords) {
    Centre centre;
    centre.board->show({notice("a", "First")}, "problems");
    centre.board->show({notice("a", "Second")}, "problems");
    ASSERT_EQ(centre.posts.size(), 2u);
    // The newer post is answered first, which makes "Second" the told words. The late answer for
    // "First" must not replace them.
    std::exchange(centre.posts[1].done, nullptr)(true);
    std::exchange(centre.posts[0].done, nullptr)(true);
    EXPECT_TRUE(centre.withdrawn.empty()) << "the first answer finds the notice told";
    centre.board->show({notice("a", "Second")}, "problems");
    EXPECT_EQ(centre.posts.size(), 2u) << "the second words are the told ones";
    // The first words now count as a change, which proves that the board compares with "Second".
    centre.board->show({notice("a", "First")}, "problems");
    EXPECT_EQ(centre.posts.size(), 3u);
}

TEST(NoticeBoardTest, ACompletionAfterTheBoardIsGoneDoesNothing) {
    Centre centre;
    centre.board->show({notice("a")}, "problems");
    // The completion in `posts` outlives the board, so it must not count on the board being there
    // when it runs.
    centre.board.reset();
    centre.answerAll(true);
    EXPECT_TRUE(centre.withdrawn.empty());
}

}  // namespace
}  // namespace fenwarden
