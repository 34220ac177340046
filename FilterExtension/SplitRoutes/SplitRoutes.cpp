#include "FilterExtension/SplitRoutes/SplitRoutes.h"

namespace fenwarden {
namespace {

// Stands in until split routes are built: there are no routes to review.
class NoSplitRoutes final : public SplitRoutes {
public:
    void changed() override {}
};

}  // namespace

SplitRoutes& SplitRoutes::shared() {
    static SplitRoutes* const instance = new NoSplitRoutes;  // lives as long as the process
    return *instance;
}

}  // namespace fenwarden
