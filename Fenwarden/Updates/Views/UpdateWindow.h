#pragma once

#include <functional>

#include <QWidget>

#include "Fenwarden/Updates/UpdateState.h"

namespace fenwarden {

class UpdateView;

// The update window: titled "Fenwarden", closable only, holding the update
// view. Return presses the phase's default button and Escape its cancel
// button. `closed` runs whenever the window closes, by the user or not.
class UpdateWindow final : public QWidget {
public:
    UpdateWindow(UpdateState& state, std::function<void()> closed);

    UpdateView& view() const { return *content; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    UpdateView* content;
    std::function<void()> closed;
};

}  // namespace fenwarden
