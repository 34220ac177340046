#include "FenwardenRules/SiteLists/ListText.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "FenwardenRules/SiteLists/AddressRange.h"
#include "FenwardenRules/SiteLists/HostNames.h"
#include "Platform/Text/Text.h"

namespace fenwarden::ListText {

namespace {

// ---- Scalars of UTF-8 text -------------------------------------------------

struct Scalar {
    char32_t value;
    size_t length;
};

constexpr char32_t replacementCharacter = 0xFFFD;

// The scalar that starts at offset; an ill-formed byte reads as U+FFFD of one
// byte, so every byte of any text belongs to exactly one scalar.
Scalar scalarAt(std::string_view text, size_t offset) {
    auto byte = [&](size_t index) { return uint8_t(text[offset + index]); };
    uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                                  : 0;
    if (length == 0 || text.size() - offset < length) return {replacementCharacter, 1};
    char32_t value = lead & (0x7F >> length);
    for (size_t index = 1; index < length; ++index) {
        if ((byte(index) & 0xC0) != 0x80) return {replacementCharacter, 1};
        value = (value << 6) | (byte(index) & 0x3F);
    }
    bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    bool outOfRange = value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF);
    if (overlong || outOfRange) return {replacementCharacter, 1};
    return {value, length};
}

// Offset of the scalar that ends at `end` in well-formed UTF-8.
size_t scalarStartBefore(std::string_view text, size_t end) {
    size_t start = end - 1;
    while (start > 0 && (uint8_t(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

// Well-formed UTF-8 text with the scalars that match removed from both ends.
template <typename Matches>
std::string_view trimScalars(std::string_view text, Matches&& matches) {
    size_t start = 0;
    while (start < text.size()) {
        Scalar scalar = scalarAt(text, start);
        if (!matches(scalar.value)) break;
        start += scalar.length;
    }
    size_t end = text.size();
    while (end > start) {
        size_t previous = scalarStartBefore(text, end);
        if (!matches(scalarAt(text, previous).value)) break;
        end = previous;
    }
    return text.substr(start, end - start);
}

// ---- Words -----------------------------------------------------------------

enum class ByteClass : uint8_t { word, separator, lineBreak, hash, bang, nonASCII };

constexpr std::array<ByteClass, 256> byteClasses = [] {
    std::array<ByteClass, 256> classes{};
    for (auto& byteClass : classes) byteClass = ByteClass::word;
    for (int byte = 0x80; byte < 0x100; ++byte) classes[byte] = ByteClass::nonASCII;
    for (char c : {'\t', ' ', ',', ';'}) classes[uint8_t(c)] = ByteClass::separator;
    for (char c : {'\n', '\v', '\f', '\r'}) classes[uint8_t(c)] = ByteClass::lineBreak;
    classes[uint8_t('#')] = ByteClass::hash;
    classes[uint8_t('!')] = ByteClass::bang;
    return classes;
}();

ByteClass classOfScalar(char32_t scalar) {
    if (scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029) return ByteClass::lineBreak;
    if (scalar != replacementCharacter && platform::text::isWhiteSpace(scalar)) return ByteClass::separator;
    return ByteClass::word;
}

// "##", "#@#", "#?#", "#$#" and "#%#" start element-hiding rules of ad-block
// lists, which say nothing about which hosts to reach.
bool startsCosmeticRule(std::string_view text, size_t hash) {
    auto at = [&](size_t index) { return index < text.size() ? text[index] : '\0'; };
    char next = at(hash + 1);
    if (next == '#') return true;
    return (next == '@' || next == '?' || next == '$' || next == '%') && at(hash + 2) == '#';
}

// Reads one line's words into a buffer so that a cosmetic rule found late in
// the line can take back the words before it.
class WordReader {
public:
    WordReader(std::string_view text, const std::function<void(std::string_view)>& onWord)
        : text(text), onWord(onWord) {}

    void read() {
        size_t offset = 0;
        while (offset < text.size()) {
            ByteClass byteClass = byteClasses[uint8_t(text[offset])];
            size_t length = 1;
            if (byteClass == ByteClass::nonASCII) {
                Scalar scalar = scalarAt(text, offset);
                byteClass = classOfScalar(scalar.value);
                length = scalar.length;
            }
            take(byteClass, offset);
            offset += length;
        }
        endWord(text.size());
        flushLine();
    }

private:
    static constexpr size_t noWord = std::string_view::npos;

    void take(ByteClass byteClass, size_t offset) {
        if (byteClass == ByteClass::lineBreak) {
            endWord(offset);
            flushLine();
            inComment = false;
            lineHasNoWordYet = true;
            return;
        }
        if (inComment) return;
        switch (byteClass) {
            case ByteClass::separator:
                endWord(offset);
                return;
            case ByteClass::bang:
                if (lineHasNoWordYet) {
                    inComment = true;
                    return;
                }
                break;
            case ByteClass::hash:
                inComment = true;
                if (wordStart == noWord) return;
                endWord(offset);
                if (startsCosmeticRule(text, offset)) lineWords.clear();
                return;
            default:
                break;
        }
        if (wordStart == noWord) wordStart = offset;
        lineHasNoWordYet = false;
    }

    void endWord(size_t end) {
        if (wordStart == noWord) return;
        lineWords.push_back(text.substr(wordStart, end - wordStart));
        wordStart = noWord;
    }

    void flushLine() {
        for (std::string_view word : lineWords) onWord(word);
        lineWords.clear();
    }

    std::string_view text;
    const std::function<void(std::string_view)>& onWord;
    std::vector<std::string_view> lineWords;
    size_t wordStart = noWord;
    bool inComment = false;
    bool lineHasNoWordYet = true;
};

// ---- Entries ---------------------------------------------------------------

bool isValidScheme(std::string_view scheme) {
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (scheme.empty() || !isLetter(scheme.front())) return false;
    return std::all_of(scheme.begin(), scheme.end(), [&](char c) {
        return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

std::optional<std::string_view> afterScheme(std::string_view text) {
    size_t separator = text.find("://");
    if (separator == std::string_view::npos || !isValidScheme(text.substr(0, separator))) return std::nullopt;
    return text.substr(separator + 3);
}

bool isQuote(char32_t scalar) {
    switch (scalar) {
        case U'"': case U'\'': case U'`': case 0x00AB: case 0x00BB:
        case 0x201C: case 0x201D: case 0x2018: case 0x2019:
            return true;
        default:
            return false;
    }
}

void removeFormatCharacters(std::string& text) {
    if (platform::text::isASCII(text)) return;
    std::string kept;
    kept.reserve(text.size());
    for (size_t offset = 0; offset < text.size();) {
        Scalar scalar = scalarAt(text, offset);
        if (!platform::text::isFormat(scalar.value)) kept.append(text, offset, scalar.length);
        offset += scalar.length;
    }
    text = std::move(kept);
}

void lowercase(std::string& text) {
    if (platform::text::isASCII(text)) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        }
    } else {
        text = platform::text::lowercased(text);
    }
}

// Format characters removed, the part before "#", spaces trimmed, lower case:
// the word as its author meant it.
std::string cleanedWord(std::string_view word) {
    // Neither format characters nor replaced bytes are "#", so the comment can
    // go first and long tails are never copied.
    word = word.substr(0, word.find('#'));
    std::string text = platform::text::isValidUTF8(word) ? std::string(word)
                                                         : platform::text::decodeUTF8(platform::asBytes(word));
    removeFormatCharacters(text);
    std::string_view trimmed = trimScalars(text, [](char32_t scalar) {
        return scalar == U'\t' || scalar == U' ' || (scalar >= 0x80 && platform::text::isSpaceSeparator(scalar));
    });
    size_t start = size_t(trimmed.data() - text.data());
    text.resize(start + trimmed.size());
    text.erase(0, start);
    lowercase(text);
    return text;
}

// A query, or a "/" with something after it other than the harmless
// characters, narrows a rule to some addresses of a site. Listing the site
// for such a rule would send or block all of it for one banner or pixel.
bool namesPage(std::string_view text, std::string_view harmlessAfterSlash) {
    if (text.find('?') != std::string_view::npos) return true;
    for (size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
        if (slash + 1 < text.size() && harmlessAfterSlash.find(text[slash + 1]) == std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// "||host^…": the host ends at the first "^", "$", "/" or "|". What follows up
// to the options after "$" is the address pattern: separators and anchors
// keep the whole site, a path (also one behind "^" or "*") does not.
std::optional<std::string_view> adBlockDomainRule(std::string_view rest) {
    if (namesPage(rest.substr(0, rest.find('$')), "^|")) return std::nullopt;
    return rest.substr(0, rest.find_first_of("^$/|"));
}

// "|scheme://host/…": only a rule for a whole site (no path) lists its host.
std::optional<std::string_view> adBlockAddressRule(std::string_view rest) {
    while (!rest.empty() && rest.back() == '|') rest.remove_suffix(1);
    rest = rest.substr(0, rest.find_first_of("^$"));
    size_t separator = rest.find("://");
    if (separator == std::string_view::npos || !isValidScheme(rest.substr(0, separator))) return std::nullopt;
    size_t slash = rest.find('/', separator + 3);
    if (slash != std::string_view::npos && slash + 1 < rest.size()) return std::nullopt;
    return rest;
}

// Strips "domain:", "full:", "*.", "+." and "." for as long as one leads;
// all but "full:" ask for the whole domain.
std::string_view withoutPrefixes(std::string_view text, bool& domainWide) {
    static constexpr std::string_view prefixes[] = {"domain:", "full:", "*.", "+.", "."};
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view prefix : prefixes) {
            if (!text.starts_with(prefix)) continue;
            text.remove_prefix(prefix.size());
            domainWide = domainWide || prefix != "full:";
            stripped = true;
            break;
        }
    }
    return text;
}

std::string_view withoutPort(std::string_view host) {
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        if (close != std::string_view::npos) return host.substr(1, close - 1);
    }
    size_t colon = host.find(':');
    if (colon == std::string_view::npos) return host;
    std::string_view port = host.substr(colon + 1);
    bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    return numeric ? host.substr(0, colon) : host;
}

enum class RangeVerdict { notARange, entry, refused };

// Loopback and unspecified ranges are refused: listing them would only ever
// touch the machine itself.
RangeVerdict rangeVerdict(std::string_view text) {
    auto reading = AddressRanges::read(text);
    if (!reading) return RangeVerdict::notARange;
    return reading->loopbackOrUnspecified ? RangeVerdict::refused : RangeVerdict::entry;
}

// Starts with a digit, so no prefix of the general path can apply.
bool isDottedDigits(std::string_view word) {
    return !word.empty() && word.front() >= '0' && word.front() <= '9' &&
           std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::optional<std::string_view> keep(std::string_view entry, std::string& scratch) {
    scratch.assign(entry.data(), entry.size());
    return std::string_view(scratch);
}

std::optional<std::string_view> nameEntry(std::string_view text, bool fromURL, bool domainWide,
                                          std::string& scratch) {
    // ".com/*=abc" in an ad-block list means one address pattern on every
    // .com site, not the whole top-level domain. A pasted address without a
    // prefix still names its site.
    if (domainWide && namesPage(text, "")) return std::nullopt;
    if (!fromURL) {
        size_t slash = text.find('/');
        // An address with a bad prefix length is not a name either.
        if (slash != std::string_view::npos && AddressRanges::read(text.substr(0, slash))) return std::nullopt;
    }
    text = text.substr(0, text.find_first_of("/?#"));
    if (fromURL) {
        size_t at = text.rfind('@');
        if (at != std::string_view::npos) text.remove_prefix(at + 1);
    }
    text = withoutPort(text);
    if (text.ends_with('.')) text.remove_suffix(1);
    switch (rangeVerdict(text)) {
        case RangeVerdict::entry: return keep(text, scratch);
        case RangeVerdict::refused: return std::nullopt;
        case RangeVerdict::notARange: break;
    }
    std::optional<std::string> converted;
    if (!platform::text::isASCII(text)) {
        converted = HostNames::asciiName(text);
        if (!converted) return std::nullopt;
        text = *converted;
    }
    if (domainWide && HostNames::isValidTopLevelLabel(text)) {
        scratch.assign(1, '.');
        scratch += text;
        return std::string_view(scratch);
    }
    if (HostNames::isValidHostName(text)) return keep(text, scratch);
    return std::nullopt;
}

std::optional<std::string_view> generalEntry(std::string_view word, std::string& scratch) {
    std::string cleaned = cleanedWord(word);
    std::string_view text = trimScalars(cleaned, isQuote);
    if (text.starts_with("||")) {
        auto host = adBlockDomainRule(text.substr(2));
        if (!host) return std::nullopt;
        text = *host;
    } else if (text.starts_with('|')) {
        auto address = adBlockAddressRule(text.substr(1));
        if (!address) return std::nullopt;
        text = *address;
    }
    bool fromURL = false;
    if (auto rest = afterScheme(text)) {
        text = *rest;
        fromURL = true;
    }
    bool domainWide = false;
    text = withoutPrefixes(text, domainWide);
    if (text.empty()) return std::nullopt;
    switch (rangeVerdict(text)) {
        case RangeVerdict::entry: return keep(text, scratch);
        case RangeVerdict::refused: return std::nullopt;
        case RangeVerdict::notARange: break;
    }
    return nameEntry(text, fromURL, domainWide, scratch);
}

}  // namespace

void forEachWord(std::string_view text, const std::function<void(std::string_view)>& onWord) {
    WordReader(text, onWord).read();
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    forEachWord(text, [&](std::string_view word) { result.push_back(word); });
    return result;
}

std::optional<std::string_view> entry(std::string_view word, std::string& scratch) {
    // Most words of a subscription are plain lower-case host names, which are
    // their own entries: one pass over the bytes and no Unicode work.
    if (HostNames::isValidHostName(word)) return word;
    // The other half of a hosts file's words are its addresses ("0.0.0.0",
    // "127.0.0.1"): a word of digits and dots that reads as an address needs
    // none of the general path's cleaning either.
    if (isDottedDigits(word)) {
        switch (rangeVerdict(word)) {
            case RangeVerdict::entry: return word;
            case RangeVerdict::refused: return std::nullopt;
            case RangeVerdict::notARange: break;
        }
    }
    return generalEntry(word, scratch);
}

std::optional<std::string> entry(std::string_view word) {
    std::string scratch;
    auto found = entry(word, scratch);
    if (!found) return std::nullopt;
    return std::string(*found);
}

std::vector<std::string> entries(std::string_view text) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    std::string scratch;
    forEachWord(text, [&](std::string_view word) {
        auto found = entry(word, scratch);
        if (found && seen.emplace(*found).second) result.emplace_back(*found);
    });
    return result;
}

}  // namespace fenwarden::ListText
