#pragma once

#include <vector>

#include <QWidget>

#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

namespace fenwarden {

class Box;
class SwitchLine;
class UIModel;

// The programs that can set up the secure connection, each with its
// decision, and the switch that lets the product's own server be reached
// directly.
class SecureConnectionPage final : public QWidget {
public:
    explicit SecureConnectionPage(UIModel& model, QWidget* parent = nullptr);

    void refresh();
    Box& programs() { return *programBox; }
    SwitchLine& allowServer() { return *serverSwitch; }

private:
    UIModel& model;
    Box* programBox;
    SwitchLine* serverSwitch;
    // What the box shows, so an unchanged list keeps its rows.
    std::vector<SecureConnectionItem> shownPrograms;
    bool shownSearching = false;
    bool shownUnreachable = false;
    bool filled = false;
    ViewRefresh modelRefresh;
};

}  // namespace fenwarden
