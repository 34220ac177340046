/*
 * Maps a file privately and read-only and hands out shared ownership; the last owner's release
 * unmaps it. The descriptor is closed at once, as a mapping does not need it.
 */
#include "Platform/Storage/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    // Stays at this value when a check fails, so one test below covers those cases and a failed
    // mmap.
    void* address = MAP_FAILED;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        address = ::mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED) return nullptr;
    return std::shared_ptr<const MappedFile>(new MappedFile(address, size_t(status.st_size)));
}

// Needs the same size that was mapped, which is why the object keeps it.
MappedFile::~MappedFile() { ::munmap(const_cast<void*>(address), size); }

}  // namespace platform
