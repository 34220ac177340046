#pragma once

#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace fenwarden {

// A sheet's page exactly `width` wide, as tall as its content up to a limit
// that follows the screen (see `fittedLimit`); it scrolls only beyond that.
class Fitted final : public QScrollArea {
public:
    Fitted(int width, QWidget* content, QWidget* parent = nullptr);

    // Measures the content again; the toolkit calls it as the content changes.
    void fit();
    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* content;
};

// A fitted page whose content is sections of boxes, as a page's are.
class FittedPage final : public QWidget {
public:
    explicit FittedPage(int width, QWidget* parent = nullptr);

    void add(QWidget* section);
    Fitted& fitted() { return *area; }

private:
    Fitted* area;
    QVBoxLayout* sections;
};

}  // namespace fenwarden
