/*
 * Shows a box of programs above a box with one switch, both filled from the model. The constructor
 * builds the fixed parts and then calls refresh, which it also hands to ViewRefresh for later
 * calls. Refresh turns the model's state into lines through SecureConnectionTab and adds a row or
 * a note for each. The switch writes straight to the model, while a decision on a program goes out
 * through its row.
 */
#include "Fenwarden/SettingsWindow/Views/SecureConnectionPage.h"

#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/SettingsWindow/SecureConnectionTab.h"
#include "Fenwarden/SettingsWindow/Views/SecureConnectionRow.h"

namespace fenwarden {

namespace {

constexpr int iconSize = 20;

Line* lineOf(QWidget* view) {
    auto* line = new Line(Qt::AlignVCenter);
    line->add(view, 1);
    return line;
}

}  // namespace

// modelRefresh is declared last in the class, so it is destroyed before the fields its callback
// uses.
SecureConnectionPage::SecureConnectionPage(UIModel& model, QWidget* parent)
    : QWidget(parent), model(model), modelRefresh(model, [this] { refresh(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new Page(this);
    layout->addWidget(page);
    programBox = new Box({
        .title = platform::localized("Programs of the secure connection"),
        .note = localizedFormat("%@ finds by technical signs the programs that can set up the secure connection. "
                                "Allow direct connections to servers only to those through which you set it up.",
                                "Fenwarden"),
    });
    page->add(programBox);
    auto* server = new Box({});
    serverSwitch = new SwitchLine(
        {.title = platform::localized("Allow direct connections to the Fenwarden server"),
         .detail = platform::localized("The program's website and services will be available without a secure connection.")},
        model.allowServer.get(), [this](bool on) { this->model.allowServer = on; });
    server->addRow(serverSwitch);
    page->add(server);
    refresh();
}

void SecureConnectionPage::refresh() {
    // Must come before the early return, whose comparison leaves the switch's value out.
    serverSwitch->setOn(model.allowServer.get());
    const auto& programs = model.secureConnectionApps.get();
    const bool searching = model.searchingPrograms.get();
    const bool unreachable = model.filterUnreachable.get();
    // `filled` forces the first pass: an empty list with both flags false equals the initial
    // fields, and the box would otherwise stay unfilled.
    if (filled && programs == shownPrograms && searching == shownSearching && unreachable == shownUnreachable) return;
    filled = true;
    shownPrograms = programs;
    shownSearching = searching;
    shownUnreachable = unreachable;
    programBox->clearRows();
    for (const auto& line : SecureConnectionTab::lines(programs, searching, unreachable)) {
        if (std::holds_alternative<SecureConnectionTab::NoneFound>(line)) {
            programBox->addRow(lineOf(new ProgramListNote(platform::localized("No such programs found yet."), false, iconSize)));
        } else if (const auto* program = std::get_if<SecureConnectionTab::Program>(&line)) {
            // The line carries an index into `programs`, so both must come from the same reading
            // of the model. The row copies the item and doesn't depend on the list afterwards.
            programBox->addRow(lineOf(new SecureConnectionRow(programs[program->index], model, iconSize)));
        } else if (std::holds_alternative<SecureConnectionTab::Unreachable>(line)) {
            programBox->addRow(lineOf(new ProgramListNote(platform::localized("The filter isn't reachable"), false, iconSize)));
        } else {
            // Whatever kind is left counts as searching, so a new kind of line needs its own
            // branch above.
            programBox->addRow(lineOf(new ProgramListNote(platform::localized("Searching…"), true, iconSize)));
        }
    }
}

}  // namespace fenwarden
