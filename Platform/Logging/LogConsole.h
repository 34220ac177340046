#pragma once

namespace platform {

// Whether log lines reach a terminal: the journal does not take them (see
// journalTakesLogs) and standard error is one, as when root runs the daemon
// by hand. The texts are the environment's values, null when unset.
bool logsReachTerminal(const char* journalStream, const char* invocationID, bool systemdBooted, int standardError);

// The same for this process's environment and standard error.
bool systemLogSinkReachesTerminal();

}  // namespace platform
