/*
 * Answers a request for a host's icon from the nearest source that has it: the table in memory,
 * then the file on disk, then a search of the web. Requests, finished searches and pruning run as
 * blocks on one serial queue, which is why the tables need no lock. A search's downloads answer on
 * worker threads, so its result is sent back to that queue and recorded there before the waiting
 * callers are answered on the main queue. Tables and files go by the host as given; its ASCII form
 * only builds web addresses.
 */
#include "Fenwarden/ExternalIP/Favicons.h"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "Fenwarden/ExternalIP/FetchHTTPS.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Dispatch/CancelToken.h"
#include "Platform/HTTP/URLParts.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;

bool isAddress(const std::string& url) {
    auto parts = platform::parseURL(url);
    return parts && parts->host;
}

std::vector<std::string> candidatesFor(const std::string& asciiHost) {
    if (asciiHost.starts_with("www.")) return {asciiHost};
    return {asciiHost, "www." + asciiHost};
}

// The modification time of a regular file.
std::optional<platform::Date> modified(const std::filesystem::path& path) {
    // lstat doesn't follow a symbolic link, so a link counts as no file here, as does a folder.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return platform::Date::fromUnix(double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9);
}

// Stamps the file with the platform clock's time, which the ages are read on.
void touch(const std::filesystem::path& path, platform::Date when) {
    // The time is split into whole seconds and nanoseconds: 1000.25 becomes 1000 s and 250000000
    // ns. Both entries, access and modification, get the same time.
    const double unix = when.unixTime();
    const auto seconds = time_t(unix);
    const timespec times[2] = {{seconds, long((unix - double(seconds)) * 1e9)},
                               {seconds, long((unix - double(seconds)) * 1e9)}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A file of exactly `maxAge` is already old, for reading and pruning alike.
bool isOld(platform::Date modifiedAt) { return platform::now().secondsSince(modifiedAt) >= Favicons::maxAge; }

}  // namespace

// One search of the web for a host's icon: each candidate name's front page
// and its icon links, then its "/favicon.ico", until an image is usable.
class Favicons::Search final : public std::enable_shared_from_this<Search> {
public:
    Search(platform::HTTPSession& session, const SiteIconImages& images, std::vector<std::string> candidates,
           std::function<void(std::optional<platform::Bytes>)> done)
        : session(session), images(images), candidates(std::move(candidates)), done(std::move(done)) {}

    // Takes the next candidate, or ends the search with nothing once all are used up. Each pending
    // fetch holds a shared pointer to the search, and nothing else keeps it alive, so it must be
    // created through make_shared.
    void tryNext() {
        if (next == candidates.size()) return done(std::nullopt);
        const std::string& name = candidates[next++];
        const std::string page = "https://" + name + "/";
        const std::string fallback = page + "favicon.ico";
        // `next` has already moved on, so this call goes to the following name and the recursion
        // ends with the list.
        if (!isAddress(page) || !isAddress(fallback)) return tryNext();
        fetchHTTPS(session, page, pageCap, platform::CancelToken(),
                   [self = shared_from_this(), page, fallback](FetchResult result) {
                       self->pageArrived(page, fallback, result);
                   });
    }

private:
    void pageArrived(const std::string& page, const std::string& fallback, const FetchResult& result) {
        std::optional<std::string> linked;
        // A page cut at `pageCap` still arrives as data and is searched; a failed page or one
        // without a usable link leads to "/favicon.ico" of the same name.
        if (result.kind == FetchResult::Kind::data) linked = bestIcon(result.body, page);
        if (!linked) return tryFallback(fallback);
        load(*linked, [self = shared_from_this(), fallback](std::optional<platform::Bytes>& png) {
            if (png) return self->done(std::move(png));
            self->tryFallback(fallback);
        });
    }

    void tryFallback(const std::string& fallback) {
        load(fallback, [self = shared_from_this()](std::optional<platform::Bytes>& png) {
            if (png) return self->done(std::move(png));
            self->tryNext();
        });
    }

    // One byte more than the cap is asked for, to tell an icon of exactly
    // the cap from a larger one.
    void load(const std::string& url, std::function<void(std::optional<platform::Bytes>&)> then) {
        fetchHTTPS(session, url, iconCap + 1, platform::CancelToken(),
                   [self = shared_from_this(), then = std::move(then)](FetchResult result) {
                       std::optional<platform::Bytes> png;
                       // With a cap of 1048576 bytes, an icon of that size passes, while a larger
                       // one arrives cut at 1048577 and is refused. Leaving `png` empty sends the
                       // caller to its next source.
                       if (result.kind == FetchResult::Kind::data && result.body.size() <= iconCap) {
                           png = self->images.squarePNG(result.body);
                       }
                       then(png);
                   });
    }

    platform::HTTPSession& session;
    const SiteIconImages& images;
    const std::vector<std::string> candidates;
    size_t next = 0;
    const std::function<void(std::optional<platform::Bytes>)> done;
};

Favicons::Favicons(std::shared_ptr<platform::HTTPSession> session, std::optional<std::filesystem::path> folder,
                   const SiteIconImages& images)
    : session(std::move(session)), folder(std::move(folder)), images(images) {}

Favicons& Favicons::shared() {
    // Kept by a pointer that is never deleted, because blocks on the queue and running searches
    // use `this` without owning it.
    static Favicons* const favicons =
        new Favicons(fetchSession(), platform::Paths::shared().cachesFolder() / "favicons", SiteIconImages::standard());
    return *favicons;
}

bool Favicons::isFileName(std::string_view host) {
    // With "/" outside the allowed characters as well, the host plus ".png" remains a single name
    // directly inside the cache folder.
    if (host.empty() || host.starts_with('.') || host.find("..") != std::string_view::npos) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

void Favicons::icon(const std::string& host, bool fetch, Completion done) {
    queue.async([this, host, fetch, done = std::move(done)] {
        // The order of these checks matters: a known icon is answered even when `fetch` is false,
        // and a host is looked up among the running searches before a new one can start.
        if (auto known = memory.find(host); known != memory.end()) return deliver(done, known->second);
        if (auto stored = fromDisk(host)) {
            memory[host] = *stored;
            return deliver(done, std::move(stored));
        }
        // A caller that doesn't want a fetch gets nothing at once, even while a search for the
        // host is running.
        if (!fetch) return deliver(done, std::nullopt);
        if (auto running = inFlight.find(host); running != inFlight.end()) {
            running->second.push_back(done);
            return;
        }
        // The entry is left in place once the hour is over; the next search's result removes or
        // renews it.
        if (auto failed = missing.find(host);
            failed != missing.end() && platform::now().secondsSince(failed->second) < missingRetry) {
            return deliver(done, std::nullopt);
        }
        // Registered before the search starts, so requests that follow find the entry and join it.
        inFlight[host].push_back(done);
        // Runs wherever the search ended, so it only hops back to the queue, where the tables may
        // be touched.
        auto finished = [this, host](std::optional<platform::Bytes> png) {
            queue.async([this, host, png = std::move(png)] { downloaded(host, png); });
        };
        auto ascii = SiteList::asciiName(host);
        // A host without an ASCII form takes the same way back as a failed search, so its callers
        // are answered and it rests for `missingRetry`.
        if (!ascii) return finished(std::nullopt);
        std::make_shared<Search>(*session, images, candidatesFor(*ascii), std::move(finished))->tryNext();
    });
}

void Favicons::downloaded(const std::string& host, std::optional<platform::Bytes> png) {
    // The waiting callers are taken out first; with the entry gone, a later request can start a
    // new search.
    auto waiting = std::move(inFlight[host]);
    inFlight.erase(host);
    if (png) {
        missing.erase(host);
        memory[host] = *png;
        store(host, *png);
    } else {
        missing[host] = platform::now();
    }
    for (const auto& done : waiting) deliver(done, png);
}

void Favicons::prune() {
    queue.async([this] {
        if (!folder) return;
        std::error_code error;
        // Paths are collected first and deleted afterwards, so the folder doesn't change while it
        // is being walked. An error ends the walk, but the files found until then are still
        // removed.
        std::vector<std::filesystem::path> old;
        for (std::filesystem::directory_iterator entry(*folder, error), end; !error && entry != end;
             entry.increment(error)) {
            const auto& path = entry->path();
            if (path.extension() != ".png") continue;
            if (auto at = modified(path); at && isOld(*at)) old.push_back(path);
        }
        for (const auto& path : old) platform::removeFile(path);
    });
}

std::optional<std::filesystem::path> Favicons::fileFor(const std::string& host) const {
    // Without a path, reading finds nothing and storing does nothing, so such a host's icon lives
    // in memory only.
    if (!folder || !isFileName(host)) return std::nullopt;
    platform::makeFolder(*folder, folderMode);
    return *folder / (host + ".png");
}

std::optional<platform::Bytes> Favicons::fromDisk(const std::string& host) const {
    auto path = fileFor(host);
    if (!path) return std::nullopt;
    auto at = modified(*path);
    if (!at || isOld(*at)) return std::nullopt;
    auto bytes = platform::readFile(*path, iconCap);
    // An empty file counts as no icon, so the request can go on to the web.
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

void Favicons::store(const std::string& host, const platform::Bytes& png) const {
    auto path = fileFor(host);
    // Stamped only after a successful write, since the stamp decides how long the file is used.
    if (path && platform::writeFileAtomically(*path, png, fileMode)) touch(*path, platform::now());
}

void Favicons::deliver(const Completion& done, std::optional<platform::Bytes> png) {
    // Always queued, even for an icon found in memory, so `done` never runs inside the call to
    // `icon`.
    platform::DispatchQueue::main().async([done, png = std::move(png)] { done(png); });
}

}  // namespace fenwarden
