/*
 * Draws a summary as stacked bars and follows the pointer over them. setData stores the summary,
 * the period and the selection, and the plot area and the axes are worked out from these whenever
 * they are needed, so they cannot fall behind the data. Pointer positions go through track to
 * setHovered, whose stored start drives both the readout panel and the hover band. A click only
 * calls `select`; the selection drawn here changes when the owner passes a new one to setData.
 */
#include "Fenwarden/StatisticsPage/Views/TrafficChart.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsCards.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsLook.h"

namespace fenwarden {

namespace {

constexpr double labelGap = 6;
constexpr double topRoom = 6;
// A bar takes this much of its hour, day or month.
constexpr double barShare = 0.6;

QFont labelFont() { return textFont(TextStyle::caption); }

}  // namespace

TrafficChart::TrafficChart(std::function<void(platform::Date)> select, QWidget* parent)
    : QWidget(parent), select(std::move(select)), panel(new Readout(this)) {
    // Without tracking, Qt sends move events only while a button is held, and hovering would show
    // nothing.
    setMouseTracking(true);
    setFixedHeight(chartHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    panel->hide();
}

void TrafficChart::setData(stats::Summary given, TrafficPeriod newPeriod, std::optional<platform::Date> newSelected,
                           const std::string& noTrafficText) {
    // A start hovered in one period need not be a start in another, so it is dropped here. Within
    // the same period it is kept and checked against the new buckets below.
    if (newPeriod != period) hoveredStart.reset();
    summary = std::move(given);
    period = newPeriod;
    selected = newSelected;
    noTraffic = qText(noTrafficText);
    setAccessibleName(ChartGeometry::isEmpty(summary) ? noTraffic
                                                      : qText(ChartGeometry::accessibilityLabel(period)));
    setHovered(ChartGeometry::hovered(summary, hoveredStart));
    // setHovered returns early when the start is unchanged, yet the figures or the selection may
    // be new, so the readout is placed here in any case.
    placeReadout();
    update();
}

// Leaves room for the y labels at the leading edge and the x labels below. With labels 40 wide and
// 13 high, the plot starts at x 46 and ends 19 above the bottom. The lower edge never rises above
// the upper one, so the plot's height is not negative.
ChartGeometry::Plot TrafficChart::plot() const {
    const double xLabels = QFontMetricsF(labelFont()).height() + labelGap;
    return {double(yLabelWidth()) + labelGap, topRoom, double(width()), std::max(topRoom, height() - xLabels)};
}

std::optional<ChartGeometry::XAxis> TrafficChart::axis() const {
    return ChartGeometry::xAxis(summary, period, plot().width());
}

// The axis counts from the plot's leading edge; adding minX turns that into the widget's
// coordinates. No axis, or a date without a place on it, gives nothing.
std::optional<double> TrafficChart::xOf(platform::Date date) const {
    const auto x = axis();
    if (!x) return std::nullopt;
    const auto position = x->x(date);
    if (!position) return std::nullopt;
    return *position + plot().minX;
}

// The widest tick label sets the width, so the plot's leading edge can move when the data changes.
int TrafficChart::yLabelWidth() const {
    const QFontMetrics metrics(labelFont());
    int widest = 0;
    for (const double tick : ChartGeometry::yAxis(summary).ticks) {
        widest = std::max(widest, metrics.horizontalAdvance(qText(ChartGeometry::yLabel(tick))));
    }
    return widest;
}

// Takes x in the widget's coordinates and does the reverse of xOf, subtracting minX before asking
// the axis for a date.
void TrafficChart::track(double x) {
    if (ChartGeometry::isEmpty(summary)) return setHovered(std::nullopt);
    const auto dates = axis();
    const auto date = dates ? dates->date(x - plot().minX) : std::nullopt;
    setHovered(ChartGeometry::hovered(summary, date));
}

// The early return spares a new readout and a repaint for pointer moves that leave the hovered
// start as it was.
void TrafficChart::setHovered(std::optional<platform::Date> start) {
    if (start == hoveredStart) return;
    hoveredStart = start;
    placeReadout();
    update();
}

void TrafficChart::placeReadout() {
    const auto dates = axis();
    const auto shown = dates ? ChartGeometry::readout(summary, period, hoveredStart, selected, plot(), *dates)
                             : std::nullopt;
    if (!shown || ChartGeometry::isEmpty(summary)) {
        panel->hide();
        return;
    }
    panel->setContents({shown->title, shown->secure, shown->direct, shown->hint});
    panel->move(int(std::lround(shown->left)), int(std::lround(shown->top)));
    panel->raise();
}

void TrafficChart::mouseMoveEvent(QMouseEvent* event) { track(event->position().x()); }

// Tracks first, so that the click is judged by the place of the release and not by an earlier
// move. Where clickSelects gives nothing, the click has no effect.
void TrafficChart::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    track(event->position().x());
    if (const auto start = ChartGeometry::clickSelects(summary, period, hoveredStart)) select(*start);
}

void TrafficChart::leaveEvent(QEvent*) { setHovered(std::nullopt); }

// The plot's width follows the widget's, so the readout has to move with it; Qt itself asks for
// the repaint.
void TrafficChart::resizeEvent(QResizeEvent*) { placeReadout(); }

void TrafficChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (ChartGeometry::isEmpty(summary)) return paintEmpty(painter);
    const auto area = plot();
    const auto dates = axis();
    if (!dates) return;
    const auto values = ChartGeometry::yAxis(summary);
    // The order is the stacking: grid lines lie under the bars, and the translucent hover band
    // goes over them last.
    paintYAxis(painter, area, values);
    paintBars(painter, area, *dates, values);
    paintXAxis(painter, area, *dates);
    paintHover(painter, area, *dates);
}

