#pragma once

#include <map>
#include <set>
#include <string>

#include "Platform/DynamicStore/DynamicStore.h"

namespace platform {

// The fields one source owns in the store: each publication sets the fields
// it names and removes those the source set before and no longer names,
// leaving other sources' fields of the same keys alone. One owner at a time.
class StoreFields {
public:
    using Entries = std::map<std::string, DynamicStore::Dictionary>;

    explicit StoreFields(DynamicStore& store) : store(store) {}

    void publish(const Entries& entries);

private:
    DynamicStore& store;
    std::map<std::string, std::set<std::string>> published;
};

}  // namespace platform
