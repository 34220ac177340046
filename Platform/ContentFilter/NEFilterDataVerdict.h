#pragma once

#include <cstddef>

#include "Platform/ContentFilter/NEFilterVerdict.h"

namespace platform {

// The answer to bytes shown to a data callback, for that direction of the flow.
//
// `NEFilterDataVerdict(passBytes, peekBytes)` counts from the offset of the
// bytes just shown: the first `passBytes` bytes from there go on unseen (also
// bytes not sent yet, when `passBytes` reaches past what was shown), and the
// next call shows up to `peekBytes` bytes that follow them. Passing 0 shows the
// same bytes again from the same offset, with whatever was sent since appended,
// once there is more to show.
//
// `allow()` lets the rest of this direction go unseen; `drop()` closes the
// flow; `pause()` holds this direction until the provider resumes the flow with
// another data verdict, which then counts from the same offset.
class NEFilterDataVerdict : public NEFilterVerdict {
public:
    enum class Kind { allow, drop, pause, passAndPeek };

    NEFilterDataVerdict(size_t passBytes, size_t peekBytes)
        : verdictKind(Kind::passAndPeek), passCount(passBytes), peekCount(peekBytes) {}

    static NEFilterDataVerdict allow() { return NEFilterDataVerdict(Kind::allow); }
    static NEFilterDataVerdict drop() { return NEFilterDataVerdict(Kind::drop); }
    static NEFilterDataVerdict pause() { return NEFilterDataVerdict(Kind::pause); }

    Kind kind() const { return verdictKind; }
    // Zero unless the kind is `passAndPeek`.
    size_t passBytes() const { return passCount; }
    size_t peekBytes() const { return peekCount; }

    bool operator==(const NEFilterDataVerdict&) const = default;

private:
    explicit NEFilterDataVerdict(Kind kind) : verdictKind(kind) {}

    Kind verdictKind;
    size_t passCount = 0;
    size_t peekCount = 0;
};

}  // namespace platform
