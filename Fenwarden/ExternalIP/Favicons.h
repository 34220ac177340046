#pragma once

// Watched sites' own small icons: found on the web, made 64 × 64 PNG
// pictures, kept in memory for the run and on disk for seven days, so the
// network is asked rarely. A host without a found icon is not asked again
// for an hour.
//
// One serial queue holds the tables; downloads run beside it, so one slow
// site never holds up the others, and all requests for a host that arrive
// while its download runs share that download.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/PlatformUI/SiteIconImages.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/HTTP/HTTPSession.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

class Favicons {
public:
    using Completion = std::function<void(std::optional<platform::Bytes> png)>;

    // How long a file on disk is used (seven days), and how long a host whose
    // search found nothing is left alone.
    static constexpr double maxAge = 604800;
    static constexpr double missingRetry = 3600;
    // Only the start of a front page is searched for icon links; an icon
    // larger than this is not used.
    static constexpr size_t pageCap = 200000;
    static constexpr size_t iconCap = size_t(1) << 20;

    // `folder`: the disk cache; none keeps icons in memory only. The session
    // and the images must outlive this object, which must outlive its work.
    Favicons(std::shared_ptr<platform::HTTPSession> session, std::optional<std::filesystem::path> folder,
             const SiteIconImages& images);
    // Over the checks' session, in "favicons" of the caches folder.
    static Favicons& shared();

    // The host's icon from memory, from a file younger than `maxAge`, or, with
    // `fetch`, from the web; `done` runs on the main queue.
    void icon(const std::string& host, bool fetch, Completion done);
    // Removes the files of the disk cache that are `maxAge` or more old.
    void prune();

    // The address of the best icon among the page's icon links, resolved
    // against the page's address: larger, then touch icons, then PNG files;
    // the first of equals. Links to masks, SVG files and plain HTTP are no
    // candidates.
    static std::optional<std::string> bestIcon(platform::ByteSpan page, const std::string& base);
    // Whether the host may name a file: ASCII letters, digits, "-" and ".",
    // not beginning with "." and without "..". Other hosts stay in memory.
    static bool isFileName(std::string_view host);

private:
    class Search;

    std::optional<platform::Bytes> fromDisk(const std::string& host) const;
    void store(const std::string& host, const platform::Bytes& png) const;
    std::optional<std::filesystem::path> fileFor(const std::string& host) const;
    void downloaded(const std::string& host, std::optional<platform::Bytes> png);
    static void deliver(const Completion& done, std::optional<platform::Bytes> png);

    std::shared_ptr<platform::HTTPSession> session;
    const std::optional<std::filesystem::path> folder;
    const SiteIconImages& images;
    platform::DispatchQueue queue{"favicons"};
    // On `queue` only.
    std::map<std::string, platform::Bytes> memory;
    std::map<std::string, std::vector<Completion>> inFlight;
    std::map<std::string, platform::Date> missing;
};

}  // namespace fenwarden
