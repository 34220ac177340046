#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DBus/Resolved.h"

namespace fenwarden {

// The resolver entry on the physical link's own settings in
// systemd-resolved, where it runs: the entry's domains as routing-only
// domains beside the link's own, its servers where the link lacks them.
// Only what was added here is ever taken back (never the whole link: a
// network manager's settings stay), and resolved keeps link settings after
// we exit, so the additions are recorded in a file before every change and
// the next run takes back what the file names. resolved keeps at most
// `linkListLimit` domains and servers on a link and refuses a longer list
// whole: what would not fit is left out.
//
// Not thread-safe: the split routes call it on their queue only, never under
// their lock, since every call may wait seconds for resolved.
class ResolvedLink {
public:
    static constexpr size_t linkListLimit = 256;

    // Over `resolved`, recording in the file `record`.
    ResolvedLink(const platform::Resolved& resolved, std::filesystem::path record);
    // Over the system's resolved, recording in "resolver-entry.json" in the runtime folder.
    static ResolvedLink& system();

    // Adds to link `index` the domains and servers it lacks, as many as fit
    // and the first first, after taking back what was added to another link. 0 when written or where resolved
    // does not run; else the errno of the refused change (EIO when the
    // record cannot be written: nothing is added that a crash could leave).
    int write(uint32_t index, const std::vector<std::string>& domains, const std::vector<std::string>& servers);
    // The last write went to link `index`, and the link still carries its
    // every domain and server (a network manager may have replaced its
    // lists). True where resolved does not run or cannot tell, and when
    // nothing is written.
    bool holds(uint32_t index) const;
    // Puts back the link's lists without our additions and removes the
    // record: 0, or the errno of the failed change, which keeps both for
    // the next removal.
    int remove();
    // At start: takes back what the record of an earlier run names. An
    // undecodable record is removed and ignored.
    void adopt();

    // A link's domains and servers; for additions, only those added here.
    struct Lists {
        int32_t index = 0;
        std::vector<std::string> domains;
        std::vector<std::string> servers;
        bool operator==(const Lists&) const = default;
    };

private:
    // `remove` but for the last write's entry, which stays wanted.
    int takeBack();
    bool save(const Lists& lists) const;

    const platform::Resolved& resolved;
    const std::filesystem::path record;
    std::optional<Lists> added;   // on the link, as the record says
    std::optional<Lists> wanted;  // the last write's whole entry
};

}  // namespace fenwarden
