#include "GeoIPTree.h"

namespace fenwarden::geoipbuild {

namespace {

constexpr uint64_t nodeSize = 6;
constexpr uint64_t recordSize = 3;

class Tree {
public:
    explicit Tree(platform::ByteSpan file) : file(file) {}

    // The record of `node` for `bit`; none when the node lies past the file.
    std::optional<uint32_t> record(uint64_t node, unsigned bit) const {
        const uint64_t at = node * nodeSize + bit * recordSize;
        if (at + recordSize > file.size()) return std::nullopt;
        return uint32_t(file[at]) | (uint32_t(file[at + 1]) << 8) | (uint32_t(file[at + 2]) << 16);
    }

private:
    platform::ByteSpan file;
};

template <typename Key>
void appendMerged(std::vector<CountryRange<Key>>& ranges, Key start, uint32_t id) {
    if (!ranges.empty() && ranges.back().id == id) return;
    ranges.push_back({start, id});
}

// The leaf of the lowest address below `record`.
std::optional<uint32_t> lowestLeaf(const Tree& tree, uint32_t record, unsigned depthLeft) {
    while (record < leafBase) {
        if (depthLeft == 0) return std::nullopt;
        auto next = tree.record(record, 0);
        if (!next) return std::nullopt;
        record = *next;
        --depthLeft;
    }
    return record - leafBase;
}

// Walks the tree in address order down to `keyBits`, with `totalBits` the
// depth the tree may reach. An explicit stack keeps deep trees off the call stack.
template <typename Key>
std::optional<std::vector<CountryRange<Key>>> walk(platform::ByteSpan file, unsigned keyBits, unsigned totalBits) {
    const Tree tree(file);
    struct Pending {
        uint32_t record;
        unsigned depth;
        Key prefix;
    };
    std::vector<CountryRange<Key>> ranges;
    std::vector<Pending> stack{{0, 0, 0}};
    while (!stack.empty()) {
        auto [record, depth, prefix] = stack.back();
        stack.pop_back();
        const Key start = depth == 0 ? 0 : Key(prefix << (keyBits - depth));
        if (record >= leafBase && depth > 0) {
            appendMerged(ranges, start, record - leafBase);
            continue;
        }
        if (depth == keyBits) {
            auto leaf = lowestLeaf(tree, record, totalBits - keyBits);
            if (!leaf) return std::nullopt;
            appendMerged(ranges, start, *leaf);
            continue;
        }
        auto zero = tree.record(record, 0);
        auto one = tree.record(record, 1);
        if (!zero || !one) return std::nullopt;
        // The one-branch is pushed first so the zero-branch, lower addresses, comes out first.
        stack.push_back({*one, depth + 1, Key((prefix << 1) | 1)});
        stack.push_back({*zero, depth + 1, Key(prefix << 1)});
    }
    return ranges;
}

}  // namespace

std::optional<std::vector<CountryRange<uint32_t>>> readIPv4Tree(platform::ByteSpan file) {
    return walk<uint32_t>(file, 32, 32);
}

std::optional<std::vector<CountryRange<uint64_t>>> readIPv6Tree(platform::ByteSpan file) {
    return walk<uint64_t>(file, 64, 128);
}

}  // namespace fenwarden::geoipbuild
