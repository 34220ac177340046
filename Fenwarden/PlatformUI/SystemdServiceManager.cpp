/*
 * Turns requests to enable, start, stop and disable units into D-Bus calls to systemd, made on a
 * separate thread. The public methods only queue work onto that thread, where the bus object sends
 * the call, checks the reply and, for a start or stop, waits for the signal that the job was
 * removed. The outcome then travels back through the end made by reporter to the delivery queue.
 * The job maps and the counter need no lock because they are touched on the bus thread alone.
 */
#include "Fenwarden/PlatformUI/SystemdServiceManager.h"

#include <limits>

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>

namespace fenwarden {
namespace {

const QString service = QStringLiteral("org.freedesktop.systemd1");
const QString managerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString managerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString connectionName = QStringLiteral("fenwarden-service-manager");

ServiceError errorOf(const QDBusMessage& reply) {
    return {reply.errorName().toStdString(), reply.errorMessage().toStdString()};
}

ServiceError unexpectedReply(const QString& method) {
    return {"org.freedesktop.DBus.Error.InvalidSignature",
            "unexpected reply of the service manager to " + method.toStdString()};
}

}  // namespace

// The parameter has been moved from by the time the bus is made, so the bus reads the member. It
// has no parent, which moveToThread requires. Opening is queued first, ahead of any request, so
// requests find the connection set.
SystemdServiceManager::SystemdServiceManager(Options options)
    : options(std::move(options)), bus(new SystemdBus(this->options.busAddress, this->options.delivery)) {
    thread.setObjectName(QStringLiteral("systemd-bus"));
    bus->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, bus, &QObject::deleteLater);
    thread.start();
    QMetaObject::invokeMethod(bus, [bus = bus] { bus->open(); }, Qt::QueuedConnection);
}

// Waiting ensures the bus thread no longer runs once the members go. The bus object is deleted as
// the thread finishes, and requests still pending then end without their completion being called.
SystemdServiceManager::~SystemdServiceManager() {
    thread.quit();
    thread.wait();
}

// Enables first and starts only after a good reply, so a failed enable ends the request with
// nothing started. The two flags make the change persistent rather than for this boot only, and
// let it replace conflicting links.
void SystemdServiceManager::activate(Completion completion) {
    const auto unit = QString::fromStdString(options.daemonUnit);
    QMetaObject::invokeMethod(
        bus,
        [bus = bus, unit, completion = std::move(completion)] {
            const auto report = bus->reporter(completion);
            bus->call(QStringLiteral("EnableUnitFiles"), {QStringList{unit}, false, true}, QStringLiteral("ba(sss)"),
                      report, [bus, unit, report](const QDBusMessage&) {
                          bus->runJob(QStringLiteral("StartUnit"), unit, report);
                      });
        },
        Qt::QueuedConnection);
}

// The reverse order of activate: the unit is disabled only once its stop job has ended well. If
// the stop fails, that error is reported and the unit stays enabled.
void SystemdServiceManager::deactivate(Completion completion) {
    const auto unit = QString::fromStdString(options.daemonUnit);
    QMetaObject::invokeMethod(
        bus,
        [bus = bus, unit, completion = std::move(completion)] {
            const auto report = bus->reporter(completion);
            bus->runJob(QStringLiteral("StopUnit"), unit, [bus, unit, report](std::optional<ServiceError> error) {
                if (error) return report(std::move(error));
                bus->call(QStringLiteral("DisableUnitFiles"), {QStringList{unit}, false}, QStringLiteral("a(sss)"),
                          report, [report](const QDBusMessage&) { report(std::nullopt); });
            });
        },
        Qt::QueuedConnection);
}

void SystemdServiceManager::startUnit(const std::string& unit, Completion completion) {
    QMetaObject::invokeMethod(
        bus,
        [bus = bus, unit = QString::fromStdString(unit), completion = std::move(completion)] {
            bus->runJob(QStringLiteral("StartUnit"), unit, bus->reporter(completion));
        },
        Qt::QueuedConnection);
}

SystemdBus::SystemdBus(std::string busAddress, platform::DispatchQueue delivery)
    : busAddress(std::move(busAddress)), delivery(std::move(delivery)) {}

