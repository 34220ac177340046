#pragma once

#include <memory>

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "Fenwarden/ListPages/ProgramRuleSheet.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

namespace fenwarden {

class Box;
class FittedPage;
class SwitchLine;

// The program rule sheet, window-modal, 520 wide: the program, the switch
// of its rule and, while the rule is on, the programs under it now.
class ProgramRuleSheetView final : public QDialog {
public:
    ProgramRuleSheetView(std::unique_ptr<ProgramRuleSheet> sheet, QWidget* parent = nullptr);
    ~ProgramRuleSheetView() override;

    ProgramRuleSheet& state() { return *sheet; }
    SwitchLine& ruleSwitch() const { return *switchLine; }
    // Hidden while the rule is off.
    QWidget& underRule() const { return *section; }
    Box& lines() const { return *linesBox; }
    QPushButton& refreshButton() const { return *refreshing; }
    QPushButton& doneButton() const { return *doneButtonView; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeHeader();
    QWidget* makeLine(const ProgramRuleSheet::Line& line);
    void refresh();
    void showLines();

    std::unique_ptr<ProgramRuleSheet> sheet;
    FittedPage* page;
    SwitchLine* switchLine;
    QWidget* section;
    Box* linesBox;
    QPushButton* refreshing;
    QPushButton* doneButtonView;
    bool shownOnce = false;
    ViewRefresh sheetRefresh;
    ViewRefresh modelRefresh;
};

}  // namespace fenwarden
