#include "FilterExtension/Host/TamselWatch.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "Platform/Identity/CodeIdentity.h"
#include "Platform/Processes/ProcessExitSource.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {
namespace {

namespace fs = std::filesystem;

// The longest executable path the sibling test reads.
constexpr size_t executablePathLimit = 4096;
// More than any process id's decimal text: a longer marker names no process.
constexpr size_t runningMarkerLimit = 32;

std::optional<std::string> executablePath(int32_t pid) {
    char buffer[executablePathLimit];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer) return std::nullopt;
    std::string path(buffer, size_t(length));
    // The kernel's mark of an executable replaced since the process started.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

bool liesUnder(const fs::path& path, const fs::path& folder) {
    const fs::path file = path.lexically_normal();
    const fs::path base = folder.lexically_normal();
    auto inFile = file.begin();
    for (auto part = base.begin(); part != base.end(); ++part) {
        if (part->empty()) continue;  // the trailing separator of "…/folder/"
        if (inFile == file.end() || *inFile != *part) return false;
        ++inFile;
    }
    return inFile != file.end();
}

class FolderStream final : public TamselWatch::Stream {
public:
    explicit FolderStream(std::shared_ptr<platform::FolderWatch> watch) : watch(std::move(watch)) {}
    ~FolderStream() override { watch->cancel(); }

private:
    const std::shared_ptr<platform::FolderWatch> watch;
};

class SystemNeighbours final : public TamselWatch::Neighbours {
public:
    explicit SystemNeighbours(fs::path installFolder) : installFolder(std::move(installFolder)) {}

    std::vector<int32_t> allPIDs() override { return ProcessSockets::allPIDs(); }

    bool isSibling(int32_t pid, int pidfd) override {
        const auto path = executablePath(pid);
        if (!path || !liesUnder(*path, installFolder)) return false;
        const auto identity = platform::CodeIdentity::ofProcess(pid, pidfd);
        return identity && identity->onlyRootCanChange && identity->identifier == TamselWatch::siblingIdentifier &&
               identity->team == platform::CodeIdentity::ownTeamIdentifier();
    }

    std::unique_ptr<TamselWatch::Stream> watchFolder(const fs::path& folder, const platform::DispatchQueue& queue,
                                                     Events events) override {
        auto watch =
            platform::FolderWatch::gathering(folder, queue, TamselWatch::eventLatency, std::move(events));
        if (!watch) return nullptr;
        return std::make_unique<FolderStream>(std::move(watch));
    }

private:
    const fs::path installFolder;
};

// Whether the sibling's settings would protect: enforcing a chosen list, and
// for the white list only once it lets at least one program of the secure
// connection through.
bool settingsProtect(const FilterConfig& config, const fs::path& memory) {
    if (config.mode != Policy::Mode::enforce || !config.listMode) return false;
    if (*config.listMode == Policy::ListMode::blocklist) return true;
    const auto apps = FilterState::decidedApps(memory);
    return std::any_of(apps.begin(), apps.end(), [](const SecureConnectionApp& app) {
        return app.state == SecureConnectionApp::State::allowed;
    });
}

}  // namespace

TamselWatch::Folders TamselWatch::Folders::standard() {
    return Folders{FENWARDEN_TAMSEL_DATA_DIR, FENWARDEN_TAMSEL_INSTALL_DIR};
}

TamselWatch::Neighbours& TamselWatch::Neighbours::standard(const fs::path& installFolder) {
    static Neighbours* const instance = new SystemNeighbours(installFolder);  // lives as long as the process
    return *instance;
}

TamselWatch::TamselWatch() : TamselWatch(Folders::standard(), Neighbours::standard(Folders::standard().install)) {}

TamselWatch::TamselWatch(Folders folders, Neighbours& neighbours)
    : folders(std::move(folders)), neighbours(neighbours) {}

TamselWatch::~TamselWatch() = default;

TamselWatch& TamselWatch::shared() {
    static const auto* const instance = new std::shared_ptr<TamselWatch>(std::make_shared<TamselWatch>());
    return **instance;
}

