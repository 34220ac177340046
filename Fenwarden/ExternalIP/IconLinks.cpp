// The choice among a front page's icon links.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Fenwarden/ExternalIP/Favicons.h"
#include "Platform/Support/Fatal.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

// In ICU's units of match work (about ten thousand steps each): a tag that
// makes a pattern work for long is read as having no such attribute.
constexpr int32_t matchTimeLimit = 200;
constexpr int64_t largestSize = 64;
constexpr int64_t defaultSize = 16;

// Compiled once, case-insensitive; a compiled pattern serves every thread.
const icu::RegexPattern& attributePattern(const char* name) {
    const std::string pattern = std::string(R"(\b)") + name + R"re(\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+)))re";
    UErrorCode status = U_ZERO_ERROR;
    auto* compiled = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, status);
    if (U_FAILURE(status)) platform::detail::fatalError("an icon-link pattern does not compile");
    return *compiled;
}

struct Patterns {
    const icu::RegexPattern& rel = attributePattern("rel");
    const icu::RegexPattern& href = attributePattern("href");
    const icu::RegexPattern& sizes = attributePattern("sizes");
};

const Patterns& patterns() {
    static const Patterns* const shared = new Patterns();
    return *shared;
}

bool startsWithLinkAt(std::string_view text, size_t at) {
    constexpr std::string_view opening = "<link";
    if (text.size() - at < opening.size()) return false;
    for (size_t index = 0; index < opening.size(); ++index) {
        if (char(std::tolower(static_cast<unsigned char>(text[at + index]))) != opening[index]) return false;
    }
    return true;
}

// Every stretch of "<link", at least one character that is not ">", and
// the ">" after them, case-insensitive, in order: what "<link[^>]+>" finds,
// in one pass. Once a "<link" has no ">" after it, no later one has either.
std::vector<std::string_view> linkTags(std::string_view text) {
    std::vector<std::string_view> tags;
    size_t at = 0;
    while (at < text.size()) {
        at = text.find('<', at);
        if (at == std::string_view::npos) break;
        if (!startsWithLinkAt(text, at)) {
            ++at;
            continue;
        }
        const size_t close = text.find('>', at + 5);
        if (close == std::string_view::npos) break;
        if (close == at + 5) {
            ++at;
            continue;
        }
        tags.push_back(text.substr(at, close + 1 - at));
        at = close + 1;
    }
    return tags;
}

// The first value of the attribute: double-quoted, single-quoted or bare.
std::optional<std::string> attribute(const icu::RegexPattern& pattern, const icu::UnicodeString& tag) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(tag, status));
    if (U_FAILURE(status)) return std::nullopt;
    matcher->setTimeLimit(matchTimeLimit, status);
    if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    for (int32_t group = 2; group <= 4; ++group) {
        if (matcher->start(group, status) < 0 || U_FAILURE(status)) continue;
        std::string value;
        matcher->group(group, status).toUTF8String(value);
        return value;
    }
    return std::nullopt;
}

// The number before the first "x", at most 64; 16 when there is none. Any
// negative number gives a negative score, which never wins, so -1 stands for
// all of them.
int64_t sizeOf(const std::optional<std::string>& sizes) {
    if (!sizes) return defaultSize;
    std::string_view width = std::string_view(*sizes).substr(0, sizes->find('x'));
    if (width.starts_with('+')) width.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(width.data(), width.data() + width.size(), value);
    if (error != std::errc() || end != width.data() + width.size() || width.empty()) return defaultSize;
    return std::clamp(value, int64_t(-1), largestSize);
}

struct ResolvedLink {
    std::string address;
    std::string extension;  // of the path's last component, as written
};

std::optional<std::string> urlPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string copy(value);
    curl_free(value);
    return copy;
}

std::string extensionOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(last.substr(dot + 1));
}

// The link made absolute against the page's address; only https counts.
std::optional<ResolvedLink> resolve(const std::string& href, const std::string& base) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, href.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = urlPart(handle.get(), CURLUPART_SCHEME);
    if (!scheme || platform::text::asciiLowercased(*scheme) != "https") return std::nullopt;
    auto address = urlPart(handle.get(), CURLUPART_URL);
    auto path = urlPart(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
    if (!address) return std::nullopt;
    return ResolvedLink{*address, extensionOf(path.value_or(""))};
}

}  // namespace

std::optional<std::string> Favicons::bestIcon(platform::ByteSpan page, const std::string& base) {
    const std::string text = platform::text::decodeUTF8(page.first(std::min(page.size(), pageCap)));
    std::optional<std::string> best;
    int64_t bestScore = 0;
    for (std::string_view tag : linkTags(text)) {
        const icu::UnicodeString unicodeTag =
            icu::UnicodeString::fromUTF8(icu::StringPiece(tag.data(), int32_t(tag.size())));
        const auto rel = attribute(patterns().rel, unicodeTag);
        if (!rel) continue;
        const std::string lowerRel = platform::text::lowercased(*rel);
        if (lowerRel.find("icon") == std::string::npos || lowerRel.find("mask") != std::string::npos) continue;
        const auto href = attribute(patterns().href, unicodeTag);
        if (!href) continue;
        auto link = resolve(*href, base);
        if (!link || platform::text::lowercased(link->extension) == "svg") continue;

        int64_t score = 10 * sizeOf(attribute(patterns().sizes, unicodeTag));
        if (lowerRel.find("apple-touch") != std::string::npos) score += 5;
        if (link->extension == "png") score += 2;
        if ((!best && score >= 0) || (best && score > bestScore)) {
            best = link->address;
            bestScore = score;
        }
    }
    return best;
}

}  // namespace fenwarden
