#pragma once

#include <span>
#include <string>
#include <string_view>

#include "Platform/Logging/LogArgument.h"

namespace platform {

// Renders a unified-log format string with its arguments.
//
// Conversions: %d %i %u %x %X %o with the length modifiers h, hh, l, ll, q, j,
// z, t; %f %F %e %E %g %G; %s and %@ for text; %% for a percent sign; flags,
// width and precision as in printf. Annotations in braces after the percent
// sign: "public", "private", "mask.hash" (private) and "bool" (%{bool}d
// renders true or false).
//
// Privacy: text conversions (%s, %@) are private unless marked public; numbers
// are public unless marked private. A private argument never appears in the
// result: it renders as a short hash of its text, salted once per process, so
// the same value gives the same hash within a run and nothing across runs.
//
// A missing argument or one whose kind does not fit its conversion renders as
// "<?>"; arguments left over are ignored. Rendering never fails.
//
// `LogPrivacy::shown` renders private arguments like public ones, for lines
// that only the account that runs the process sees.
enum class LogPrivacy { masked, shown };
std::string renderLogMessage(std::string_view format, std::span<const LogArgument> arguments,
                             LogPrivacy privacy = LogPrivacy::masked);

// How every logger of the process renders private arguments; masked unless
// the process says otherwise.
LogPrivacy processLogPrivacy();
void setProcessLogPrivacy(LogPrivacy privacy);

// The masked form of a private value as it appears in rendered lines.
std::string maskedLogValue(std::string_view text);

}  // namespace platform
