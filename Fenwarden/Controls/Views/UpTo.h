#pragma once

#include <QLayout>

namespace fenwarden {

// A layout for one child that gives it at most `most` of the width it is
// given; the child sits at the top-left corner.
class UpTo final : public QLayout {
public:
    explicit UpTo(int most, QWidget* parent = nullptr);
    ~UpTo() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    int most;
    QLayoutItem* child = nullptr;
};

}  // namespace fenwarden
