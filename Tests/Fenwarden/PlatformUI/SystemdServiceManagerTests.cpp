/*
 * Runs SystemdServiceManager against a fake of systemd's manager on a private bus and, where the
 * machine allows it, against the real one. For each row of a table the fake gets a script of
 * answers, one request is made, and both its outcome and the calls the fake recorded are compared.
 * The fake works on a thread of its own, so its record is guarded by a lock. Outcomes arrive
 * through a dispatch queue, which is drained before the objects its callbacks use go away.
 */
#include "Fenwarden/PlatformUI/SystemdServiceManager.h"

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QThread>
#include <gtest/gtest.h>

#include "Fenwarden/Support/Arrivals.h"
#include "Fenwarden/Support/PrivateBus.h"

namespace {

// One entry of the changes EnableUnitFiles and DisableUnitFiles report.
struct UnitChange {
    QString type, file, destination;
};

// The fields go out as one structure of three strings. Their order is the order on the bus and has
// to match the reading operator below; qDBusRegisterMetaType needs both operators.
QDBusArgument& operator<<(QDBusArgument& argument, const UnitChange& change) {
    argument.beginStructure();
    argument << change.type << change.file << change.destination;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, UnitChange& change) {
    argument.beginStructure();
    argument >> change.type >> change.file >> change.destination;
    argument.endStructure();
    return argument;
}

}  // namespace

// The macro specialises a Qt template, so it has to stand outside all namespaces, and before the
// type is first put into a QVariant.
Q_DECLARE_METATYPE(UnitChange)

namespace fenwarden::testing {
namespace {

const QString managerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString managerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");

// systemd's manager object as far as the application uses it, on a private
// bus: records each call, answers by the test's script, and ends each job
// with a JobRemoved signal.
class FakeSystemd final : public QDBusVirtualObject {
public:
    // Every member has a default, so a row of the table names only what differs from a manager
    // that succeeds.
    struct Script {
        // Method → the error it answers with.
        std::map<QString, std::pair<QString, QString>> errors{};
        // Methods whose reply has the wrong type.
        std::set<QString> garbled{};
        // Sent as the result in JobRemoved. "done" counts as success, while "failed" has to come
        // back as the message of a ServiceError.
        QString jobResult = QStringLiteral("done");
        // The job ends before its start is answered, after another job's end.
        bool endFirst = false;
    };

    explicit FakeSystemd(Script script) : script(std::move(script)) {}

    QString introspect(const QString&) const override { return {}; }

    // Records the call first and only then chooses the answer, so a call that is answered with an
    // error still appears in the record. A scripted error goes before a garbled reply, and both go
    // before the normal answer. Neither of them starts a job.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString method = message.member();
        // Answered before the recording, so the expected calls in the table list only the requests
        // about units. The comma sends the reply and then returns true.
        if (method == QStringLiteral("Subscribe")) return connection.send(message.createReply()), true;
        {
            std::lock_guard guard(lock);
            QStringList arguments;
            for (const auto& argument : message.arguments()) {
                // A list is joined with commas. A single string also converts to a list, of one
                // entry, and so comes out unchanged.
                arguments << (argument.canConvert<QStringList>() ? argument.toStringList().join(',')
                                                                   : argument.toString());
            }
            // A call reads like "EnableUnitFiles(fenwarden-filter.service false true)". " quiet"
            // is added when the message does not allow the user to be asked for authorization,
            // which makes any such call differ from the expected text.
            calls.push_back(QStringLiteral("%1(%2)%3")
                                .arg(method, arguments.join(' '),
                                     message.isInteractiveAuthorizationAllowed() ? QString() : QStringLiteral(" quiet"))
                                .toStdString());
        }
        if (const auto error = script.errors.find(method); error != script.errors.end()) {
            connection.send(message.createErrorReply(error->second.first, error->second.second));
            return true;
        }
        if (script.garbled.contains(method)) {
            // A string stands where the caller expects a job's path or a list of changes.
            connection.send(message.createReply(QStringLiteral("what")));
            return true;
        }
        const QVariant noChanges = QVariant::fromValue(QList<UnitChange>{});
        if (method == QStringLiteral("EnableUnitFiles")) {
            // The entries of the list become separate arguments of the reply: enabling answers
            // with a flag and the changes, disabling with the changes alone.
            connection.send(message.createReply(QVariantList{true, noChanges}));
        } else if (method == QStringLiteral("DisableUnitFiles")) {
            connection.send(message.createReply(QVariantList{noChanges}));
        } else {
            // Any other method is treated as one that starts a job. Ids count up from 1, and the
            // first job's path ends in "/job/1".
            const uint id = ++jobs;
            const QDBusObjectPath job(QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(id));
            const QString unit = message.arguments().value(0).toString();
            if (script.endFirst) {
                // The foreign job names the same unit but has another path and fails, so a manager
                // that matched jobs by unit would report the wrong result. The own job's end
                // follows before the caller has learnt its path from the reply, so an end that
                // comes early must not be lost.
                jobRemoved(connection, id + 1000, QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/9999")),
                           unit, QStringLiteral("failed"));
                jobRemoved(connection, id, job, unit, script.jobResult);
            }
            connection.send(message.createReply(QVariant::fromValue(job)));
            if (!script.endFirst) jobRemoved(connection, id, job, unit, script.jobResult);
        }
        return true;
    }

