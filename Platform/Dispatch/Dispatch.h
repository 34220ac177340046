#pragma once

// Asynchronous work: queues, delayed and cancellable work, timers.
//
//     platform::DispatchQueue queue("block-log");           // serial, labelled
//     queue.async([weak = weak_from_this()] { ... });       // later, on the queue's thread
//     int count = queue.sync([&] { return table.size(); }); // here, holding the queue
//     queue.asyncAfter(5, [] { ... });                      // 5 s later on the current clock
//
//     platform::DispatchWorkItem retry([] { ... });
//     queue.asyncAfter(30, retry);
//     retry.cancel();                                       // never runs now
//
//     platform::DispatchTimer scan(queue, [] { ... });
//     scan.schedule(60, 3600, 600);                         // first after 60 s, then hourly
//
//     platform::DispatchQueue::global().async([] { ... });  // blocking work, in parallel
//     platform::DispatchQueue::main().async([] { ... });    // on the main loop
//     if (queue.isCurrent()) { ... }
//
//     platform::DispatchQueue::runMain();                   // daemon's main(): never returns
//
// Groups of work use `JoinCounter`, racing completions `OnceCompletion`,
// cancellation `CancelToken`. Tests use `ManualTimeScope` (see there).
//
// Which thread runs what: `async` work runs on a pool thread owned by the queue
// for the time it runs, `sync` work on the caller's thread, main work on the
// main thread; `asyncAfter` and timer work on their queue like `async` work.
// No work and no callback of this layer runs while the layer holds a lock.

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Dispatch/DispatchWorkItem.h"
