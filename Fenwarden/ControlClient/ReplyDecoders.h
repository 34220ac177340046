#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "FenwardenRules/Events/FilterEvent.h"
#include "FilterExtension/Records/TamselSettings.h"
#include "FilterExtension/Records/TrafficReport.h"
#include "Platform/Data/Bytes.h"

namespace fenwarden {

// The reply functions of the daemon's data replies: each decodes on the
// connection's queue, where it is called, and hands the result to `then` on
// the main queue; nil when the data is empty or does not decode.
void decodeSecureConnectionAppsReply(const platform::Bytes& data,
                                     std::function<void(std::optional<std::vector<SecureConnectionApp>>)> then);
void decodeBlockLogReply(const platform::Bytes& data,
                         std::function<void(std::optional<std::vector<FilterEvent>>)> then);
void decodeConnectionsReply(const platform::Bytes& data, std::function<void(std::optional<TrafficReport>)> then);
void decodeAddressesReply(const platform::Bytes& data,
                          std::function<void(std::optional<TrafficReport::Addresses>)> then);
void decodeTrafficDaysReply(const platform::Bytes& data,
                            std::function<void(std::optional<std::vector<TrafficReport::Day>>)> then);
// Empty or unreadable data gives the empty value.
void decodeTamselSettingsReply(const platform::Bytes& data, std::function<void(TamselSettings)> then);
// Passes a Boolean reply on to the main queue.
void relayBoolReply(bool value, std::function<void(bool)> then);

// The record in `data`, nil when it is empty or does not decode. Any thread.
template <typename Record>
std::optional<Record> decodeReplyData(const platform::Bytes& data);

// The JSON payload of a call. Any thread.
template <typename Record>
platform::Bytes encodeRequestData(const Record& record);

}  // namespace fenwarden
