#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Fenwarden/Core/UpdateSchedule.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/Data/UUID.h"
#include "Platform/Time/Date.h"
#include "Platform/Time/DateCoding.h"

namespace fenwarden {

// One list subscription: a list published at an https address whose entries,
// less those the user excluded, join one of the user's lists.
struct ListLink {
    platform::UUID id;
    std::string url;  // as typed, trimmed; names the files and keys the entries
    bool enabled = true;
    std::optional<int64_t> entries;         // after the last successful refresh or restore
    std::optional<platform::Date> updated;  // when the last successful refresh finished
    std::optional<std::string> error;       // of the last failed refresh
    std::optional<std::string> errorDetail;  // the download's own words for that failure
    std::set<std::string> removed;          // excluded by the user, across refreshes
    Policy::ListMode listMode = Policy::ListMode::allowlist;  // in force when it was added
    bool closed = false;                    // feeds "Always Blocked" rather than the list page
    UpdateSchedule schedule;                // daily at 14:30 unless chosen otherwise
    std::optional<platform::Date> tried;    // when the last refresh attempt started
    std::optional<int64_t> added;           // new entries at the last refresh that changed the list
    std::optional<int64_t> dropped;         // entries gone at that refresh

    bool operator==(const ListLink&) const = default;

    // `id` and `url` are required; a faulty `closed` reads as false, a faulty
    // `added`, `dropped` or `errorDetail` as absent, and any other faulty key refuses the
    // whole record. Dates as `dates` codes them.
    static std::optional<ListLink> fromJSON(const nlohmann::json& json,
                                            platform::DateCoding dates = platform::DateCoding::seconds);
};

// `removed` as a sorted array, `closed` only when true, absent optionals left
// out; dates as `dates` codes them. to_json writes seconds.
nlohmann::json linkJSON(const ListLink& link, platform::DateCoding dates);
void to_json(nlohmann::json& json, const ListLink& link);

// The readable records of a stored array of subscriptions, in order, each
// read on its own; none when the value is not an array.
std::vector<ListLink> readLinkArray(const nlohmann::json& array,
                                    platform::DateCoding dates = platform::DateCoding::seconds);

// An address a subscription may download: https with a host.
bool isSubscribableURL(std::string_view url);

}  // namespace fenwarden
