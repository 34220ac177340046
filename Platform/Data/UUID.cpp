/*
 * Creates, reads and prints UUIDs, and ties them to JSON and hashing. Random ones take their bytes
 * from a per-thread pool that is refilled in blocks, then get their version and variant bits set.
 * Both JSON types share one reader built on fromString(), so a malformed string and a non-string
 * value fail alike, with the JSON library's exception.
 */
#include "Platform/Data/UUID.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Platform/Data/Bytes.h"
#include "Platform/Support/ForkGeneration.h"

namespace platform {

namespace {

constexpr size_t textLength = 36;

bool isDashPosition(size_t position) {
    return position == 8 || position == 13 || position == 18 || position == 23;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Flows are made by the thousand a second, each named by a random UUID: a
// thread reads the kernel's random source for many at once. A child forked
// meanwhile reads afresh, or it would hand out its parent's next names.
class RandomPool {
public:
    void take(std::span<uint8_t> out) {
        // The pool starts out fully used, so a thread's first call draws. At 16 bytes a UUID one
        // draw serves 16: the last finds used at 240, and 240 + 16 still fits. A request must not
        // exceed 256 bytes, as a fresh draw could not cover it either.
        if (used + out.size() > pool.size() || drawnIn != forkGeneration()) draw();
        std::copy_n(pool.begin() + long(used), out.size(), out.begin());
        std::fill_n(pool.begin() + long(used), out.size(), uint8_t(0));
        used += out.size();
    }

private:
    void draw() {
        fillRandom(pool);
        used = 0;
        drawnIn = forkGeneration();
    }

    std::array<uint8_t, 256> pool{};
    size_t used = pool.size();
    unsigned drawnIn = 0;
};

}  // namespace

UUID UUID::random() {
    static thread_local RandomPool pool;
    Bytes bytes{};
    pool.take(bytes);
    // Keeps the low four random bits: 0xAB becomes 0x4B.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // variant 10 (RFC 4122)
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != textLength) return std::nullopt;
    Bytes bytes{};
    size_t byteIndex = 0;
    for (size_t position = 0; position < textLength; ++position) {
        if (isDashPosition(position)) {
            if (text[position] != '-') return std::nullopt;
            continue;
        }
        int high = hexDigitValue(text[position]);
        // Never reads past the end or at a dash position: the groups have even lengths, so the
        // last pair is 34 and 35. The extra increment below skips the low digit.
        int low = hexDigitValue(text[position + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[byteIndex++] = uint8_t(high << 4 | low);
        ++position;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(textLength);
    for (size_t index = 0; index < value.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
        text += digits[value[index] >> 4];
        text += digits[value[index] & 0x0F];
    }
    return text;
}

namespace {

template <typename Json>
void readUUID(const Json& json, UUID& uuid) {
    const auto* text = json.template get_ptr<const std::string*>();
    auto parsed = text ? UUID::fromString(*text) : std::nullopt;
    // Thrown before the assignment, so uuid keeps its old value on failure.
    if (!parsed) throw nlohmann::json::type_error::create(302, "UUID must be its text", &json);
    uuid = *parsed;
}

}  // namespace

void to_json(nlohmann::json& json, const UUID& uuid) { json = uuid.uuidString(); }
void from_json(const nlohmann::json& json, UUID& uuid) { readUUID(json, uuid); }
void to_json(nlohmann::ordered_json& json, const UUID& uuid) { json = uuid.uuidString(); }
void from_json(const nlohmann::ordered_json& json, UUID& uuid) { readUUID(json, uuid); }

}  // namespace platform

size_t std::hash<platform::UUID>::operator()(const platform::UUID& uuid) const noexcept {
    uint64_t halves[2];
    std::memcpy(halves, uuid.bytes().data(), sizeof halves);
    // Multiplying one half first makes their order count; a plain XOR would give 0 for any UUID
    // with equal halves.
    return std::hash<uint64_t>{}(halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ull));
}
