/*
 * Checks that deciding everyday connections makes no allocation once the process has warmed up.
 * One enforcing block-list policy with 1000 names and a closed list decides the same five
 * connections in every round, while a per-thread counter is read before and after. The facts are
 * filled from views and spans, so the names and the table must outlive the loop.
 */
#include <gtest/gtest.h>

#include <span>

#include "FenwardenRules/Policy/Policy.h"
#include "FenwardenRules/Policy/DecisionText.h"
#include "FenwardenRules/Support/AllocationCounter.h"

using namespace fenwarden;

namespace {

using Decision = Policy::Decision;
using Path = Policy::Path;
using Mode = Policy::Mode;
using ListMode = Policy::ListMode;

const SharedSiteList closedList(SiteList("closed.example 192.0.2.66"));

}  // namespace

TEST(PolicyDecide, CommonDecisionsAllocateNothing) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "site" + std::to_string(i) + ".example\n";
    Policy policy(Mode::enforce, ListMode::blocklist, SharedSiteList(), SharedSiteList(SiteList(text)), {},
                  closedList, true, true, false, {});
    const std::vector<std::string> names{"cdn.site7.example", "other.example"};
    struct Connection {
        std::optional<std::string_view> host, ip;
        std::span<const std::string> lookedUp;
    } connections[] = {
        {"www.site42.example", "203.0.113.5", {}},  // listed name
        {"unlisted.example", "203.0.113.6", {}},    // unlisted name
        {std::nullopt, "203.0.113.7", names},       // literal address with names behind it
        {std::nullopt, "192.168.1.20", {}},         // local address
        {"WWW.Site9.Example", "2001:db8::1", {}},   // upper-case name, IPv6 address
    };
    // Both callbacks raise this shared counter before comparing it, so either one answers true
    // when asked.
    int answered = 0;
    long before = 0;
    // Round 0 lets what is made once per process (on first use) be made.
    for (int round = 0; round < 100; ++round) {
        // The first reading is taken after round 0, so rounds 1 to 99 are measured, which makes
        // 495 decisions.
        if (round == 1) before = testsupport::allocationsOnThisThread();
        for (const auto& connection : connections) {
            Policy::ConnectionFacts facts{.host = connection.host, .ip = connection.ip, .path = Path::direct,
                                          .lookedUp = connection.lookedUp,
                                          .signIn = [&] { return ++answered > 0; },
                                          .listedAt = [&](std::string_view) { return ++answered > 0; }};
            Decision decision = policy.decide(facts);
            // A passing check lies inside the measured stretch too, so it must not allocate
            // either.
            EXPECT_NE(decision, Decision::wait());
        }
    }
    EXPECT_EQ(testsupport::allocationsOnThisThread() - before, 0);
}
