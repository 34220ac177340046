#pragma once

#include "Platform/ContentFilter/NEFilterAction.h"

namespace platform {

class NEFilterNewFlowVerdict;
class NEFilterDataVerdict;

// What a verdict does, as the reports of its flow tell it; `invalid` for a pause.
NEFilterAction actionOf(const NEFilterNewFlowVerdict& verdict);
NEFilterAction actionOf(const NEFilterDataVerdict& verdict);

}  // namespace platform
