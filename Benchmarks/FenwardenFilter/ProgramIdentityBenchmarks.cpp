#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/Lineage.h"
#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"
#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"
#include "Platform/Processes/Process.h"
#include "Support/TestProcess.h"

namespace fenwarden::benchmarks {

namespace {

// A temporary file of `size` bytes, removed with the object.
struct TemporaryFile {
    explicit TemporaryFile(size_t size) {
        std::string pattern = (std::filesystem::temp_directory_path() / "fenwarden-bench-XXXXXX").string();
        descriptor = ::mkstemp(pattern.data());
        path = pattern;
        std::vector<char> chunk(1 << 20, 'x');
        for (size_t written = 0; written < size; written += chunk.size())
            (void)!::write(descriptor, chunk.data(), std::min(chunk.size(), size - written));
    }
    ~TemporaryFile() {
        ::close(descriptor);
        std::filesystem::remove(path);
    }

    struct stat status() const {
        struct stat status {};
        ::fstat(descriptor, &status);
        return status;
    }

    std::filesystem::path path;
    int descriptor = -1;
};

void cachedToken(benchmark::State& state) {
    AppIdentity::Cache cache;
    ProgramFiles files(platform::CodeIdentity::Anchors::standard());
    const auto token = platform::Process::open(getpid())->auditToken();
    if (!AppIdentity::fromToken(token, cache, files).signer) state.SkipWithError("own identity not read");
    for (auto _ : state) benchmark::DoNotOptimize(AppIdentity::fromToken(token, cache, files));
    state.SetItemsProcessed(state.iterations());
}

// A process not seen before whose program was read whole for another, as
// the packet path identifies it: each question finds no process remembered.
void newProcessAtOnce(benchmark::State& state) {
    ProgramFiles files(platform::CodeIdentity::Anchors::standard());
    auto child = TestProcess::start(TestProcess::program(), {});
    if (!child || !child->ready()) return state.SkipWithError("the child could not start");
    const auto token = platform::Process::open(child->pid())->auditToken();
    AppIdentity::Cache first;
    if (!AppIdentity::fromToken(token, first, files).signer) return state.SkipWithError("the child was not read");
    if (AppIdentity::Cache fresh; !AppIdentity::fromTokenAtOnce(token, fresh, files)) {
        return state.SkipWithError("not identified at once");
    }
    for (auto _ : state) {
        AppIdentity::Cache processes;
        benchmark::DoNotOptimize(AppIdentity::fromTokenAtOnce(token, processes, files));
    }
    state.SetItemsProcessed(state.iterations());
}

void fileKeyStamped(benchmark::State& state) {
    TemporaryFile file(4096);
    ProgramFiles files(platform::CodeIdentity::Anchors::standard());
    const auto key = files.fileKey(file.descriptor, file.status());
    for (auto _ : state) {
        // The stamp comes from a fresh fstat, as the identity reader gives it.
        if (files.fileKey(file.descriptor, file.status()) != key) state.SkipWithError("memory missed");
    }
    state.SetItemsProcessed(state.iterations());
}

void fileKeyHash(benchmark::State& state) {
    const size_t size = size_t(64) << 20;
    TemporaryFile file(size);
    ProgramFiles files(platform::CodeIdentity::Anchors::standard());
    const auto key = files.fileKey(file.descriptor, file.status());
    if (!key) return state.SkipWithError("the file was not read");
    time_t modified = file.status().st_mtim.tv_sec;
    for (auto _ : state) {
        // Another version of the file: every memory of its digest, ours and
        // the process's, misses, and the whole file is hashed.
        const timespec times[2] = {{0, UTIME_OMIT}, {++modified, 0}};
        ::futimens(file.descriptor, times);
        if (files.fileKey(file.descriptor, file.status()) != key) state.SkipWithError("another digest");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// One snapshot of the socket table and the sockets of every process, with
// 200 children of 10 UDP sockets each running.
void processSocketsSnapshot(benchmark::State& state) {
    std::vector<std::string> arguments;
    for (int socket = 0; socket < 10; ++socket) arguments.insert(arguments.end(), {"--udp", "127.0.0.1", "0"});
    std::vector<TestProcess> children;
    for (int child = 0; child < 200; ++child) {
        auto started = TestProcess::start(TestProcess::program(), arguments);
        if (!started || !started->ready()) {
            state.SkipWithError("children could not start");
            return;
        }
        children.push_back(std::move(*started));
    }
    const auto countAll = [] {
        const auto snapshot = platform::SocketSnapshot::take();
        size_t sockets = 0;
        for (int32_t pid : ProcessSockets::allPIDs()) sockets += ProcessSockets::sockets(pid, &snapshot).size();
        return sockets;
    };
    if (countAll() < 2000) state.SkipWithError("the children's sockets were not all found");
    for (auto _ : state) benchmark::DoNotOptimize(countAll());
}

}  // namespace

// The chain of a child this benchmark starts, remembered after the first
// walk: each question still reads the child's start time to find its key.
// The child's launcher is this process, so its chain is never empty, even
// where this process itself was left to init.
void forebearsKnown(benchmark::State& state) {
    const SystemProcesses processes;
    Lineage::Neighbours neighbours = Lineage::standardNeighbours();
    neighbours.isAllowedClient = [](const std::string&) { return false; };
    Lineage lineage(processes, std::nullopt, neighbours);
    auto child = TestProcess::start(TestProcess::program(), {});
    if (!child || !child->ready()) {
        state.SkipWithError("the child could not start");
        return;
    }
    if (lineage.forebears(child->pid(), std::nullopt).empty()) {
        state.SkipWithError("the child's launcher is not known");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(lineage.forebears(child->pid(), std::nullopt));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(cachedToken)->Name("AppIdentity/CachedToken");
BENCHMARK(newProcessAtOnce)->Name("AppIdentity/NewProcessAtOnce");
BENCHMARK(fileKeyStamped)->Name("FileKey/Stamped");
BENCHMARK(fileKeyHash)->Name("FileKey/Hash")->Unit(benchmark::kMillisecond);
BENCHMARK(forebearsKnown)->Name("Lineage/ForebearsKnown");
BENCHMARK(processSocketsSnapshot)->Name("ProcessSockets/Snapshot")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace fenwarden::benchmarks
