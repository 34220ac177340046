#pragma once

#include <optional>

#include <QLabel>

#include "Fenwarden/Core/UIActions.h"

namespace fenwarden {

// The line under an add field: the outcome's message, red when it failed;
// nothing without one.
class AddNote final : public QLabel {
public:
    explicit AddNote(QWidget* parent = nullptr);

    void show(const std::optional<AddResult>& result);
};

}  // namespace fenwarden
