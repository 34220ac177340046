/*
 * Finds the public address by asking echo services, and sorts each reply into an address, the
 * site's own trace, a rewritten answer or none. Requests go through `get` or `secureEcho`, which
 * consult the shared request memory for a pause first and may record one after a 429. `measure`
 * builds on `get`, walking its services one at a time and weighing each reply against that
 * service's own check; `traceHostExit` runs it for one table row after the other. `firstAnswer`
 * stands apart and races candidate lists through a body the caller supplies. Work hops from the
 * memory's callback to the global queue before going on, because the next step may enter the
 * memory again.
 */
#include "FilterExtension/Records/SiteProbe/EchoServices.h"

#include <mutex>

#include "FilterExtension/Records/SiteProbe/RequestMemory.h"
#include "Platform/Dispatch/CancelToken.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/JoinCounter.h"
#include "Platform/Dispatch/OnceFlag.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

constexpr int tooManyRequests = 429;
constexpr int firstServerError = 500;
constexpr const char* tracePath = "/cdn-cgi/trace";

struct ChoiceKey {
    const char* key;
    size_t row;
};
// Rows are positions in `Echo::table()`, so reordering that table means changing these numbers
// too.
constexpr ChoiceKey choiceKeys[] = {{"amazon", 0}, {"dyn", 1}};

using platform::now;

// Hands a result to a completion on a worker thread, never on the memory's
// queue or the caller's stack.
template <typename Value>
void completeLater(std::function<void(Value)> completion, Value value) {
    platform::DispatchQueue::global().async(
        [completion = std::move(completion), value = std::move(value)] { completion(value); });
}

// Runs `ask` unless the host is paused, in which case `paused` is the result.
template <typename Value>
void unlessPaused(const std::string& host, Value paused, std::function<void(Value)> completion,
                  std::function<void(std::function<void(Value)>)> ask) {
    // The pause is looked up once, before the request starts; a pause recorded later does not stop
    // a request already handed on.
    Requests::shared().withMemory([host, paused = std::move(paused), completion = std::move(completion),
                                   ask = std::move(ask)](RequestMemory& memory) mutable {
        if (memory.isPaused(host, now())) return completeLater(std::move(completion), std::move(paused));
        platform::DispatchQueue::global().async(
            [ask = std::move(ask), completion = std::move(completion)]() mutable { ask(std::move(completion)); });
    });
}

// Records the pause a 429 asks for, then completes.
template <typename Value>
void pauseThenComplete(const std::string& host, const std::string& reply, std::function<void(Value)> completion,
                       Value value) {
    // The pause is recorded before the completion is queued, so a caller that asks again from its
    // completion finds it in the memory.
    Requests::shared().withMemory([host, hint = SiteProbe::header("Retry-After", reply),
                                   completion = std::move(completion), value = std::move(value)](
                                      RequestMemory& memory) mutable {
        memory.pause(host, hint, now());
        completeLater(std::move(completion), std::move(value));
    });
}

// A reply without a readable status is not a server error; its body is still examined.
bool isServerError(const std::string& reply) {
    auto status = SiteProbe::statusCode(reply);
    return status && *status >= firstServerError;
}

// The order decides the meaning. Replies from another server and failures are settled before the
// body is read, then an echo address is preferred to a trace address. What remains is a reply with
// neither, such as a 404 page, and counts as rewritten.
SiteProbe::Outcome measurementOutcome(const SiteProbe::Reply& reply) {
    using Kind = SiteProbe::Reply::Kind;
    if (reply.kind == Kind::otherServer) return SiteProbe::Outcome::rewritten();
    if (reply.kind == Kind::nothing || isServerError(reply.text)) return SiteProbe::Outcome::noAnswer();
    auto body = SiteProbe::body(reply.text);
    if (auto address = SiteProbe::echoAddress(body)) return SiteProbe::Outcome::echo(*address);
    if (auto address = SiteProbe::traceAddress(body)) return SiteProbe::Outcome::siteTrace(*address);
    return SiteProbe::Outcome::rewritten();
}

