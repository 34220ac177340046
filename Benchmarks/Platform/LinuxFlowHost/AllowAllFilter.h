#pragma once

// The Linux flow host in this process with a provider that allows every
// flow: every new flow asked, its process found first. The caller must be in
// a network namespace of its own.

#include <memory>

namespace platform {
class NetfilterFlowHost;
}

namespace fenwarden::benchmarks {

class AllowAllFilter {
public:
    // `onWorkers`: a provider that answers only there, as one that cannot
    // answer at once has it.
    explicit AllowAllFilter(bool onWorkers = false);
    ~AllowAllFilter();
    AllowAllFilter(const AllowAllFilter&) = delete;
    AllowAllFilter& operator=(const AllowAllFilter&) = delete;

    // Answers whether the host started and its rules are in force.
    bool on();
    void off();

private:
    bool onWorkers;
    std::shared_ptr<platform::NetfilterFlowHost> host;
};

}  // namespace fenwarden::benchmarks
