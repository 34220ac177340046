/*
 * Keeps derived lists until the record's version changes. list() does not look at the version, so
 * reached() must have run with the current one first. Flushing drops only the cache's share of a
 * list; holders keep theirs.
 */
#include "Fenwarden/StatisticsPage/StatisticsCache.h"

namespace fenwarden {

const stats::Reached& StatisticsCache::reached(const TrafficReport::Addresses& record, int64_t ofVersion) {
    if (ofVersion != version) {
        version = ofVersion;
        reachedNow = stats::Reached(record);
        lists.clear();
    }
    return reachedNow;
}

std::shared_ptr<const StatisticsCache::List> StatisticsCache::list(const ListKey& key,
                                                                    const std::function<List()>& make) {
    if (const auto stored = lists.find(key); stored != lists.end()) return stored->second;
    auto made = std::make_shared<const List>(make());
    if (lists.size() >= keyLimit) lists.clear();
    lists.emplace(key, made);
    return made;
}

}  // namespace fenwarden
