/*
 * Builds a filter state whose neighbours are all fakes held by the test, in a scratch folder and
 * on a manual clock. The state is made on the first call of state(); its neighbours are raw
 * pointers and closures into the fixture, so changing a fake or a member such as route takes
 * effect on the next question the state asks. Several fakes and closures write to one shared list
 * of calls, which gives a single order across them. TearDown lets pending work settle before the
 * folder goes.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenFilter/FilterState/AnswerWait.h"
#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"

namespace fenwarden::testing {

// Each fake notes what it was asked in `calls`, shared with the test, so the
// order of notifications can be checked as one list.
using Calls = std::vector<std::string>;

// The filter tells its neighbours from workers as well as from the caller's
// thread, so notes are taken under one lock. The test reads `calls` once
// the threads it started are joined or settled.
inline std::mutex notingCalls;
inline void note(Calls& calls, std::string call) {
    std::lock_guard guard(notingCalls);
    calls.push_back(std::move(call));
}

class FakeAddOn : public FilterAddOn {
public:
    explicit FakeAddOn(Calls& calls) : calls(calls) {}
    bool extendedRules() const override { return extended; }
    bool yields() const override { return yielding; }
    void rulesChanged() override {
        note(calls, "rulesChanged");
        // Runs after note() has released its lock, so the hook may cause further notes without
        // deadlocking. The same holds for onRecheck below.
        if (onRulesChanged) onRulesChanged();
    }

    bool extended = true;
    bool yielding = false;
    std::function<void()> onRulesChanged;

private:
    Calls& calls;
};

class FakeAnswerWait : public AnswerWait {
public:
    explicit FakeAnswerWait(Calls& calls) : calls(calls) {}
    void recheck() override {
        note(calls, "recheck");
        if (onRecheck) onRecheck();
    }
    std::function<void()> onRecheck;

private:
    Calls& calls;
};

// Keeps its requests in a list of its own and not in the shared calls, so tests can check the
// arguments, but not the order against other neighbours.
class FakeTunnelOwners : public TunnelOwners {
public:
    void refresh(std::optional<TunnelGuard::Owner> process, double maxAge) override {
        refreshes.push_back({process, maxAge});
    }
    bool refreshUnlessScanning(std::optional<TunnelGuard::Owner> process, double maxAge) override {
        refresh(process, maxAge);
        // Reports the refresh as done each time, as if no scan were running.
        return true;
    }
    std::vector<Owner> currentOwners() const override { return owners; }

    struct Refresh {
        std::optional<TunnelGuard::Owner> process;
        double maxAge;
    };
    std::vector<Refresh> refreshes;
    std::vector<Owner> owners;
};

class FakeClientScan : public ClientScan {
public:
    bool clientScanFinished() const override { return done; }
    bool done = false;
};

class FakeLookedUpNames : public LookedUpNames {
public:
    explicit FakeLookedUpNames(Calls& calls) : calls(calls) {}
    void clear() override { note(calls, "names.clear"); }
    void save() override { note(calls, "names.save"); }

private:
    Calls& calls;
};

class FakeProxyWatch : public ProxyWatch {
public:
    State state(platform::Date now, bool sandboxed) override {
        asked.push_back({now, sandboxed});
        return answer;
    }
    // Handed out unchanged at each call; a test sets it before asking for a report.
    State answer;
    mutable std::vector<std::pair<platform::Date, bool>> asked;
};

// A state in a scratch folder, on the manual clock, with every neighbour faked.
class FilterStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Switched on before any state exists, so the locks are checked from the state's first
        // use.
        platform::CheckedMutex::setChecking(true);
        std::string pattern = (std::filesystem::temp_directory_path() / "fenwarden-filter-state-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        // Named but not created. A test that places files has to make the folder first.
        folder = scratch / "Fenwarden";
    }
    void TearDown() override {
        // Work still pending may write to the folder, so it has to finish before the folder is
        // removed.
        time.settle();
        std::filesystem::remove_all(scratch);
    }

    // Read once, when the state is made: changing sandboxed or folder later does not reach an
    // existing state.
    FilterEnvironment environment() const {
        return FilterEnvironment{"tech.tavrin.fenwarden", folder, {"fenwarden.example"}, sandboxed, ""};
    }

    FilterState::Neighbours neighbours() {
        FilterState::Neighbours fakes;
        // Returns the member's current value, so a test can swap or drop the add-on while the
        // state lives.
        fakes.addOn = [this] { return addOn; };
        fakes.answerWait = &answerWait;
        fakes.tunnelGuard = &tunnelGuard;
        fakes.tunnelOwners = &tunnelOwners;
        fakes.clientScan = &clientScan;
        fakes.lookedUpNames = &lookedUpNames;
        fakes.proxyWatch = &proxyWatch;
        // A raw pointer taken at this moment, so blockLog must already be made, or the state would
        // get null.
        fakes.blockLog = blockLog.get();
        fakes.defaultRoute = [this](bool fresh) {
            // Notes the two kinds of request differently, so a test can tell whether the state
            // insisted on a fresh route.
            note(calls, fresh ? "route.fresh" : "route");
            return route;
        };
        fakes.isRealNetwork = [this](const std::string& name) { return realNetworks.contains(name); };
        fakes.primaryNativeVPN = [this] {
            note(calls, "primaryNativeVPN");
            return nativeVPN;
        };
        fakes.ownTeam = [this] { return ownTeam; };
        fakes.ownerRuns = [this](const TunnelGuard::Owner& owner) { return runningOwners.contains(owner); };
        return fakes;
    }

    // Made on first use, so a test can place files before.
    FilterState& state() {
        if (!made) {
            // Without a folder both the state's files and the block log get nullopt.
            auto files = StateFolder::make(withFolder ? std::optional(folder) : std::nullopt,
                                           platform::Logger("tech.tavrin.fenwarden", "filter"));
            // Comes before neighbours(), which takes the raw pointer from it.
            blockLog = BlockLog::make(withFolder ? std::optional(folder / "log") : std::nullopt, files);
            made = std::make_shared<FilterState>(environment(), time.clock(), files, neighbours());
        }
        return *made;
    }

    // Lets a test make a second state from the files the first one left. The state goes before the
    // block log because it holds a raw pointer to it; the next state() makes both anew.
    void dropState() {
        time.settle();
        made.reset();
        blockLog.reset();
    }

    platform::ManualTimeScope time;
    platform::LogCapture logs;
    std::filesystem::path scratch;
    std::filesystem::path folder;
    bool withFolder = true;
    bool sandboxed = false;

    // Declared before the fakes, which bind a reference to it when they are constructed.
    Calls calls;
    std::shared_ptr<FakeAddOn> addOn = std::make_shared<FakeAddOn>(calls);
    FakeAnswerWait answerWait{calls};
    TunnelGuard tunnelGuard;
    FakeTunnelOwners tunnelOwners;
    FakeClientScan clientScan;
    FakeLookedUpNames lookedUpNames{calls};
    FakeProxyWatch proxyWatch;
    // Empty stands for a machine without a default route.
    std::optional<std::string> route;
    // A route through any other name, such as tun0 or wg0, counts as a tunnel in the report.
    std::set<std::string> realNetworks{"eth0", "wlan0"};
    std::optional<std::string> ownTeam;
    std::optional<std::pair<std::string, std::string>> nativeVPN;
    std::set<TunnelGuard::Owner> runningOwners;

    std::shared_ptr<BlockLog> blockLog;
    // Declared last and so destroyed first, while the log, the fakes and the clock it uses still
    // exist.
    std::shared_ptr<FilterState> made;
};

}  // namespace fenwarden::testing
