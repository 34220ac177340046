/*
 * Turns files into one text for a list page: `readable` picks the paths, `read` sends each file
 * through `readFile`, and `keptLines` merges the texts that came back. `readFile` opens and
 * examines one file, lets `readBounded` fetch its bytes and has `ListDownload::text` check them.
 */
#include "Fenwarden/Settings/AddressImport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Fenwarden/Core/Texts.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace fs = std::filesystem;

namespace {

constexpr size_t chunk = 64 * 1024;

// The system's text for a failure, as an error, never as text read.
AddressImport::Error systemError(int error) { return AddressImport::Error(std::string(std::strerror(error))); }

// Waits for a writer that has nothing yet; false when it stays silent.
bool awaitInput(int file) {
    pollfd waiting{file, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, AddressImport::stallMilliseconds);
    } while (ready < 0 && errno == EINTR);
    // A timeout of `poll` does not set errno, yet `readBounded` builds its error from it.
    if (ready == 0) errno = ETIMEDOUT;
    return ready > 0;
}

}  // namespace

std::variant<platform::Bytes, AddressImport::Error> AddressImport::readBounded(int file, size_t limit) {
    platform::Bytes bytes;
    while (bytes.size() < limit) {
        const size_t filled = bytes.size();
        // The buffer never grows past the limit: with a limit of 100000, a full first read of
        // 65536 bytes leaves at most 34464 for the next.
        bytes.resize(filled + std::min(chunk, limit - filled));
        const ssize_t got = ::read(file, bytes.data() + filled, bytes.size() - filled);
        bytes.resize(filled + size_t(std::max<ssize_t>(got, 0)));
        // The end of the input; a FIFO also reports it when no writer has it open.
        if (got == 0) break;
        if (got > 0 || errno == EINTR) continue;
        // On a FIFO, EAGAIN means that a writer has it open but has sent nothing yet. Any other
        // error ends the read at once, and the bytes read so far are dropped.
        if (errno != EAGAIN || !awaitInput(file)) return systemError(errno);
    }
    return bytes;
}

AddressImport::Outcome AddressImport::readFile(const fs::path& path) {
    // Without blocking: opening a FIFO that has no writer must not wait for one.
    platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) return systemError(errno);
    struct stat status {};
    // Asked of the open file, not of the path, so the answer is about the very file that is read.
    if (::fstat(file.get(), &status) != 0) return systemError(errno);
    // A folder opens for reading without an error, so it has to be refused here.
    if (S_ISDIR(status.st_mode)) return systemError(EISDIR);
    // Spares reading a file that is already too big. Only a regular file's size tells this; a FIFO
    // or a device is stopped by the limit of `readBounded`.
    if (S_ISREG(status.st_mode) && uint64_t(status.st_size) >= ListDownload::sizeLimit)
        return Error(ListDownload::Failure{ListDownload::Failure::Case::tooBig});
    // A list of the size limit fails its check as too big.
    auto bytes = readBounded(file.get(), ListDownload::sizeLimit);
    if (auto* error = std::get_if<Error>(&bytes)) return *error;
    auto checked = ListDownload::text(std::get<platform::Bytes>(bytes));
    if (auto* failure = std::get_if<ListDownload::Failure>(&checked)) return Error(*failure);
    return std::get<std::string>(std::move(checked));
}

std::string AddressImport::keptLines(const std::vector<std::string>& texts) {
    std::vector<std::string> kept;
    // The break between texts keeps a last line without an ending apart from the next file's first
    // line: "a" and "#b\nc" give "a\nc".
    const auto joined = joinedWith(texts, "\n");
    for (const auto line : platform::text::splitLines(joined)) {
        if (!line.empty() && !line.starts_with('#')) kept.emplace_back(line);
    }
    return joinedWith(kept, "\n");
}

std::vector<fs::path> AddressImport::readable(const std::vector<fs::path>& paths) {
    std::vector<fs::path> files;
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(files), [](const fs::path& path) {
        std::error_code error;
        // A path that cannot be looked up does not count as a folder, so it stays in the list and
        // `readFile` reports the reason.
        return path.is_absolute() && !fs::is_directory(path, error);
    });
    return files;
}

AddressImport::Outcome AddressImport::read(const std::vector<fs::path>& files) {
    std::vector<std::string> texts;
    std::optional<Error> firstError;
    for (const auto& file : files) {
        auto outcome = readFile(file);
        if (auto* text = std::get_if<std::string>(&outcome)) {
            texts.push_back(std::move(*text));
        } else if (!firstError) {
            firstError = std::get<Error>(outcome);
        }
    }
    // One text is enough for success; the errors of the other files are then dropped. An empty
    // list of files ends as EIO.
    if (!texts.empty()) return Outcome(keptLines(texts));
    return Outcome(firstError.value_or(systemError(EIO)));
}

std::string AddressImport::message(const Error& error) {
    if (const auto* failure = std::get_if<ListDownload::Failure>(&error)) return failure->message();
    return std::get<std::string>(error);
}

}  // namespace fenwarden
