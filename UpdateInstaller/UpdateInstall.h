#pragma once

// What the root helper does with a downloaded update: it trusts nothing of
// the caller but a folder's name. The folder's three files are copied into a
// private work folder and checked there (the feed's signature with the
// installation's own key, the newest item, the archive's length and digest, a
// build newer than the installed one); the archive is unpacked there, and
// must hold only regular files at the places the installation owns, among
// them the manifest naming the feed's build. They are put in place all
// together: each is written beside its place, then all are swapped in, and a
// failure puts the installed files back. Nothing under the prefix changes
// before every check has passed.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace fenwarden {

class UpdateInstall {
public:
    // The helper's exit status.
    enum class Outcome : int { installed = 0, usage = 2, check = 3, install = 4, notNewer = 5 };

    struct Options {
        // The installation the helper belongs to: bin/fenwarden and its
        // manifest, share/fenwarden with the update key.
        std::filesystem::path prefix;
        // Where the private work folder is made.
        std::filesystem::path workParent = "/var/tmp";
        // The key and the manifest must belong to root and be writable by no
        // one else; only tests that do not run as root turn this off.
        bool requireRootOwnership = true;
        std::filesystem::path tar = "/bin/tar";
        // Reloads the units and restarts the filter once the files are in
        // place; answers whether both worked.
        std::function<bool()> restartServices;
    };

    struct Result {
        Outcome outcome = Outcome::installed;
        std::string reason;  // empty when installed
    };

    explicit UpdateInstall(Options options) : options(std::move(options)) {}

    Result run(std::string_view folder) const;

    // Whether an archive member at `path` (relative, without "./") may be
    // installed: the places the install rules fill, never anything else.
    static bool placeAllowed(std::string_view path, bool isFolder);

private:
    Options options;
};

}  // namespace fenwarden
