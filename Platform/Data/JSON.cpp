/*
 * Parses JSON by streaming the library's events through a builder that enforces the limits, and
 * collects serializer output into fixed-size pieces for a sink.
 */
#include "Platform/Data/JSON.h"

#include <algorithm>

#include "Platform/Data/BoundedJSONBuilder.h"

namespace platform {

std::optional<nlohmann::json> parseJSON(std::string_view text, const JSONLimits& limits) {
    try {
        nlohmann::json value;
        detail::BoundedJSONBuilder builder(value, limits);
        const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
        // A refused event returns false and ends sax_parse early, leaving `value` half built, so
        // it is returned only after both checks.
        if (!parsed || !builder.complete()) return std::nullopt;
        return value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

namespace json_detail {

PieceOutput::PieceOutput(const ByteSink& take) : take(take) { piece.reserve(pieceLength); }

void PieceOutput::write_character(char character) { write_characters(&character, 1); }

void PieceOutput::write_characters(const char* characters, size_t length) {
    while (length > 0) {
        const size_t part = std::min(length, pieceLength - piece.size());
        piece.append(characters, part);
        characters += part;
        length -= part;
        if (piece.size() == pieceLength) handOn();
    }
}

bool PieceOutput::finish() {
    handOn();
    return taken;
}

void PieceOutput::handOn() {
    if (taken && !piece.empty()) taken = take(asBytes(piece));
    // Cleared even after a refusal; a full piece would otherwise leave write_characters no room
    // and its loop would never end.
    piece.clear();
}

}  // namespace json_detail

}  // namespace platform
