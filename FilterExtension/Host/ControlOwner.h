#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "Platform/Data/Bytes.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden {

// The account that controls the filter. The filter runs once for the whole
// machine while every account may run the application: the first account
// that changes anything becomes the owner, recorded in "control-owner" of the
// filter's folder, and only the owner (or root) may change the filter or read
// its private data. An administrator may take control explicitly.
//
// `lock` guards `owner` and `loaded`; callers hold it around `load()` and
// `save()` so that deciding to take ownership and writing it are one step.
class ControlOwner {
public:
    // What the owner reads outside itself. `standard()` gives the configured
    // environment's folder, the calling connection's peer, the account
    // database and the filter state's file writer; tests replace any of them.
    struct Setting {
        std::function<std::optional<std::filesystem::path>()> folder;
        // The account of the control call running on this thread; none
        // outside a call. The one place the caller is read.
        std::function<std::optional<uid_t>()> caller;
        // The name and primary group of an account.
        std::function<std::optional<std::pair<std::string, gid_t>>(uid_t)> account;
        // getgrouplist(3): fills up to `*count` groups; answers -1 and sets
        // `*count` to the number needed when they do not fit.
        std::function<int(const char* user, gid_t group, gid_t* groups, int* count)> groupList;
        // The administrators' group, by the name a build setting gives ("sudo"
        // unless set); none when the machine has no such group.
        std::function<std::optional<gid_t>()> adminGroup;
        std::function<void(platform::ByteSpan bytes, const std::filesystem::path& url)> writeFile;
        platform::Logger log;

        static Setting standard();
    };

    static constexpr std::string_view fileName = "control-owner";

    static ControlOwner& shared();
    explicit ControlOwner(Setting setting);

    std::mutex lock;
    std::optional<uid_t> owner;  // guarded by `lock`
    bool loaded = false;         // guarded by `lock`

    // Reads the file once per process, even when reading fails.
    void loadLocked();
    // Makes `user` the owner, in memory even when the file cannot be written.
    void saveLocked(uid_t user);
    bool isAdmin(uid_t user) const;
    // Records the calling account as the owner when it is root or an
    // administrator; answers whether it did.
    bool takeControl();
    std::optional<uid_t> caller() const { return setting.caller(); }

    // "501\n" and "+501" are 501; anything but digits after an optional plus,
    // or a value above 4294967295, is no owner.
    static std::optional<uid_t> parseOwner(std::string_view text);

    // The account database: an account's name and primary group, a group's id.
    static std::optional<std::pair<std::string, gid_t>> systemAccount(uid_t user);
    static std::optional<gid_t> systemGroup(const char* name);
    // The effective user of the control connection whose call runs on this
    // thread; none outside a call.
    static std::optional<uid_t> connectionCaller();

private:
    const Setting setting;
};

}  // namespace fenwarden
