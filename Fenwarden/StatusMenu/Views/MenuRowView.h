#pragma once

// The base of the status menu's own rows, the lengths they share so that
// they line up with each other, and the fonts and colours they take from the
// menu. Lengths are in device-independent pixels. Main thread only.

#include <string>
#include <string_view>

#include <QAction>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPainter>
#include <QPointer>
#include <QWidget>

namespace fenwarden {

// The row metrics. Texts start where the application's style (Fusion)
// starts the text of the menu's standard items, so that they line up.
struct MenuRowMetrics {
    static constexpr double siteRowHeight = 22;        // a site or block row
    static constexpr double noteRowPadding = 3;        // above and below a note's text
    static constexpr double rowSignLeading = 6;        // x of a row's sign or icon
    static constexpr double rowTextLeading = 28;       // x of a note's text without sign
    static constexpr double rowSignedTextLeading = 28; // x of text beside a 16-pixel sign
    static constexpr double rowTrailing = 14;          // right of a note's or title's text
    static constexpr double siteRowTrailing = 14;      // right of a site row's content
    // No row asks for more.
    static constexpr double widest = 420;
};

// The menu's font, its semibold form, and its small size (11 for 13).
QFont menuFont();
QFont semiboldMenuFont();
QFont smallMenuFont();
// The width of a text in a font, raised to a whole pixel.
double textWidth(std::string_view text, const QFont& font);
// The secondary text colour of a palette.
QColor secondaryColour(const QPalette& palette);

// A row of the status menu, shown by a menu item (a `QWidgetAction`). The
// menu sizes the item by the row's own size, which `setRowWidth` sets.
class MenuRowView : public QWidget {
public:
    explicit MenuRowView(QWidget* parent = nullptr);

    // The width the row asks for; never above `MenuRowMetrics::widest`.
    virtual double preferredWidth() const = 0;
    // Lays the row out for a width; its height follows.
    virtual void setRowWidth(double width) = 0;

    // The item that shows the row, once it is in a menu.
    void setItem(QAction* item) { shownBy = item; }
    QAction* item() const { return shownBy; }
    // Whether the menu has made the row's item its active one.
    bool highlighted() const;
    // An open menu sizes its items again only when one of them changes.
    void tellMenuOfNewSize();

    // Lays the row out for the width the menu's rows share, which the row
    // then asks the menu for; the menu may still give it more.
    void fitWidth(double width);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Makes the row follow a change of the menu's palette.
    virtual void applyMenuAppearance() {}
    // Paints the selection behind a highlighted row.
    void paintSelection(QPainter& painter) const;
    // A line of text centred in the row: its top, its baseline and the
    // middle of its capitals.
    struct TextLine {
        double top = 0;
        double baseline = 0;
        double middle = 0;
    };
    TextLine centredLine(const QFont& font) const;
    // The text colour and the secondary colour of the row as it is now.
    QColor textColour() const;
    QColor secondaryTextColour() const;
    // Paints the chevron of a row with a submenu, right-aligned to
    // `trailing`, its top `top`; answers its x.
    double paintChevron(QPainter& painter, double trailing, double top) const;
    // The room the chevron takes: its drawing is square, its glyph narrow.
    static QSizeF chevronSize() { return {9, 12}; }

    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QAction> shownBy;
    bool layingOut = false;
    // The width given by `fitWidth`; none yet: the row's own.
    double fittedWidth = 0;
};

// The item that heads a section: a disabled row of small semibold text in
// the secondary colour.
QAction* sectionHeaderItem(const std::string& title, QObject* parent);

}  // namespace fenwarden
