#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <QPushButton>
#include <QWidget>

#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

class QMenu;

namespace fenwarden {

class Box;
class EditableList;
class ErrorText;
class Page;
class RulesTab;
class Warning;

// The programs tab inside the page's box: the denied programs, "Add
// Program…", the refusal and the proxy warning.
class ProgramsTab final : public QWidget {
    Q_OBJECT

public:
    // Shows a location in the file manager.
    using Reveal = std::function<void(const std::filesystem::path& path)>;

    ProgramsTab(RulesTab& tab, Box& box, Reveal reveal);

    static void fill(RulesTab& tab, Page& page, Box& box);
    // The file manager with the location selected, else its folder opened.
    static void revealProgram(const std::filesystem::path& path);

    // None while no program is denied.
    EditableList* list() const { return shownList; }
    ErrorText& refusal() const { return *refused; }
    Warning& proxyWarning() const { return *proxy; }
    // The row menu of the program at `index`.
    void fillMenu(size_t index, QMenu& menu);

private:
    void refresh();
    QWidget* makeRow(const ProgramItem& program);

    RulesTab& tab;
    Reveal reveal;
    QWidget* empty;
    EditableList* shownList = nullptr;
    double shownHeight = 0;
    std::vector<ProgramItem> shown;
    ErrorText* refused;
    Warning* proxy;
    ViewRefresh modelRefresh;
    ViewRefresh tabRefresh;
};

}  // namespace fenwarden
