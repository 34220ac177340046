/*
 * Checks who may call which IPCServer method, what a refused or accepted call answers, and what
 * ends up in the control owner file. The fixture wires a real ControlOwner and IPCServer to fake
 * accounts, a fake filter that notes calls and a fake add-on that replies from other threads.
 * Tests may write an owner record, then restart() the server, then call() it as a chosen user;
 * restart() has to come before the first call(). The tables of methods and rules are shared by
 * several tests, and the last test sends the same kind of calls through a real socket.
 */
#include "FilterExtension/Host/IPCServer.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "FenwardenFilter/FilterState/ControlServer.h"
#include "Platform/Control/XPCConnection.h"
#include "Platform/Control/XPCListener.h"
#include "Platform/Storage/Files.h"
#include "HostTestSupport.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;
using platform::Bytes;
using platform::XPCKind;
using platform::XPCValues;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Fixed values throughout, so an event that went through JSON can be compared with a second sample
// for equality.
FilterEvent sampleEvent() {
    return FilterEvent(platform::Date{7}, "example.com", "192.0.2.1", "443", "/usr/bin/curl", true, 2, std::nullopt,
                       "allowlist");
}

// Notes every call; answers one event from the block log and one recent event
// in the report.
class FakeFilter final : public IPCServer::Filter {
public:
    void apply(FilterConfig) override { note("apply"); }
    void setMode(Policy::Mode mode, double revertAfter) override {
        note("setMode " + std::string(toString(mode)) + " " + std::to_string(int(revertAfter)));
    }
    // Leaves no note, so the call lists expected by the tests don't mention status calls. The
    // single event tells a full status from one stripped for a stranger.
    FilterState::Report report() override {
        FilterState::Report report;
        report.recent = {sampleEvent()};
        return report;
    }
    std::vector<SecureConnectionApp> secureConnectionApps() override { return {}; }
    void decide(const std::string& identifier, std::optional<SecureConnectionApp::State> state) override {
        // A missing state is noted as "forget", which keeps it distinct from a state's own name.
        note("decide " + identifier + " " + (state ? std::string(toString(*state)) : "forget"));
    }
    void clearEvents() override { note("clearEvents"); }
    std::vector<FilterEvent> blockLog(int64_t limit) override {
        note("blockLog " + std::to_string(limit));
        // Must not be empty: isRefusal() takes "[]" from the block log as a refusal, so an empty
        // answer here would make permitted calls look refused.
        return {sampleEvent()};
    }
    void holdFiles(const std::set<std::string>& keeping) override {
        note("holdFiles " + std::to_string(keeping.size()));
    }
    void returnFiles() override { note("returnFiles"); }

    std::vector<std::string> calls() const {
        // The block log is answered on a thread other than the test's, so notes may be added off
        // the test thread. Callers get a copy and can compare it without holding the lock.
        std::lock_guard guard(lock);
        return noted;
    }

private:
    void note(std::string call) {
        std::lock_guard guard(lock);
        noted.push_back(std::move(call));
    }
    mutable std::mutex lock;
    std::vector<std::string> noted;
};

// Answers every document from a thread of its own, as the add-on's disk and
// network work does.
class FakeFull final : public FullControl {
public:
    // Destroying a joinable std::thread ends the process, so the threads are joined first. This
    // also lets pending replies finish before the object is gone.
    ~FakeFull() override {
        for (auto& thread : threads) thread.join();
    }
    // A marker the status test looks for, to show that the add-on's part reaches callers who don't
    // own the filter too.
    void addStatus(FilterStatus& status) override { status.yieldedToTamsel = true; }
    TrafficReport connections() override { return {}; }
    void trafficDays(int64_t days, DataReply reply) override { later("days " + std::to_string(days), reply); }
    void trafficMonths(DataReply reply) override { later("months", reply); }
    void addresses(const std::string& span, DataReply reply) override { later("addresses " + span, reply); }
    void clearTraffic() override {}
    void launchedPrograms(const Bytes& query, DataReply reply) override { later("launched " + textOf(query), reply); }
    void externalAddress(const std::string& site, const std::string& echo, DataReply reply) override {
        later("external " + site + " " + echo, reply);
    }
    void setSiteWatch(const SiteWatchSettings&) override {}
    void tamselSettings(DataReply reply) override { later("tamsel", reply); }
    void takeTamselPrograms() override {}

private:
    // The document is the request written out, so a test can see that arguments arrived:
    // trafficDays(30) answers "days 30". The thread owns its copies of the text and the reply and
    // needs nothing from this object while it runs.
    void later(std::string document, DataReply reply) {
        std::lock_guard guard(lock);
        threads.emplace_back([document = std::move(document), reply] { reply(bytesOf(document)); });
    }
    std::mutex lock;
    std::vector<std::thread> threads;
};

