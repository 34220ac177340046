#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform {

// A 128-bit universally unique identifier. The default value is the nil UUID
// (all zero). Its text is the 8-4-4-4-12 form in upper-case hexadecimal.
class UUID {
public:
    using Bytes = std::array<uint8_t, 16>;

    UUID() = default;
    explicit UUID(const Bytes& bytes) : value(bytes) {}

    // A random version 4 UUID from the kernel's random source.
    static UUID random();
    // Reads the 8-4-4-4-12 form with hexadecimal digits of either case and
    // nothing around it.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;
    const Bytes& bytes() const { return value; }

    auto operator<=>(const UUID&) const = default;
    bool operator==(const UUID&) const = default;

private:
    Bytes value{};
};

// UUIDs travel in JSON as their text; reading accepts either case.
void to_json(nlohmann::json& json, const UUID& uuid);
void from_json(const nlohmann::json& json, UUID& uuid);
void to_json(nlohmann::ordered_json& json, const UUID& uuid);
void from_json(const nlohmann::ordered_json& json, UUID& uuid);

}  // namespace platform

template <>
struct std::hash<platform::UUID> {
    size_t operator()(const platform::UUID& uuid) const noexcept;
};
