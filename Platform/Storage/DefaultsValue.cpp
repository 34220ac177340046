/*
 * Looks up typed values in a defaults dictionary. The readers all rest on one lookup that treats
 * an absent key and a value of another kind alike, so callers cannot tell the two apart. Results
 * are copies and stay valid when the dictionary changes.
 */
#include "Platform/Storage/DefaultsValue.h"

namespace platform::defaults {

namespace {

// Points into the dictionary, so the result must not outlive the entry. The map's transparent
// comparison finds the key without building a string.
template <typename T>
const T* find(const DefaultsValue::Dictionary& domain, std::string_view key) {
    auto found = domain.find(key);
    return found == domain.end() ? nullptr : found->second.getIf<T>();
}

template <typename T>
std::optional<T> readKind(const DefaultsValue::Dictionary& domain, std::string_view key) {
    if (const T* value = find<T>(domain, key)) return *value;
    return std::nullopt;
}

}  // namespace

std::optional<bool> readBool(const DefaultsValue::Dictionary& domain, std::string_view key) {
    return readKind<bool>(domain, key);
}

std::optional<bool> readBoolOrNumber(const DefaultsValue::Dictionary& domain, std::string_view key) {
    // A Bool is taken as it is; numbers are tried only after it. So 2 and 0.5 give true, 0 gives
    // false, and the text "1" gives nothing.
    if (auto flag = readBool(domain, key)) return flag;
    if (const auto* integer = find<int64_t>(domain, key)) return *integer != 0;
    if (const auto* number = find<double>(domain, key)) return *number != 0;
    return std::nullopt;
}

std::optional<std::string> readText(const DefaultsValue::Dictionary& domain, std::string_view key) {
    return readKind<std::string>(domain, key);
}

std::optional<std::vector<std::string>> readTextArray(const DefaultsValue::Dictionary& domain, std::string_view key) {
    const auto* array = find<DefaultsValue::Array>(domain, key);
    if (!array) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const auto& element : *array) {
        const auto* text = element.getIf<std::string>();
        // One element of another kind voids the whole array rather than being skipped; an empty
        // array still gives an empty list.
        if (!text) return std::nullopt;
        texts.push_back(*text);
    }
    return texts;
}

std::optional<DefaultsValue::Dictionary> readDictionary(const DefaultsValue::Dictionary& domain,
                                                        std::string_view key) {
    return readKind<DefaultsValue::Dictionary>(domain, key);
}

std::optional<Bytes> readData(const DefaultsValue::Dictionary& domain, std::string_view key) {
    return readKind<Bytes>(domain, key);
}

}  // namespace platform::defaults