// The selector is a bare pointer and isn't copied; the tests pass string literals, which outlive
// any call.
struct Call {
    const char* selector;
    XPCValues arguments;
};

// Every method, with arguments it accepts.
const std::vector<Call>& everyMethod() {
    // Since the arguments are good, a refusal in the tests that loop over this table comes from
    // the caller or the absent add-on, not from the input. A method added to the interface must be
    // added here by hand, and to ruleOf() if it isn't a plain read. Types such as int64_t and
    // std::string are spelled out so that each value takes the intended alternative of the
    // variant.
    static const std::vector<Call> calls = {
        {"setConfiguration:reply:", {bytesOf("{}")}},
        {"setMode:revertAfter:reply:", {std::string("enforce"), 0.0}},
        {"statusWithReply:", {}},
        {"secureConnectionAppsWithReply:", {}},
        {"decideSecureConnectionApp:state:reply:", {std::string("org.example.vpn"), std::string("allowed")}},
        {"clearLogWithReply:", {}},
        {"blockLogWithLimit:reply:", {int64_t(10)}},
        {"connectionsWithReply:", {}},
        {"trafficWithDays:reply:", {int64_t(7)}},
        {"trafficMonthsWithReply:", {}},
        {"addressesWithSpan:reply:", {std::string("7")}},
        {"clearTrafficWithReply:", {}},
        {"launchedPrograms:reply:", {bytesOf("{}")}},
        {"externalAddressWithSite:echo:reply:", {std::string("example.com"), std::string("echo.example")}},
        {"setSiteWatch:reply:", {bytesOf("{\"sites\":[]}")}},
        {"tamselSettingsWithReply:", {}},
        {"takeTamselProgramsWithReply:", {}},
        {"prepareRemovalWithReply:", {}},
        {"cancelRemovalWithReply:", {}},
        {"takeControlWithReply:", {}},
    };
    return calls;
}

// What one call answered and on which thread.
struct Answer {
    std::optional<XPCValues> values;  // none: "no reply"
    std::thread::id thread;
    int deliveries = 0;
};

// None of the three is 0, because root passes without owning anything. They are also the numbers
// that appear in the owner file, for example "502\n" for otherUser.
constexpr uid_t ownerUser = 501;
constexpr uid_t otherUser = 502;
constexpr uid_t otherAdmin = 503;

class IPCServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = makeScratch();
        ASSERT_FALSE(scratch.empty());
        // Named here but not created, so a test starts without an owner record. recordOwner()
        // creates the folder when a record is wanted.
        accounts.folder = scratch / "Fenwarden";
        accounts.addUser(ownerUser);
        accounts.addUser(otherUser);
        accounts.addAdmin(otherAdmin);
    }
    void TearDown() override { fs::remove_all(scratch); }

    // Writes the file directly instead of going through ControlOwner, as if an earlier process had
    // left it; the tests do this before restart(). A failed ASSERT here leaves only this helper,
    // not the test that called it.
    void recordOwner(uid_t user) {
        fs::create_directories(*accounts.folder);
        ASSERT_TRUE(platform::writeFileAtomically(*accounts.folder / "control-owner", std::to_string(user) + "\n"));
    }
    // Returns the raw text with its line end, so user 501 reads as "501\n" and comparisons must
    // include the newline.
    std::optional<std::string> ownerFile() const { return platform::readTextFile(*accounts.folder / "control-owner"); }

    // A fresh owner and server, as a new process would have.
    void restart(bool withFull = true) {
        // The owner has to exist before the server, which is made with a reference to it. A null
        // `full` stands for a host without the add-on.
        owner = std::make_unique<ControlOwner>(accounts.setting());
        filter = std::make_shared<FakeFilter>();
        full = withFull ? std::make_shared<FakeFull>() : nullptr;
        server = IPCServer::make(full, *owner, filter);
    }

    // Calls as `caller` and waits for the one answer, wherever it comes from.
    Answer call(std::optional<uid_t> caller, const Call& made) {
        // Set before invoke(), because the ControlOwner's caller callback reads this field
        // whenever it is asked.
        accounts.caller = caller;
        static const platform::XPCInterface interface = IPCServer::interface();
        const auto* method = interface.method(made.selector);
        EXPECT_NE(method, nullptr) << made.selector;
        // Shared and captured by value, so a reply that arrives after the wait below has given up
        // still finds valid objects to write to.
        auto answer = std::make_shared<Answer>();
        auto done = std::make_shared<std::promise<void>>();
        server->invoke(made.selector, made.arguments,
                       platform::XPCReply(method->reply, [answer, done](std::optional<XPCValues> values) {
                           answer->values = std::move(values);
                           answer->thread = std::this_thread::get_id();
                           // Setting a promise twice throws, so just the first delivery sets it
                           // while the count goes on. The fields are filled in before that, so the
                           // waiting thread sees them complete.
                           if (++answer->deliveries == 1) done->set_value();
                       }));
        // A reply that never comes fails the test instead of hanging it.
        EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << made.selector;
        // A copy taken once the first delivery is in or the wait has run out; a second delivery
        // that comes later isn't counted in it.
        return *answer;
    }
    Answer call(std::optional<uid_t> caller, const char* selector, XPCValues arguments = {}) {
        return call(caller, Call{selector, std::move(arguments)});
    }

    fs::path scratch;
    FakeAccounts accounts;
    std::unique_ptr<ControlOwner> owner;
    std::shared_ptr<FakeFilter> filter;
    std::shared_ptr<FakeFull> full;
    std::shared_ptr<IPCServer> server;
};

