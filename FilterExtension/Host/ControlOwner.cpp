/*
 * Keeps the user id of the controlling account in memory and in a small text file, and lets root
 * or an administrator replace it. Taking control finds the caller, checks its groups against the
 * administrators' group, then loads and saves the owner under `lock`. The system look-ups come in
 * through `Setting`, whose standard form uses the static functions here.
 */
#include "FilterExtension/Host/ControlOwner.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "Platform/Control/XPCConnection.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {
namespace {

// Buffer sizes tried in turn: an account in 100 groups fails at 64 and fits at 256.
constexpr int groupSlots[] = {64, 256, 1024, 4096};
// A user id with any white space around it fits many times over.
constexpr size_t ownerFileLimit = 4096;

// getpwuid_r and getgrnam_r ask the caller for a buffer; this size holds any
// sane entry and the calls fail cleanly on one that does not fit.
std::vector<char> accountBuffer() {
    // `sysconf` may answer -1 for no fixed limit; that and smaller suggestions such as 1024 both
    // give 16384 bytes.
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? std::max<size_t>(size_t(size), 16384) : 16384);
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

}  // namespace

std::optional<std::pair<std::string, gid_t>> ControlOwner::systemAccount(uid_t user) {
    auto buffer = accountBuffer();
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A missing entry is reported as success with a null `found`, so both are tested. The name
    // points into `buffer` and must be copied before returning.
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return std::pair<std::string, gid_t>(found->pw_name, found->pw_gid);
}

std::optional<gid_t> ControlOwner::systemGroup(const char* name) {
    auto buffer = accountBuffer();
    struct group entry {};
    struct group* found = nullptr;
    if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
}

std::optional<uid_t> ControlOwner::connectionCaller() {
    const auto connection = platform::XPCConnection::current();
    if (!connection) return std::nullopt;
    const auto peer = connection->peer();
    if (!peer) return std::nullopt;
    return peer->uid;
}

ControlOwner::Setting ControlOwner::Setting::standard() {
    return {
        [] { return FilterEnvironment::current().folder; },
        connectionCaller,
        systemAccount,
        [](const char* user, gid_t group, gid_t* groups, int* count) {
            return getgrouplist(user, group, groups, count);
        },
        [] { return systemGroup(FENWARDEN_ADMIN_GROUP); },
        [](platform::ByteSpan bytes, const std::filesystem::path& url) { FilterState::writeFile(bytes, url); },
        FilterLog::main(),
    };
}

ControlOwner& ControlOwner::shared() {
    static ControlOwner* const instance = new ControlOwner(Setting::standard());  // lives as long as the process
    return *instance;
}

ControlOwner::ControlOwner(Setting setting) : setting(std::move(setting)) {}

// One leading plus is removed, so "+501" passes and "++501" does not; white space inside the
// digits also fails.
std::optional<uid_t> ControlOwner::parseOwner(std::string_view text) {
    std::string digits = trimmed(text);
    if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // 4294967296 still fits the 64-bit value, but the cast would wrap it to 0, which is root.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return uid_t(value);
}

void ControlOwner::loadLocked() {
    if (loaded) return;
    // Set before reading, so a missing folder or file is not tried again and leaves the owner
    // unset.
    loaded = true;
    const auto folder = setting.folder();
    if (!folder) return;
    const auto text = platform::readTextFile(*folder / fileName, ownerFileLimit);
    if (!text) return;
    owner = parseOwner(*text);
}

void ControlOwner::saveLocked(uid_t user) {
    owner = user;
    const auto folder = setting.folder();
    if (!folder) return;
    // The folder also holds the configuration and the block log: private to root.
    StateFolder::makeFolder(*folder);
    setting.writeFile(platform::asBytes(std::to_string(user) + "\n"), *folder / fileName);
}

// Answers false whenever the account or the group cannot be found, so a failed look-up never
// grants administrator rights.
bool ControlOwner::isAdmin(uid_t user) const {
    const auto account = setting.account(user);
    const auto admins = setting.adminGroup();
    if (!account || !admins) return false;
    for (const int slots : groupSlots) {
        std::vector<gid_t> groups(size_t(slots), 0);
        int count = slots;
        // A negative answer means the list did not fit, so the next size is tried; an account that
        // overflows 4096 slots is no administrator.
        if (setting.groupList(account->first.c_str(), account->second, groups.data(), &count) < 0) continue;
        // Unused slots hold 0 and are cut off, since they would otherwise match a group whose id
        // is 0.
        groups.resize(size_t(std::clamp(count, 0, slots)));
        return std::find(groups.begin(), groups.end(), *admins) != groups.end();
    }
    return false;
}

bool ControlOwner::takeControl() {
    const auto user = caller();
    // Root skips the group check and so can take control even on a machine without the
    // administrators' group. The check runs before `lock` is taken, keeping account look-ups
    // outside it.
    if (!user || (*user != 0 && !isAdmin(*user))) return false;
    {
        std::lock_guard guard(lock);
        // Loading first sets `loaded`; otherwise a later load could replace the new owner with
        // what the file holds.
        loadLocked();
        saveLocked(*user);
    }
    setting.log.log("control taken by another account");
    return true;
}

}  // namespace fenwarden
