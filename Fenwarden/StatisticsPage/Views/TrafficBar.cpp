/*
 * Reckons and paints the bar of one row. The arithmetic is in parts, which needs no widget, and
 * paintEvent fills what it returns. Both colours are clipped to one capsule, so they meet in a
 * straight edge and share its rounded ends.
 */
#include "Fenwarden/StatisticsPage/Views/TrafficBar.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

#include "Fenwarden/StatisticsPage/Views/StatisticsLook.h"

namespace fenwarden {

namespace {

constexpr double leastFrame = 3;

void capsule(QPainterPath& path, const QRectF& rect) {
    const double radius = rect.height() / 2;
    path.addRoundedRect(rect, radius, radius);
}

}  // namespace

TrafficBar::Parts TrafficBar::parts(const Values& values, double width) {
    const double fraction = double(values.amount) / double(std::max<int64_t>(values.of, 1));
    const double filled = std::max(0.0, width) * std::clamp(fraction, 0.0, 1.0);
    double secure = 0;
    if (!values.route) {
        // In doubles: the sum of two counts near the limit must not wrap.
        const double both = double(values.secure) + double(values.direct);
        secure = both < 1 ? 0 : filled * std::max(0.0, double(values.secure)) / both;
    } else if (*values.route == TrafficRoute::secure) {
        secure = filled;
    }
    secure = std::clamp(secure, 0.0, filled);
    // Only the frame has a minimum: a filled length of 1 stays 1 wide inside a capsule of 3.
    return {secure, std::max(filled - secure, 0.0), std::max(leastFrame, filled)};
}

TrafficBar::TrafficBar(Values values, int height, QWidget* parent) : QWidget(parent), shown(values) {
    setFixedHeight(height);
    setMinimumWidth(int(leastFrame));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TrafficBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double height = this->height();
    QPainterPath track;
    capsule(track, QRectF(0, 0, width(), height));
    painter.fillPath(track, textColourAt(palette(), 0.06));
    const Parts painted = parts(shown, width());
    QPainterPath frame;
    capsule(frame, QRectF(0, 0, painted.frame, height));
    painter.setClipPath(frame);
    painter.fillRect(QRectF(0, 0, painted.secure, height), routeColour(TrafficRoute::secure, palette()));
    painter.fillRect(QRectF(painted.secure, 0, painted.direct, height), routeColour(TrafficRoute::direct, palette()));
}

}  // namespace fenwarden
