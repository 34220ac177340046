#pragma once

// ICU locales of the application's language identifiers, and ICU's strings
// from and to UTF-8, for the code that formats, compares and searches text
// in a language.

#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace platform::text {

// The locale of a language identifier in either spelling ("pt-BR", "pt_BR",
// "zh-Hans"); the root locale for a text that is no language tag.
icu::Locale localeOf(std::string_view language);

icu::UnicodeString unicodeOf(std::string_view utf8);
std::string utf8Of(const icu::UnicodeString& text);

// The region codes of ICU's territories, in ICU's order.
std::vector<std::string> territoryCodes();

}  // namespace platform::text
