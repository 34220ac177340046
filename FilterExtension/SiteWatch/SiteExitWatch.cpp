#include "FilterExtension/SiteWatch/SiteExitWatch.h"

namespace fenwarden {
namespace {

// Stands in until the site exit watch is built: no site is ever watched.
class UnwatchedSites final : public SiteExitWatch {};

}  // namespace

SiteExitWatch& SiteExitWatch::shared() {
    static SiteExitWatch* const instance = new UnwatchedSites;  // lives as long as the process
    return *instance;
}

}  // namespace fenwarden
