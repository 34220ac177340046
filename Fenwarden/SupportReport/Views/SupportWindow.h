#pragma once

#include <memory>

#include "Fenwarden/Core/WindowPlace.h"
#include "Fenwarden/SupportReport/SupportForm.h"

namespace fenwarden {

class SupportView;

// The problem report's window: made once by the form and placed where it
// was last left ("support"). Closing it only hides it, so what the user
// typed is there when it shows again. Main thread only.
class SupportWindow final : public SupportForm::Window {
public:
    SupportWindow(SupportForm& form, WindowPlaces& places);
    ~SupportWindow() override;

    // Shows the application in the task switcher and brings the window to
    // the front.
    void show() override;
    void close() override;

    SupportView& view() const { return *root; }

private:
    std::unique_ptr<SupportView> root;
};

// What the application's form makes its window with; `places` keeps where
// it was left.
SupportForm::WindowMaker supportWindowMaker(WindowPlaces& places = WindowPlaces::shared());

}  // namespace fenwarden
