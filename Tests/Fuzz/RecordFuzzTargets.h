#pragma once

// The control interface's record readers over arbitrary text: whatever a
// reader accepts must write out as a document that reads back to the same
// record, and a span text that names a span must name it again by its key.
// The libFuzzer target aborts when a check fails; the seed replay test
// expects every check to hold.

#include <string>
#include <string_view>
#include <vector>

#include "FilterExtension/Records/FilterStatus.h"
#include "FilterExtension/Records/IPInfo.h"
#include "FilterExtension/Records/RecordCoding.h"
#include "FilterExtension/Records/SiteWatchReport.h"
#include "FilterExtension/Records/SiteWatchSettings.h"
#include "FilterExtension/Records/SplitRoutesReport.h"
#include "FilterExtension/Records/TamselSettings.h"
#include "FilterExtension/Records/TrafficReport.h"

namespace recordfuzz {

template <typename Record>
bool writesBackStably(std::string_view text) {
    const auto record = fenwarden::decodeRecord<Record>(text);
    if (!record) return true;
    const std::string written = fenwarden::encodeRecord(*record);
    const auto reread = fenwarden::decodeRecord<Record>(written);
    return reread && fenwarden::encodeRecord(*reread) == written;
}

inline bool spanKeyNamesItsSpan(std::string_view text) {
    using Span = fenwarden::TrafficReport::Span;
    const auto span = Span::parse(text);
    return !span || Span::parse(span->key()) == span;
}

// Every reply and argument document the control interface carries.
inline bool fuzzRecords(std::string_view text) {
    using fenwarden::TrafficReport;
    fenwarden::IPInfo::isPublicAddress(text);
    return writesBackStably<TrafficReport>(text) && writesBackStably<std::vector<TrafficReport::Day>>(text) &&
           writesBackStably<TrafficReport::Addresses>(text) && writesBackStably<fenwarden::SiteWatchSettings>(text) &&
           writesBackStably<fenwarden::SiteWatchReport>(text) &&
           writesBackStably<fenwarden::SplitRoutesReport>(text) && writesBackStably<fenwarden::IPInfo>(text) &&
           writesBackStably<fenwarden::FilterStatus>(text) && writesBackStably<fenwarden::TamselSettings>(text) &&
           spanKeyNamesItsSpan(text);
}

}  // namespace recordfuzz