    // Returns a copy made under the lock, because the fake's thread may add a call while the test
    // reads.
    std::vector<std::string> recorded() {
        std::lock_guard guard(lock);
        return calls;
    }

private:
    static void jobRemoved(const QDBusConnection& connection, uint id, const QDBusObjectPath& job,
                           const QString& unit, const QString& result) {
        auto signal = QDBusMessage::createSignal(managerPath, managerInterface, QStringLiteral("JobRemoved"));
        // The arguments go out in the order of the signal's signature: id, job path, unit and
        // result. The path is wrapped so that it travels as an object path and not as a string.
        signal << id << QVariant::fromValue(job) << unit << result;
        connection.send(signal);
    }

    // The script never changes after construction and is read without the lock, which guards only
    // `calls`.
    const Script script;
    std::mutex lock;
    std::vector<std::string> calls;
    uint jobs = 0;
};

using Outcomes = testsupport::Arrivals<std::optional<ServiceError>>;

// The fake on a thread and connection of its own, serving the systemd name.
class FakeSystemdHost {
public:
    // Each host takes a new connection name, because connectToBus returns the existing connection
    // when a name is already in use.
    FakeSystemdHost(const std::string& address, FakeSystemd::Script script)
        : connection(QDBusConnection::connectToBus(QString::fromStdString(address),
                                                   QStringLiteral("fake-systemd-%1").arg(++instances))),
          fake(new FakeSystemd(std::move(script))) {
        // Both types have to be registered before the first reply carries them, since QtDBus
        // cannot send a type it does not know.
        qDBusRegisterMetaType<UnitChange>();
        qDBusRegisterMetaType<QList<UnitChange>>();
        // The fake is moved before the thread starts and then belongs to it. Its deletion is tied
        // to the end of that thread, so no other code deletes it.
        fake->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, fake, &QObject::deleteLater);
        thread.start();
        // The object is registered only if the name was granted. The test checks the flag before
        // it makes a manager.
        registered = connection.registerService(QStringLiteral("org.freedesktop.systemd1")) &&
                     connection.registerVirtualObject(managerPath, fake);
    }
    ~FakeSystemdHost() {
        // Calls are cut off first, then the name is released for the next row's host. The thread
        // is stopped last and waited for, because destroying a running QThread aborts the program.
        connection.unregisterObject(managerPath);
        connection.unregisterService(QStringLiteral("org.freedesktop.systemd1"));
        QDBusConnection::disconnectFromBus(connection.name());
        thread.quit();
        thread.wait();
    }

    QDBusConnection connection;
    QThread thread;
    // Valid only while the host lives: the fake is deleted when the thread ends in the destructor.
    FakeSystemd* fake;
    bool registered = false;
    static inline int instances = 0;
};

using Request = std::function<void(ServiceManager&, ServiceManager::Completion)>;

// The requests are wrapped in one signature so that a row of the table can hold any of them.
const Request activate = [](ServiceManager& manager, ServiceManager::Completion done) { manager.activate(done); };
const Request deactivate = [](ServiceManager& manager, ServiceManager::Completion done) { manager.deactivate(done); };
const Request configure = [](ServiceManager& manager, ServiceManager::Completion done) {
    manager.startUnit("fenwarden-configure@dns-proxy-enable.service", done);
};