// One measurement's walk through its services.
struct Measurement : std::enable_shared_from_this<Measurement> {
    std::string site;
    std::vector<Echo> echoes;
    std::optional<std::string> interface;
    bool avoidTunnels = false;
    bool throughTunnel = false;
    std::function<void(SiteProbe::Outcome)> completion;
    platform::CancelToken cancel;
    // Index of the service to ask next; it moves on before the request starts, so no service is
    // asked twice.
    size_t next = 0;
    // Set when a service's answer looked rewritten but its own check gave no verdict. It becomes
    // the outcome only if no later service settles the matter.
    bool rewrittenAside = false;

    void askNext() {
        if (next == echoes.size() || cancel.isCancelled())
            return completeLater(std::move(completion),
                                 rewrittenAside ? SiteProbe::Outcome::rewritten() : SiteProbe::Outcome::noAnswer());
        const Echo echo = echoes[next++];
        Requests::shared().withMemory([self = shared_from_this(), echo](RequestMemory& memory) {
            // An unknown verdict is not equal to false, so only a service already known to fail is
            // skipped.
            bool knownFailing = memory.echoVerdict(echo.host, now()) == false;
            platform::DispatchQueue::global().async([self, echo, knownFailing] {
                if (knownFailing) return self->askNext();
                self->ask(echo);
            });
        });
    }

    // The service's request and its own check run side by side; the decision
    // waits for both.
    void ask(const Echo& echo) {
        struct Pair {
            Requests::Verdict verdict;
            SiteProbe::Outcome outcome;
        };
        auto pair = std::make_shared<Pair>();
        platform::JoinCounter both;
        // Both entries are made before either job starts. Otherwise a job that ended at once could
        // bring the count to zero while the other had yet to enter.
        both.enter();
        both.enter();
        // Each callback writes its own field of the pair, and the pair is read only after both
        // have left, so it needs no lock.
        Requests::shared().echoWorks(echo, [pair, both](Requests::Verdict verdict) {
            pair->verdict = verdict;
            both.leave();
        });
        SiteProbe::get(
            echo.host, echo.path, site, interface, avoidTunnels, throughTunnel,
            [pair, both](SiteProbe::Reply reply) {
                pair->outcome = measurementOutcome(reply);
                both.leave();
            },
            cancel);
        both.notify(platform::DispatchQueue::global(),
                    [self = shared_from_this(), pair] { self->decide(pair->outcome, pair->verdict); });
    }

    // A service that fails its own check is disregarded even if it gave an address. An address is
    // accepted with a good or unknown verdict, a rewritten answer only with a good one. For
    // example, a rewritten answer without a verdict followed by a service that gives no answer
    // ends as `rewritten`, through the flag set here.
    void decide(const SiteProbe::Outcome& outcome, Requests::Verdict verdict) {
        using Kind = SiteProbe::Outcome::Kind;
        if (verdict == false || outcome.kind == Kind::noAnswer) return askNext();
        if (outcome.isDefinite() || verdict == true) return completion(outcome);
        rewrittenAside = true;
        askNext();
    }
};

// The state the candidates of one race share.
struct Race {
    std::mutex lock;
    std::optional<SiteProbe::Outcome> winner;  // guarded by lock
    bool rewritten = false;                    // guarded by lock
    platform::CancelToken cancel;
    platform::JoinCounter children;

    // Must be called once for each entry in `children`. A later address does not replace the
    // first, and a rewritten answer is merely noted.
    void childEnded(const SiteProbe::Outcome& outcome) {
        bool won = false;
        {
            std::lock_guard guard(lock);
            if (outcome.isDefinite() && !winner) {
                winner = outcome;
                won = true;
            } else if (outcome.kind == SiteProbe::Outcome::Kind::rewritten) {
                rewritten = true;
            }
        }
        // Cancelled after the lock is released, because the handlers registered in `firstAnswer`
        // call back into `childEnded`, which takes the same lock.
        if (won) cancel.cancel();
        children.leave();
    }

