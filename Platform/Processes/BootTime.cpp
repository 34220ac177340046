/*
 * Gives processes of one boot a common base for start times. The kernel's boot second, or an
 * estimate when it cannot be read, is offered to pin, which prefers the value stored under the
 * same boot id and otherwise tries to store the new one. startedMicroseconds then adds the ticks
 * since boot to that base.
 */
#include "Platform/Processes/BootTime.h"

#include <charconv>
#include <ctime>

#include <unistd.h>

#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"

namespace platform {

namespace {

std::optional<uint64_t> kernelBootSeconds() {
    const auto stat = readTextFile("/proc/stat", 1 << 20);
    if (!stat) return std::nullopt;
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    // The newline in the search ties the match to a line start; it and "btime " make the 7
    // characters skipped here.
    const char* start = stat->data() + at + 7;
    uint64_t seconds = 0;
    const auto [stop, error] = std::from_chars(start, stat->data() + stat->size(), seconds);
    if (error != std::errc() || stop == start) return std::nullopt;
    return seconds;
}

std::string bootID() {
    auto text = readTextFile("/proc/sys/kernel/random/boot_id", 128).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Without /proc/stat the boot time follows from the wall clock and the
// time since boot.
uint64_t estimatedBootSeconds() {
    timespec now{}, sinceBoot{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    return uint64_t(now.tv_sec - sinceBoot.tv_sec);
}

}  // namespace

uint64_t BootTime::pin(const std::filesystem::path& folder, const std::string& bootID, uint64_t current) {
    const auto file = folder / pinFileName;
    if (const auto text = readTextFile(file, 4096)) {
        const auto pinned = parseJSON(*text).value_or(nullptr);
        // An empty boot id matches no pin, as it could not tell this boot from another.
        if (pinned.is_object() && pinned.value("bootID", "") == bootID && !bootID.empty()) {
            const auto seconds = pinned.find("btime");
            if (seconds != pinned.end() && seconds->is_number_unsigned()) return seconds->get<uint64_t>();
        }
    }
    std::error_code error;
    if (!bootID.empty() && std::filesystem::is_directory(folder, error)) {
        const nlohmann::json record = {{"bootID", bootID}, {"btime", current}};
        writeFileAtomically(file, record.dump(), 0644);
    }
    return current;
}

uint64_t BootTime::seconds() {
    // Read once, so start times within this process cannot shift with a clock step.
    static const uint64_t pinned = [] {
        const auto current = kernelBootSeconds().value_or(estimatedBootSeconds());
        return pin(Paths::shared().runtimeFolder(), bootID(), current);
    }();
    return pinned;
}

uint64_t BootTime::startedMicroseconds(uint64_t startTicks, uint64_t bootSeconds) {
    static const uint64_t ticksPerSecond = [] {
        const long ticks = ::sysconf(_SC_CLK_TCK);
        return ticks > 0 ? uint64_t(ticks) : uint64_t(100);
    }();
    // Multiplying first keeps fractions of a second: 250 ticks at 100 a second are 2,500,000
    // microseconds, not 2 seconds.
    return bootSeconds * 1'000'000 + startTicks * 1'000'000 / ticksPerSecond;
}

}  // namespace platform
