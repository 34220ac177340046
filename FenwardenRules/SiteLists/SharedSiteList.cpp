/*
 * Holds an immutable site list behind a shared pointer; default-constructed objects share one
 * empty list, built on first use and never destroyed.
 */
#include "FenwardenRules/SiteLists/SharedSiteList.h"

namespace fenwarden {

namespace {

const std::shared_ptr<const SiteList>& emptyList() {
    static const auto* empty = new std::shared_ptr<const SiteList>(std::make_shared<const SiteList>());
    return *empty;
}

}  // namespace

SharedSiteList::SharedSiteList() : list(emptyList()) {}

SharedSiteList::SharedSiteList(SiteList list) : list(std::make_shared<const SiteList>(std::move(list))) {}

}  // namespace fenwarden