// Refusals have three shapes: false for methods that answer a bool, "[]" for the block log and no
// bytes at all for other data. There must be at least one value, so callers check first that an
// answer came where it could be missing.
bool isRefusal(const char* selector, const XPCValues& values) {
    if (std::holds_alternative<bool>(values[0])) return !std::get<bool>(values[0]);
    const Bytes& data = std::get<Bytes>(values[0]);
    return std::string_view(selector) == "blockLogWithLimit:reply:" ? textOf(data) == "[]" : data.empty();
}

enum class Rule { change, read, removal, status, takeControl };

// Anything not named here counts as a read, the rule that never records an owner. A new method
// that changes state must therefore be added to the set, or the table test will expect the wrong
// owner file after it.
Rule ruleOf(std::string_view selector) {
    if (selector == "statusWithReply:") return Rule::status;
    if (selector == "takeControlWithReply:") return Rule::takeControl;
    if (selector == "prepareRemovalWithReply:" || selector == "cancelRemovalWithReply:") return Rule::removal;
    static const std::set<std::string_view> changes = {
        "setConfiguration:reply:", "setMode:revertAfter:reply:", "decideSecureConnectionApp:state:reply:",
        "clearLogWithReply:",      "clearTrafficWithReply:",      "setSiteWatch:reply:",
        "takeTamselProgramsWithReply:"};
    return changes.contains(selector) ? Rule::change : Rule::read;
}

// Runs 20 methods for 4 callers with and without a recorded owner, 160 cases in all. The switch
// works out the expected answer and owner file independently of the server, and the checks after
// the call compare both.
TEST_F(IPCServerTest, EveryMethodPassesOrRefusesByCallerAndOwner) {
    const struct {
        const char* who;
        uid_t caller;
    } callers[] = {{"root", 0}, {"owner", ownerUser}, {"other", otherUser}, {"other admin", otherAdmin}};
    for (const bool recorded : {false, true}) {
        for (const auto& [who, caller] : callers) {
            for (const auto& made : everyMethod()) {
                // Some calls write an owner record, so each case wipes the folder and builds a new
                // server. Otherwise the first change would decide the outcome of the cases after
                // it.
                fs::remove_all(*accounts.folder);
                if (recorded) recordOwner(ownerUser);
                restart();
                // While no owner is recorded, any caller counts as the owner. With 501 recorded,
                // 502 and 503 don't, and root does either way.
                const bool isOwner = caller == 0 || !recorded || caller == ownerUser;
                const bool admin = caller == 0 || caller == otherAdmin;
                bool passes = false;
                // Starts as "unchanged"; a change on an unclaimed filter and a successful takeover
                // are the two cases that alter it.
                std::optional<uid_t> ownerAfter = recorded ? std::optional(ownerUser) : std::nullopt;
                switch (ruleOf(made.selector)) {
                    case Rule::change:
                        passes = isOwner;
                        // The first change claims an unclaimed filter: 502 calling setMode leaves
                        // "502\n". Root's change passes as well but leaves no file.
                        if (!recorded && caller != 0) ownerAfter = caller;
                        break;
                    case Rule::read: passes = isOwner; break;
                    // An administrator passes here without becoming the owner, so ownerAfter stays
                    // as it was.
                    case Rule::removal: passes = isOwner || admin; break;
                    case Rule::status: passes = true; break;
                    case Rule::takeControl:
                        // Being the owner isn't enough: 501 is no administrator and is refused
                        // even with its own record in place. Root and 503 pass, and here root is
                        // recorded too, as "0\n".
                        passes = admin;
                        if (admin) ownerAfter = caller;
                        break;
                }
                const Answer answer = call(caller, made);
                const std::string label = std::string(made.selector) + " by " + who +
                                          (recorded ? ", owner recorded" : ", no owner");
                ASSERT_TRUE(answer.values) << label;
                EXPECT_EQ(answer.deliveries, 1) << label;
                EXPECT_EQ(!isRefusal(made.selector, *answer.values), passes) << label;
                EXPECT_EQ(ownerFile(), ownerAfter ? std::optional(std::to_string(*ownerAfter) + "\n") : std::nullopt)
                    << label;
            }
        }
    }
}

