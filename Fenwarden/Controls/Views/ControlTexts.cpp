/*
 * Makes the labels and symbols that the other controls are built from. `textFont` scales the
 * application's font for a style; `tintColour` turns a tint into a colour for code that paints,
 * while `setTint` gives a widget a palette role. `makeText` joins font, wrapping and tint in one
 * label, which `Warning` and `Labels` build on.
 */
#include "Fenwarden/Controls/Views/ControlTexts.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/Symbols.h"

namespace fenwarden {

QFont textFont(TextStyle style) {
    QFont font = QApplication::font();
    // A font sized in pixels reports a point size of -1; the scaled styles then start from 10, so
    // a callout gets 9.3 points. Body and headline keep the font's own size.
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    switch (style) {
    case TextStyle::body: break;
    case TextStyle::callout: font.setPointSizeF(base * 0.93); break;
    case TextStyle::subheadline: font.setPointSizeF(base * 0.9); break;
    case TextStyle::caption: font.setPointSizeF(base * 0.82); break;
    case TextStyle::headline: font.setWeight(QFont::DemiBold); break;
    case TextStyle::title:
        font.setPointSizeF(base * 1.6);
        font.setWeight(QFont::DemiBold);
        break;
    case TextStyle::title2:
        font.setPointSizeF(base * 1.3);
        font.setWeight(QFont::DemiBold);
        break;
    }
    return font;
}

// Only primary and accent change when disabled: primary through the Disabled group, accent by
// falling back to the placeholder colour. Secondary, tertiary and red look the same in both
// states.
QColor tintColour(const QPalette& palette, Tint tint, bool enabled) {
    const auto group = enabled ? QPalette::Active : QPalette::Disabled;
    switch (tint) {
    case Tint::primary: return palette.color(group, QPalette::WindowText);
    case Tint::secondary: return palette.color(QPalette::Active, QPalette::PlaceholderText);
    case Tint::tertiary: {
        QColor colour = palette.color(QPalette::Active, QPalette::PlaceholderText);
        colour.setAlphaF(0.6f);
        return colour;
    }
    case Tint::accent: return enabled ? palette.color(QPalette::Active, QPalette::Highlight)
                                      : palette.color(QPalette::Active, QPalette::PlaceholderText);
    case Tint::red: return QColor(0xd7, 0x26, 0x2b);
    }
    return palette.color(group, QPalette::WindowText);
}

// A role, unlike a fixed colour, lets later palette changes show. Secondary and tertiary share one
// role here; only `tintColour` fades tertiary to 0.6. Red has no role of its own, so it is written
// into the widget's palette as the window text and stays when the application's palette changes.
void setTint(QWidget& widget, Tint tint) {
    switch (tint) {
    case Tint::primary: widget.setForegroundRole(QPalette::WindowText); return;
    case Tint::secondary:
    case Tint::tertiary: widget.setForegroundRole(QPalette::PlaceholderText); return;
    case Tint::accent: widget.setForegroundRole(QPalette::Highlight); return;
    case Tint::red: {
        QPalette palette = widget.palette();
        palette.setColor(QPalette::WindowText, tintColour(palette, Tint::red));
        widget.setPalette(palette);
        widget.setForegroundRole(QPalette::WindowText);
        return;
    }
    }
}

void keepOnOneLine(QLabel& title) {
    // Longer titles still wrap, past the width of a usual line of a row.
    constexpr int widest = 380;
    // Wrapping stays on and only the minimum width rises: a title 120 wide gets 121, one 500 wide
    // gets 380 and may break. The width is measured in the label's current font, so the font must
    // be set first.
    title.setMinimumWidth(std::min(widest, title.fontMetrics().horizontalAdvance(title.text()) + 1));
}

QLabel* makeText(const std::string& text, TextStyle style, Tint tint, QWidget* parent) {
    auto* label = new QLabel(qText(text), parent);
    // By default a label guesses the format, and a text that looks like markup would be rendered
    // as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(textFont(style));
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setTint(*label, tint);
    return label;
}

SymbolView::SymbolView(std::string name, int size, Tint tint, QWidget* parent)
    : QWidget(parent), name(std::move(name)), size(size), tint(tint) {
    setFixedSize(size, size);
    // Clicks pass through to the widget beneath, so a symbol placed on a control does not swallow
    // them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolView::setSymbol(std::string given) {
    if (given == name) return;
    name = std::move(given);
    update();
}

void SymbolView::setTint(Tint given) {
    tint = given;
    update();
}

QSize SymbolView::sizeHint() const { return {size, size}; }

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is looked up at each paint, not stored. Qt repaints a widget when its palette or
    // enabled state changes, and the symbol follows both that way.
    painter.drawPixmap(0, 0, Symbols::image(name, size, {tintColour(palette(), tint, isEnabled())}));
}

Note::Note(const std::string& text, QWidget* parent) : QLabel(qText(text), parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(textFont(TextStyle::callout));
    setAlignment(Qt::AlignLeading | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setTint(*this, Tint::secondary);
}

CautionSign::CautionSign(QWidget* parent, int size) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SymbolView("exclamationmark.triangle", size, Tint::primary, this));
    setAccessibleName({});
    setFocusPolicy(Qt::NoFocus);
}

Warning::Warning(const std::string& text, std::optional<QFont> font, QWidget* parent) : QWidget(parent) {
    const QFont shown = font.value_or(textFont(TextStyle::callout));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const QFontMetrics metrics(shown);
    // As tall as the font's ascent and aligned to the top, the sign stands beside the first line
    // however far the text wraps.
    layout->addWidget(new CautionSign(this, metrics.ascent()), 0, Qt::AlignTop);
    textLabel = makeText(text, TextStyle::callout, Tint::primary, this);
    // Replaces the callout font from `makeText` with the one the sign was measured by.
    textLabel->setFont(shown);
    textLabel->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    layout->addWidget(textLabel, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

ErrorText::ErrorText(const std::string& text, QWidget* parent) : QLabel(qText(text), parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(textFont(TextStyle::callout));
    setTint(*this, Tint::red);
}

Labels::Labels(const std::string& title, const std::optional<std::string>& detail, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    titleLabel = makeText(title, TextStyle::body, Tint::primary, this);
    keepOnOneLine(*titleLabel);
    layout->addWidget(titleLabel);
    // Without a detail `detailLabel` stays null, and `detail()` returns that. An empty string
    // still counts as a detail and gets a label.
    if (detail) {
        detailLabel = makeText(*detail, TextStyle::subheadline, Tint::secondary, this);
        layout->addWidget(detailLabel);
    }
}

}  // namespace fenwarden
