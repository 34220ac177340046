/*
 * Tracks one stream direction by offset arithmetic alone. Verdicts set the stage, pass limit and
 * peek size; `release` and `nextShow` measure these against the bytes available and remember how
 * far each got.
 */
#include "Platform/ContentFilter/StreamWindow.h"

#include <algorithm>
#include <limits>

namespace platform {

namespace {

// Compares with the room left above `a`, as the sum itself would wrap to a small offset.
uint64_t addSaturating(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

void StreamWindow::pauseAt(uint64_t offset) {
    current = Stage::paused;
    pauseOffset = offset;
}

void StreamWindow::filter(uint64_t peekBytes) {
    current = Stage::filtering;
    limit = 0;
    peek = peekBytes;
}

void StreamWindow::passAndPeek(uint64_t offset, uint64_t passBytes, uint64_t peekBytes) {
    current = Stage::filtering;
    limit = addSaturating(offset, passBytes);
    peek = peekBytes;
}

void StreamWindow::release(uint64_t available) {
    if (current == Stage::passing) {
        sent = std::max(sent, available);
    } else if (current == Stage::filtering || current == Stage::paused) {
        // A pause still lets bytes below the limit go. The outer max holds `sent` when `filter`
        // sets the limit back to 0.
        sent = std::max(sent, std::min(limit, available));
    }
}

std::optional<StreamWindow::Range> StreamWindow::nextShow(uint64_t available) {
    if (current != Stage::filtering) return std::nullopt;
    Range window{limit, std::min(available, addSaturating(limit, peek))};
    // With limit 100 and peek 50, 120 available shows 100 to 120; at 150 the window is shown again
    // from 100, now to 150.
    bool unseen = !shown || shownRange.start != window.start || window.end > shownRange.end;
    if (window.end <= window.start || !unseen) return std::nullopt;
    shown = true;
    shownRange = window;
    completeAsked = false;
    return window;
}

bool StreamWindow::takeCompleteQuestion() {
    if (current != Stage::filtering || completeAsked) return false;
    completeAsked = true;
    return true;
}

}  // namespace platform
