/*
 * Gives host tests a temporary directory, a file mode reader and an in-memory account database to
 * build a ControlOwner from. A test fills FakeAccounts with users and a folder, then passes
 * setting() on; its callbacks look into the live object, so a caller changed later counts at once.
 * The write callback goes to the real disk through StateFolder.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FilterExtension/Host/ControlOwner.h"

namespace fenwarden::testing {

// mkdtemp fills in the XXXXXX in place, hence the mutable string. An empty path means failure, and
// removing the directory is left to the test.
inline std::filesystem::path makeScratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fenwarden-host-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

// 0 stands for a failed stat as well as for no mode bits.
inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A machine of made-up accounts: each account's groups, the administrators'
// group id and whoever is calling. `groupList` behaves like getgrouplist(3),
// including its "did not fit" answer.
struct FakeAccounts {
    static constexpr gid_t adminGroup = 27;

    std::map<uid_t, std::set<gid_t>> groups;
    std::optional<uid_t> caller;
    std::optional<std::filesystem::path> folder;
    int groupListCalls = 0;

    ControlOwner::Setting setting() {
        auto files = StateFolder::make(folder, platform::Logger("tech.tavrin.fenwarden", "filter"));
        // The callbacks hold `this`, so the object must stay in place while they are in use.
        // `files` differs: it is built from the folder set at this moment.
        return {
            [this] { return folder; },
            [this] { return caller; },
            [this](uid_t user) -> std::optional<std::pair<std::string, gid_t>> {
                if (!groups.contains(user)) return std::nullopt;
                return std::pair<std::string, gid_t>("user" + std::to_string(user), gid_t(user));
            },
            [this](const char* user, gid_t, gid_t* list, int* count) {
                ++groupListCalls;
                // Undoes the naming above: "user503" gives 503.
                const auto& mine = groups.at(uid_t(std::stoul(std::string(user).substr(4))));
                if (*count < int(mine.size())) {
                    *count = int(mine.size());
                    return -1;
                }
                int index = 0;
                for (const gid_t group : mine) list[index++] = group;
                *count = index;
                return index;
            },
            [] { return std::optional<gid_t>(adminGroup); },
            [files](platform::ByteSpan bytes, const std::filesystem::path& url) { files->writeFile(bytes, url); },
            platform::Logger("tech.tavrin.fenwarden", "filter"),
        };
    }

    // An administrator whose groups need `count` slots, the admin group last.
    void addAdmin(uid_t user, int count = 3) {
        auto& mine = groups[user];
        for (int index = 0; index < count - 1; ++index) mine.insert(gid_t(1000 + index));
        mine.insert(adminGroup);
    }
    void addUser(uid_t user) { groups[user] = {gid_t(user)}; }
};

}  // namespace fenwarden::testing
