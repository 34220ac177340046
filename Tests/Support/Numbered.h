#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A name followed by a number, as test data names its many entries ("h0",
// "h1", …). Appended: GCC 12 at -O3 misreads "h" + std::to_string(n) as an
// overlapping copy.
inline std::string numbered(std::string_view name, long long number) {
    return std::string(name).append(std::to_string(number));
}

}  // namespace testsupport