// No owner is recorded, so a known caller would pass most of these methods; the unknown caller
// alone causes the refusals. Status is left out because its rule refuses nobody. The final check
// shows that none of the changes claimed the filter for a caller without an id.
TEST_F(IPCServerTest, CallsWithoutAConnectionAreRefused) {
    restart();
    for (const auto& made : everyMethod()) {
        if (ruleOf(made.selector) == Rule::status) continue;
        const Answer answer = call(std::nullopt, made);
        ASSERT_TRUE(answer.values) << made.selector;
        EXPECT_TRUE(isRefusal(made.selector, *answer.values)) << made.selector;
    }
    EXPECT_EQ(ownerFile(), std::nullopt);
}

// Each case starts unclaimed and is called by 502, who passes as the first to make a change. The
// owner file therefore reads "502\n" even where the answer is false, since the claim comes before
// the arguments are judged. An empty call list shows that bad input never reached the filter.
TEST_F(IPCServerTest, BadArgumentsAnswerNoAfterTheOwnerIsRecorded) {
    const struct {
        Call made;
        bool done;
        std::vector<std::string> filterCalls;
    } cases[] = {
        {{"setMode:revertAfter:reply:", {std::string("Enforce"), 0.0}}, false, {}},
        {{"setMode:revertAfter:reply:", {std::string("observe"), 60.0}}, true, {"setMode observe 60"}},
        {{"setConfiguration:reply:", {bytesOf("{\"mode\":")}}, false, {}},
        {{"setConfiguration:reply:", {bytesOf("[]")}}, false, {}},
        {{"setSiteWatch:reply:", {bytesOf("{\"sites\":\"none\"}")}}, false, {}},
        {{"decideSecureConnectionApp:state:reply:", {std::string("org.example.vpn"), std::string("proposed")}},
         false,
         {}},
        {{"decideSecureConnectionApp:state:reply:", {std::string("org.example.vpn"), std::string("Allowed")}},
         false,
         {}},
        {{"decideSecureConnectionApp:state:reply:", {std::string(""), std::string("allowed")}}, false, {}},
        {{"decideSecureConnectionApp:state:reply:", {std::string("org.example.vpn"), std::string("")}},
         true,
         {"decide org.example.vpn forget"}},
        {{"decideSecureConnectionApp:state:reply:", {std::string("org.example.vpn"), std::string("ignored")}},
         true,
         {"decide org.example.vpn ignored"}},
    };
    for (const auto& example : cases) {
        fs::remove_all(*accounts.folder);
        restart();
        const Answer answer = call(otherUser, example.made);
        ASSERT_TRUE(answer.values) << example.made.selector;
        EXPECT_EQ(std::get<bool>((*answer.values)[0]), example.done) << example.made.selector;
        EXPECT_EQ(filter->calls(), example.filterCalls) << example.made.selector;
        EXPECT_EQ(ownerFile(), "502\n") << example.made.selector;
    }
}

// Root may read the log, so "[]" here comes from the limit and not from a refusal. FakeFilter
// would have answered one event and noted "blockLog", so the empty call list proves it wasn't
// asked.
TEST_F(IPCServerTest, ABlockLogLimitBelowOneIsAnEmptyListWithoutReading) {
    restart();
    for (const int64_t limit : {int64_t(0), int64_t(-1), INT64_MIN}) {
        const Answer answer = call(0, "blockLogWithLimit:reply:", {limit});
        EXPECT_EQ(textOf(std::get<Bytes>((*answer.values)[0])), "[]") << limit;
    }
    EXPECT_TRUE(filter->calls().empty());
}

