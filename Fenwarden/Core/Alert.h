#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fenwarden {

// A dialog as a value: what it says and its buttons, in the order shown.
struct Alert {
    enum class Style { warning, informational, critical };

    struct Button {
        std::string title{};
        bool isDefault = false;    // answers Return
        bool destructive = false;  // loses data
        bool cancel = false;       // answers Escape

        bool operator==(const Button&) const = default;
    };

    std::string message{};
    std::string informativeText{};
    std::vector<Button> buttons{};
    Style style = Style::warning;

    // The answer for the button at `index`.
    static constexpr int firstButton = 1000;
    static int response(size_t index) { return firstButton + static_cast<int>(index); }

    bool operator==(const Alert&) const = default;
};

}  // namespace fenwarden
