/*
 * Requests below 2 MiB go to aligned operator new, larger ones to aligned_alloc with huge-page
 * advice. deallocate picks the matching release from the byte count alone, so it must get the same
 * count and alignment as allocate.
 */
#include "FenwardenRules/SiteLists/LargeTableAllocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace fenwarden::largeTables {

namespace {

constexpr size_t hugePage = size_t(2) << 20;

size_t roundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

void* allocate(size_t bytes, size_t alignment) {
    if (bytes < hugePage) return ::operator new(bytes, std::align_val_t(alignment));
    // 3 MiB becomes 4 MiB, so the advice covers whole huge pages.
    size_t rounded = roundUp(bytes, hugePage);
    void* memory = std::aligned_alloc(std::max(alignment, hugePage), rounded);
    if (memory == nullptr) throw std::bad_alloc();
    // Only advice: without huge pages the table works the same, more slowly.
    madvise(memory, rounded, MADV_HUGEPAGE);
    return memory;
}

void deallocate(void* memory, size_t bytes, size_t alignment) {
    if (bytes < hugePage) {
        ::operator delete(memory, std::align_val_t(alignment));
    } else {
        std::free(memory);
    }
}

}  // namespace fenwarden::largeTables
