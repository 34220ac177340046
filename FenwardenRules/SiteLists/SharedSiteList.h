#pragma once

// A site list held by reference: a policy is copied for every flow, and a
// subscription's list holds a million names, so policies share their lists
// as immutable values instead of copying them.

#include <memory>

#include "FenwardenRules/SiteLists/SiteList.h"

namespace fenwarden {

class SharedSiteList {
public:
    // The empty list.
    SharedSiteList();
    explicit SharedSiteList(SiteList list);

    const SiteList& operator*() const { return *list; }
    const SiteList* operator->() const { return list.get(); }

    // Equal as lists, whether or not they are the same object.
    bool operator==(const SharedSiteList& other) const { return list == other.list || *list == *other.list; }

private:
    std::shared_ptr<const SiteList> list;
};

}  // namespace fenwarden
