#include "FenwardenFilter/ProgramIdentity/Lineage.h"

namespace fenwarden {

Lineage& Lineage::shared() {
    static Lineage* const lineage = new Lineage;  // never freed: chains are asked until the process ends
    return *lineage;
}

void Lineage::load() {}

void Lineage::save() {}

std::vector<Forebear> Lineage::forebears(int32_t, uint64_t) { return {}; }

std::vector<LaunchedProgram> Lineage::programs(const LaunchedQuery&) { return {}; }

}  // namespace fenwarden
