#pragma once

// Reading files of addresses that the user chose or dropped on a list page.
// Every read is bounded: a FIFO, a device or a growing file yields at most
// the size limit of a list before it fails as too big.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Fenwarden/Settings/ListDownload.h"
#include "Platform/Data/Bytes.h"

namespace fenwarden {

struct AddressImport {
    // A failed check of the bytes, or the system's text for a failure to
    // read them.
    using Error = std::variant<ListDownload::Failure, std::string>;
    using Outcome = std::variant<std::string, Error>;

    // A reader that waits longer than this for a writer that stays silent
    // gives up.
    static constexpr int stallMilliseconds = 2000;

    // The paths that may be read: absolute, that is local, and no folders.
    static std::vector<std::filesystem::path> readable(const std::vector<std::filesystem::path>& paths);
    // The lines of every file read, joined with "\n", without empty lines
    // and lines that begin with "#"; else the first error. Reads them all;
    // give it the `readable` ones.
    static Outcome read(const std::vector<std::filesystem::path>& files);
    // The text of one file, checked as a list: at most `ListDownload::sizeLimit`
    // bytes are read.
    static Outcome readFile(const std::filesystem::path& file);
    // Lines of imported text as a list page receives them.
    static std::string keptLines(const std::vector<std::string>& texts);
    // At most `limit` bytes of an open file, whatever it said its size was,
    // waiting a while for a silent writer of a FIFO opened without blocking.
    static std::variant<platform::Bytes, Error> readBounded(int file, size_t limit);
    // The text the user sees for a failure.
    static std::string message(const Error& error);
};

}  // namespace fenwarden
