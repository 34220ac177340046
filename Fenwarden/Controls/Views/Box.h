#pragma once

#include <optional>
#include <string>

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "Fenwarden/Controls/ControlRules.h"

namespace fenwarden {

class LimitsButton;

// One section of a page: a header (title with an optional limitations
// button, and a note), rounded rows, and a footer note.
class Box final : public QWidget {
public:
    struct Texts {
        std::optional<std::string> title{};
        std::optional<std::string> note{};
        // Rich text, shown instead of `note` when given.
        std::optional<std::string> symbolNote{};
        std::optional<std::string> limits{};
        std::optional<std::string> footer{};
        // The rows take the accent colour faintly.
        bool targeted = false;
    };

    explicit Box(Texts texts, QWidget* parent = nullptr);

    // Rows, with a separator between each two.
    void addRow(QWidget* row);
    void clearRows();
    // Hides or shows an added row; separators stand only between shown rows.
    void setRowShown(QWidget* row, bool shown);
    // While a drag is over the box.
    void setTargeted(bool targeted);
    int rowCount() const;

    // The header, none when it shows nothing.
    QWidget* header() const { return headerView; }
    QLabel* note() const { return noteLabel; }
    LimitsButton* limits() const { return limitsButton; }

private:
    class Rows;

    QWidget* headerView = nullptr;
    QLabel* noteLabel = nullptr;
    LimitsButton* limitsButton = nullptr;
    Rows* rows;
};

}  // namespace fenwarden
