/*
 * Decides from a verdict's case alone whether to refuse a flow; a pending or unmeasurable exit
 * does not refuse.
 */
#include "FenwardenFilter/FilterBase/SiteExit.h"

namespace fenwarden {

bool SiteExit::Verdict::refuses() const {
    switch (verdictCase) {
        case Case::notMet:
        case Case::notMetInTurn:
            return true;
        case Case::met:
        case Case::pending:
        case Case::unmeasurable:
            return false;
    }
    return false;
}

}  // namespace fenwarden
