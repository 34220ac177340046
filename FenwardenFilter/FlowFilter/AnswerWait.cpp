#include "FenwardenFilter/FlowFilter/AnswerWait.h"

namespace fenwarden {

AnswerWait& AnswerWait::shared() {
    static AnswerWait* const wait = new AnswerWait;  // never freed: flows are held until the process ends
    return *wait;
}

void AnswerWait::recheck() {}

}  // namespace fenwarden