// call() invokes the server on the test's thread, so an immediate reply carries that thread's id
// and a deferred one doesn't. For the block log the other thread must come from the server, as
// FakeFilter starts none; the remaining slow methods reply from FakeFull's threads.
TEST_F(IPCServerTest, SlowAnswersComeFromAnotherThreadAndOthersAtOnce) {
    restart();
    const std::set<std::string_view> later = {"blockLogWithLimit:reply:", "trafficWithDays:reply:",
                                              "trafficMonthsWithReply:",  "addressesWithSpan:reply:",
                                              "launchedPrograms:reply:",  "externalAddressWithSite:echo:reply:",
                                              "tamselSettingsWithReply:"};
    for (const auto& made : everyMethod()) {
        const Answer answer = call(0, made);
        EXPECT_EQ(answer.thread != std::this_thread::get_id(), later.contains(made.selector)) << made.selector;
    }
    // The text is built by FakeFull from its argument, so this also shows that the number of days
    // is passed through unchanged.
    EXPECT_EQ(textOf(std::get<Bytes>((*call(0, "trafficWithDays:reply:", {int64_t(30)}).values)[0])), "days 30");
}

// Root calls, so ownership can't cause a refusal. The comparison works both ways: the ten listed
// methods must refuse, and the other ten must still succeed without the add-on.
TEST_F(IPCServerTest, WithoutTheAddOnItsMethodsAnswerNoOrEmptyData) {
    restart(false);
    const std::set<std::string_view> needFull = {
        "connectionsWithReply:",   "trafficWithDays:reply:",   "trafficMonthsWithReply:",
        "addressesWithSpan:reply:", "clearTrafficWithReply:",  "launchedPrograms:reply:",
        "externalAddressWithSite:echo:reply:", "setSiteWatch:reply:", "tamselSettingsWithReply:",
        "takeTamselProgramsWithReply:"};
    for (const auto& made : everyMethod()) {
        const Answer answer = call(0, made);
        EXPECT_EQ(isRefusal(made.selector, *answer.values), needFull.contains(made.selector)) << made.selector;
    }
}

TEST_F(IPCServerTest, OthersSeeTheStatusOfAFilterControlledElsewhere) {
    recordOwner(ownerUser);
    restart();
    const struct {
        const char* who;
        uid_t caller;
        bool elsewhere;
        // Left out of the status when it doesn't apply, so the expected value is nullopt and not
        // false. Only a stranger who is an administrator gets true; the owner and root already
        // have control.
        std::optional<bool> mayTakeControl;
    } cases[] = {
        {"root", 0, false, std::nullopt},
        {"owner", ownerUser, false, std::nullopt},
        {"other", otherUser, true, std::nullopt},
        {"other admin", otherAdmin, true, true},
    };
    for (const auto& example : cases) {
        const Answer answer = call(example.caller, "statusWithReply:");
        const auto status = FilterStatus::fromJSON(nlohmann::json::parse(textOf(std::get<Bytes>((*answer.values)[0]))));
        ASSERT_TRUE(status) << example.who;
        EXPECT_EQ(status->elsewhere, example.elsewhere ? std::optional(true) : std::nullopt) << example.who;
        EXPECT_EQ(status->mayTakeControl, example.mayTakeControl) << example.who;
        // The filter's report holds one event, which a stranger must not see: the size is 1 for
        // root and the owner and 0 for the others.
        EXPECT_EQ(status->recent.size(), example.elsewhere ? 0u : 1u) << example.who;
        EXPECT_EQ(status->yieldedToTamsel, true) << example.who;  // the add-on's part is there for everyone
    }
}

