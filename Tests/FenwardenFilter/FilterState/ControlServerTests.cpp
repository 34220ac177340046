/*
 * Runs a control server on a real socket in a scratch folder and checks whom it admits, when it
 * listens and what a stop leaves behind. The fixture builds the server unstarted, and the closures
 * in its setting read the fixture's members, so a test changes a member first and calls start()
 * afterwards. From there echo() plays the client: it dials the socket path of the service name,
 * sends one text and returns the reply or the error. Two counters show the rest, one for calls
 * that reached the exported object and one for listeners made.
 */
#include "FenwardenFilter/FilterState/ControlServer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/Control/XPCConnection.h"
#include "Platform/Control/XPCExportedObject.h"
#include "Platform/Logging/LogCapture.h"

namespace fs = std::filesystem;
using fenwarden::ControlServer;
using platform::XPCKind;
using platform::XPCValues;

namespace {

constexpr const char* serviceName = "tech.tavrin.fenwarden.filter";
constexpr const char* appRequirement = "identifier \"tech.tavrin.fenwarden\"";

platform::XPCInterface echoInterface() {
    platform::XPCInterface interface;
    interface.add("echo:reply:", {XPCKind::text}, {XPCKind::text});
    return interface;
}

class EchoObject : public platform::XPCExportedObject {
public:
    // The method name can be ignored because the interface declares just one. That declaration, a
    // single text argument, is also what arguments[0] and std::get count on: another kind of value
    // would throw here.
    void invoke(const std::string&, const XPCValues& arguments, platform::XPCReply reply) override {
        ++calls;
        reply({std::get<std::string>(arguments[0])});
    }
    // Atomic, so a call handled on another thread can be counted while the test thread waits in
    // echo().
    std::atomic<int> calls{0};
};

platform::BundleInfo manifestNaming(std::optional<std::string> machServiceName) {
    platform::BundleInfo info;
    info.bundleIdentifier = serviceName;
    info.machServiceName = std::move(machServiceName);
    return info;
}

platform::CodeIdentity identityOf(std::string identifier) {
    platform::CodeIdentity identity;
    // Built before the next statement moves the identifier away; in the other order the path could
    // end in an empty name.
    identity.path = "/opt/fenwarden/bin/" + identifier;
    identity.identifier = std::move(identifier);
    identity.signer = "file:00";
    return identity;
}

using Outcome = std::variant<XPCValues, platform::XPCError>;

class ControlServerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fenwarden-control-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so the pattern holds the real path only after
        // this call. A failure here ends SetUp, and the test body is then skipped.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        server = ControlServer::make(echoInterface(), object, setting());
    }
    void TearDown() override { fs::remove_all(scratch); }

    platform::LogCapture logs;  // the listener logs its socket's permissions

    // Reads the test's members at each start, so a test can change them
    // between starts.
    ControlServer::Setting setting() {
        return {
            [this] { return requirement; },
            [this] { return manifest; },
            [this](std::string_view name) {
                ++listenersMade;
                // The path follows the name the server hands over, while echo() dials the path of
                // serviceName. The two meet only when the server passes on the manifest's service
                // name unchanged.
                auto listener = platform::XPCListener::atSocket(socketPath(name));
                // Its own group, so the test's client is admitted whatever user runs it.
                listener->setControlGroup(::getegid());
                // Captures the fixture, not a copy of the identity, so a test may still replace
                // peerIdentity after the server is built.
                listener->setIdentityLookup([this](pid_t, int) { return std::optional(peerIdentity); });
                return listener;
            },
        };
    }

    fs::path socketPath(std::string_view name) const { return scratch / (std::string(name) + ".sock"); }

    // One call over the socket; the future guards against a reply that never
    // comes instead of timing anything.
    Outcome echo(const std::string& text) {
        auto connection = platform::XPCConnection::toSocket(socketPath(serviceName));
        connection->setRemoteObjectInterface(echoInterface());
        connection->resume();
        // Both handlers share ownership of the promise and the counter, so one that runs after
        // echo() has given up still writes to live objects.
        auto outcome = std::make_shared<std::promise<Outcome>>();
        auto answers = std::make_shared<std::atomic<int>>(0);
        connection->call(
            "echo:reply:", {text},
            [outcome, answers](XPCValues reply) {
                // The first outcome wins. Setting a promise twice throws, and reply and error
                // handlers could both run, for instance when invalidating follows a reply.
                if (answers->fetch_add(1) == 0) outcome->set_value(std::move(reply));
            },
            [outcome, answers](platform::XPCError error) {
                if (answers->fetch_add(1) == 0) outcome->set_value(error);
            });
        auto future = outcome->get_future();
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no outcome";
            connection->invalidate();
            return platform::XPCError::invalid;
        }
        connection->invalidate();
        return future.get();
    }

    fs::path scratch;
    std::string requirement = appRequirement;
    std::optional<platform::BundleInfo> manifest = manifestNaming(serviceName);
    platform::CodeIdentity peerIdentity = identityOf("tech.tavrin.fenwarden");
    std::atomic<int> listenersMade{0};
    std::shared_ptr<EchoObject> object = std::make_shared<EchoObject>();
    std::shared_ptr<ControlServer> server;
};

