/*
 * Downloads a list, turns its bytes into UTF-8 text and refuses what cannot be a list. fetch gives
 * the session callbacks that share one Collected: the response and data callbacks note a failure
 * and return false to stop, and the completion runs text over the whole body. text in turn relies
 * on decode to find the encoding. message and detail then put a failed fetch into words, the first
 * for the user and the second for who wants the session's own account.
 */
#include "Fenwarden/Settings/ListDownload.h"

#include <algorithm>
#include <array>

#include <curl/curl.h>

#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

// Windows-1251 from 0x80 on; 0 marks the one byte (0x98) with no character.
constexpr std::array<char16_t, 128> windows1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// U+FEFF as UTF-8 writes it, three bytes.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// What went wrong, in words a user understands: the session's own message
// names library internals.
std::string_view sessionErrorSentence(const platform::HTTPError& error) {
    // The two kinds are tested before the code, so the switch only words what they leave over.
    if (error.kind == platform::HTTPError::Kind::cannotFindHost) return "The server wasn't found.";
    if (error.kind == platform::HTTPError::Kind::notConnected) return "There is no connection to the server's network.";
    switch (error.code) {
    case CURLE_COULDNT_CONNECT: return "The server refused the connection.";
    case CURLE_OPERATION_TIMEDOUT: return "The server didn't answer in time.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return "The server's identity couldn't be verified.";
    case CURLE_SSL_CONNECT_ERROR: return "A secure connection to the server couldn't be made.";
    case CURLE_TOO_MANY_REDIRECTS: return "The address redirects too many times.";
    case CURLE_UNSUPPORTED_PROTOCOL: return "The address leads away from https.";
    default: return "The list couldn't be downloaded.";
    }
}

std::optional<std::string> decodeWindows1251(platform::ByteSpan bytes) {
    std::string text;
    // Only a lower bound: a character from the table takes two or three bytes in UTF-8, so the
    // text may still grow.
    text.reserve(bytes.size());
    for (uint8_t byte : bytes) {
        if (byte < 0x80) {
            text += char(byte);
            continue;
        }
        // Byte 0x98 gives index 24, which holds 0, and that one byte refuses the whole input.
        char16_t scalar = windows1251[byte - 0x80];
        if (scalar == 0) return std::nullopt;
        platform::text::appendScalar(text, scalar);
    }
    return text;
}

// After its mark; a lone surrogate or an odd byte is no text.
std::optional<std::string> decodeUTF16(platform::ByteSpan bytes, bool bigEndian) {
    // An even size is what lets unitAt read index + 1 without a check of its own.
    if (bytes.size() % 2 != 0) return std::nullopt;
    auto unitAt = [&](size_t index) -> char16_t {
        uint8_t first = bytes[index], second = bytes[index + 1];
        // Bytes 0x04 0x10 are 0x0410 when big-endian and 0x1004 when little-endian.
        return bigEndian ? char16_t(first << 8 | second) : char16_t(second << 8 | first);
    };
    std::string text;
    // Starts at 2 to step over the mark, which decode has already matched. A mark with nothing
    // after it gives an empty text, not a failure.
    for (size_t index = 2; index < bytes.size(); index += 2) {
        char16_t unit = unitAt(index);
        // A low surrogate here has no high one before it.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit < 0xD800 || unit > 0xDBFF) {
            platform::text::appendScalar(text, unit);
            continue;
        }
        // Moves to the second unit of the pair; the loop's own step then moves past it. The text
        // may end right after a high surrogate, hence the check that follows.
        index += 2;
        if (index >= bytes.size()) return std::nullopt;
        char16_t low = unitAt(index);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        // Each half carries ten bits. 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200, which is
        // 0x1F600.
        platform::text::appendScalar(text, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (low - 0xDC00));
    }
    return text;
}

// What one fetch collects on the transfer's thread; the completion reads it
// after the transfer has ended.
struct Collected {
    // Grows to sizeLimit at most; reaching it is already a failure.
    platform::Bytes body;
    // Set by the callback that stops the transfer, and empty while nothing has been refused.
    std::optional<ListDownload::Failure> failure;
};

}  // namespace

std::string ListDownload::message(const Error& error) {
    if (const auto* failure = std::get_if<Failure>(&error)) return failure->message();
    return platform::localized(sessionErrorSentence(std::get<platform::HTTPError>(error)));
}

