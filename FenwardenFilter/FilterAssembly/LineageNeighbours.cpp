// The lineage's standard neighbours: program identities, the shared filter
// state's allowed programs and the state folder's writer. They reach up to
// the filter state, so they are put together here.

#include "FenwardenFilter/ProgramIdentity/Lineage.h"

#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"
#include "Platform/Processes/Process.h"

namespace fenwarden {

Lineage::Neighbours Lineage::standardNeighbours() {
    Neighbours neighbours;
    neighbours.examine = [](const std::string& path) { return AppIdentity::fromPath(path); };
    neighbours.cached = [](const platform::Bytes& token) { return AppIdentity::cached(token); };
    neighbours.isAllowedClient = [](const std::string& key) { return FilterState::shared().isAllowedClient(key); };
    neighbours.runsOwnCode = [](int32_t pid, std::optional<uint32_t> version, const std::optional<std::string>& path) {
        AppIdentity identity;
        identity.pid = pid;
        const auto running = platform::Process::open(pid);
        identity.readSignature(running ? &*running : nullptr, version, path, ProgramFiles::shared());
        return identity.isOwn();
    };
    neighbours.writeFile = [](platform::ByteSpan bytes, const std::filesystem::path& url) {
        return FilterState::writeFile(bytes, url);
    };
    return neighbours;
}

}  // namespace fenwarden
