#pragma once

#include <optional>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

// The program that started a process, as the system tells it: where a
// process works for another (a page loader for its browser or the sign-in
// window), the flow filter counts its flows as that program's.
struct ProcessParent {
    ProcessParent() = delete;

    // The audit token of the parent of the process `child` names, while that
    // process still runs; none once either is gone, and none when the
    // parent's id now names a process that started after the child (the
    // parent ended and its id was reused).
    static std::optional<platform::Bytes> tokenOf(platform::ByteSpan child);
};

}  // namespace fenwarden
