/*
 * Turns a printf-like format and typed arguments into one log message. The main loop copies
 * literal text, reads each conversion into a small record and pairs it with the next argument in
 * order. Rendering first decides whether the value must be masked, then picks the integer,
 * floating or text path by the conversion letter. The argument's own type is checked at run time,
 * so a value that does not fit shows a marker instead of reaching printf with the wrong type.
 * Masking hashes the value with a per-process salt.
 */
#include "Platform/Logging/LogFormat.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

#include "Platform/Data/Bytes.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/UUID.h"

namespace platform {

namespace {

// Shown for an argument that is missing, has a type the conversion cannot show, or meets an
// unknown letter.
constexpr std::string_view unfit = "<?>";
// Widths and precisions beyond this are clamped so that no format string can
// ask for an absurd amount of padding.
constexpr int maximumFieldSize = 512;

enum class Kind { signedInteger, unsignedInteger, floating, text, unknown };

struct Conversion {
    bool markedPublic = false;
    bool markedPrivate = false;
    bool markedBool = false;
    std::string flags;
    int width = -1;
    int precision = -1;
    char letter = 0;

    Kind kind() const {
        switch (letter) {
        case 'd': case 'i': return Kind::signedInteger;
        case 'u': case 'x': case 'X': case 'o': return Kind::unsignedInteger;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': return Kind::floating;
        case 's': case '@': return Kind::text;
        default: return Kind::unknown;
        }
    }
    // Text is private unless marked public, while numbers are shown unless marked private. A
    // private mark wins when both are present.
    bool isPrivate() const { return markedPrivate || (kind() == Kind::text && !markedPublic); }
    bool leftAligned() const { return flags.find('-') != std::string::npos; }
};

// The salt is a random identifier made once per process: hashes can be
// compared within one run but mean nothing in another.
const UUID& processSalt() {
    static const UUID salt = UUID::random();
    return salt;
}

void readAnnotations(std::string_view annotations, Conversion& conversion) {
    while (!annotations.empty()) {
        size_t comma = annotations.find(',');
        std::string_view word = annotations.substr(0, comma);
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        if (word == "public") conversion.markedPublic = true;
        else if (word == "private" || word == "mask.hash") conversion.markedPrivate = true;
        else if (word == "bool") conversion.markedBool = true;
        // At the last word the comma position is npos, and adding one would wrap to zero, removing
        // nothing and looping forever.
        if (comma == std::string_view::npos) break;
        annotations.remove_prefix(comma + 1);
    }
}

int readNumber(std::string_view format, size_t& position) {
    int number = 0;
    while (position < format.size() && format[position] >= '0' && format[position] <= '9') {
        // Clamping at each digit also keeps a long run from overflowing: "999" goes 9, 99, 512.
        number = std::min(number * 10 + (format[position] - '0'), maximumFieldSize);
        ++position;
    }
    return number;
}

// Reads one conversion after its '%'. Empty when the format ends inside it.
std::optional<Conversion> readConversion(std::string_view format, size_t& position) {
    Conversion conversion;
    if (position < format.size() && format[position] == '{') {
        size_t close = format.find('}', position);
        if (close == std::string_view::npos) return std::nullopt;
        readAnnotations(format.substr(position + 1, close - position - 1), conversion);
        position = close + 1;
    }
    while (position < format.size() && std::string_view("-+ #0").find(format[position]) != std::string_view::npos)
        conversion.flags += format[position++];
    // No digits read as 0, which later counts as no width. For precision, 0 is a real value: "%.s"
    // shows no text, and only a missing dot leaves -1.
    conversion.width = readNumber(format, position);
    if (position < format.size() && format[position] == '.') {
        ++position;
        conversion.precision = readNumber(format, position);
    }
    // Length letters are dropped because the argument carries its own type; the integer path adds
    // "ll" itself.
    while (position < format.size() && std::string_view("hlqjzt").find(format[position]) != std::string_view::npos)
        ++position;
    if (position >= format.size()) return std::nullopt;
    conversion.letter = format[position++];
    return conversion;
}

std::string printfPrefix(const Conversion& conversion) {
    std::string prefix(1, '%');
    prefix += conversion.flags;
    if (conversion.width > 0) prefix += std::to_string(conversion.width);
    if (conversion.precision >= 0) {
        prefix += '.';
        prefix += std::to_string(conversion.precision);
    }
    return prefix;
}

template <typename T>
std::string printed(const std::string& format, T value) {
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
    if (length < 0) return std::string(unfit);
    // The length excludes the terminating zero, so 63 characters fit the buffer and 64 need the
    // second pass. There the terminator lands on the string's own end position, which may be
    // written with zero.
    if (size_t(length) < sizeof buffer) return std::string(buffer, size_t(length));
    std::string text(size_t(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format.c_str(), value);
    return text;
}

// Gives the fewest digits that read back as the same number, so 0.1 is "0.1"; 32 bytes hold any
// double in this form.
std::string shortestText(double number) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, result.ptr);
}

// The plain text of a value, as text conversions show it and as private
// values are hashed.
std::string plainText(const LogArgument::Value& value) {
    struct Visitor {
        std::string operator()(std::string_view text) const { return std::string(text); }
        std::string operator()(int64_t number) const { return std::to_string(number); }
        std::string operator()(uint64_t number) const { return std::to_string(number); }
        std::string operator()(double number) const { return shortestText(number); }
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    };
    return std::visit(Visitor{}, value);
}

// Both signed and unsigned readings are kept so the letter decides which is printed: -1 under %u
// shows 18446744073709551615. The bool annotation returns early, so width and flags do not apply
// to it. Text and floating values yield nothing.
std::optional<std::string> renderInteger(const Conversion& conversion, const LogArgument::Value& value) {
    int64_t signedValue = 0;
    uint64_t unsignedValue = 0;
    bool negative = false;
    if (auto* number = std::get_if<int64_t>(&value)) {
        signedValue = *number;
        unsignedValue = uint64_t(*number);
        negative = *number < 0;
    } else if (auto* number = std::get_if<uint64_t>(&value)) {
        signedValue = int64_t(*number);
        unsignedValue = *number;
    } else if (auto* flag = std::get_if<bool>(&value)) {
        signedValue = *flag;
        unsignedValue = *flag;
    } else {
        return std::nullopt;
    }
    if (conversion.markedBool) return std::string(unsignedValue != 0 ? "true" : "false");
    std::string prefix = printfPrefix(conversion);
    // An unsigned value above the signed range stays unsigned under %d.
    if (conversion.kind() == Kind::signedInteger && (negative || signedValue >= 0))
        return printed(prefix + "lld", static_cast<long long>(signedValue));
    // Reached with a signed letter only by a uint64_t of 2^63 or more, whose signed reading is
    // below zero though `negative` is unset.
    char letter = conversion.kind() == Kind::signedInteger ? 'u' : conversion.letter;
    return printed(prefix + "ll" + letter, static_cast<unsigned long long>(unsignedValue));
}

// Integers are converted, but bool and text values yield nothing. Without a precision printf's six
// digits apply, so 1.5 under %f shows 1.500000.
std::optional<std::string> renderFloating(const Conversion& conversion, const LogArgument::Value& value) {
    double number;
    if (auto* floating = std::get_if<double>(&value)) number = *floating;
    else if (auto* integer = std::get_if<int64_t>(&value)) number = double(*integer);
    else if (auto* integer = std::get_if<uint64_t>(&value)) number = double(*integer);
    else return std::nullopt;
    return printed(printfPrefix(conversion) + conversion.letter, number);
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string_view prefixOfBytes(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // The text is longer than the limit here, so text[end] is a valid index. Continuation bytes
    // have the form 10xxxxxx, and stepping back over them lands on a character's first byte: "aé"
    // is 3 bytes, and a limit of 2 backs up to 1, giving "a".
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string padded(std::string text, const Conversion& conversion) {
    // Width counts bytes, so a non-ASCII character takes up more than one place.
    if (conversion.width <= 0 || text.size() >= size_t(conversion.width)) return text;
    std::string padding(size_t(conversion.width) - text.size(), ' ');
    return conversion.leftAligned() ? text + padding : padding + text;
}

std::string renderText(const Conversion& conversion, const std::string& text) {
    std::string_view shown = text;
    if (conversion.precision >= 0) shown = prefixOfBytes(shown, size_t(conversion.precision));
    return padded(std::string(shown), conversion);
}

std::string renderArgument(const Conversion& conversion, const LogArgument* argument, LogPrivacy privacy) {
    if (!argument) return std::string(unfit);
    const LogArgument::Value& value = argument->get();
    // Masking comes before the choice by letter, so a private number is hashed from its plain text
    // and the precision never applies. Width still pads the masked form.
    if (conversion.isPrivate() && privacy == LogPrivacy::masked)
        return padded(maskedLogValue(plainText(value)), conversion);
    std::optional<std::string> rendered;
    switch (conversion.kind()) {
    case Kind::signedInteger:
    case Kind::unsignedInteger: rendered = renderInteger(conversion, value); break;
    case Kind::floating: rendered = renderFloating(conversion, value); break;
    case Kind::text: rendered = renderText(conversion, plainText(value)); break;
    case Kind::unknown: break;
    }
    return rendered.value_or(std::string(unfit));
}

}  // namespace

namespace {
std::atomic<LogPrivacy> privacyOfProcess{LogPrivacy::masked};
}  // namespace

LogPrivacy processLogPrivacy() { return privacyOfProcess.load(std::memory_order_relaxed); }

void setProcessLogPrivacy(LogPrivacy privacy) { privacyOfProcess.store(privacy, std::memory_order_relaxed); }

std::string maskedLogValue(std::string_view text) {
    const auto& salt = processSalt().bytes();
    crypto::SHA256Stream hash;
    hash.update(salt);
    hash.update(asBytes(text));
    const crypto::Digest digest = hash.finish();
    // Four digest bytes make eight hex digits, enough to match equal values in one run, while
    // different values may rarely share a tag.
    return "<private:" + hexText(ByteSpan(digest.data(), 4)) + ">";
}

std::string renderLogMessage(std::string_view format, std::span<const LogArgument> arguments, LogPrivacy privacy) {
    std::string message;
    message.reserve(format.size() + 16 * arguments.size());
    size_t nextArgument = 0;
    size_t position = 0;
    while (position < format.size()) {
        size_t percent = format.find('%', position);
        // With no percent sign left the count is npos less the position, which substr cuts to the
        // rest of the text.
        message.append(format.substr(position, percent - position));
        if (percent == std::string_view::npos) break;
        position = percent + 1;
        if (position < format.size() && format[position] == '%') {
            message += '%';
            ++position;
            continue;
        }
        auto conversion = readConversion(format, position);
        if (!conversion) {
            // A format cut short inside a conversion shows what is left as it is.
            message.append(format.substr(percent));
            break;
        }
        // Every conversion uses up one argument, even one with an unknown letter, so later pairs
        // stay in step. "%d of %d" given only 3 shows "3 of <?>"; surplus arguments are ignored.
        const LogArgument* argument = nextArgument < arguments.size() ? &arguments[nextArgument] : nullptr;
        ++nextArgument;
        message += renderArgument(*conversion, argument, privacy);
    }
    return message;
}

}  // namespace platform