TEST(SystemdServiceManagerTest, RequestsCallTheManagerAndEndByTheirJobs) {
    auto bus = testsupport::PrivateBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
    const std::pair<QString, QString> noAgent{QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
                                              QStringLiteral("Interactive authentication required.")};
    const std::pair<QString, QString> noUnit{QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"),
                                             QStringLiteral("Unit fenwarden-filter.service not loaded.")};
    const std::pair<QString, QString> strange{QStringLiteral("org.example.Strange"), QStringLiteral("odd")};
    const std::string enable = "EnableUnitFiles(fenwarden-filter.service false true)";
    const std::string start = "StartUnit(fenwarden-filter.service replace)";
    const std::string stop = "StopUnit(fenwarden-filter.service replace)";
    const std::string disable = "DisableUnitFiles(fenwarden-filter.service false)";
    // Each row gives a request, the fake's script, the calls expected in order, and the outcome,
    // which is empty on success. Activation enables the unit and then starts it, while
    // deactivation stops it and then disables it. If the first step is refused the second must not
    // be called, which is why those rows expect one call only.
    const struct {
        const char* name;
        Request request;
        FakeSystemd::Script script;
        std::vector<std::string> calls;
        std::optional<ServiceError> outcome;
    } rows[] = {
        {"activation", activate, {}, {enable, start}, std::nullopt},
        {"a job that fails", activate, {.jobResult = QStringLiteral("failed")}, {enable, start},
         ServiceError{"", "failed"}},
        {"a job that ends before its start is answered, after another's", activate, {.endFirst = true},
         {enable, start}, std::nullopt},
        {"no agent to approve", activate, {.errors = {{QStringLiteral("EnableUnitFiles"), noAgent}}}, {enable},
         ServiceError{noAgent.first.toStdString(), noAgent.second.toStdString()}},
        {"an error of an unknown name", activate, {.errors = {{QStringLiteral("StartUnit"), strange}}},
         {enable, start}, ServiceError{"org.example.Strange", "odd"}},
        {"a reply of the wrong type", activate, {.garbled = {QStringLiteral("StartUnit")}}, {enable, start},
         ServiceError{"org.freedesktop.DBus.Error.InvalidSignature",
                      "unexpected reply of the service manager to StartUnit"}},
        {"deactivation", deactivate, {}, {stop, disable}, std::nullopt},
        {"deactivation of a unit that is not there", deactivate,
         {.errors = {{QStringLiteral("StopUnit"), noUnit}}}, {stop},
         ServiceError{noUnit.first.toStdString(), noUnit.second.toStdString()}},
        {"a configuration change", configure, {},
         {"StartUnit(fenwarden-configure@dns-proxy-enable.service replace)"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystemdHost systemd(bus->address(), row.script);
        ASSERT_TRUE(systemd.registered);
        // The queue and the outcomes are declared before the manager and therefore outlive it, as
        // the completion refers to `outcomes`.
        platform::DispatchQueue delivery("systemd-test");
        Outcomes outcomes;
        {
            SystemdServiceManager manager({.busAddress = bus->address(), .delivery = delivery});
            row.request(manager, [&](std::optional<ServiceError> error) { outcomes.add(std::move(error)); });
            // The outer optional tells whether an outcome arrived at all; the inner one holds its
            // error and is empty on success. A missing outcome thus cannot pass for a success.
            EXPECT_EQ(outcomes.next(), std::optional<std::optional<ServiceError>>(row.outcome));
        }
        // Waits until the queue has run what was put on it earlier, so that no completion is still
        // at work on `outcomes` when the row ends.
        delivery.sync([] {});
        // Every call allows an agent to ask (none is marked quiet).
        EXPECT_EQ(systemd.fake->recorded(), row.calls);
    }
}

TEST(SystemdServiceManagerTest, TheRealManagerStartsAndStopsAThrowawayUnit) {
    // Root is needed to write below /etc/systemd/system, and the folder tested for exists only
    // where systemd is the running init system.
    if (geteuid() != 0 || !std::filesystem::exists("/run/systemd/system")) {
        GTEST_SKIP() << "needs root on a machine that runs systemd";
    }
    // The process id in the name keeps test runs at the same time apart.
    const std::string unit = "fenwarden-test-" + std::to_string(getpid()) + ".service";
    const std::filesystem::path file = std::filesystem::path("/etc/systemd/system") / unit;
    // The command ends at once, but RemainAfterExit keeps the unit active, so there is something
    // left to stop. The install section gives enabling a target to link the unit to. The temporary
    // stream is closed at the end of the statement, so the file is complete before the unit is
    // activated.
    std::ofstream(file) << "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n"
                           "[Install]\nWantedBy=multi-user.target\n";
    platform::DispatchQueue delivery("systemd-real-test");
    Outcomes outcomes;
    {
        // No bus address is given here, so the manager uses its default instead of a private bus.
        SystemdServiceManager manager({.daemonUnit = unit, .delivery = delivery});
        auto record = [&](std::optional<ServiceError> error) { outcomes.add(std::move(error)); };
        manager.activate(record);
        // Each outcome is awaited before the next request, so the unit has finished starting when
        // it is told to stop.
        EXPECT_EQ(outcomes.next(), std::optional(std::optional<ServiceError>()));
        manager.deactivate(record);
        EXPECT_EQ(outcomes.next(), std::optional(std::optional<ServiceError>()));
        // No file was written for this name, so the real manager's error has to be recognised as
        // "not found".
        manager.startUnit("fenwarden-missing-" + std::to_string(getpid()) + ".service", record);
        const auto missing = outcomes.next();
        // Checks both levels, that an outcome came and that it holds an error, before the error is
        // read.
        ASSERT_TRUE(missing && *missing);
        EXPECT_TRUE((*missing)->isNotFound()) << (*missing)->name;
    }
    delivery.sync([] {});
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace fenwarden::testing
