#pragma once

#include <QWidget>

namespace fenwarden {

class SetupState;

// The content of one setup page. Made when the page is shown and redrawn
// from the state on every change while it stays. Main thread only.
class SetupPageView : public QWidget {
public:
    explicit SetupPageView(SetupState& state, QWidget* parent = nullptr) : QWidget(parent), state(state) {}
    virtual void refresh() {}

protected:
    SetupState& state;
};

// The view of the state's current page, or of the carry-over view when it
// shows.
SetupPageView* makeSetupPage(SetupState& state);

}  // namespace fenwarden
