#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"

namespace fenwarden {

LookedUpNames& LookedUpNames::shared() {
    static LookedUpNames* const names = new LookedUpNames;  // never freed: learned until the process ends
    return *names;
}

void LookedUpNames::clear() {}

void LookedUpNames::save() {}

void LookedUpNames::remember(const std::vector<std::string>&, const std::string&) {}

std::vector<std::string> LookedUpNames::names(const std::string&) const {
    return {};
}

}  // namespace fenwarden
