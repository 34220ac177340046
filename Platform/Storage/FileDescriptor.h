#pragma once

#include <utility>

#include <unistd.h>

namespace platform {

// Owns an open descriptor and closes it when it goes out of scope.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    explicit operator bool() const { return valid(); }
    // Closes now; false when close() reported an error (a delayed write
    // error on some file systems).
    bool close() {
        if (fd < 0) return true;
        int result = ::close(fd);
        fd = -1;
        return result == 0;
    }

private:
    int fd = -1;
};

}  // namespace platform
