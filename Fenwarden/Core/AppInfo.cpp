/*
 * Finds the user's home folder and the application's version texts, and shortens paths for
 * display. The home folder and the manifest are each read on first use and kept in a static, so
 * later changes to $HOME or the file go unnoticed. A missing manifest becomes an empty BundleInfo,
 * from which both version functions return "".
 */
#include "Fenwarden/Core/AppInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "Platform/Storage/BundleInfo.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

namespace {

std::filesystem::path readHomeFolder() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, and the buffer then falls back to 16384
    // bytes.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A return of 0 with a null `result` means the user has no entry. The strings of `entry` point
    // into `buffer`, so the folder is copied into the returned path before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    const char* home = std::getenv("HOME");
    return home ? home : "/";
}

const platform::BundleInfo& appInfo() {
    static const platform::BundleInfo info =
        platform::BundleInfo::read(platform::Paths::shared().executable().parent_path() / "Info.json")
            .value_or(platform::BundleInfo{});
    return info;
}

}  // namespace

const std::filesystem::path& userHomeFolder() {
    static const std::filesystem::path home = readHomeFolder();
    return home;
}

std::string abbreviatedHome(std::string_view path, const std::filesystem::path& home) {
    std::string_view prefix = home.native();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // A home of "/" is left out, or the path "/" would come back as "~".
    if (prefix.empty() || prefix == "/" || !path.starts_with(prefix)) return std::string(path);
    const std::string_view rest = path.substr(prefix.size());
    if (rest.empty()) return "~";
    // The prefix must end at a folder boundary: with home "/home/me", "/home/me/docs" becomes
    // "~/docs", but "/home/mel" leaves "l" and stays as it is.
    if (rest.front() != '/') return std::string(path);
    return std::string(1, '~').append(rest);
}

std::string appVersion() { return appInfo().shortVersion.value_or(""); }

std::string appBuild() { return appInfo().bundleVersion.value_or(""); }

}  // namespace fenwarden
