#pragma once

// Decisions as short texts, so that a failing table row shows what it got.

#include <string>

#include "FenwardenRules/Policy/Policy.h"

namespace fenwarden {

inline std::string describe(const Policy::Decision& decision) {
    switch (decision.verdict) {
        case Policy::Decision::Verdict::allow: return "allow(" + std::string(toString(decision.reason)) + ")";
        case Policy::Decision::Verdict::block: return "block";
        case Policy::Decision::Verdict::wait: return "wait";
        case Policy::Decision::Verdict::refuse: return "refuse";
    }
    return "?";
}

// Used by GoogleTest to print decisions in failure messages.
inline void PrintTo(const Policy::Decision& decision, std::ostream* stream) { *stream << describe(decision); }

}  // namespace fenwarden
