#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Fenwarden/Core/DownloadFailure.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/HTTP/HTTPSession.h"

namespace fenwarden {

// Fetches a subscribed list from its https address and checks that it is a
// text list of addresses that fits the size limit. Holds no state but the
// shared session.
class ListDownload {
public:
    using Failure = DownloadFailure;
    // A failed check, or the session's own error as it came.
    using Error = std::variant<Failure, platform::HTTPError>;
    using Completion = std::function<void(std::variant<std::string, Error> text)>;

    // A list must be shorter than this (decimal bytes).
    static constexpr size_t sizeLimit = 8'000'000;
    static constexpr const char* userAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)";

    // Made on first use and kept for the life of the process.
    static std::shared_ptr<platform::HTTPSession> session();

    // Downloads and checks the list; `completion` runs on `queue`.
    static void fetch(const std::string& url, platform::HTTPSession& session, platform::DispatchQueue queue,
                      Completion completion);
    // The list text of downloaded or read bytes, without a leading mark.
    static std::variant<std::string, Failure> text(platform::ByteSpan bytes);
    // UTF-8, UTF-16 by its mark, else Windows-1251; nothing when the bytes are
    // not text.
    static std::optional<std::string> decode(platform::ByteSpan bytes);

    // The message of a failed fetch: the failure's text, or a sentence for
    // what kind of the session's errors it is.
    static std::string message(const Error& error);
    // The session's own words for its error, for who wants the detail; none
    // for a failed check.
    static std::optional<std::string> detail(const Error& error);
};

}  // namespace fenwarden
