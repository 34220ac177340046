/*
 * Opens a dialog and ties its deletion and end report to its finished signal; closing rejects the
 * dialog, so it ends along that path.
 */
#include "Fenwarden/ListPages/Views/SheetPresenting.h"

#include <utility>

namespace fenwarden {

QPointer<QDialog> presentSheet(QDialog* sheet, std::function<void()> ended) {
    if (!sheet) return nullptr;
    QObject::connect(sheet, &QDialog::finished, sheet, [sheet, ended = std::move(ended)] {
        // Deferred, because the sheet is still emitting finished here.
        sheet->deleteLater();
        ended();
    });
    sheet->open();
    return sheet;
}

void closeSheet(QPointer<QDialog>& sheet) {
    if (!sheet) return;
    QDialog* closing = sheet;
    sheet = nullptr;
    closing->reject();
}

}  // namespace fenwarden
