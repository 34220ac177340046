#pragma once

#include <string>

#include <QWidget>

namespace fenwarden {

// The coloured tile at the head of a setup page: a white symbol on a rounded
// square filled with the accent colour's gradient. Hidden from accessibility.
class MarkTile final : public QWidget {
public:
    MarkTile(std::string symbol, int size, QWidget* parent = nullptr);

    void setSymbol(std::string name);
    const std::string& symbol() const { return name; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name;
    int size;
};

}  // namespace fenwarden
