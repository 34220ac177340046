#pragma once

#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <QWidget>

#include "Fenwarden/Core/SubscriptionItem.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"
#include "Platform/Data/UUID.h"

class QLabel;
class QVBoxLayout;

namespace fenwarden {

class AddField;
class Box;
class ErrorText;
class RulesTab;

// The page's subscriptions, a box each, then the box for subscribing to a
// new list. A box is rebuilt only when the lines it holds change; otherwise
// its texts and controls follow the model in place, so a control keeps its
// focus while the user works it.
class SubscriptionsTabView final : public QWidget {
public:
    explicit SubscriptionsTabView(RulesTab& tab, QWidget* parent = nullptr);

    // The boxes of the subscriptions, in the page's order, then the
    // subscribe box.
    std::vector<Box*> boxes() const;
    AddField& subscribeField() { return *field; }

private:
    // Which of a box's optional lines it holds, and whether it carries the
    // explanation.
    using Shape = std::tuple<bool, bool, bool, bool>;
    struct Shown {
        Box* box = nullptr;
        Shape shape{};
    };

    void refresh();
    void showSubscriptions();
    void showSubscribeBox();
    Box* buildBox(const SubscriptionItem& item, bool first);
    void fillLines(Box& box, const SubscriptionItem& item);

    RulesTab& tab;
    QVBoxLayout* column;
    std::vector<platform::UUID> order;
    std::map<platform::UUID, Shown> shown;
    Box* subscribeBox = nullptr;
    std::optional<bool> subscribeNoted;
    AddField* field = nullptr;
    ErrorText* error = nullptr;
    ViewRefresh modelRefresh;
    ViewRefresh tabRefresh;
};

}  // namespace fenwarden
