#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QButtonGroup>
#include <QWidget>

namespace fenwarden {

// A row of joined buttons of which one is chosen, sized to its content.
class SegmentedPicker final : public QWidget {
public:
    // Segments are titles with their values; `chose` runs when the user
    // picks another one.
    SegmentedPicker(const std::string& label, const std::vector<std::pair<std::string, int>>& segments, int chosen,
                    std::function<void(int)> chose, QWidget* parent = nullptr);

    // Shows a value chosen elsewhere; tells nobody.
    void setChosen(int value);
    int chosen() const;
    // The segment's button, to press in tests and for accessibility.
    QAbstractButton* segment(int value) const;

private:
    QButtonGroup group;
};

}  // namespace fenwarden