    // An address outranks a rewritten answer, and that outranks no answer.
    SiteProbe::Outcome result() {
        std::lock_guard guard(lock);
        if (winner) return *winner;
        return rewritten ? SiteProbe::Outcome::rewritten() : SiteProbe::Outcome::noAnswer();
    }
};

}  // namespace

const std::vector<Echo>& Echo::table() {
    // Allocated once and never freed, so the reference stays valid for worker threads still
    // running while the process exits.
    static const std::vector<Echo>* const rows = new std::vector<Echo>{
        {FENWARDEN_ECHO_HOST_AMAZON, "Amazon", tracePath},
        {FENWARDEN_ECHO_HOST_DYN, "Dyn", tracePath},
    };
    return *rows;
}

std::vector<Echo> Echo::list(const std::optional<std::string>& preferring) {
    const auto& rows = table();
    // No key is empty, so an absent preference matches nothing and yields the whole table, as does
    // an unknown key such as "Amazon".
    for (const auto& choice : choiceKeys)
        if (preferring.value_or("") == choice.key) return {rows[choice.row]};
    return rows;
}

namespace SiteProbe {

const std::string& traceHost() {
    static const std::string* const host = new std::string(FENWARDEN_TRACE_HOST);
    return *host;
}

void get(const std::string& connectTo, const std::string& path, const std::string& host,
         std::optional<std::string> interface, bool avoidTunnels, bool throughTunnel,
         std::function<void(Reply)> completion, platform::CancelToken cancel) {
    Request request{connectTo, host, path, {}, std::nullopt, std::nullopt, std::move(interface), avoidTunnels,
                    requestTimeout};
    unlessPaused<Reply>(
        connectTo, Reply::nothing(), std::move(completion),
        [request = std::move(request), throughTunnel, cancel](std::function<void(Reply)> completion) {
            rawGet(
                request, throughTunnel,
                [request, completion = std::move(completion)](Reply reply) {
                    // A 429 is never passed on as a response: from here on the caller gets
                    // `nothing`, whether or not a pause is recorded.
                    if (reply.kind != Reply::Kind::response || statusCode(reply.text) != tooManyRequests)
                        return completion(std::move(reply));
                    // Only the service's own requests pause it, never a measurement naming a site.
                    if (request.host != request.connectTo) return completion(Reply::nothing());
                    pauseThenComplete(request.connectTo, reply.text, completion, Reply::nothing());
                },
                cancel);
        });
}

// The service is asked under its own name, so a 429 here does pause it. That 429, like a pause
// already in force, arrives as `nothing` and gives no verdict instead of a bad one. A reply below
// 500 without an address does count as failing.
void checkEcho(const Echo& echo, std::function<void(std::optional<bool>)> completion) {
    get(echo.host, echo.path, echo.host, std::nullopt, false, false,
        [completion = std::move(completion)](Reply reply) {
            if (reply.kind == Reply::Kind::otherServer) return completion(false);
            if (reply.kind == Reply::Kind::nothing || isServerError(reply.text)) return completion(std::nullopt);
            completion(echoAddress(body(reply.text)).has_value());
        });
}

void measure(const std::string& site, std::vector<Echo> echoes, std::optional<std::string> interface,
             bool avoidTunnels, bool throughTunnel, std::function<void(Outcome)> completion,
             platform::CancelToken cancel) {
    // It must be owned by a shared pointer, since `askNext` calls `shared_from_this`. The pending
    // callbacks then keep it alive after this function returns.
    auto measurement = std::make_shared<Measurement>();
    measurement->site = site;
    measurement->echoes = std::move(echoes);
    measurement->interface = std::move(interface);
    measurement->avoidTunnels = avoidTunnels;
    measurement->throughTunnel = throughTunnel;
    measurement->completion = std::move(completion);
    measurement->cancel = std::move(cancel);
    measurement->askNext();
}

void secureEcho(const std::string& host, const std::string& path, std::optional<std::string> interface,
                std::function<void(Outcome)> completion) {
    Request request{host, host, path, {}, host, std::nullopt, std::move(interface), true, requestTimeout};
    unlessPaused<Outcome>(host, Outcome::noAnswer(), std::move(completion),
                          [request = std::move(request)](std::function<void(Outcome)> completion) {
                              rawGet(request, false, [host = request.host, completion](Reply reply) {
                                  if (reply.kind != Reply::Kind::response) return completion(Outcome::noAnswer());
                                  auto status = statusCode(reply.text);
                                  if (status == tooManyRequests)
                                      return pauseThenComplete(host, reply.text, completion, Outcome::noAnswer());
                                  // Only a status up to 299 has its body searched, so an address
                                  // in a redirect or error page is not taken for the exit.
                                  if (!status || *status > 299) return completion(Outcome::noAnswer());
                                  auto address = echoAddress(body(reply.text));
                                  completion(address ? Outcome::echo(*address) : Outcome::noAnswer());
                              });
                          });
}

// Each row gets a measurement of its own because only a `siteTrace` counts here. One measurement
// over both rows would stop at the first service that answered with a plain echo, without trying
// the second. The table must keep at least two rows.
void traceHostExit(std::optional<std::string> interface, bool throughTunnel,
                   std::function<void(std::optional<std::string>)> completion) {
    auto askThrough = [interface, throughTunnel](size_t row, std::function<void(Outcome)> then) {
        measure(traceHost(), {Echo::table()[row]}, interface, false, throughTunnel, std::move(then));
    };
    askThrough(0, [askThrough, completion = std::move(completion)](Outcome first) {
        if (first.kind == Outcome::Kind::siteTrace) return completion(first.address);
        askThrough(1, [completion](Outcome second) {
            if (second.kind == Outcome::Kind::siteTrace) return completion(second.address);
            completion(std::nullopt);
        });
    });
}

void firstAnswer(std::vector<std::vector<Echo>> among, double stagger, CandidateBody body,
                 std::function<void(Outcome)> completion) {
    // With no rival there is nothing to race: the body gets the only list, or an empty one, and
    // reports straight to the completion.
    if (among.size() < 2) return body(among.empty() ? std::vector<Echo>{} : among.front(), std::move(completion));
    auto race = std::make_shared<Race>();
    // Shared because sleeping candidates read their list after this function has returned.
    auto candidates = std::make_shared<std::vector<std::vector<Echo>>>(std::move(among));
    for (size_t index = 0; index < candidates->size(); ++index) {
        race->children.enter();
        auto ended = [race](Outcome outcome) { race->childEnded(outcome); };
        // With a stagger of 0.5, candidates 0, 1 and 2 start at 0, 0.5 and 1 second; zero or less
        // starts all of them at once.
        if (index == 0 || stagger <= 0) {
            body((*candidates)[index], ended);
            continue;
        }
        // A sleeper ends once: by its timer, or early with nothing when the race is won.
        auto woken = std::make_shared<platform::OnceFlag>();
        // The race owns the token that holds this handler, so a strong reference here would be a
        // cycle that keeps the race alive.
        race->cancel.onCancel([woken, weakRace = std::weak_ptr<Race>(race)] {
            if (!woken->claim()) return;
            if (auto race = weakRace.lock()) race->childEnded(Outcome::noAnswer());
        });
        platform::DispatchQueue::global().asyncAfter(
            double(index) * stagger, [woken, race, candidates, index, body, ended] {
                // Timer and cancellation both try to claim the flag, and the loser does nothing.
                // Without it one entry could be left twice.
                if (!woken->claim()) return;
                // The timer may claim the flag just after the race was won; the handler then does
                // nothing, so the child has to be ended here.
                if (race->cancel.isCancelled()) return ended(Outcome::noAnswer());
                body((*candidates)[index], ended);
            });
    }
    // Registered after the loop, when every candidate has entered, so an early finisher cannot
    // complete the race before the others are counted.
    race->children.notify(platform::DispatchQueue::global(),
                          [race, completion = std::move(completion)] { completion(race->result()); });
}

}  // namespace SiteProbe

}  // namespace fenwarden
