#include "Platform/DynamicStore/StoreFields.h"

namespace platform {

void StoreFields::publish(const Entries& entries) {
    for (const auto& [key, fields] : published) {
        const auto kept = entries.find(key);
        DynamicStore::Dictionary gone = DynamicStore::Dictionary::object();
        for (const auto& field : fields) {
            if (kept == entries.end() || !kept->second.contains(field)) gone[field] = nullptr;
        }
        if (!gone.empty()) store.setFields(key, gone);
    }
    published.clear();
    for (const auto& [key, fields] : entries) {
        if (!fields.is_object() || fields.empty()) continue;
        store.setFields(key, fields);
        for (const auto& [field, value] : fields.items()) published[key].insert(field);
    }
}

}  // namespace platform
