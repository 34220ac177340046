#include "FenwardenFilter/SystemRules/TunnelGuard.h"

#include <optional>
#include <sstream>
#include <string>

#include "Platform/Storage/Files.h"

namespace fenwarden {
namespace {

// Field 22 of /proc/<pid>/stat. The command name (field 2) may hold blanks
// and parentheses, so the count starts after its last ")".
std::optional<uint64_t> startTimeOf(int32_t pid) {
    auto stat = platform::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto nameEnd = stat->rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(nameEnd + 1));
    std::string field;
    for (int index = 3; index < 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    uint64_t started = 0;
    if (!(fields >> started)) return std::nullopt;
    return started;
}

}  // namespace

bool TunnelGuard::Owner::stillRuns() const {
    if (pid <= 0) return false;
    const auto start = startTimeOf(pid);
    return start && *start == started;
}

TunnelGuard& TunnelGuard::shared() {
    static TunnelGuard* const guard = new TunnelGuard;  // never freed: guards flows until the process ends
    return *guard;
}

bool TunnelGuard::holdsEntries() {
    std::lock_guard guard(lock);
    return !open.empty() || !lingering.empty() || !inherited.empty();
}

void TunnelGuard::watchRoutes(Listeners newListeners) {
    std::lock_guard guard(lock);
    listeners = std::move(newListeners);
}

int64_t TunnelGuard::load() {
    return 0;
}

void TunnelGuard::save() {}

bool TunnelGuard::flowClosed(const platform::UUID&, platform::Date) {
    return false;
}

std::string TunnelGuard::Target::text() const {
    return (kind == Kind::port ? "port " : "address ") + value;
}

TunnelGuard::Opened TunnelGuard::flowOpened(const Opening&) {
    return Opened::notGuarded;
}

void TunnelGuard::removeFlowLocked(const platform::UUID&) {}

uint64_t TunnelGuard::currentEpoch() {
    std::lock_guard guard(lock);
    return epoch;
}

}  // namespace fenwarden