std::optional<std::string> ListDownload::detail(const Error& error) {
    const auto* session = std::get_if<platform::HTTPError>(&error);
    // An empty message counts as no detail, so a caller never gets an empty text to show.
    if (!session || session->message.empty()) return std::nullopt;
    return session->message;
}

std::shared_ptr<platform::HTTPSession> ListDownload::session() {
    // A local static is initialized once even when several threads make the first call together,
    // so they all share one session.
    static const std::shared_ptr<platform::HTTPSession> shared = platform::HTTPSession::ephemeral();
    return shared;
}

std::optional<std::string> ListDownload::decode(platform::ByteSpan bytes) {
    std::string_view asText = platform::asText(bytes);
    // UTF-8 has to be tried first, because Windows-1251 would accept almost any bytes and garble
    // the text. The UTF-16 marks cannot be lost to this test: 0xFF and 0xFE never occur in valid
    // UTF-8.
    if (platform::text::isValidUTF8(asText)) return std::string(asText);
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return decodeUTF16(bytes, false);
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return decodeUTF16(bytes, true);
    // A zero byte points to binary data or to UTF-16 without a mark. decodeWindows1251 would pass
    // it through as a character, so it is refused here.
    if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) return std::nullopt;
    return decodeWindows1251(bytes);
}

std::variant<std::string, ListDownload::Failure> ListDownload::text(platform::ByteSpan bytes) {
    // The limit itself is too big: 7,999,999 bytes pass and 8,000,000 do not.
    if (bytes.size() >= sizeLimit) return Failure{Failure::Case::tooBig};
    auto decoded = decode(bytes);
    if (!decoded) return Failure{Failure::Case::notText};
    // Removed before the entries are counted, so the mark cannot cling to the first line. UTF-16
    // text comes without one, as decodeUTF16 skips it.
    if (decoded->starts_with(byteOrderMark)) decoded->erase(0, byteOrderMark.size());
    if (SiteList(*decoded).count() == 0) return Failure{Failure::Case::empty};
    return std::move(*decoded);
}

void ListDownload::fetch(const std::string& url, platform::HTTPSession& session, platform::DispatchQueue queue,
                         Completion completion) {
    // Shared because the callbacks are used after this function has returned; the last of them to
    // go frees it.
    auto collected = std::make_shared<Collected>();
    platform::HTTPStream stream;
    stream.response = [collected](const platform::HTTPResponse& response) {
        // Any other status is a failure, including other successful ones such as 204.
        if (response.status != 200) {
            collected->failure = Failure::http(response.status);
            return false;
        }
        // A server that announces no length counts as 0 and passes; the data callback then keeps
        // the limit as the pieces arrive.
        if (response.expectedLength.value_or(0) > sizeLimit) {
            collected->failure = Failure{Failure::Case::tooBig};
            return false;
        }
        collected->body.reserve(std::min<uint64_t>(response.expectedLength.value_or(0), sizeLimit));
        return true;
    };
    stream.data = [collected](platform::ByteSpan piece) {
        // Never holds more than the limit, however much a piece brings.
        size_t room = sizeLimit - collected->body.size();
        // With 7,999,000 bytes held, a piece of 5,000 adds only 1,000; the body then stands at the
        // limit and the transfer is stopped. The room cannot go below zero, as the body is under
        // the limit whenever more data is accepted.
        collected->body.insert(collected->body.end(), piece.begin(), piece.begin() + std::min(room, piece.size()));
        if (collected->body.size() < sizeLimit) return true;
        collected->failure = Failure{Failure::Case::tooBig};
        return false;
    };
    platform::HTTPRequest request{url, {{"User-Agent", userAgent}}};
    session.get(std::move(request), std::move(stream), std::move(queue),
                [collected, completion = std::move(completion)](std::optional<platform::HTTPError> error) {
                    // Our own failure goes first: when a callback has stopped the transfer, the
                    // user should learn why, not what the session makes of the stop.
                    if (collected->failure) return completion(Error(*collected->failure));
                    if (error) return completion(Error(*error));
                    auto checked = text(collected->body);
                    if (auto* failure = std::get_if<Failure>(&checked)) return completion(Error(*failure));
                    completion(std::move(std::get<std::string>(checked)));
                });
}

}  // namespace fenwarden
