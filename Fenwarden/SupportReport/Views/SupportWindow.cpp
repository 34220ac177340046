/*
 * Owns the report view as a top-level window, restores its saved place, and supplies the factory
 * through which the form creates it.
 */
#include "Fenwarden/SupportReport/Views/SupportWindow.h"

#include "Fenwarden/Core/DockPresence.h"
#include "Fenwarden/PlatformUI/WindowPlacement.h"
#include "Fenwarden/SupportReport/Views/SupportView.h"

namespace fenwarden {

SupportWindow::SupportWindow(SupportForm& form, WindowPlaces& places) : root(std::make_unique<SupportView>(form)) {
    restoreWindowPlace(*root, "support", places);
}

// Defined here because destroying the unique_ptr needs SupportView's full type, which the header
// only declares.
SupportWindow::~SupportWindow() = default;

void SupportWindow::show() {
    DockPresence::shared().show();
    root->show();
    root->raise();
    root->activateWindow();
}

void SupportWindow::close() { root->close(); }

SupportForm::WindowMaker supportWindowMaker(WindowPlaces& places) {
    // Captured by reference: `places` must outlive the returned maker.
    return [&places](SupportForm& form) { return std::make_unique<SupportWindow>(form, places); };
}

}  // namespace fenwarden
