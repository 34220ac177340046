#pragma once

#include <cstdint>
#include <string>

namespace fenwarden {

// Why a downloaded list was refused: an HTTP error status, or a body that is
// no text list, lists no address or is too large.
struct DownloadFailure {
    enum class Case { http, notText, empty, tooBig };
    Case kind = Case::notText;
    int64_t status = 0;  // of `http`

    static DownloadFailure http(int64_t status) { return DownloadFailure{Case::http, status}; }
    // The text the user sees.
    std::string message() const;
    bool operator==(const DownloadFailure&) const = default;
};

}  // namespace fenwarden