void TamselWatch::start() {
    queue.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->watched) return;
        self->watch();
        self->check();
    });
}

bool TamselWatch::protecting() {
    std::lock_guard guard(lock);
    return protects;
}

void TamselWatch::watch() {
    fs::path path = folders.data;
    std::error_code error;
    while (!fs::exists(path, error) && path.native().size() >= 2) path = path.parent_path();
    if (watched == path) return;
    stream.reset();
    // A watch that could not move claims no folder, so the next start tries again.
    watched.reset();
    stream = neighbours.watchFolder(path, queue, [weak = weak_from_this()](const platform::FolderWatch::Batch& batch) {
        if (auto self = weak.lock()) self->fileEvents(batch);
    });
    if (!stream) {
        log.error("can't watch %{public}s", path.string());
        return;
    }
    watched = path;
}

std::optional<fs::path> TamselWatch::nextTowardData() const {
    if (!watched) return std::nullopt;
    const fs::path rest = folders.data.lexically_relative(*watched);
    if (rest.empty() || *rest.begin() == "..") return std::nullopt;
    return *watched / *rest.begin();
}

void TamselWatch::fileEvents(const platform::FolderWatch::Batch& batch) {
    if (batch.folderGone) {
        stream.reset();
        watched.reset();
    }
    if (batch.folderGone || batch.overflowed) {
        watch();
        check();
        return;
    }
    const auto names = [&batch](const fs::path& path) {
        return std::find(batch.paths.begin(), batch.paths.end(), path.string()) != batch.paths.end();
    };
    if (watched == folders.data) {
        if (names(configURL()) || names(runningURL()) || names(memoryURL())) check();
        return;
    }
    const auto next = nextTowardData();
    if (next && names(*next)) {
        watch();
        check();
    }
}

void TamselWatch::check() {
    if (!pid) search();
    if (!pid) return update();
    readSettings();
    const auto marker = platform::readTextFile(runningURL(), runningMarkerLimit);
    filters = marker && *marker == std::to_string(*pid);
    update();
}

void TamselWatch::search() {
    for (const int32_t candidate : neighbours.allPIDs()) {
        if (candidate <= 1) continue;
        // Pinned first, so that every later question is about this process.
        auto source = platform::ProcessExitSource::open(candidate);
        if (!source || !neighbours.isSibling(candidate, source->descriptor())) continue;
        // It ended before it could be followed: go on searching.
        if (!source->alive()) continue;
        pid = candidate;
        exit = source;
        source->arm(queue, [weak = weak_from_this(), raw = source.get()] {
            if (auto self = weak.lock()) self->processEnded(raw);
        });
        return;
    }
}

void TamselWatch::readSettings() {
    std::optional<std::string> reason;
    std::optional<FilterConfig> config;
    if (auto text = platform::readTextFile(configURL())) {
        config = FilterConfig::fromJSONText(*text);
        if (!config) reason = "config.json is not a configuration";
    } else {
        std::error_code error;
        reason = fs::exists(configURL(), error) ? "config.json can't be read" : "config.json is missing";
    }
    if (reason) {
        saysProtecting = true;
        if (unreadable != reason) log.error("Fenwarden Tamsel's settings unreadable: %{public}s", *reason);
        unreadable = reason;
        return;
    }
    unreadable.reset();
    saysProtecting = settingsProtect(*config, memoryURL());
}

void TamselWatch::processEnded(const platform::ProcessExitSource* source) {
    // A notice of a process already given up on.
    if (exit.get() != source) return;
    exit->cancel();
    exit.reset();
    pid.reset();
    check();
}

void TamselWatch::update() {
    const bool value = pid && filters && saysProtecting;
    bool old = false;
    {
        std::lock_guard guard(lock);
        old = std::exchange(protects, value);
    }
    if (old == value) return;
    log.log("%{public}s", value ? "Fenwarden Tamsel protects: the full version steps aside"
                                : "Fenwarden Tamsel doesn't protect: the full version filters");
    std::function<void()> callback;
    {
        std::lock_guard guard(lock);
        callback = changed;
    }
    if (callback) callback();
}

}  // namespace fenwarden
