#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace platform {

// Digests of open files, each computed once per version of a file: the same
// device, inode, size, modification time and change time are taken to mean
// the same bytes (any write moves the change time). Holds at most `capacity`
// digests, forgetting the least recently used. Safe from any thread; the
// digest is computed with no lock held, so one slow file delays no other.
class FileDigestCache {
public:
    // The digest of the open file `fd`; empty when it cannot be read.
    using Digest = std::function<std::optional<std::string>(int fd)>;

    static constexpr size_t standardCapacity = 256;

    explicit FileDigestCache(Digest digest, size_t capacity = standardCapacity);
    // Lower-case hexadecimal SHA-256 of the file. Never freed.
    static FileDigestCache& shared();

    std::optional<std::string> digestOf(int fd);

private:
    // Device, inode, size, modification and change time in nanoseconds.
    using Version = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;
    struct Entry {
        std::string digest;
        std::list<Version>::iterator use;
    };

    const Digest digest;
    const size_t capacity;
    std::mutex lock;
    std::map<Version, Entry> entries;  // guarded by lock
    std::list<Version> uses;           // most recent first; guarded by lock
};

}  // namespace platform
