#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Fenwarden/ControlClient/DNSProxyControl.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Platform/Logging/LogCapture.h"
#include "Support/Fenwarden/FakeSavedConfigurations.h"
#include "Support/Fenwarden/FakeServiceManager.h"

namespace fenwarden::testing {

using Kind = SavedConfigurations::Kind;
using SetupState = FilterController::Setup;

inline SavedConfiguration ourFilter(bool enabled, std::string description = "Fenwarden") {
    return {"tech.tavrin.fenwarden.filter", std::move(description), enabled, true, false};
}

// The daemon's side of a removal: records the calls and answers only when told.
class ScriptedRemovalCalls final : public FilterRemovalCalls {
public:
    void prepareRemovalWithReply(std::function<void(bool)> reply) override {
        calls.push_back("prepareRemoval");
        replies.push_back(std::move(reply));
    }
    void cancelRemovalWithReply(std::function<void(bool)> reply) override {
        calls.push_back("cancelRemoval");
        reply(true);
    }
    std::vector<std::string> calls;
    std::vector<std::function<void(bool)>> replies;
};

// A controller on fakes, its clock manual, its main queue the test's thread.
class ControllerFixture {
public:
    ControllerFixture() {
        dnsProxy = DNSProxyControl::make(configurations, time.clock());
        controller = FilterController::make({
            .services = services,
            .configurations = configurations,
            .dnsProxy = *dnsProxy,
            .clock = time.clock(),
            .defaults = [this] { return defaults; },
            .removalCalls = [this](std::function<void()>) -> std::shared_ptr<FilterRemovalCalls> { return daemon; },
        });
        controller->onChange = [this] { ++changes; };
    }
    // What the controller left on the main queue runs while the fakes it
    // reaches are still alive, not in the time scope's last settle.
    ~ControllerFixture() {
        controller.reset();
        dnsProxy.reset();
        time.settle();
    }

    // Answers every open request of the service manager with `error`.
    void answerServices(std::optional<ServiceError> error = std::nullopt) {
        while (services.answer(error)) time.settle();
        time.settle();
    }

    testsupport::AppTestTime time;
    platform::LogCapture log;
    FakeServiceManager services;
    FakeSavedConfigurations configurations;
    platform::DefaultsValue::Dictionary defaults;
    std::shared_ptr<ScriptedRemovalCalls> daemon;
    std::shared_ptr<DNSProxyControl> dnsProxy;
    std::shared_ptr<FilterController> controller;
    int changes = 0;
};

}  // namespace fenwarden::testing
