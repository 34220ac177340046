#pragma once

#include <array>
#include <cstdint>
#include <concepts>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

// The main string table: user-visible texts are looked up with their English
// text as the key, in the application's language, then in English, and
// otherwise shown as the key itself. Tables are `<language>.json` files (one
// JSON object of texts) in the resources' "Localization" folder; English
// holds only the keys whose text differs from the key.
class Localization {
public:
    Localization(const std::filesystem::path& folder, std::string language);

    // The application's table, made on first use in the language given to
    // `setMainLanguage` (English when none was).
    static const Localization& main();
    // Once, at start, before any text is looked up.
    static void setMainLanguage(std::string language);

    const std::string& language() const { return languageCode; }
    std::string text(std::string_view key) const;

private:
    using Table = std::map<std::string, std::string, std::less<>>;

    std::string languageCode;
    Table chosen;
    Table english;
};

// `Localization::main().text(key)`.
std::string localized(std::string_view key);

// One argument of a format: a text or an integer. Texts are held as views;
// the format is filled before the call returns.
class FormatArgument {
public:
    FormatArgument(std::string_view text) : value(text) {}
    FormatArgument(const std::string& text) : value(std::string_view(text)) {}
    FormatArgument(const char* text) : value(std::string_view(text)) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FormatArgument(T number) : value(int64_t(number)) {}

    std::string rendered() const;

private:
    std::variant<std::string_view, int64_t> value;
};

// Fills `%@`, `%1$@`, `%2$@` …, `%d`, `%ld`, `%lld` (plain digits, numbered
// forms too) and `%%`. Placeholders without their argument, unknown ones and
// a trailing "%" are kept as written; an argument of the other kind is shown
// as it is (a number given to `%@` shows its digits).
std::string localizedFormat(std::string_view format, std::span<const FormatArgument> arguments);

template <typename... Arguments>
std::string localizedFormat(std::string_view format, const Arguments&... arguments) {
    const std::array<FormatArgument, sizeof...(Arguments)> converted{FormatArgument(arguments)...};
    return localizedFormat(format, std::span<const FormatArgument>(converted));
}

}  // namespace platform
