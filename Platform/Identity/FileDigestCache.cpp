/*
 * Identifies an open file by its fstat fields and returns the stored digest for that version, or
 * computes one and keeps it. The map finds entries and the list orders them by use; both change
 * together under the lock, each entry holding an iterator to its list node.
 */
#include "Platform/Identity/FileDigestCache.h"

#include <sys/stat.h>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Bytes.h"

namespace platform {

namespace {

int64_t nanoseconds(const timespec& time) { return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

}  // namespace

FileDigestCache::FileDigestCache(Digest digest, size_t capacity) : digest(std::move(digest)), capacity(capacity) {}

FileDigestCache& FileDigestCache::shared() {
    static FileDigestCache* const cache = new FileDigestCache([](int fd) -> std::optional<std::string> {
        auto sha256 = crypto::sha256OfFile("/proc/self/fd/" + std::to_string(fd));
        if (!sha256) return std::nullopt;
        return hexText(*sha256);
    });
    return *cache;
}

std::optional<std::string> FileDigestCache::digestOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    const Version version{uint64_t(status.st_dev), uint64_t(status.st_ino), int64_t(status.st_size),
                          nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
    {
        std::lock_guard guard(lock);
        if (auto found = entries.find(version); found != entries.end()) {
            // Splicing moves the node without invalidating the iterator the entry holds.
            uses.splice(uses.begin(), uses, found->second.use);
            return found->second.digest;
        }
    }
    auto computed = digest(fd);
    if (!computed || capacity == 0) return computed;
    std::lock_guard guard(lock);
    // Another thread may have stored this version while the lock was free; a second list node
    // would have no entry of its own.
    if (entries.contains(version)) return computed;
    if (entries.size() >= capacity) {
        entries.erase(uses.back());
        uses.pop_back();
    }
    uses.push_front(version);
    entries.emplace(version, Entry{*computed, uses.begin()});
    return computed;
}

}  // namespace platform
