#include "FenwardenRules/Configuration/FilterConfigTexts.h"

#include <utility>

namespace fenwarden::FilterConfigTexts {

namespace {

constexpr std::pair<std::string_view, std::string FilterConfig::*> listTexts[] = {
    {"listText", &FilterConfig::listText},         {"blockText", &FilterConfig::blockText},
    {"linkListText", &FilterConfig::linkListText}, {"linkBlockText", &FilterConfig::linkBlockText},
    {"closedText", &FilterConfig::closedText},     {"linkClosedText", &FilterConfig::linkClosedText}};

}  // namespace

const std::vector<std::string_view>& keys() {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> made;
        for (const auto& [key, field] : listTexts) made.push_back(key);
        return made;
    }();
    return keys;
}

std::string FilterConfig::*field(std::string_view key) {
    for (const auto& [each, field] : listTexts) {
        if (each == key) return field;
    }
    return nullptr;
}

}  // namespace fenwarden::FilterConfigTexts
