/*
 * Reads the signed update feed strictly and picks the update to offer from it. Parsing goes from
 * the document to its items and their archives, and one bad value anywhere rejects the whole feed.
 * Builds are checked by isBuild while parsing, which is what lets the comparison and the choice of
 * the newest item rely on them. The signature check is separate and works on the raw bytes, so
 * parsing a feed says nothing about who signed it.
 */
#include "UpdateInstaller/UpdateFeed.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Date.h"

namespace fenwarden {
namespace {

constexpr size_t maxBuildLength = 64;

// Splits at every dot and keeps empty parts, so "1..2" gives "1", "" and "2", and isBuild can
// refuse it. The parts are views into `build`, which must outlive them.
std::vector<std::string_view> components(std::string_view build) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = build.find('.', start);
        parts.push_back(build.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Keeps the last digit, so "000" becomes "0" and not an empty string.
std::string_view withoutLeadingZeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// Numbers of any length compare by their digits, so no build overflows.
int compareNumbers(std::string_view one, std::string_view other) {
    one = withoutLeadingZeros(one);
    other = withoutLeadingZeros(other);
    // Without leading zeros the longer number is the larger one: "10" beats "9". At equal length
    // the order of the characters is the order of the numbers.
    if (one.size() != other.size()) return one.size() < other.size() ? -1 : 1;
    return one.compare(other);
}

// The pointer leads into `object` and is valid only as long as that lives. Null means the key is
// absent; a JSON null gives a pointer to a null value.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<UpdateItem::Archive> archive(const nlohmann::json& object) {
    const auto* value = member(object, "archive");
    if (!value || !value->is_object()) return std::nullopt;
    const auto url = text(*value, "url");
    const auto* length = member(*value, "length");
    const auto sha256 = text(*value, "sha256");
    if (!url || !url->starts_with("https://") || url->size() <= 8) return std::nullopt;
    // Refuses negative numbers, fractions and numbers in quotes; zero passes.
    if (!length || !length->is_number_unsigned()) return std::nullopt;
    // 64 hex digits decode to the 32 bytes of a SHA-256, so the copy below fills the digest
    // exactly.
    if (!sha256 || sha256->size() != 64) return std::nullopt;
    const auto digest = platform::fromHex(*sha256);
    if (!digest) return std::nullopt;
    UpdateItem::Archive result{*url, length->get<uint64_t>(), {}};
    std::copy(digest->begin(), digest->end(), result.sha256.begin());
    return result;
}

std::optional<UpdateItem> item(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto version = text(object, "version");
    auto build = text(object, "build");
    auto published = text(object, "published");
    auto notes = text(object, "notes");
    auto file = archive(object);
    // The version must not be empty, but the notes may be. Keys not read here are ignored.
    if (!version || version->empty() || !build || !isBuild(*build) || !published ||
        !platform::Date::fromISO8601(*published) || !notes || !file) {
        return std::nullopt;
    }
    return UpdateItem{std::move(*version), std::move(*build), std::move(*published), std::move(*notes),
                      std::move(*file)};
}

}  // namespace

bool isBuild(std::string_view text) {
    if (text.empty() || text.size() > maxBuildLength) return false;
    for (const auto part : components(text)) {
        // An empty part comes from a leading, trailing or doubled dot, so "1." and ".1" are no
        // builds.
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
    }
    return true;
}

int compareBuilds(std::string_view one, std::string_view other) {
    const auto left = components(one);
    const auto right = components(other);
    for (size_t index = 0; index < std::max(left.size(), right.size()); ++index) {
        // The shorter build is filled up with zeros, so "2" and "2.0" compare equal while "2.0.1"
        // comes after "2".
        const auto a = index < left.size() ? left[index] : std::string_view("0");
        const auto b = index < right.size() ? right[index] : std::string_view("0");
        if (const int order = compareNumbers(a, b)) return order;
    }
    return 0;
}

std::optional<UpdateFeed> UpdateFeed::parse(platform::ByteSpan bytes) {
    // Checked before parsing, so an oversized document costs no parsing work.
    if (bytes.size() > maxBytes) return std::nullopt;
    const auto document = platform::parseJSON(platform::asText(bytes));
    if (!document || !document->is_object()) return std::nullopt;
    const auto* version = member(*document, "version");
    const auto* items = member(*document, "items");
    // A missing or non-text format is an empty optional, which differs from the expected text and
    // so fails here as well.
    if (text(*document, "format") != format || !version || !version->is_number_integer() || *version != 1 ||
        !items || !items->is_array()) {
        return std::nullopt;
    }
    UpdateFeed feed;
    for (const auto& each : *items) {
        auto read = item(each);
        if (!read) return std::nullopt;
        feed.items.push_back(std::move(*read));
    }
    return feed;
}

std::optional<UpdateItem> UpdateFeed::newestAbove(std::string_view installedBuild) const {
    const UpdateItem* newest = nullptr;
    for (const auto& each : items) {
        // Only a strictly higher build takes over, so of two items with equal builds the first
        // stays.
        if (!newest || compareBuilds(each.build, newest->build) > 0) newest = &each;
    }
    // With items 1.1 and 1.3 and build 1.2 installed, 1.3 is returned; with 1.3 installed, none
    // is.
    if (!newest || !isBuild(installedBuild) || compareBuilds(newest->build, installedBuild) <= 0) return std::nullopt;
    return *newest;
}

bool feedSignatureValid(platform::ByteSpan feed, platform::ByteSpan signatureFile, std::string_view keyPEM) {
    if (feed.size() > UpdateFeed::maxBytes || signatureFile.size() > UpdateFeed::maxSignatureBytes) return false;
    // Trimmed first because text files commonly end in a newline, which is not part of the base64.
    const auto signature = platform::base64Decode(platform::text::trimWhitespace(platform::asText(signatureFile)));
    return signature && platform::crypto::verifyEd25519(keyPEM, feed, *signature);
}

}  // namespace fenwarden
