/*
 * Declares the application's typed view of the daemon's control interface, a thin layer that holds
 * a connection and an error handler and no state of its own about calls. Answers come in two
 * shapes, raw bytes that the caller decodes and a Boolean, and the private helpers follow that
 * split. A proxy is made with the error handler of one use, so different uses of the same
 * connection can fail in different ways.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Fenwarden/ControlClient/FilterController.h"
#include "Platform/Control/XPCValue.h"
#include "Platform/Data/Bytes.h"

namespace platform {
// A forward declaration is enough for the shared_ptr member; the source file includes the full
// type, which it needs to make calls.
class XPCConnection;
}

namespace fenwarden {

// The daemon's control methods on one connection, as one caller uses them:
// a reply runs its handler on the connection's queue; a failed call runs the
// caller's error handler on the main queue instead.
class FilterXPCProxy final : public FilterRemovalCalls {
public:
    using DataReply = std::function<void(platform::Bytes)>;
    using FlagReply = std::function<void(bool)>;

    FilterXPCProxy(std::shared_ptr<platform::XPCConnection> connection, std::function<void()> onError);

    void setConfiguration(platform::Bytes configuration, FlagReply reply);
    // revertAfter is in seconds, counted from the call and not a point in time.
    void setMode(const std::string& mode, double revertAfter, FlagReply reply);
    void statusWithReply(DataReply reply);
    void secureConnectionAppsWithReply(DataReply reply);
    void decideSecureConnectionApp(const std::string& identifier, const std::string& state, FlagReply reply);
    void clearLogWithReply(FlagReply reply);
    void blockLogWithLimit(int64_t limit, DataReply reply);
    void connectionsWithReply(DataReply reply);
    void trafficWithDays(int64_t days, DataReply reply);
    void trafficMonthsWithReply(DataReply reply);
    void addressesWithSpan(const std::string& span, DataReply reply);
    void clearTrafficWithReply(FlagReply reply);
    void launchedPrograms(platform::Bytes query, DataReply reply);
    void externalAddressWithSite(const std::string& site, const std::string& echo, DataReply reply);
    void setSiteWatch(platform::Bytes settings, FlagReply reply);
    void tamselSettingsWithReply(DataReply reply);
    void takeTamselProgramsWithReply(FlagReply reply);
    void prepareRemovalWithReply(FlagReply reply) override;
    void cancelRemovalWithReply(FlagReply reply) override;
    void takeControlWithReply(FlagReply reply);

private:
    template <typename Value>
    void callFor(std::string_view selector, platform::XPCValues arguments, std::function<void(Value)> reply);
    void callForData(std::string_view selector, platform::XPCValues arguments, DataReply reply);
    void callForFlag(std::string_view selector, platform::XPCValues arguments, FlagReply reply);

    // Shared, so the connection lives at least as long as the proxy.
    std::shared_ptr<platform::XPCConnection> connection;
    // May be empty; it is tested when a call fails, not when the proxy is made.
    std::function<void()> onError;
};

}  // namespace fenwarden
