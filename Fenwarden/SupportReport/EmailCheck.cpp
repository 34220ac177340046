#include "Fenwarden/SupportReport/EmailCheck.h"

#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Platform/Support/Fatal.h"

namespace fenwarden {

namespace {

#define ATOM R"([^\s\p{Cc}@()\[\];:\\,<>".]+)"
const char* const addressPattern = "^" ATOM R"((\.)" ATOM ")*@" ATOM R"((\.)" ATOM ")+$";
#undef ATOM

constexpr size_t byteLimit = 255;

// Compiled once; a compiled pattern is immutable and serves every thread.
const icu::RegexPattern& compiledAddressPattern() {
    static const icu::RegexPattern* pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto* result = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(addressPattern), 0, status);
        if (U_FAILURE(status)) platform::detail::fatalError("the e-mail pattern does not compile");
        return result;
    }();
    return *pattern;
}

}  // namespace

bool isValidEmail(std::string_view address) {
    if (address.size() >= byteLimit) return false;
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(address.data(), int32_t(address.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiledAddressPattern().matcher(text, status));
    // The whole text, so that "$" cannot stop before a final line end.
    return U_SUCCESS(status) && matcher->matches(status) && U_SUCCESS(status);
}

}  // namespace fenwarden
