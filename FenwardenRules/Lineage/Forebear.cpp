/*
 * Converts a forebear to and from JSON and hashes it for unordered containers, with one template
 * behind both to_json overloads so that either JSON type gets the same keys.
 */
#include "FenwardenRules/Lineage/Forebear.h"

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

namespace fenwarden {

namespace {

template <typename Json>
void writeForebear(Json& json, const Forebear& forebear) {
    // Starting from an object keeps a forebear without either text readable again, as fromJSON
    // turns down anything that is not an object.
    json = Json::object();
    platform::writeOptional(json, "identifier", forebear.identifier);
    platform::writeOptional(json, "bundle", forebear.bundle);
}

}  // namespace

std::optional<Forebear> Forebear::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    Forebear forebear;
    if (!platform::readOptional(json, "identifier", forebear.identifier)) return std::nullopt;
    if (!platform::readOptional(json, "bundle", forebear.bundle)) return std::nullopt;
    return forebear;
}

void to_json(nlohmann::json& json, const Forebear& forebear) { writeForebear(json, forebear); }
void to_json(nlohmann::ordered_json& json, const Forebear& forebear) { writeForebear(json, forebear); }

}  // namespace fenwarden

size_t std::hash<fenwarden::Forebear>::operator()(const fenwarden::Forebear& forebear) const noexcept {
    auto part = [](const std::optional<std::string>& text) {
        // An absent text has nothing to hash and takes a fixed value.
        return text ? std::hash<std::string>()(*text) : size_t(0x51ed270b);
    };
    size_t identifier = part(forebear.identifier);
    // The shifts make the order of the two parts count. A bare xor would give 0 whenever
    // identifier and bundle are equal.
    return identifier ^ (part(forebear.bundle) + 0x9e3779b97f4a7c15ull + (identifier << 6) + (identifier >> 2));
}