void TrafficChart::paintEmpty(QPainter& painter) {
    painter.setPen(tintColour(palette(), Tint::secondary));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, noTraffic);
}

void TrafficChart::paintYAxis(QPainter& painter, const ChartGeometry::Plot& area, const ChartGeometry::YAxis& values) {
    painter.setFont(labelFont());
    const QFontMetricsF metrics(labelFont());
    for (const double tick : values.ticks) {
        // Widget coordinates grow downwards, so values are taken off the lower edge: a tick of 50
        // with a top of 100, in a plot from 6 to 106, lies at 56.
        const double y = area.maxY - tick / values.top * (area.maxY - area.minY);
        painter.setPen(QPen(textColourAt(palette(), 0.12), 0.5));
        painter.drawLine(QPointF(area.minX, y), QPointF(area.maxX, y));
        painter.setPen(tintColour(palette(), Tint::secondary));
        const QRectF label(0, y - metrics.height() / 2, area.minX - labelGap, metrics.height());
        painter.drawText(label, Qt::AlignRight | Qt::AlignVCenter, qText(ChartGeometry::yLabel(tick)));
    }
}

void TrafficChart::paintBars(QPainter& painter, const ChartGeometry::Plot& area, const ChartGeometry::XAxis& x,
                             const ChartGeometry::YAxis& values) {
    const Calendar calendar = Calendar::current();
    const auto unit = ChartGeometry::unit(period);
    const double height = area.maxY - area.minY;
    const auto scaled = [&](int64_t bytes) { return double(std::max<int64_t>(bytes, 0)) / values.top * height; };
    painter.setPen(Qt::NoPen);
    for (const auto& bucket : summary.buckets) {
        const auto start = x.x(bucket.start);
        // The end comes from the calendar, not from a fixed length, so a slot for a month of 28
        // days is narrower than one for 31. If the calendar gives no date, the slot is 0 wide and
        // the bar falls back to 1.
        const auto end = x.x(calendar.adding(unit, 1, bucket.start).value_or(bucket.start));
        if (!start || !end) continue;
        const double slot = *end - *start;
        const double barWidth = std::max(1.0, slot * barShare);
        // Centres the bar in its slot: a slot of 20 holds a bar of 12 with 4 free on both sides.
        const double left = area.minX + *start + (slot - barWidth) / 2;
        const double secure = scaled(bucket.secure);
        const double direct = scaled(bucket.direct);
        painter.setOpacity(ChartGeometry::opacity(bucket, selected));
        painter.setBrush(routeColour(TrafficRoute::secure, palette()));
        painter.drawRect(QRectF(left, area.maxY - secure, barWidth, secure));
        painter.setBrush(routeColour(TrafficRoute::direct, palette()));
        // Direct traffic is stacked on top of the secure part, so the bar's full height is the sum
        // of both.
        painter.drawRect(QRectF(left, area.maxY - secure - direct, barWidth, direct));
    }
    // The opacity set for the last bucket would otherwise carry over to the x labels and the hover
    // band, which use the same painter.
    painter.setOpacity(1);
}

void TrafficChart::paintXAxis(QPainter& painter, const ChartGeometry::Plot& area, const ChartGeometry::XAxis& x) {
    painter.setFont(labelFont());
    painter.setPen(tintColour(palette(), Tint::secondary));
    const QFontMetricsF metrics(labelFont());
    for (const auto tick : ChartGeometry::ticks(summary, period)) {
        const auto position = x.x(tick);
        if (!position) continue;
        const QString text = qText(ChartGeometry::xLabel(tick, period));
        // The width limits how far a label may go: in a chart 300 wide, a text of 40 at a tick on
        // 295 would start at 275 and is moved back to 260. The upper limit is kept at 0 or more,
        // as std::clamp needs ordered bounds.
        const double textWidth = metrics.horizontalAdvance(text);
        // Hanging from its tick, kept inside the chart.
        const double left = std::clamp(area.minX + *position - textWidth / 2, 0.0, std::max(0.0, width() - textWidth));
        painter.drawText(QRectF(left, area.maxY + labelGap / 2, textWidth + 1, metrics.height()),
                         Qt::AlignLeft | Qt::AlignTop, text);
    }
}

// The band is one thick vertical line through the middle of the hovered bucket, as wide as the
// pen. Flat caps end it exactly at the plot's upper and lower edges. With no hovered bucket
// nothing is drawn.
void TrafficChart::paintHover(QPainter& painter, const ChartGeometry::Plot& area, const ChartGeometry::XAxis& x) {
    const auto bucket = summary.bucket(hoveredStart);
    if (!bucket) return;
    const auto position = x.x(stats::Summary::middle(bucket->start, ChartGeometry::unit(period)));
    if (!position) return;
    QPen rule(textColourAt(palette(), 0.08), ChartGeometry::hoverWidth(period), Qt::SolidLine, Qt::FlatCap,
              Qt::MiterJoin);
    rule.setMiterLimit(10);
    painter.setPen(rule);
    painter.drawLine(QPointF(area.minX + *position, area.minY), QPointF(area.minX + *position, area.maxY));
}

}  // namespace fenwarden
