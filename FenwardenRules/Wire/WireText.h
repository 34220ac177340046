#pragma once

// Small byte and text helpers shared by the wire readers. Everything here is
// bounded by the span or view it is given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace fenwarden::wire {

using platform::ByteSpan;

// The first `limit` bytes of data (all of them when there are fewer).
inline ByteSpan prefix(ByteSpan data, size_t limit) { return data.first(std::min(data.size(), limit)); }

// Position of the first occurrence of pattern in data at or after from.
std::optional<size_t> find(ByteSpan data, std::string_view pattern, size_t from = 0);
inline std::optional<size_t> findCRLF(ByteSpan data, size_t from = 0) { return find(data, "\r\n", from); }

// Every LF directly follows a CR, and every CR is directly followed by a LF
// unless it is the last byte.
bool hasExactLineEnds(ByteSpan head);

// Removes spaces and tabs (only those) from both ends.
std::string_view trimSpacesAndTabs(std::string_view text);

// Splits at every occurrence of separator, keeping empty pieces.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, std::string_view separator);
// Splits at every occurrence of the character, dropping empty pieces.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

bool isASCIIDigit(char c);
bool isASCIIHexDigit(char c);
bool isASCIIUpper(char c);

// A decimal integer of an optional "+" or "-" and one or more digits, nothing
// else; empty when it does not read or does not fit 64 bits.
std::optional<int64_t> decimalInteger(std::string_view text);

// A port text from 1 to 65535, written back without sign or leading zeros.
std::optional<std::string> portText(std::string_view text);

// The name rule of server names: 1 to 253 bytes of ASCII letters, digits,
// "-", ".", ":" and "_"; answered lower-cased.
std::optional<std::string> acceptedServerName(std::string_view name);

}  // namespace fenwarden::wire
