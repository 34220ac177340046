#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Storage/BundleInfo.h"
#include "Platform/Control/XPCInterface.h"
#include "Platform/Control/XPCListener.h"

namespace platform {
class XPCExportedObject;
}

namespace fenwarden {

// Publishes one exported object on the daemon's control service. The listener
// admits only clients whose program meets the filter environment's
// `controllers` requirement; every connection that reaches the delegate is
// accepted, and the exported object tests finer rights on each call.
class ControlServer : public platform::XPCListenerDelegate, public std::enable_shared_from_this<ControlServer> {
public:
    // What `start()` reads and makes. Tests replace them.
    struct Setting {
        std::function<std::string()> controllers;                          // the requirement text
        std::function<std::optional<platform::BundleInfo>()> mainBundle;   // the daemon's manifest
        std::function<std::shared_ptr<platform::XPCListener>(std::string_view machServiceName)> makeListener;

        // The configured filter environment, the "Info.json" beside the
        // executable and the service's socket in the runtime folder.
        static Setting standard();
    };

    static std::shared_ptr<ControlServer> make(platform::XPCInterface interface,
                                               std::shared_ptr<platform::XPCExportedObject> object,
                                               Setting setting = Setting::standard());

    // Starts listening unless a listener runs already, the requirement is
    // empty or the manifest names no service; in the last two cases a later
    // call tries again. Stops the process when the environment is not
    // configured.
    void start();
    // Stops listening and removes the socket file, for a clean stop of the
    // daemon; connections already made stay open until the process ends.
    void stop();

    bool shouldAcceptNewConnection(platform::XPCListener& listener,
                                   const std::shared_ptr<platform::XPCConnection>& connection) override;

private:
    ControlServer(platform::XPCInterface interface, std::shared_ptr<platform::XPCExportedObject> object,
                  Setting setting);

    const platform::XPCInterface interface;
    const std::shared_ptr<platform::XPCExportedObject> object;
    const Setting setting;
    std::mutex lock;
    std::shared_ptr<platform::XPCListener> listener;  // guarded by `lock`
};

}  // namespace fenwarden
