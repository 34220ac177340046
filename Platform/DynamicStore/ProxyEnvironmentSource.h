#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/DynamicStore/StoreFields.h"

namespace platform {

class FolderWatch;

// The system-wide proxies of the environment file ("/etc/environment"):
// `http_proxy`, `https_proxy`, `ftp_proxy` and `all_proxy` in either case
// (lower case first) become "State:/Network/Global/Proxies" in the keys of
// the system's proxy dictionary, renewed when the file changes. A desktop
// session's own proxy settings are not seen.
class ProxyEnvironmentSource : public std::enable_shared_from_this<ProxyEnvironmentSource> {
public:
    static constexpr const char* key = "State:/Network/Global/Proxies";

    // Reads once before it returns.
    static std::shared_ptr<ProxyEnvironmentSource> start(DynamicStore& store, std::filesystem::path file,
                                                         DispatchQueue queue);
    ~ProxyEnvironmentSource();

    // The proxy dictionary of an environment file's text ("HTTPEnable",
    // "HTTPProxy", "HTTPPort" …; a socks scheme gives "SOCKS…"). Lines and
    // values it cannot read are skipped.
    static DynamicStore::Dictionary proxies(std::string_view text);

private:
    ProxyEnvironmentSource(DynamicStore& store, std::filesystem::path file);
    void renew();

    StoreFields fields;
    const std::filesystem::path file;
    std::shared_ptr<FolderWatch> watch;
};

}  // namespace platform
