#pragma once

// How the application turns lists and sentences into text in the user's
// language. Texts are looked up with their English text as the key.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Data/UUID.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

// The localized text of `key`, its placeholders filled with `arguments`.
template <typename... Arguments>
std::string localizedFormat(std::string_view key, const Arguments&... arguments) {
    return platform::localizedFormat(platform::localized(key), arguments...);
}

// The language the application's texts were chosen in ("en" unless the
// shell chose another at start).
std::string appLanguage();

// Sentences follow each other with one space, except in Japanese and Chinese,
// which put nothing between them.
std::string joinSentences(const std::vector<std::string>& sentences, std::string_view language = appLanguage());

// "a, b or c": all items but the last joined by the localized "list.separator",
// then the two-place `pattern` ("%1$@ or %2$@") around them and the last item.
// One item is given back as it is, none as the empty text.
std::string joinList(const std::vector<std::string>& items, std::string_view pattern);

// The items with `separator` between each two.
std::string joinedWith(std::span<const std::string> items, std::string_view separator);

// The items joined by the localized "list.separator" alone.
std::string joinWithListSeparator(const std::vector<std::string>& items);

// The text without the tabs and space separators (Unicode Zs) around it;
// line breaks stay.
std::string_view trimSpacesAndTabs(std::string_view text);

// The identifiers of the notifications about the sites' exit problems.
std::vector<std::string> siteNotificationIDs(const std::set<platform::UUID>& sites);

}  // namespace fenwarden
