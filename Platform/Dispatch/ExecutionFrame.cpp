/*
 * Keeps a linked list of frames per thread: construction pushes one, destruction pops it, and
 * queries walk outward from the innermost.
 */
#include "Platform/Dispatch/ExecutionFrame.h"

namespace platform::detail {

namespace {
thread_local const ExecutionFrame* innermost = nullptr;
}

ExecutionFrame::ExecutionFrame(const QueueCore* queue) : queue(queue), outer(innermost) {
    innermost = this;
}

ExecutionFrame::~ExecutionFrame() {
    // Right only if frames die in reverse order on their own thread, as scoped locals do.
    innermost = outer;
}

bool ExecutionFrame::isInside(const QueueCore* queue) {
    for (auto frame = innermost; frame; frame = frame->outer) {
        if (frame->queue == queue) return true;
    }
    return false;
}

bool ExecutionFrame::isInsideAnyWork() {
    return innermost != nullptr;
}

}  // namespace platform::detail
