#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform::detail {

// What a `DispatchQueue` handle refers to. Subclasses decide ordering (serial
// or concurrent) and which thread drains the queue (worker threads or the main
// loop). Work never runs while a subclass holds its lock.
class QueueCore : public std::enable_shared_from_this<QueueCore> {
public:
    explicit QueueCore(std::string label) : name(std::move(label)) {}
    virtual ~QueueCore() = default;

    const std::string& label() const { return name; }

    // Queues `work` to run later on a thread of the queue's choosing.
    void async(std::function<void()> work);
    // Runs `work` on the calling thread while the queue is held for it.
    virtual void runSync(const std::function<void()>& work) = 0;
    virtual bool isCurrent() const;

protected:
    virtual void enqueue(std::function<void()> work) = 0;
    // Runs one item of `async` work inside this queue's frame and counts it finished.
    void runQueued(std::function<void()> work) const;

private:
    const std::string name;
};

}  // namespace platform::detail
