/*
 * Loads string tables from JSON, looks texts up by key and fills placeholders in formats. The main
 * table is built on first use: building it takes the language under a lock and marks it taken,
 * after which setting another language ends the process. Lookups go through the chosen table, then
 * English, then fall back to the key. Formatting is separate from lookup and works on whatever
 * format text it is handed.
 */
#include "Platform/Localization/Localization.h"

#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Data/JSON.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"
#include "Platform/Support/Fatal.h"

namespace platform {

namespace {

constexpr std::string_view englishCode = "en";
constexpr size_t tableLimit = size_t(4) << 20;

const Logger& log() {
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "app");
    return *instance;
}

// The texts of one table; a missing table is empty, a faulty one is logged
// and empty, and entries that are not texts are skipped.
std::map<std::string, std::string, std::less<>> readTable(const std::filesystem::path& folder,
                                                          std::string_view language) {
    const auto file = folder / (std::string(language) + ".json");
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return {};
    auto text = readTextFile(file, tableLimit);
    auto document = text ? parseJSON(*text) : std::nullopt;
    if (!document || !document->is_object()) {
        log().error("string table %{public}s is not a JSON object of texts", file.string());
        return {};
    }
    std::map<std::string, std::string, std::less<>> table;
    for (const auto& [key, value] : document->items()) {
        // A number or nested object under a key is dropped, so looking that key up falls back as
        // if it were absent.
        if (value.is_string()) table.emplace(key, value.get<std::string>());
    }
    return table;
}

// The language of the main table, until the table is made.
struct MainLanguage {
    std::mutex lock;
    std::string language{englishCode};
    bool taken = false;
};

MainLanguage& mainLanguage() {
    static auto* instance = new MainLanguage;
    return *instance;
}

std::string takeMainLanguage() {
    auto& main = mainLanguage();
    std::lock_guard guard(main.lock);
    // Set in the same locked step that reads the language, so a later setter cannot slip in
    // unseen.
    main.taken = true;
    return main.language;
}

// The placeholder at `format[start]` ('%'): its argument number (0 for the
// next one in order) and its length, or nothing when it is not one.
struct Placeholder {
    size_t argument;
    size_t length;
};

// For "%1$@" the digit gives argument 1 and the length is 4; "%d" gives argument 0 and length 2.
// At most four digits are read, so the number cannot overflow, and a fifth digit fails the "$"
// check. Digits without "$", as in "%5d", and the number 0 make it no placeholder.
std::optional<Placeholder> readPlaceholder(std::string_view format, size_t start) {
    size_t at = start + 1;
    size_t number = 0;
    size_t digitsEnd = at;
    while (digitsEnd < format.size() && format[digitsEnd] >= '0' && format[digitsEnd] <= '9' &&
           digitsEnd - at < 4) {
        number = number * 10 + size_t(format[digitsEnd] - '0');
        ++digitsEnd;
    }
    if (digitsEnd > at) {
        if (digitsEnd >= format.size() || format[digitsEnd] != '$' || number == 0) return std::nullopt;
        at = digitsEnd + 1;
    }
    for (std::string_view conversion : {"@", "d", "ld", "lld"}) {
        if (format.substr(at, conversion.size()) == conversion) {
            return Placeholder{number, at + conversion.size() - start};
        }
    }
    return std::nullopt;
}

}  // namespace

Localization::Localization(const std::filesystem::path& folder, std::string language)
    : languageCode(std::move(language)), english(readTable(folder, englishCode)) {
    // With English chosen this table stays empty and lookups fall through to the English one, so
    // the file is read once.
    if (languageCode != englishCode) chosen = readTable(folder, languageCode);
}

const Localization& Localization::main() {
    static const Localization* const instance =
        new Localization(Paths::shared().resourcesFolder() / "Localization", takeMainLanguage());
    return *instance;
}

void Localization::setMainLanguage(std::string language) {
    auto& main = mainLanguage();
    bool late;
    {
        std::lock_guard guard(main.lock);
        late = main.taken;
        if (!late) main.language = std::move(language);
    }
    // Raised after the guard's scope ends, so the lock is not held while the process stops.
    if (late) detail::fatalError("the interface language is set after texts were looked up");
}

std::string Localization::text(std::string_view key) const {
    for (const Table* table : {&chosen, &english}) {
        auto found = table->find(key);
        if (found != table->end()) return found->second;
    }
    return std::string(key);
}

std::string localized(std::string_view key) {
    return Localization::main().text(key);
}

std::string FormatArgument::rendered() const {
    if (const auto* text = std::get_if<std::string_view>(&value)) return std::string(*text);
    return std::to_string(std::get<int64_t>(value));
}

std::string localizedFormat(std::string_view format, std::span<const FormatArgument> arguments) {
    std::string result;
    result.reserve(format.size());
    size_t nextInOrder = 0;
    size_t at = 0;
    while (at < format.size()) {
        if (format[at] != '%') {
            result += format[at++];
            continue;
        }
        if (format.substr(at, 2) == "%%") {
            result += '%';
            at += 2;
            continue;
        }
        auto placeholder = readPlaceholder(format, at);
        if (!placeholder) {
            // Only the "%" is copied here; the characters after it are read again as ordinary
            // text, so "100% sure" stays whole.
            result += format[at++];
            continue;
        }
        // Numbered placeholders leave the running count alone: "%2$@ %@ %@" with a and b gives "b
        // a b".
        const size_t index = placeholder->argument == 0 ? nextInOrder++ : placeholder->argument - 1;
        if (index < arguments.size()) {
            result += arguments[index].rendered();
        } else {
            result += format.substr(at, placeholder->length);
        }
        at += placeholder->length;
    }
    return result;
}

}  // namespace platform
