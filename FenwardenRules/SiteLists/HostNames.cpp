/*
 * Checks host names and converts them between Unicode and "xn--" form, one label at a time. The
 * checks and both conversions share a label walk that drops the dots, so the conversions put them
 * back. Converting does not validate: asciiName passes ASCII text through with its case and any
 * bad characters, so a caller that needs a storable name must also ask isValidHostName.
 */
#include "FenwardenRules/SiteLists/HostNames.h"

#include <algorithm>

#include "FenwardenRules/SiteLists/Punycode.h"
#include "Platform/Text/Text.h"

namespace fenwarden::HostNames {

namespace {

constexpr size_t longestHostName = 253;
constexpr size_t longestLabel = 63;
// With "xn--" in front, 59 characters fill a 63-byte label.
constexpr size_t longestEncodedLabel = 59;
constexpr std::string_view acePrefix = "xn--";

bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLabelByte(char c) { return isLowerLetter(c) || isDigit(c) || c == '-'; }

// Lambdas rather than the functions themselves, so that the loops inline
// them: a list's every word is asked.
bool isValidLabel(std::string_view label) {
    // The empty test comes first because front and back are undefined on an empty view.
    return !label.empty() && label.size() <= longestLabel && label.front() != '-' && label.back() != '-' &&
           std::all_of(label.begin(), label.end(), [](char c) { return isLabelByte(c); });
}

// Calls visit with each piece between "." separators; empty pieces included.
template <typename Visit>
void forEachLabel(std::string_view name, Visit&& visit) {
    // Visits at least once, even for an empty name, and "a..b" gives "a", "" and "b". A visitor
    // cannot stop the walk, so callers keep flags instead.
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        visit(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return;
        start = dot + 1;
    }
}

std::optional<std::string> encodedLabel(std::string_view label) {
    std::u32string scalars = platform::text::toScalars(label);
    // Punycode spends at least one character on each scalar, so a longer label cannot fit and need
    // not be encoded.
    if (scalars.size() > longestEncodedLabel) return std::nullopt;
    auto encoded = Punycode::encode(scalars);
    if (!encoded || encoded->size() > longestEncodedLabel) return std::nullopt;
    return std::string(acePrefix) + *encoded;
}

// The label must start with acePrefix, which is cut off unchecked here.
std::optional<std::string> decodedLabel(std::string_view label) {
    std::string_view encoded = label.substr(acePrefix.size());
    if (encoded.size() > longestEncodedLabel) return std::nullopt;
    auto scalars = Punycode::decode(encoded);
    if (!scalars) return std::nullopt;
    return platform::text::fromScalars(*scalars);
}

}  // namespace

bool isValidHostName(std::string_view name) {
    if (name.size() > longestHostName) return false;
    size_t labels = 0;
    bool valid = true;
    std::string_view last;
    forEachLabel(name, [&](std::string_view label) {
        valid = valid && isValidLabel(label);
        last = label;
        ++labels;
    });
    return valid && labels >= 2 && last.size() >= 2 &&
           !std::all_of(last.begin(), last.end(), [](char c) { return isDigit(c); });
}

bool isValidTopLevelLabel(std::string_view label) {
    if (label.size() < 2 || label.size() > longestLabel) return false;
    if (std::all_of(label.begin(), label.end(), isLowerLetter)) return true;
    // Refusing a bare "xn--" keeps rest non-empty, which rest.back() below relies on.
    if (!label.starts_with(acePrefix) || label.size() == acePrefix.size()) return false;
    std::string_view rest = label.substr(acePrefix.size());
    return std::all_of(rest.begin(), rest.end(), isLabelByte) && rest.back() != '-';
}

std::optional<std::string> asciiName(std::string_view name) {
    if (platform::text::isASCII(name)) return std::string(name);
    // Composing first makes "e" with a combining accent and the single accented letter encode
    // alike.
    std::string composed = platform::text::nfc(name);
    std::string result;
    bool converted = true;
    bool first = true;
    forEachLabel(composed, [&](std::string_view label) {
        // After one label fails the rest are skipped, and the partial result is dropped.
        if (!converted) return;
        if (!first) result += '.';
        first = false;
        if (platform::text::isASCII(label)) {
            result += label;
        } else if (auto encoded = encodedLabel(label)) {
            result += *encoded;
        } else {
            converted = false;
        }
    });
    if (!converted) return std::nullopt;
    return result;
}

std::string readable(std::string_view name) {
    // Only a shortcut: the prefix may sit inside a label, as in "axn--b", so each label is tested
    // again below.
    if (name.find(acePrefix) == std::string_view::npos) return std::string(name);
    std::string result;
    bool first = true;
    forEachLabel(name, [&](std::string_view label) {
        if (!first) result += '.';
        first = false;
        auto decoded = label.starts_with(acePrefix) ? decodedLabel(label) : std::nullopt;
        // A label that fails to decode is shown as it was written.
        result += decoded ? std::string_view(*decoded) : label;
    });
    return result;
}

}  // namespace fenwarden::HostNames
