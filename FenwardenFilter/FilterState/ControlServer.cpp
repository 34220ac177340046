#include "FenwardenFilter/FilterState/ControlServer.h"

#include <utility>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "Platform/Control/XPCConnection.h"
#include "Platform/Control/XPCExportedObject.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

ControlServer::Setting ControlServer::Setting::standard() {
    return {
        [] { return FilterEnvironment::current().controllers; },
        [] { return platform::BundleInfo::read(platform::Paths::shared().executable().parent_path() / "Info.json"); },
        [](std::string_view machServiceName) { return platform::XPCListener::forMachService(machServiceName); },
    };
}

std::shared_ptr<ControlServer> ControlServer::make(platform::XPCInterface interface,
                                                   std::shared_ptr<platform::XPCExportedObject> object,
                                                   Setting setting) {
    return std::shared_ptr<ControlServer>(new ControlServer(std::move(interface), std::move(object), std::move(setting)));
}

ControlServer::ControlServer(platform::XPCInterface interface, std::shared_ptr<platform::XPCExportedObject> object,
                             Setting setting)
    : interface(std::move(interface)), object(std::move(object)), setting(std::move(setting)) {}

void ControlServer::start() {
    std::lock_guard guard(lock);
    // Read first: an unconfigured environment is an ordering error of the
    // host even when a listener already runs.
    const std::string requirement = setting.controllers();
    if (listener || requirement.empty()) return;
    const auto bundle = setting.mainBundle();
    if (!bundle || !bundle->machServiceName) return;
    auto made = setting.makeListener(*bundle->machServiceName);
    // The requirement names the program a client should be; it is no boundary
    // against other code of the same user. The listener admits only root and
    // the control group before it looks at the program.
    made->setConnectionCodeSigningRequirement(requirement);
    made->setDelegate(weak_from_this());
    // A socket that cannot be made is logged by the listener; a later start
    // may try again.
    if (made->resume()) listener = std::move(made);
}

void ControlServer::stop() {
    std::shared_ptr<platform::XPCListener> stopping;
    {
        std::lock_guard guard(lock);
        stopping = std::move(listener);
    }
    if (stopping) stopping->invalidate();
}

bool ControlServer::shouldAcceptNewConnection(platform::XPCListener&,
                                              const std::shared_ptr<platform::XPCConnection>& connection) {
    connection->setExportedInterface(interface);
    connection->setExportedObject(object);
    connection->resume();
    return true;
}

}  // namespace fenwarden
