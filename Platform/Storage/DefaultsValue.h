#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace platform {

// One value of the user defaults: a Bool, a 64-bit integer, a double, a text,
// data, an array or a dictionary. The kinds never mix: `true` is not `1`, and
// `1` is not `1.0`.
class DefaultsValue {
public:
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue, std::less<>>;

    DefaultsValue(bool flag) : storage(flag) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    DefaultsValue(T number) : storage(int64_t(number)) {}
    DefaultsValue(double number) : storage(number) {}
    DefaultsValue(std::string text) : storage(std::move(text)) {}
    DefaultsValue(std::string_view text) : storage(std::string(text)) {}
    DefaultsValue(const char* text) : storage(std::string(text)) {}
    DefaultsValue(Bytes data) : storage(std::move(data)) {}
    DefaultsValue(Array array) : storage(std::move(array)) {}
    DefaultsValue(Dictionary dictionary) : storage(std::move(dictionary)) {}

    // The value when it is of kind T, else null.
    template <typename T>
    const T* getIf() const {
        return std::get_if<T>(&storage);
    }

    bool operator==(const DefaultsValue&) const = default;

private:
    std::variant<bool, int64_t, double, std::string, Bytes, Array, Dictionary> storage;
};

// Readers of one key of a defaults dictionary (as `UserDefaults::persisted()`
// answers), one per tolerance: each answers nothing when the key is absent or
// holds a value it does not take, and the caller supplies the key's default.
namespace defaults {

// Only a Bool.
std::optional<bool> readBool(const DefaultsValue::Dictionary& domain, std::string_view key);
// A Bool, or a number of either kind, where any non-zero number is on.
std::optional<bool> readBoolOrNumber(const DefaultsValue::Dictionary& domain, std::string_view key);
std::optional<std::string> readText(const DefaultsValue::Dictionary& domain, std::string_view key);
// An array whose every element is a text.
std::optional<std::vector<std::string>> readTextArray(const DefaultsValue::Dictionary& domain, std::string_view key);
std::optional<DefaultsValue::Dictionary> readDictionary(const DefaultsValue::Dictionary& domain,
                                                        std::string_view key);
std::optional<Bytes> readData(const DefaultsValue::Dictionary& domain, std::string_view key);

}  // namespace defaults

}  // namespace platform
