#pragma once

// The kit's texts and signs: notes, warnings, errors, two-line labels, the
// caution sign and a symbol that follows the palette. Every text a control
// receives is shown as it is: callers pass localized texts.

#include <optional>
#include <string>
#include <string_view>

#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace fenwarden {

// The text styles of the pages, from the application's font.
enum class TextStyle { body, callout, subheadline, headline, caption, title, title2 };
QFont textFont(TextStyle style);

// Where a symbol or secondary text takes its colour.
enum class Tint { primary, secondary, tertiary, accent, red };

// A label of wrapped text in a style and tint; grows to show every line.
QLabel* makeText(const std::string& text, TextStyle style = TextStyle::body, Tint tint = Tint::primary,
                 QWidget* parent = nullptr);
// Keeps a short title on one line: a wrapping label otherwise takes a
// narrow width beside other views. Call again after its text changes.
void keepOnOneLine(QLabel& title);
// Gives a label, or any widget's text, the colour of a tint; it follows
// later palette changes.
void setTint(QWidget& widget, Tint tint);

// A symbol drawn in the current palette's colour of a tint, so it follows a
// change of appearance.
class SymbolView final : public QWidget {
public:
    SymbolView(std::string name, int size, Tint tint, QWidget* parent = nullptr);

    void setSymbol(std::string name);
    void setTint(Tint tint);
    const std::string& symbol() const { return name; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name;
    int size;
    Tint tint;
};

// The colour of a tint in a palette, as the widget's state asks.
QColor tintColour(const QPalette& palette, Tint tint, bool enabled = true);

// An explanation: callout, secondary, wrapped, the full width.
class Note final : public QLabel {
public:
    explicit Note(const std::string& text, QWidget* parent = nullptr);
};

// "exclamationmark.triangle" in the primary colour, hidden from accessibility.
class CautionSign final : public QWidget {
public:
    explicit CautionSign(QWidget* parent = nullptr, int size = 14);
};

// A caution sign and a wrapped text beside it, in `font` (callout unless given).
class Warning final : public QWidget {
public:
    explicit Warning(const std::string& text, std::optional<QFont> font = std::nullopt, QWidget* parent = nullptr);
    QLabel& label() { return *textLabel; }

private:
    QLabel* textLabel;
};

// A failure told in red, callout.
class ErrorText final : public QLabel {
public:
    explicit ErrorText(const std::string& text, QWidget* parent = nullptr);
};

// A title and, under it, an optional secondary detail.
class Labels final : public QWidget {
public:
    Labels(const std::string& title, const std::optional<std::string>& detail, QWidget* parent = nullptr);
    QLabel& title() { return *titleLabel; }
    QLabel* detail() { return detailLabel; }

private:
    QLabel* titleLabel;
    QLabel* detailLabel = nullptr;
};

}  // namespace fenwarden
