#pragma once

#include <algorithm>
#include <vector>

namespace fenwarden::benchmarks {

// The value below which `share` of the measurements fall; 0 for none.
inline double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    const auto at = values.begin() + static_cast<long>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

}  // namespace fenwarden::benchmarks
