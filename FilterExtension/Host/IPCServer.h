#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "FenwardenRules/Events/FilterEvent.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FilterExtension/Host/ControlOwner.h"
#include "FilterExtension/Host/FullControl.h"
#include "Platform/Control/XPCExportedObject.h"
#include "Platform/Control/XPCInterface.h"

namespace fenwarden {

class ControlServer;

// The object the daemon exports on every admitted control connection: the 20
// methods through which the application reads the filter's status and reports
// and changes its configuration, mode, decisions and statistics.
//
// Every method first applies its access rule, by the calling account and the
// recorded control owner, and then answers exactly once: a refused or failed
// call answers NO for a flag and zero bytes for data, except the block log,
// which answers "[]". The block log is read on a global queue and the add-on
// may answer its documents later from its own queues; nothing else waits.
class IPCServer : public platform::XPCExportedObject, public std::enable_shared_from_this<IPCServer> {
public:
    // The filter state and block log as the server calls them. `standard()`
    // gives the shared ones; tests replace them.
    class Filter {
    public:
        virtual ~Filter() = default;
        virtual void apply(FilterConfig config) = 0;
        virtual void setMode(Policy::Mode mode, double revertAfter) = 0;
        virtual FilterState::Report report() = 0;
        virtual std::vector<SecureConnectionApp> secureConnectionApps() = 0;
        virtual void decide(const std::string& identifier, std::optional<SecureConnectionApp::State> state) = 0;
        virtual void clearEvents() = 0;
        // Blocks while the log reads its files.
        virtual std::vector<FilterEvent> blockLog(int64_t limit) = 0;
        virtual void holdFiles(const std::set<std::string>& keeping) = 0;
        virtual void returnFiles() = 0;

        static std::shared_ptr<Filter> standard();
    };

    // The methods, their arguments and their replies; the application's
    // connection declares the same.
    static platform::XPCInterface interface();

    // With the shared filter, the shared control owner and the full add-on.
    static IPCServer& shared();
    static std::shared_ptr<IPCServer> make(std::shared_ptr<FullControl> full, ControlOwner& owner,
                                           std::shared_ptr<Filter> filter);

    // The listener for this object, made on first use with the environment's
    // settings; `start()` it to listen.
    std::shared_ptr<ControlServer> server();

    void invoke(const std::string& selector, const platform::XPCValues& arguments,
                platform::XPCReply reply) override;

private:
    enum class Rule { change, read, removal, status, takeControl };
    using Handler = void (IPCServer::*)(const platform::XPCValues&, const platform::XPCReply&);
    struct Method;

    IPCServer(std::shared_ptr<FullControl> full, ControlOwner& owner, std::shared_ptr<Filter> filter);

    static const std::vector<Method>& methods();
    bool passes(Rule rule);
    bool callerMayChange();
    bool callerMayRead();
    bool callerMayRemove();
    // True when the caller sees another account's filter: not root, and an
    // owner other than the caller is recorded.
    bool callerIsElsewhere();
    static void refuse(const Method& method, const platform::XPCReply& reply);

    void setConfiguration(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void setMode(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void status(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void secureConnectionApps(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void decideSecureConnectionApp(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void clearLog(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void blockLog(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void connections(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void traffic(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void trafficMonths(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void addresses(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void clearTraffic(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void launchedPrograms(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void externalAddress(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void setSiteWatch(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void tamselSettings(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void takeTamselPrograms(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void prepareRemoval(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void cancelRemoval(const platform::XPCValues& arguments, const platform::XPCReply& reply);
    void takeControl(const platform::XPCValues& arguments, const platform::XPCReply& reply);

    const std::shared_ptr<FullControl> full;
    ControlOwner& owner;
    const std::shared_ptr<Filter> filter;
    std::mutex serverLock;
    std::shared_ptr<ControlServer> madeServer;  // guarded by `serverLock`
};

}  // namespace fenwarden
