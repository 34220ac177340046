/*
 * Converts between the bytes carried by the control calls and the records the application works
 * with. A reply is decoded on the queue that delivers it, and only the finished record crosses to
 * the main queue, so long answers do not hold up the interface. Requests go the other way, from
 * record to JSON text to bytes.
 */
#include "Fenwarden/ControlClient/ReplyDecoders.h"

#include "FilterExtension/Records/FilterStatus.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FilterExtension/Records/IPInfo.h"
#include "FilterExtension/Records/SiteWatchSettings.h"
#include "FilterExtension/Records/RecordCoding.h"
#include "FenwardenRules/Lineage/LaunchedProgram.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {
namespace {

// Record is deduced from the type of `then`, so the reply functions below need not name it.
template <typename Record>
void decodeToMain(const platform::Bytes& data, std::function<void(std::optional<Record>)> then) {
    // The capture is evaluated before async is called: decoding happens here, and the block does
    // not refer to `data`, which may be gone when it runs.
    platform::DispatchQueue::main().async(
        [then = std::move(then), decoded = decodeReplyData<Record>(data)] { then(decoded); });
}

}  // namespace

template <typename Record>
std::optional<Record> decodeReplyData(const platform::Bytes& data) {
    if (data.empty()) return std::nullopt;
    // The daemon's answers, which the connection checked: statistics may be long.
    return decodeRecord<Record>(platform::asText(data), platform::JSONLimits::large());
}

// The template bodies are in this file alone, so other source files can link only to the types
// instantiated here; another record type used elsewhere needs its own line.
template std::optional<FilterStatus> decodeReplyData<FilterStatus>(const platform::Bytes&);
template std::optional<IPInfo> decodeReplyData<IPInfo>(const platform::Bytes&);
template std::optional<std::vector<LaunchedProgram>> decodeReplyData<std::vector<LaunchedProgram>>(
    const platform::Bytes&);

template <typename Record>
platform::Bytes encodeRequestData(const Record& record) {
    const auto text = encodeRecord(record);
    return platform::Bytes(text.begin(), text.end());
}

// The same holds for the requests.
template platform::Bytes encodeRequestData<FilterConfig>(const FilterConfig&);
template platform::Bytes encodeRequestData<SiteWatchSettings>(const SiteWatchSettings&);
template platform::Bytes encodeRequestData<LaunchedQuery>(const LaunchedQuery&);

void decodeSecureConnectionAppsReply(const platform::Bytes& data,
                                     std::function<void(std::optional<std::vector<SecureConnectionApp>>)> then) {
    decodeToMain(data, std::move(then));
}

void decodeBlockLogReply(const platform::Bytes& data,
                         std::function<void(std::optional<std::vector<FilterEvent>>)> then) {
    decodeToMain(data, std::move(then));
}

void decodeConnectionsReply(const platform::Bytes& data, std::function<void(std::optional<TrafficReport>)> then) {
    decodeToMain(data, std::move(then));
}

void decodeAddressesReply(const platform::Bytes& data,
                          std::function<void(std::optional<TrafficReport::Addresses>)> then) {
    decodeToMain(data, std::move(then));
}

void decodeTrafficDaysReply(const platform::Bytes& data,
                            std::function<void(std::optional<std::vector<TrafficReport::Day>>)> then) {
    decodeToMain(data, std::move(then));
}

// Unlike the other decoders, this one hides a failure: `then` cannot tell unreadable data from
// settings that are empty.
void decodeTamselSettingsReply(const platform::Bytes& data, std::function<void(TamselSettings)> then) {
    platform::DispatchQueue::main().async([then = std::move(then),
                                           decoded = decodeReplyData<TamselSettings>(data).value_or(TamselSettings{})] {
        then(decoded);
    });
}

// Has nothing to decode; it exists for the change of queue.
void relayBoolReply(bool value, std::function<void(bool)> then) {
    platform::DispatchQueue::main().async([then = std::move(then), value] { then(value); });
}

}  // namespace fenwarden
