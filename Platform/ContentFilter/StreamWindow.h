#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Where one direction of a filtered flow stands, counted in bytes of its
// stream from 0: how far bytes may go on unseen (the pass limit), which bytes
// the provider is shown next, and how many went on so far. It holds no bytes;
// its owner says how many are available (sent and in order) at each call.
//
// Bytes below the pass limit go on unseen, also those sent later. The provider
// is shown the bytes from the pass limit up to the peek size as soon as there
// is something it has not seen in that window. A data verdict counts from the
// offset it answered: pass n moves the pass limit to offset + n, peek m sets
// the window after it. Invariant: `released()` never shrinks, and only bytes
// below the pass limit (or all of them once passing) are released.
class StreamWindow {
public:
    // `undecided` only while the new-flow verdict is asked; `paused` at the
    // start (both directions) or in its data.
    enum class Stage { undecided, paused, filtering, passing, dropped };

    struct Range {
        uint64_t start = 0;
        uint64_t end = 0;

        bool operator==(const Range&) const = default;
    };

    Stage stage() const { return current; }
    uint64_t passLimit() const { return limit; }
    uint64_t peekSize() const { return peek; }
    uint64_t released() const { return sent; }
    // Where a data pause was answered: the resume verdict counts from here.
    uint64_t pausedOffset() const { return pauseOffset; }

    void pass() { current = Stage::passing; }
    void drop() { current = Stage::dropped; }
    void pauseAtStart() { current = Stage::paused; }
    void pauseAt(uint64_t offset);
    // Filtering starts: nothing passes unseen, the first `peek` bytes are shown.
    void filter(uint64_t peek);
    void passAndPeek(uint64_t offset, uint64_t passBytes, uint64_t peekBytes);
    // Back to filtering after a data pause, before the resume verdict applies.
    void resumeFiltering() { current = Stage::filtering; }

    // Moves `released()` as far as the stage lets it, given `available` bytes.
    void release(uint64_t available);
    // The bytes to show next, when the window holds some not yet shown; marks
    // them shown.
    std::optional<Range> nextShow(uint64_t available);
    // True once after the sender finished, while filtering: the provider is
    // asked whether the stream may complete.
    bool takeCompleteQuestion();

private:
    Stage current = Stage::undecided;
    uint64_t limit = 0;
    uint64_t peek = 0;
    bool shown = false;
    Range shownRange;
    bool completeAsked = false;
    uint64_t pauseOffset = 0;
    uint64_t sent = 0;
};

}  // namespace platform
