#include "Platform/Text/JSONTexts.h"

#include <algorithm>
#include <cstring>

#include "Platform/Text/Text.h"

namespace platform {

namespace {

constexpr size_t npos = std::string_view::npos;

size_t skipSpace(std::string_view text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
}

// One past the closing quote of the string token whose opening quote is at
// `at`; npos when it never closes.
size_t stringEnd(std::string_view text, size_t at) {
    for (size_t from = at + 1;;) {
        const void* found = std::memchr(text.data() + from, '"', text.size() - from);
        if (!found) return npos;
        const size_t quote = size_t(static_cast<const char*>(found) - text.data());
        size_t backslashes = 0;
        while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote + 1;
        from = quote + 1;
    }
}

// Where the value that starts at `at` ends. For a well-formed value that is
// exact; for an ill-formed one it is somewhere the parse of the whole then
// refuses.
size_t valueEnd(std::string_view text, size_t at) {
    size_t depth = 0;
    for (size_t index = at; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '"') {
            const size_t end = stringEnd(text, index);
            if (end == npos) return text.size();
            if (depth == 0) return end;
            index = end - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return index;
            if (--depth == 0) return index + 1;
        } else if (c == ',' && depth == 0) {
            return index;
        }
    }
    return text.size();
}

std::optional<char32_t> hexQuad(std::string_view escaped, size_t at) {
    if (escaped.size() - at < 4) return std::nullopt;
    char32_t value = 0;
    for (size_t index = at; index < at + 4; ++index) {
        const char c = escaped[index];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + char32_t(digit);
    }
    return value;
}

// "\uXXXX" at `at` (after its backslash), a surrogate pair as one scalar;
// the offset after it, or npos for a lone surrogate or a bad digit.
size_t unicodeEscape(std::string_view escaped, size_t at, std::string& out) {
    const auto first = hexQuad(escaped, at + 1);
    if (!first || (*first >= 0xDC00 && *first <= 0xDFFF)) return npos;
    if (*first < 0xD800 || *first > 0xDBFF) {
        text::appendScalar(out, *first);
        return at + 5;
    }
    if (escaped.substr(at + 5, 2) != "\\u") return npos;
    const auto second = hexQuad(escaped, at + 7);
    if (!second || *second < 0xDC00 || *second > 0xDFFF) return npos;
    text::appendScalar(out, 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00));
    return at + 11;
}

// The content of a string token (between its quotes) decoded; empty where
// the parser would refuse it: a control byte, a bad escape, ill-formed UTF-8.
std::optional<std::string> decodeString(std::string_view escaped) {
    if (std::any_of(escaped.begin(), escaped.end(), [](char c) { return uint8_t(c) < 0x20; })) return std::nullopt;
    if (!text::isASCII(escaped) && !text::isValidUTF8(escaped)) return std::nullopt;
    std::string out;
    out.reserve(escaped.size());
    for (size_t at = 0; at < escaped.size();) {
        const size_t backslash = std::min(escaped.find('\\', at), escaped.size());
        out.append(escaped, at, backslash - at);
        if (backslash == escaped.size()) break;
        if (backslash + 1 == escaped.size()) return std::nullopt;
        static constexpr std::string_view codes = "\"\\/bfnrt", values = "\"\\/\b\f\n\r\t";
        const char code = escaped[backslash + 1];
        if (code == 'u') {
            at = unicodeEscape(escaped, backslash + 1, out);
            if (at == npos) return std::nullopt;
            continue;
        }
        const size_t known = codes.find(code);
        if (known == npos) return std::nullopt;
        out += values[known];
        at = backslash + 2;
    }
    return out;
}

// The string tokens under the keys named at the top level of an object, as
// spans of the text, with their decoded values. The walk stops at the first
// thing it does not expect and leaves the verdict to the parse of the whole.
struct TakenText {
    size_t begin = 0;
    size_t end = 0;
};

bool takeTexts(std::string_view text, const std::vector<std::string_view>& keys, std::vector<TakenText>& spans,
               std::map<std::string, std::string, std::less<>>& texts) {
    size_t at = skipSpace(text, 0);
    if (at == text.size() || text[at] != '{') return true;
    for (at = skipSpace(text, at + 1); at < text.size() && text[at] == '"';) {
        const size_t keyEnd = stringEnd(text, at);
        if (keyEnd == npos) return true;
        const auto key = decodeString(text.substr(at + 1, keyEnd - at - 2));
        at = skipSpace(text, keyEnd);
        if (!key || at == text.size() || text[at] != ':') return true;
        at = skipSpace(text, at + 1);
        const bool named = std::find(keys.begin(), keys.end(), *key) != keys.end();
        if (named && at < text.size() && text[at] == '"') {
            const size_t end = stringEnd(text, at);
            if (end == npos) return true;
            auto value = decodeString(text.substr(at + 1, end - at - 2));
            if (!value) return false;
            spans.push_back({at, end});
            texts.insert_or_assign(*key, std::move(*value));
            at = end;
        } else {
            // A repeated key's last value is the one the document keeps.
            if (named) texts.erase(*key);
            at = valueEnd(text, at);
        }
        at = skipSpace(text, at);
        if (at == text.size() || text[at] != ',') return true;
        at = skipSpace(text, at + 1);
    }
    return true;
}

}  // namespace

std::optional<JSONWithTexts> parseJSONTakingTexts(std::string_view text, const std::vector<std::string_view>& keys,
                                                  const JSONLimits& limits) {
    JSONWithTexts result;
    std::vector<TakenText> spans;
    if (!takeTexts(text, keys, spans, result.texts)) return std::nullopt;
    std::string rest;
    size_t copied = 0;
    for (const TakenText& span : spans) {
        rest.append(text, copied, span.begin - copied);
        rest += "\"\"";
        copied = span.end;
    }
    rest.append(text, copied);
    auto document = parseJSON(rest, limits);
    if (!document) return std::nullopt;
    result.document = std::move(*document);
    return result;
}

}  // namespace platform
