#pragma once

#include <filesystem>
#include <memory>

#include "Platform/Data/Bytes.h"

namespace platform {

// A whole file mapped read-only, so large read-only data (the country
// database) is shared with the page cache instead of copied. The mapping
// stays valid as long as the object lives, whatever happens to the path.
class MappedFile {
public:
    // Empty when the file cannot be opened, is no regular file, or is empty.
    static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    ByteSpan bytes() const { return {static_cast<const uint8_t*>(address), size}; }

private:
    MappedFile(const void* address, size_t size) : address(address), size(size) {}

    const void* address;
    size_t size;
};

}  // namespace platform
