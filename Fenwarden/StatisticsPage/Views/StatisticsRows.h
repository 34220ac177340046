#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "Fenwarden/Core/TrafficChoices.h"
#include "Fenwarden/StatisticsPage/Reached.h"
#include "Fenwarden/StatisticsPage/StatisticsTab.h"

class QHBoxLayout;

namespace fenwarden {

// Marks a row that opens: "chevron.right", turned down while open, and
// still taking its place, unseen, on rows that do not open.
class Chevron final : public QWidget {
public:
    explicit Chevron(std::optional<bool> opened, QWidget* parent = nullptr);

    std::optional<bool> opened() const { return state; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<bool> state;
};

// A row of the statistics lists: what stands before the name, the name in
// a column 190 wide, the bar, and the amount 72 wide at the trailing end.
// Its tooltip gives both routes' bytes; a click anywhere on it, or Space
// or Return while it has the focus, runs `onClick`, when there is one. Rows are of fixed heights, so that a list
// knows where each one stands before it builds it.
class StatisticsRow final : public QWidget {
public:
    enum class Kind { program, programWithLocation, address, country, sub };

    static constexpr int nameWidth = 190;
    static constexpr int amountWidth = 72;
    static constexpr int subIndent = 36;

    // The row's height, with the divider above it when `divided`.
    static int height(Kind kind, bool divided);

    static StatisticsRow* program(const StatisticsTab::ShownProgram& shown, std::optional<TrafficRoute> route,
                                  int64_t most, std::optional<bool> opened);
    static StatisticsRow* address(const stats::Reached::Item& item, std::optional<TrafficRoute> route, int64_t most,
                                  bool opened);
    static StatisticsRow* country(const stats::Reached::Item& item, std::optional<TrafficRoute> route, int64_t most);
    // Under an opened program: an address by its name.
    static StatisticsRow* addressOfProgram(const stats::Reached::Item& item, std::optional<TrafficRoute> route,
                                           int64_t parent);
    // Under an opened address: a program by its icon and name.
    static StatisticsRow* programOfAddress(const stats::Reached::Item& item, std::optional<TrafficRoute> route,
                                           int64_t parent);

    Kind kind() const { return rowKind; }
    // The address, program key or country code the row shows.
    const std::string& id() const { return bytes.id; }
    void setDivided(bool divided);
    void setOnClick(std::function<void()> click);
    bool takesClicks() const { return bool(onClick); }
    // The chevron, none on rows without one.
    Chevron* chevron() const { return mark; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    StatisticsRow(Kind kind, const stats::Reached::Item& bytes);
    void finish(QWidget* name, int64_t amount, int64_t of, std::optional<TrafficRoute> route, int barHeight);
    void place();
    void click();

    Kind rowKind;
    stats::Reached::Item bytes;
    bool divided = false;
    std::function<void()> onClick;
    QHBoxLayout* line;
    Chevron* mark = nullptr;
};

// How an address shows: "*" as "Other addresses", any other one shortened
// in its middle with the whole of it as the tooltip.
QWidget* makeAddressName(const std::string& address, QWidget* parent = nullptr);

}  // namespace fenwarden