// The order of calls matters, since one server and one record serve them all. Removal works for
// the administrator while 501 owns the filter, but the same setMode goes from false to true once
// control is taken, and then fails for 501, who has lost it.
TEST_F(IPCServerTest, AnAdministratorMayRemoveButNotChangeUntilItTakesControl) {
    recordOwner(ownerUser);
    restart();
    EXPECT_EQ(call(otherAdmin, "prepareRemovalWithReply:").values, XPCValues{true});
    EXPECT_EQ(call(otherAdmin, "cancelRemovalWithReply:").values, XPCValues{true});
    const Call setMode{"setMode:revertAfter:reply:", {std::string("off"), 0.0}};
    EXPECT_EQ(call(otherAdmin, setMode).values, XPCValues{false});
    EXPECT_EQ(call(otherAdmin, "takeControlWithReply:").values, XPCValues{true});
    EXPECT_EQ(call(otherAdmin, setMode).values, XPCValues{true});
    EXPECT_EQ(call(ownerUser, setMode).values, XPCValues{false});
    // Three setMode attempts leave one note, because the refused ones before and after the
    // takeover never got to the filter. The 0 after holdFiles is the size of the set passed in.
    EXPECT_EQ(filter->calls(), (std::vector<std::string>{"holdFiles 0", "returnFiles", "setMode off 0"}));
}

// The server behind the real control socket, as the daemon serves it.
TEST_F(IPCServerTest, ServesItsMethodsOverTheControlSocket) {
    ControlOwner::Setting setting = accounts.setting();
    // The user id now comes from the real connection in place of the fake field; the other
    // callbacks still use the fake accounts and scratch folder.
    setting.caller = ControlOwner::connectionCaller;
    ControlOwner socketOwner(setting);
    // The assignment inside the call keeps the new fake in the fixture, so the test can read its
    // notes at the end. There is no add-on here.
    auto served = IPCServer::make(nullptr, socketOwner, filter = std::make_shared<FakeFilter>());
    const fs::path socketPath = scratch / "filter.sock";
    const auto control = ControlServer::make(
        IPCServer::interface(), served,
        {
            [] { return std::string("identifier \"tech.tavrin.fenwarden\""); },
            [] {
                platform::BundleInfo info;
                info.machServiceName = "tech.tavrin.fenwarden.filter";
                return std::optional(info);
            },
            [socketPath](std::string_view) {
                auto listener = platform::XPCListener::atSocket(socketPath);
                // Its own group, so the test's client is admitted whatever user runs it.
                listener->setControlGroup(::getegid());
                // The test program doesn't carry the identity that the requirement string above
                // asks for, so the lookup reports that identifier for whichever process connects.
                listener->setIdentityLookup([](pid_t, int) {
                    platform::CodeIdentity identity;
                    identity.identifier = "tech.tavrin.fenwarden";
                    return std::optional(identity);
                });
                return listener;
            },
        });
    // Starts the server before the client connects, so that there is a socket to reach.
    control->start();

    auto connection = platform::XPCConnection::toSocket(socketPath);
    connection->setRemoteObjectInterface(IPCServer::interface());
    connection->resume();
    // Turns the asynchronous call into a blocking one. The reply and error handlers share one
    // promise: values mean an answer, nullopt a connection error, which the tests below tell apart
    // with ASSERT_TRUE.
    auto remote = [&](const char* selector, XPCValues arguments) {
        auto outcome = std::make_shared<std::promise<std::optional<XPCValues>>>();
        connection->call(
            selector, std::move(arguments), [outcome](XPCValues values) { outcome->set_value(std::move(values)); },
            [outcome](platform::XPCError) { outcome->set_value(std::nullopt); });
        auto future = outcome->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << selector;
        return future.get();
    };
    // This comes first for a reason: with no owner on record the change passes for whoever runs
    // the test and, unless that is root, makes them the owner. The status and log calls below then
    // show the event instead of the stripped view.
    EXPECT_EQ(remote("setMode:revertAfter:reply:", {std::string("enforce"), 30.0}), XPCValues{true});
    const auto status = remote("statusWithReply:", {});
    ASSERT_TRUE(status);
    const auto decoded = FilterStatus::fromJSON(nlohmann::json::parse(textOf(std::get<Bytes>((*status)[0]))));
    ASSERT_TRUE(decoded);
    // Compares the whole event, so each field has to survive JSON and the socket, including the
    // one that is nullopt.
    EXPECT_EQ(decoded->recent, std::vector<FilterEvent>{sampleEvent()});
    const auto log = remote("blockLogWithLimit:reply:", {int64_t(5)});
    ASSERT_TRUE(log);
    EXPECT_EQ(nlohmann::json::parse(textOf(std::get<Bytes>((*log)[0]))).size(), 1u);
    connection->invalidate();
    EXPECT_EQ(filter->calls(), (std::vector<std::string>{"setMode enforce 30", "blockLog 5"}));
    // The test runs as root, who is never recorded by a change.
    if (geteuid() == 0) {
        EXPECT_EQ(ownerFile(), std::nullopt);
    }
}

}  // namespace
}  // namespace fenwarden::testing
