#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QThread>

#include "Fenwarden/PlatformUI/ServiceManager.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

class SystemdBus;

// The service manager on the system bus: systemd's manager object. Calls
// allow interactive authorization, so an authentication agent can ask the
// user while the call waits. A started or stopped unit's request ends when
// its job is removed: without error when the job's result is "done".
class SystemdServiceManager final : public ServiceManager {
public:
    struct Options {
        // The bus to talk on; empty for the system bus.
        std::string busAddress{};
        std::string daemonUnit = "fenwarden-filter.service";
        // Where completions run.
        platform::DispatchQueue delivery = platform::DispatchQueue::main();
    };

    explicit SystemdServiceManager(Options options);
    ~SystemdServiceManager() override;

    void activate(Completion completion) override;
    void deactivate(Completion completion) override;
    void startUnit(const std::string& unit, Completion completion) override;

private:
    const Options options;
    QThread thread;
    SystemdBus* bus;
};

// The calls and job watch of `SystemdServiceManager`, on a thread of their
// own so replies and signals arrive whatever the main loop does.
class SystemdBus final : public QObject {
    Q_OBJECT

public:
    // The end of a request, on the bus thread.
    using Ended = std::function<void(std::optional<ServiceError>)>;
    using Replied = std::function<void(const QDBusMessage& reply)>;

    SystemdBus(std::string busAddress, platform::DispatchQueue delivery);

    // Bus thread only, from here on.
    void open();
    // An end that hands the outcome to `completion` on the delivery queue.
    Ended reporter(ServiceManager::Completion completion) const;
    // Calls a manager method; `replied` gets a reply of `signature`, else
    // `failed` gets the error.
    void call(const QString& method, const QVariantList& arguments, const QString& signature, Ended failed,
              Replied replied);
    // Starts or stops a unit; `ended` runs when its job is removed.
    void runJob(const QString& method, const QString& unit, Ended ended);

private Q_SLOTS:
    void jobRemoved(uint id, const QDBusObjectPath& job, const QString& unit, const QString& result);

private:
    const std::string busAddress;
    const platform::DispatchQueue delivery;
    std::optional<QDBusConnection> connection;
    // Jobs whose start was answered and whose end is awaited.
    std::map<QString, Ended> jobs;
    // Jobs that ended while a start was not yet answered: systemd may remove
    // a short job before its caller hears the job's path.
    std::map<QString, QString> endedEarly;
    int unansweredJobCalls = 0;

    void jobCallAnswered();
    static std::optional<ServiceError> jobOutcome(const QString& result);
};

}  // namespace fenwarden
