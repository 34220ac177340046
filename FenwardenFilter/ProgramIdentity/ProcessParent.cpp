/*
 * Goes from a child's audit token to its parent's, and checks by version and start time that each
 * id still names the process meant.
 */
#include "FenwardenFilter/ProgramIdentity/ProcessParent.h"

#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/Process.h"

namespace fenwarden {

std::optional<platform::Bytes> ProcessParent::tokenOf(platform::ByteSpan child) {
    const auto pid = platform::AuditToken::processID(child);
    const auto version = platform::AuditToken::processIDVersion(child);
    if (!pid || *pid < 1 || !version) return std::nullopt;
    const auto process = platform::Process::open(*pid);
    if (!process || process->version() != version) return std::nullopt;
    const auto stat = process->stat();
    const auto started = process->started();
    if (!stat || !started || stat->parent < 1) return std::nullopt;
    const auto parent = platform::Process::open(stat->parent);
    const auto parentStarted = parent ? parent->started() : std::nullopt;
    // Equal start times pass; only a parent younger than its child shows that the id was reused.
    // An unreadable start time gives none.
    if (!parentStarted || *parentStarted > *started) return std::nullopt;
    return parent->auditToken();
}

}  // namespace fenwarden
