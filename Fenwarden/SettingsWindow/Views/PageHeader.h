#pragma once

#include <string>

#include <QLabel>
#include <QWidget>

namespace fenwarden {

// The title above a page, with a control at its trailing end when the page
// has one.
class PageHeader final : public QWidget {
public:
    PageHeader(const std::string& title, QWidget* trailing, QWidget* parent = nullptr);

    void setTitle(const std::string& title);
    QLabel& title() { return *titleLabel; }
    QWidget* trailing() const { return trailingView; }

private:
    QLabel* titleLabel;
    QWidget* trailingView;
};

}  // namespace fenwarden
