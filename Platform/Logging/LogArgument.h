#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

// One argument of a log line, reduced to the few kinds the format renderer
// knows. Text is held as a view: a log call renders before it returns, so the
// caller's strings (temporaries included) outlive the argument.
class LogArgument {
public:
    using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool>;

    LogArgument(std::string_view text) : value(text) {}
    LogArgument(const std::string& text) : value(std::string_view(text)) {}
    LogArgument(const char* text) : value(text ? std::string_view(text) : std::string_view("(null)")) {}
    LogArgument(bool flag) : value(flag) {}

    template <std::signed_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    LogArgument(T number) : value(int64_t(number)) {}

    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    LogArgument(T number) : value(uint64_t(number)) {}

    template <std::floating_point T>
    LogArgument(T number) : value(double(number)) {}

    const Value& get() const { return value; }

private:
    Value value;
};

}  // namespace platform