TEST_F(ControlServerTest, AnAdmittedClientReachesTheExportedObject) {
    server->start();
    EXPECT_EQ(echo("hello"), Outcome(XPCValues{std::string("hello")}));
    EXPECT_EQ(object->calls, 1);
}

TEST_F(ControlServerTest, AClientThatFailsTheRequirementNeverReachesTheObject) {
    // Differs from the identifier in appRequirement, so the peer fails the requirement although
    // its group is admitted.
    peerIdentity = identityOf("tech.example.other");
    server->start();
    EXPECT_TRUE(std::holds_alternative<platform::XPCError>(echo("hello")));
    EXPECT_EQ(object->calls, 0);
}

TEST_F(ControlServerTest, ASecondStartKeepsTheFirstListener) {
    server->start();
    server->start();
    EXPECT_EQ(listenersMade, 1);
    EXPECT_EQ(echo("again"), Outcome(XPCValues{std::string("again")}));
}

TEST_F(ControlServerTest, AStopRemovesTheSocketFile) {
    server->start();
    ASSERT_TRUE(fs::exists(socketPath(serviceName)));
    server->stop();
    EXPECT_FALSE(fs::exists(socketPath(serviceName)));
    // With the socket gone the client must still get an error, not wait out the 20 seconds in
    // echo().
    EXPECT_TRUE(std::holds_alternative<platform::XPCError>(echo("gone")));
    // Stopping a server that is already stopped has to be harmless.
    server->stop();
}

TEST_F(ControlServerTest, NothingToListenOnLeavesItUnstartedUntilALaterStart) {
    const struct {
        const char* what;
        std::string requirement;
        std::optional<platform::BundleInfo> manifest;
    } cases[] = {
        {"empty requirement", "", manifestNaming(serviceName)},
        {"no manifest", appRequirement, std::nullopt},
        {"no service name", appRequirement, manifestNaming(std::nullopt)},
    };
    // The cases run on one server, so each start also follows the failed ones before it, and the
    // listener count must stay at 0 throughout.
    for (const auto& example : cases) {
        requirement = example.requirement;
        manifest = example.manifest;
        server->start();
        EXPECT_EQ(listenersMade, 0) << example.what;
    }
    requirement = appRequirement;
    manifest = manifestNaming(serviceName);
    server->start();
    EXPECT_EQ(listenersMade, 1);
    EXPECT_EQ(echo("late"), Outcome(XPCValues{std::string("late")}));
}

TEST(ControlServerEnvironmentTest, StartingBeforeTheEnvironmentIsConfiguredStopsTheProcess) {
    // This style runs the test afresh in a new process instead of continuing in a plain fork,
    // which matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No setting is passed, unlike in the fixture. The empty pattern matches whatever the process
    // prints, so only its death is checked.
    EXPECT_DEATH(ControlServer::make(echoInterface(), std::make_shared<EchoObject>())->start(), "");
}

}  // namespace
