#include "FilterExtension/Host/TamselWatch.h"

namespace fenwarden {
namespace {

// Stands in until the sibling edition's files are watched: it never starts a
// watch, so `changed` is never called and the filter never yields.
class UnwatchedTamsel final : public TamselWatch {
public:
    void start() override {}
    bool protecting() override { return false; }
};

}  // namespace

TamselWatch& TamselWatch::shared() {
    static TamselWatch* const instance = new UnwatchedTamsel;  // lives as long as the process
    return *instance;
}

}  // namespace fenwarden
