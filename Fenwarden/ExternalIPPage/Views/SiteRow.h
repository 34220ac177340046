#pragma once

#include <QWidget>

#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

class QComboBox;
class QToolButton;
class QPushButton;
class QHBoxLayout;

namespace fenwarden {

// The content of one watched site's row: icon, title and status on the
// first line; the condition, its countries, blocking and the provider on the
// second. It follows the model until the list drops it; a site gone from the
// model leaves it as it was.
class SiteRow final : public QWidget {
public:
    static constexpr int height = 60;

    SiteRow(ExternalIPTab& tab, const platform::UUID& site, QWidget* parent = nullptr);

    QComboBox& condition() const { return *conditionPicker; }
    // None while the condition names no countries.
    QPushButton* countries() const { return countriesButton; }
    QToolButton* blocking() const { return blockingToggle; }
    QWidget& status() const { return *statusView; }

protected:
    // The blocking toggle's symbol is drawn in the palette's colours.
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    QWidget* makeFirstLine(const Site& site);
    QWidget* makeSecondLine(const Site& site);

    ExternalIPTab& tab;
    const platform::UUID id;
    QWidget* content = nullptr;
    QWidget* statusView = nullptr;
    QComboBox* conditionPicker = nullptr;
    QPushButton* countriesButton = nullptr;
    QToolButton* blockingToggle = nullptr;
    ViewRefresh modelRefresh;
};

// The status at the right of a row's first line.
QWidget* makeSiteStatusView(const SiteStatus& status);

}  // namespace fenwarden
