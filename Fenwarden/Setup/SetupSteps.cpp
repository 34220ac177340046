#include "Fenwarden/Setup/SetupSteps.h"

#include <algorithm>
#include <cmath>

namespace fenwarden {

namespace {

constexpr std::string_view setupStepKey = "setupStep";

// A stored number of either kind; a Bool counts as 0 or 1, as the stored
// choices of the switches do.
std::optional<double> storedNumber(const platform::DefaultsValue::Dictionary& persisted) {
    const auto found = persisted.find(setupStepKey);
    if (found == persisted.end()) return std::nullopt;
    const auto& value = found->second;
    if (const auto* number = value.getIf<int64_t>()) return double(*number);
    if (const auto* number = value.getIf<double>()) return std::isnan(*number) ? std::nullopt : std::optional(*number);
    if (const auto* flag = value.getIf<bool>()) return *flag ? 1.0 : 0.0;
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> SetupSteps::step(SetupPage of) {
    const auto found = std::find(order.begin(), order.end(), of);
    if (found == order.end()) return std::nullopt;
    return int64_t(found - order.begin()) + 1;
}

int64_t SetupSteps::savedStep(const platform::DefaultsValue::Dictionary& persisted) {
    const auto number = storedNumber(persisted);
    if (!number) return 1;
    // Clamped as a number first, so that a huge value cannot overflow.
    return int64_t(std::clamp(std::trunc(*number), 1.0, double(order.size())));
}

}  // namespace fenwarden
