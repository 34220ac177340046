#pragma once

namespace platform::detail {

class QueueCore;

// Marks, for the lifetime of the object, that the current thread runs work of
// `queue`. Frames nest when work calls `sync` onto another queue, so the chain
// of a thread's frames says which queues it is inside of.
class ExecutionFrame {
public:
    explicit ExecutionFrame(const QueueCore* queue);
    ~ExecutionFrame();
    ExecutionFrame(const ExecutionFrame&) = delete;
    ExecutionFrame& operator=(const ExecutionFrame&) = delete;

    static bool isInside(const QueueCore* queue);
    static bool isInsideAnyWork();

private:
    const QueueCore* queue;
    const ExecutionFrame* outer;
};

}  // namespace platform::detail
