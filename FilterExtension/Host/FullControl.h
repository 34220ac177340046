#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "FilterExtension/Records/FilterStatus.h"
#include "FilterExtension/Records/SiteWatchSettings.h"
#include "FilterExtension/Records/TrafficReport.h"
#include "Platform/Data/Bytes.h"

namespace fenwarden {

// What the control server asks of the full add-on: statistics, site watch and
// the sibling edition. The full add-on implements it; a server made without
// one answers these calls with NO or empty data.
class FullControl {
public:
    // Takes the reply's document; may be called later, from another queue.
    using DataReply = std::function<void(platform::Bytes document)>;

    virtual ~FullControl() = default;

    virtual void addStatus(FilterStatus& status) = 0;
    virtual TrafficReport connections() = 0;
    virtual void trafficDays(int64_t days, DataReply reply) = 0;
    virtual void trafficMonths(DataReply reply) = 0;
    virtual void addresses(const std::string& span, DataReply reply) = 0;
    virtual void clearTraffic() = 0;
    virtual void launchedPrograms(const platform::Bytes& query, DataReply reply) = 0;
    virtual void externalAddress(const std::string& site, const std::string& echo, DataReply reply) = 0;
    virtual void setSiteWatch(const SiteWatchSettings& settings) = 0;
    virtual void tamselSettings(DataReply reply) = 0;
    virtual void takeTamselPrograms() = 0;
};

}  // namespace fenwarden
