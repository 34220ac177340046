#pragma once

// A watched site's row of the status menu: its icon, its name cut to fit,
// and on the right the country the site sees the user from, or the state of
// its check, before the chevron of its submenu.

#include <optional>
#include <string>

#include <QPixmap>

#include "Fenwarden/StatusMenu/Views/MenuRowView.h"

namespace fenwarden {

// The right-hand part of a site row.
struct SiteRowRight {
    enum class Kind { country, state };

    Kind kind = Kind::state;
    std::string text{};
    // A two-letter country code, or empty for no flag; countries only.
    std::string code{};
    bool warn = false;

    static SiteRowRight country(std::string text, std::string code, bool warn) {
        return {Kind::country, std::move(text), std::move(code), warn};
    }
    static SiteRowRight state(std::string text, bool warn) { return {Kind::state, std::move(text), {}, warn}; }

    bool operator==(const SiteRowRight&) const = default;
};

class SiteMenuRow final : public MenuRowView {
public:
    // A name the user gave is cut at its end, a host in the middle.
    SiteMenuRow(std::optional<QPixmap> icon, std::string name, bool cutInMiddle, SiteRowRight right);

    double preferredWidth() const override;
    void setRowWidth(double width) override;
    // What the right-hand part needs.
    double rightWidth() const;

    const std::string& name() const { return siteName; }
    const SiteRowRight& right() const { return rightPart; }
    bool cutsInMiddle() const { return cutInMiddle; }

    // The warning sign's width, measured once.
    static double warningSignWidth();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Space between the warning sign or the flag and what follows.
    static constexpr double warningGap = 6;
    double warningWidth() const;
    void paintIcon(QPainter& painter) const;
    void paintRight(QPainter& painter, double rightEdge, double baseline, double middle, double room) const;

    std::optional<QPixmap> icon;
    std::string siteName;
    bool cutInMiddle;
    SiteRowRight rightPart;
};

}  // namespace fenwarden
