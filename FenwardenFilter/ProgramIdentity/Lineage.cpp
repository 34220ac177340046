#include "FenwardenFilter/ProgramIdentity/Lineage.h"

namespace fenwarden {

std::vector<Forebear> Lineage::forebears(int32_t, uint64_t) {
    return {};
}

std::vector<LaunchedProgram> Lineage::programs(const LaunchedQuery&) {
    return {};
}

}  // namespace fenwarden