void SystemdBus::open() {
    connection = busAddress.empty()
                     ? QDBusConnection::systemBus()
                     : QDBusConnection::connectToBus(QString::fromStdString(busAddress), connectionName);
    // The slot's argument types are looked up by name, which Qt knows only
    // once the type is registered.
    qRegisterMetaType<QDBusObjectPath>();
    connection->connect(service, managerPath, managerInterface, QStringLiteral("JobRemoved"), this,
                        SLOT(jobRemoved(uint, QDBusObjectPath, QString, QString)));
    // The manager sends job signals only while some client has subscribed.
    // Waiting for its answer also makes sure the bus applies the signal's
    // match before the first request goes out.
    auto subscribe = QDBusMessage::createMethodCall(service, managerPath, managerInterface, QStringLiteral("Subscribe"));
    // Blocks, but only the bus thread; requests queued meanwhile run afterwards.
    connection->call(subscribe);
}

// Captures copies of the queue and the completion, not this object, so the end can be copied into
// several callbacks and run later on its own.
SystemdBus::Ended SystemdBus::reporter(ServiceManager::Completion completion) const {
    return [delivery = delivery, completion = std::move(completion)](std::optional<ServiceError> error) {
        delivery.async([completion, error = std::move(error)] { completion(error); });
    };
}

// One answer leads to either `failed` or `replied`, not both. The signature check comes first, so
// `replied` may read the arguments without testing their types.
void SystemdBus::call(const QString& method, const QVariantList& arguments, const QString& signature,
                      Ended failed, Replied replied) {
    auto message = QDBusMessage::createMethodCall(service, managerPath, managerInterface, method);
    message.setArguments(arguments);
    message.setInteractiveAuthorizationAllowed(true);
    // No time-out: the call waits while an agent asks the user.
    auto* watcher =
        new QDBusPendingCallWatcher(connection->asyncCall(message, std::numeric_limits<int>::max()), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [method, signature, failed = std::move(failed),
                      replied = std::move(replied)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         const QDBusMessage reply = finished->reply();
                         if (reply.type() == QDBusMessage::ErrorMessage) return failed(errorOf(reply));
                         if (reply.signature() != signature) return failed(unexpectedReply(method));
                         replied(reply);
                     });
}

// The reply to the call and the removal of the job can come in either order. If the reply is
// first, `ended` waits in `jobs` under the job's path. If the signal is first, jobRemoved finds no
// entry but a count of 1, and notes "done" in `endedEarly`; the reply then finds the note and ends
// the request at once.
void SystemdBus::runJob(const QString& method, const QString& unit, Ended ended) {
    ++unansweredJobCalls;
    call(
        method, {unit, QStringLiteral("replace")}, QStringLiteral("o"),
        [this, ended](std::optional<ServiceError> error) {
            jobCallAnswered();
            ended(std::move(error));
        },
        [this, ended](const QDBusMessage& reply) {
            const QString job = reply.arguments().value(0).value<QDBusObjectPath>().path();
            const auto early = endedEarly.find(job);
            if (early == endedEarly.end()) {
                jobs[job] = ended;
                return jobCallAnswered();
            }
            // Copied out because jobCallAnswered may clear the map that `early` points into.
            const QString result = early->second;
            jobCallAnswered();
            ended(jobOutcome(result));
        });
}

// The early results include jobs of other clients, since their paths can't be told apart until the
// replies arrive. With no call unanswered, none of them can be wanted any more.
void SystemdBus::jobCallAnswered() {
    if (--unansweredJobCalls == 0) endedEarly.clear();
}

// Any result but "done", such as "failed" or "timeout", becomes an error with an empty name and
// the result as its message.
std::optional<ServiceError> SystemdBus::jobOutcome(const QString& result) {
    if (result == QStringLiteral("done")) return std::nullopt;
    return ServiceError{"", result.toStdString()};
}

void SystemdBus::jobRemoved(uint, const QDBusObjectPath& job, const QString&, const QString& result) {
    const auto waiting = jobs.find(job.path());
    if (waiting == jobs.end()) {
        // Another client's job, or ours before its start was answered.
        if (unansweredJobCalls > 0) endedEarly[job.path()] = result;
        return;
    }
    // Taken out of the map before it runs, so the map is already consistent if the end begins
    // further work.
    const Ended ended = std::move(waiting->second);
    jobs.erase(waiting);
    ended(jobOutcome(result));
}

}  // namespace fenwarden
