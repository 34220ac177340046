#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include "Fenwarden/PlatformUI/ViewRefresh.h"
#include "Fenwarden/Updates/UpdateState.h"

namespace fenwarden {

// The update window's content: the application's icon (with a warning
// badge when blocked or failed) beside a column that shows the state's
// phase, 520 wide and as tall as what it shows. Its buttons call the state's
// callbacks; the state's changes redraw it on the next turn of the main
// queue. Main thread only.
class UpdateView final : public QWidget {
public:
    static constexpr int viewWidth = 520;
    static constexpr double notesLimit = 140;

    explicit UpdateView(UpdateState& state, QWidget* parent = nullptr);

    // The notes' scroll area is max(1, min(h, 140)) high for a list h high.
    static int notesAreaHeight(double listHeight);

    // The height the notes' list reported last; 0 until it is measured.
    double notesHeight() const { return measuredNotes; }
    // The notes' list reports its height.
    void notesMeasured(double height);

    // What the phase shows, for tests and keys.
    QLabel& title() const { return *titleLabel; }
    bool showsBadge() const { return badge; }
    const std::vector<QPushButton*>& buttons() const { return shownButtons; }
    QPushButton* defaultButton() const { return returnButton; }
    QPushButton* escapeButton() const { return cancelButton; }
    QScrollArea* notesArea() const { return notes; }
    QWidget* notesList() const { return noteColumn; }
    QProgressBar* progressBar() const { return progress; }
    QLabel* byteLine() const { return bytes; }
    // Every text the column shows, top to bottom, buttons left out.
    std::vector<std::string> texts() const;

private:
    class Icon;

    void refresh();
    void rebuild();
    void showProgress();
    void fitHeight();
    QWidget* makeNotes(const std::string& text);
    QWidget* makeButtons();
    QPushButton* addButton(std::string_view title, std::function<void()> action);

    UpdateState& state;
    Icon* icon;
    QWidget* column = nullptr;
    QLabel* titleLabel = nullptr;
    bool badge = false;
    std::vector<QPushButton*> shownButtons;
    QPushButton* returnButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QScrollArea* notes = nullptr;
    QWidget* noteColumn = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* bytes = nullptr;
    double measuredNotes = 0;
    // What the column was built for; only the progress changes in place.
    struct Shape {
        UpdateState::Phase phase;
        std::string newVersion;
        std::optional<std::string> notes;
        bool sized = false;
        bool operator==(const Shape&) const = default;
    };
    std::optional<Shape> built;
    ViewRefresh refresher;
};

}  // namespace fenwarden
