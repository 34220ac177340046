#pragma once

// Turns the two legacy GeoIP country files into "GeoIP.bin".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FilterExtension/Records/SiteProbe/GeoIPWriter.h"
#include "Platform/Data/Bytes.h"

namespace fenwarden::geoipbuild {

// The country code of a legacy country id; "--" or empty for none.
using CodeOfId = std::function<std::string(uint32_t id)>;

// The database of both trees with the codes of the ids they use, in id order;
// the countries' data has no networks or regions, so each of those gets one
// range of none. None when either tree is faulty or uses more than 255 ids.
std::optional<GeoIPWriter> buildDatabase(platform::ByteSpan ipv4File, platform::ByteSpan ipv6File,
                                         const std::string& version, const CodeOfId& codeOf);

}  // namespace fenwarden::geoipbuild
