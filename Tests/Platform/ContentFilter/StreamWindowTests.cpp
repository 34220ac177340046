/*
 * Checks which bytes a stream window shows for a decision and how many it lets go, using plain
 * byte counts and no real flow. Offsets count from the start of the stream, and ranges exclude
 * their end. Showing and releasing are each given the total sent so far.
 */
#include "Platform/ContentFilter/StreamWindow.h"

#include <gtest/gtest.h>

#include <limits>

using platform::StreamWindow;
using Range = StreamWindow::Range;
using Stage = StreamWindow::Stage;

TEST(StreamWindow, ShowsTheWindowOnceUntilMoreArrivesOrItMoves) {
    StreamWindow window;
    window.filter(10);
    EXPECT_EQ(window.nextShow(0), std::nullopt);
    EXPECT_EQ(window.nextShow(4), (Range{0, 4}));
    EXPECT_EQ(window.nextShow(4), std::nullopt);
    EXPECT_EQ(window.nextShow(30), (Range{0, 10}));
    EXPECT_EQ(window.nextShow(30), std::nullopt);

    // Pass 0 keeps the window where it is: nothing new to show until more is sent.
    window.passAndPeek(0, 0, 20);
    // The peek grew from 10 to 20 bytes, so the range is shown again from 0 although nothing more
    // was sent.
    EXPECT_EQ(window.nextShow(30), (Range{0, 20}));
    window.passAndPeek(0, 25, 10);
    // The window now spans 25 to 35, cut at the 30 bytes sent.
    EXPECT_EQ(window.nextShow(30), (Range{25, 30}));
    window.release(30);
    EXPECT_EQ(window.released(), 25u);
}

TEST(StreamWindow, ReleasesOnlyBelowThePassLimitAndNeverShrinks) {
    StreamWindow window;
    window.release(100);
    EXPECT_EQ(window.released(), 0u) << "undecided holds everything";

    window.filter(5);
    window.passAndPeek(0, 40, 5);
    window.release(10);
    // The limit is 40 but only 10 bytes were sent, so the smaller number wins.
    EXPECT_EQ(window.released(), 10u);
    window.release(100);
    EXPECT_EQ(window.released(), 40u) << "bytes sent later pass up to the limit";

    window.pauseAt(40);
    window.release(100);
    EXPECT_EQ(window.released(), 40u);
    EXPECT_EQ(window.pausedOffset(), 40u);
    EXPECT_EQ(window.nextShow(100), std::nullopt) << "a paused window shows nothing";

    // Added without saturation, 40 plus the largest value would wrap to 39, below what is already
    // released.
    window.passAndPeek(40, std::numeric_limits<uint64_t>::max(), 0);
    window.release(100);
    EXPECT_EQ(window.released(), 100u) << "a pass near the top saturates";

    window.pass();
    window.release(500);
    EXPECT_EQ(window.released(), 500u);
    window.drop();
    window.release(900);
    // Dropping takes nothing back: the 500 bytes released stay counted, and the 400 sent after
    // them are held.
    EXPECT_EQ(window.released(), 500u);
    EXPECT_EQ(window.stage(), Stage::dropped);
}

TEST(StreamWindow, AsksWhetherTheStreamMayCompleteOnceUntilSomethingNewIsShown) {
    StreamWindow window;
    window.filter(10);
    EXPECT_TRUE(window.takeCompleteQuestion());
    EXPECT_FALSE(window.takeCompleteQuestion());
    // Showing bytes 0 to 3 is what lets the question be asked a second time.
    EXPECT_TRUE(window.nextShow(3).has_value());
    EXPECT_TRUE(window.takeCompleteQuestion());
    window.pass();
    EXPECT_FALSE(window.takeCompleteQuestion());
}
