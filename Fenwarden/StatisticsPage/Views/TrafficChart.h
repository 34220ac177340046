#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "Fenwarden/Core/TrafficChoices.h"
#include "Fenwarden/StatisticsPage/ChartGeometry.h"
#include "Fenwarden/StatisticsPage/Summary.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

class Readout;

// The period's stacked bars by hour, day or month, secure below and direct
// above, with byte sizes up the side and dates below; the bucket under the
// pointer gets a faint rule and a readout, and a click on a bar reports its
// start. Without traffic it shows only the text it is given. What it draws
// comes from `ChartGeometry`; its only state of its own is the hovered
// bucket.
class TrafficChart final : public QWidget {
public:
    static constexpr int chartHeight = 160;

    explicit TrafficChart(std::function<void(platform::Date)> select, QWidget* parent = nullptr);

    // A new period forgets the hovered bucket.
    void setData(stats::Summary summary, TrafficPeriod period, std::optional<platform::Date> selected,
                 const std::string& noTrafficText);

    std::optional<platform::Date> hovered() const { return hoveredStart; }
    ChartGeometry::Plot plot() const;
    // Shown while a bucket with traffic is hovered.
    Readout& readout() { return *panel; }
    // The x of a date in the chart's coordinates, none off the axis.
    std::optional<double> xOf(platform::Date date) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<ChartGeometry::XAxis> axis() const;
    void track(double x);
    void setHovered(std::optional<platform::Date> start);
    void placeReadout();
    void paintEmpty(QPainter& painter);
    void paintYAxis(QPainter& painter, const ChartGeometry::Plot& area, const ChartGeometry::YAxis& values);
    void paintBars(QPainter& painter, const ChartGeometry::Plot& area, const ChartGeometry::XAxis& x,
                   const ChartGeometry::YAxis& values);
    void paintXAxis(QPainter& painter, const ChartGeometry::Plot& area, const ChartGeometry::XAxis& x);
    void paintHover(QPainter& painter, const ChartGeometry::Plot& area, const ChartGeometry::XAxis& x);
    int yLabelWidth() const;

    std::function<void(platform::Date)> select;
    stats::Summary summary{};
    TrafficPeriod period = TrafficPeriod::week;
    std::optional<platform::Date> selected{};
    QString noTraffic{};
    std::optional<platform::Date> hoveredStart{};
    Readout* panel;
};

}  // namespace fenwarden
