#pragma once

#include "FenwardenFilter/FilterState/FilterState.h"
#include "FilterExtension/Records/FilterStatus.h"

namespace fenwarden {

// The status reply as the filter state's snapshot fills it: the first of the
// three steps that build a reply. The add-on's fields and the caller's view
// (`yieldedToTamsel`, `elsewhere`, `mayTakeControl`, `siteWatch`,
// `splitRoutes`) are left absent for the later steps.
//
// The flags the application derives problems from are written even when
// false; `signInBlocked`, `proxyElsewhere` and `closedUnseen` only when they
// say something, so older readers see no change when nothing is wrong.
FilterStatus statusFromReport(const FilterState::Report& report);

}  // namespace fenwarden
