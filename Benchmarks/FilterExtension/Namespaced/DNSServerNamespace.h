#pragma once

// A DNS server of our own for the namespace benchmarks: a network namespace
// of its own, joined to the caller's by a veth, where a thread answers every
// query with one A record, a batch at a time. The caller must be in a
// network namespace of its own already. The responder's thread lives until
// the process ends; `remove`, or the end of the object, takes the namespace
// away.

#include <ctime>
#include <string>

namespace fenwarden::benchmarks {

class DNSServerNamespace {
public:
    struct Plan {
        std::string name;         // of the namespace, unique on this machine
        std::string link;         // the veth's end on the caller's side
        std::string ownAddress;   // the caller's end, "10.53.0.1"
        std::string serverAddress;  // the server's, in the same /24
    };

    DNSServerNamespace() = default;
    ~DNSServerNamespace() { remove(); }
    DNSServerNamespace(const DNSServerNamespace&) = delete;
    DNSServerNamespace& operator=(const DNSServerNamespace&) = delete;

    // Answers whether the namespace and its server are up.
    bool start(const Plan& plan);
    void remove();
    // The responder thread's CPU clock, once it runs.
    clockid_t responderClock() const { return clock; }

private:
    bool startResponder();

    Plan plan;
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    bool made = false;
};

}  // namespace fenwarden::benchmarks
