/*
 * Builds one logger on first use, thread-safely through a function-local static, and never frees
 * it.
 */
#include "FenwardenFilter/FilterBase/FilterLog.h"

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"

namespace fenwarden {

const platform::Logger& FilterLog::main() {
    static const platform::Logger* const logger =
        new platform::Logger(FilterEnvironment::current().logSubsystem, "filter");
    return *logger;
}

}  // namespace fenwarden
