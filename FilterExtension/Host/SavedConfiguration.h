#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FilterExtension/Records/SavedConfiguration.h"

namespace fenwarden {

// What `fenwarden-filter --configure <verb>` does: writes our provider's
// configuration enabled (a filter configuration keeps the provider and
// description it had), or removes it.
enum class ConfigureVerb { filterEnable, filterRemove, dnsProxyEnable, dnsProxyRemove };

std::optional<ConfigureVerb> parseConfigureVerb(std::string_view text);

// Runs the verb on `folder` and answers the exit status: 0 done, 1 failed
// (logged), 2 a usage error with nothing written. Only root may run it, so
// the files stay root-owned.
int runConfigureCommand(const std::vector<std::string>& arguments, const std::filesystem::path& folder);

}  // namespace fenwarden
