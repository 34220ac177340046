#include "FilterExtension/SiteWatch/RealNetworks.h"

namespace fenwarden {
namespace {

// Stands in until real networks are followed: it knows none and never waits.
class NoRealNetworks final : public RealNetworks {
public:
    void first(double, Completion completion) override { completion(std::nullopt); }
};

}  // namespace

RealNetworks& RealNetworks::shared() {
    static RealNetworks* const instance = new NoRealNetworks;  // lives as long as the process
    return *instance;
}

}  // namespace fenwarden
