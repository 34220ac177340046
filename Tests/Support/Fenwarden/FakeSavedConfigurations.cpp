/*
 * Wraps each request in a closure that does the whole work when it runs, so a held request sees
 * changes made in the meantime. `request` either queues the closure on the main queue or keeps it
 * in `held` until `release` moves the oldest one there. The closures capture `this`, so the object
 * must outlive the queued answers.
 */
#include "Support/Fenwarden/FakeSavedConfigurations.h"

#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

std::string FakeSavedConfigurations::name(Kind kind) { return kind == Kind::filter ? "filter" : "dnsProxy"; }

void FakeSavedConfigurations::request(std::function<void()> answer) {
    if (hold) {
        held.push_back(std::move(answer));
        return;
    }
    platform::DispatchQueue::main().async(std::move(answer));
}

bool FakeSavedConfigurations::release() {
    if (held.empty()) return false;
    platform::DispatchQueue::main().async(std::move(held.front()));
    held.pop_front();
    return true;
}

void FakeSavedConfigurations::load(Kind kind, LoadCompletion completion) {
    request([this, kind, completion = std::move(completion)] {
        answered.push_back("load " + name(kind));
        // Extracting the planned error also removes it, so it fails one request and the next of
        // that kind succeeds.
        if (auto error = loadError.extract(kind)) return completion({std::nullopt, error.mapped()});
        const auto found = saved.find(kind);
        completion({found == saved.end() ? std::nullopt : std::optional(found->second), std::nullopt});
    });
}

void FakeSavedConfigurations::enable(Kind kind, ServiceManager::Completion completion) {
    request([this, kind, completion = std::move(completion)] {
        answered.push_back("enable " + name(kind));
        if (auto error = saveError.extract(kind)) return completion(error.mapped());
        SavedConfiguration configuration{std::string(SavedConfiguration::providerIdentifier),
                                         std::string(SavedConfiguration::productName), true};
        // A filter already saved keeps its identifier and description, whereas a DNS proxy is
        // overwritten with the default ones.
        if (kind == Kind::filter) {
            if (const auto found = saved.find(kind); found != saved.end()) {
                configuration.providerBundleIdentifier = found->second.providerBundleIdentifier;
                configuration.localizedDescription = found->second.localizedDescription;
            }
            configuration.filterSockets = true;
            configuration.filterPackets = false;
        }
        // Stored before observers are told, and they are told before the requester gets its
        // completion.
        saved[kind] = configuration;
        changes[kind].send();
        completion(std::nullopt);
    });
}

void FakeSavedConfigurations::remove(Kind kind, ServiceManager::Completion completion) {
    request([this, kind, completion = std::move(completion)] {
        answered.push_back("remove " + name(kind));
        if (auto error = removeError.extract(kind)) return completion(error.mapped());
        // Removing what is not saved still succeeds, but observers hear nothing.
        if (saved.erase(kind)) changes[kind].send();
        completion(std::nullopt);
    });
}

platform::Subscription FakeSavedConfigurations::observeChanges(Kind kind, std::function<void()> changed) {
    return changes[kind].observe(std::move(changed));
}

void FakeSavedConfigurations::changeOutside(Kind kind, std::optional<SavedConfiguration> configuration) {
    if (configuration) {
        saved[kind] = *configuration;
    } else {
        saved.erase(kind);
    }
    // Sent directly, without the main queue or `hold`, and even when there was nothing to erase.
    changes[kind].send();
}

}  // namespace fenwarden
