/*
 * Supplies the application's colours for a light or dark tone. The light palette is taken from
 * Qt's Fusion style, while the dark one is built by hand from five base colours and shades derived
 * from them.
 */
#include "Fenwarden/PlatformUI/AppPalette.h"

#include <memory>

#include <QColor>
#include <QStyle>
#include <QStyleFactory>

namespace fenwarden {

namespace {

QPalette fusionLight() {
    // The factory hands over a new style that the caller owns; it is needed just long enough to
    // copy its palette.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion ? fusion->standardPalette() : QPalette();
}

QPalette fusionDark() {
    const QColor window(45, 45, 48);
    const QColor base(30, 30, 32);
    const QColor text(230, 230, 230);
    const QColor disabledText(128, 128, 128);
    const QColor accent(53, 132, 228);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, window);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::red);
    // The factor is a percentage of the colour's brightness: 150 raises the window's 48 to 72, and
    // darker(120) below lowers it to 40.
    palette.setColor(QPalette::Light, window.lighter(150));
    palette.setColor(QPalette::Midlight, window.lighter(125));
    palette.setColor(QPalette::Mid, window.darker(120));
    palette.setColor(QPalette::Dark, window.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Link, accent.lighter(130));
    palette.setColor(QPalette::LinkVisited, accent.lighter(110));
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    // setColor without a group writes every group, so the disabled colours must come after the
    // general ones or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabledText);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, window.lighter(130));
    return palette;
}

}  // namespace

QPalette appPalette(PaletteTone tone) {
    return tone == PaletteTone::dark ? fusionDark() : fusionLight();
}

}  // namespace fenwarden
