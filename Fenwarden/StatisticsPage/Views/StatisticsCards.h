#pragma once

#include <optional>
#include <string>

#include <QLabel>
#include <QWidget>

#include "Fenwarden/StatisticsPage/Reached.h"

namespace fenwarden {

// One of the page's three totals on a card: a title that always keeps two
// lines of room, so cards side by side line up, the bytes large, and a
// detail line.
class Total final : public QWidget {
public:
    explicit Total(QWidget* parent = nullptr);

    void setTotal(const stats::Total& total);
    QLabel& title() { return *titleLabel; }
    QLabel& bytes() { return *bytesLabel; }
    QLabel& detail() { return *detailLabel; }
    // The swatch of the card's route, none on the card of both.
    QWidget* swatch() const;

private:
    QWidget* swatches[2];
    QLabel* titleLabel;
    QLabel* bytesLabel;
    QLabel* detailLabel;
};

// The chart's floating panel for the bucket under the pointer: its title,
// the bytes of each route and an optional hint. 250 wide; the pointer
// passes through it.
class Readout final : public QWidget {
public:
    struct Contents {
        std::string title{};
        int64_t secure = 0;
        int64_t direct = 0;
        std::optional<std::string> hint{};
    };

    static constexpr int panelWidth = 250;

    explicit Readout(QWidget* parent = nullptr);

    void setContents(const Contents& contents);
    QLabel& title() { return *titleLabel; }
    QLabel& hint() { return *hintLabel; }
    QLabel& secure() { return *bytesLabels[0]; }
    QLabel& direct() { return *bytesLabels[1]; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* titleLabel;
    QLabel* bytesLabels[2];
    QLabel* hintLabel;
};

}  // namespace fenwarden
