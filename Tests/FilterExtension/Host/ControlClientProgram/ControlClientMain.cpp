// A control client for the daemon's process tests: one call, its answer on
// standard output.
//
//     fenwarden-test-control-client <socket> configure <json>   setConfiguration:reply:
//     fenwarden-test-control-client <socket> status             statusWithReply:
//     fenwarden-test-control-client <socket> traffic <days>     trafficWithDays:reply:
//     fenwarden-test-control-client <socket> decide <app> <state>  decideSecureConnectionApp:state:reply:
//     fenwarden-test-control-client <socket> siteWatch <json>   setSiteWatch:reply:
//
// Exits 0 with the answer (a flag as "true" or "false", data as its text),
// 1 when the call failed, 2 for a usage error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <variant>

#include "FilterExtension/Host/IPCServer.h"
#include "Platform/Control/XPCConnection.h"

namespace {

constexpr auto answerLimit = std::chrono::seconds(20);  // a guard against a daemon that never answers

std::string printed(const platform::XPCValues& values) {
    if (values.empty()) return "";
    if (const bool* flag = std::get_if<bool>(&values[0])) return *flag ? "true" : "false";
    if (const auto* bytes = std::get_if<platform::Bytes>(&values[0])) return std::string(bytes->begin(), bytes->end());
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc >= 3 ? argv[2] : "";
    platform::XPCValues arguments;
    std::string selector;
    if (verb == "configure" && argc == 4) {
        const std::string text = argv[3];
        selector = "setConfiguration:reply:";
        arguments.push_back(platform::Bytes(text.begin(), text.end()));
    } else if (verb == "siteWatch" && argc == 4) {
        const std::string text = argv[3];
        selector = "setSiteWatch:reply:";
        arguments.push_back(platform::Bytes(text.begin(), text.end()));
    } else if (verb == "status" && argc == 3) {
        selector = "statusWithReply:";
    } else if (verb == "decide" && argc == 5) {
        selector = "decideSecureConnectionApp:state:reply:";
        arguments.push_back(std::string(argv[3]));
        arguments.push_back(std::string(argv[4]));
    } else if (verb == "traffic" && argc == 4) {
        selector = "trafficWithDays:reply:";
        arguments.push_back(int64_t(std::atoll(argv[3])));
    } else {
        std::fputs("usage: fenwarden-test-control-client <socket> configure <json> | siteWatch <json> | status"
                   " | traffic <days> | decide <app> <state>\n",
                   stderr);
        return 2;
    }
    auto connection = platform::XPCConnection::toSocket(argv[1]);
    connection->setRemoteObjectInterface(fenwarden::IPCServer::interface());
    connection->resume();
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    connection->call(
        selector, arguments, [answer](platform::XPCValues values) { answer->set_value(printed(values)); },
        [answer](platform::XPCError) { answer->set_value(std::nullopt); });
    auto future = answer->get_future();
    const bool answered = future.wait_for(answerLimit) == std::future_status::ready;
    const auto text = answered ? future.get() : std::nullopt;
    connection->invalidate();
    if (!text) return 1;
    std::fputs(text->c_str(), stdout);
    return 0;
}
