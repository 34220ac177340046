#pragma once

// Allocates large lookup tables on 2 MiB-aligned memory that the kernel is
// asked to back with huge pages: a table of tens of megabytes looked up at
// random would otherwise spend most of each lookup walking page tables.

#include <cstddef>
#include <new>

namespace fenwarden {

namespace largeTables {
void* allocate(size_t bytes, size_t alignment);
void deallocate(void* memory, size_t bytes, size_t alignment);
}  // namespace largeTables

template <typename T>
struct LargeTableAllocator {
    using value_type = T;

    LargeTableAllocator() = default;
    template <typename U>
    LargeTableAllocator(const LargeTableAllocator<U>&) {}

    T* allocate(size_t count) {
        if (count > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(largeTables::allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* memory, size_t count) { largeTables::deallocate(memory, count * sizeof(T), alignof(T)); }

    template <typename U>
    bool operator==(const LargeTableAllocator<U>&) const {
        return true;
    }
};

}  // namespace fenwarden
