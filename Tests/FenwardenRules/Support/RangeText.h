#pragma once

// Address ranges from text, for tests that read like the lists they model.

#include <cstdint>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/SiteLists/AddressRange.h"

namespace fenwarden::test {

inline uint32_t v4(const char* text) { return *IPv4::parse(text); }
inline Address6 v6(const char* text) { return Address6::fromBytes(*IPv6::parse(text)); }
inline IPv4Range range4(const char* lower, const char* upper) { return {v4(lower), v4(upper)}; }
inline IPv6Range range6(const char* lower, const char* upper) { return {v6(lower), v6(upper)}; }

}  // namespace fenwarden::test
