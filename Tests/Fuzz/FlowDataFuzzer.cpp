/*
 * Runs each libFuzzer input through one FlowDataWorld kept for the whole process and aborts on an
 * unsound verdict. Log records are discarded.
 */
#include <cstdlib>
#include <memory>

#include "Fuzz/FlowDataFuzzTargets.h"
#include "Platform/Logging/LogSink.h"

namespace {

class NullSink : public platform::LogSink {
public:
    void write(const platform::LogRecord&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Comes before the world, so that building it logs nothing either.
    static const auto quiet = platform::replaceLogSink(std::make_shared<NullSink>());
    static flowdatafuzz::FlowDataWorld world(platform::Clock::current());
    if (!world.run(platform::ByteSpan(data, size))) std::abort();
    return 0;
}
