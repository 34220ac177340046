#include "FilterExtension/Host/FlowHostFactory.h"

namespace fenwarden {

std::shared_ptr<platform::FlowHostControl> FlowHostFactory::make() { return nullptr; }

}  // namespace fenwarden
