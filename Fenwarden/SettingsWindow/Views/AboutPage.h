#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace fenwarden {

class PageServices;
class UIModel;

// What the product is: its icon, name and version, a summary, its links,
// where data stays, the credits of the country data, and two support
// actions.
class AboutPage final : public QWidget {
public:
    AboutPage(UIModel& model, PageServices& services, QWidget* parent = nullptr);

    QLabel& credits() { return *creditsLabel; }
    QPushButton& report() { return *reportButton; }
    QPushButton& copy() { return *copyButton; }

private:
    QLabel* creditsLabel;
    QPushButton* reportButton;
    QPushButton* copyButton;
};

// The credits as rich text: each link on its name, the rest escaped.
QString creditsHTML();

}  // namespace fenwarden
