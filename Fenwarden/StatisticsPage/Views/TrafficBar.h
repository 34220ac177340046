#pragma once

#include <cstdint>
#include <optional>

#include <QWidget>

#include "Fenwarden/Core/TrafficChoices.h"

namespace fenwarden {

// A row's proportional bar: a faint capsule across its width, and from the
// leading edge the row's amount against the list's largest, the secure part
// in purple and the direct part after it in green.
class TrafficBar final : public QWidget {
public:
    struct Values {
        int64_t secure = 0;
        int64_t direct = 0;
        int64_t amount = 0;  // what the bar measures, on the route filter
        int64_t of = 0;      // the amount of a full bar
        std::optional<TrafficRoute> route{};
    };

    // Where the painted parts end, from the leading edge: the coloured
    // parts stand in a capsule `frame` wide (at least 3, so a sliver keeps
    // rounded ends) and are clipped to it.
    struct Parts {
        double secure = 0;
        double direct = 0;
        double frame = 0;

        bool operator==(const Parts&) const = default;
    };

    static Parts parts(const Values& values, double width);

    // 6 high in rows, 4 in sub-rows.
    TrafficBar(Values values, int height, QWidget* parent = nullptr);

    const Values& values() const { return shown; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Values shown;
};

}  // namespace fenwarden
