/*
 * Builds a page section from top to bottom: an optional header, a panel of rows and an optional
 * footer. `boxHeader` decides from the texts given whether there is a header and which note it
 * shows. The panel wraps each row in a padded cell and paints the background, edge and separators
 * itself, reading the cells' geometry and hidden state.
 */
#include "Fenwarden/Controls/Views/Box.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/LimitsButton.h"

namespace fenwarden {

namespace {

constexpr int rowMargin = 10;
constexpr int rowPadding = 8;
constexpr double corner = 8;
constexpr double targetedOpacity = 0.15;

}  // namespace

// The rows on their rounded background; separators are drawn between them.
class Box::Rows final : public QWidget {
public:
    Rows(bool targeted, QWidget* parent) : QWidget(parent), targeted(targeted), layout(new QVBoxLayout(this)) {
        layout->setContentsMargins(rowMargin, 0, rowMargin, 0);
        layout->setSpacing(0);
    }

    // The cell becomes the row's parent and owner, and `setRowShown` relies on that parent to find
    // the cell again. The panel starts hidden and appears with its first row.
    void add(QWidget* row) {
        auto* cell = new QWidget(this);
        auto* inner = new QVBoxLayout(cell);
        inner->setContentsMargins(0, rowPadding, 0, rowPadding);
        inner->addWidget(row);
        layout->addWidget(cell);
        cells.push_back(cell);
        setVisible(true);
    }

    // Deleting a cell deletes its row at once and takes it out of the layout, so a caller must
    // drop its pointers to the rows.
    void clear() {
        for (QWidget* cell : cells) delete cell;
        cells.clear();
        setVisible(false);
    }

    int count() const { return int(cells.size()); }

    void setTargeted(bool now) {
        if (targeted == now) return;
        targeted = now;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& colours = palette();
        QColor fill = colours.color(QPalette::Base);
        if (targeted) {
            QColor accent = colours.color(QPalette::Highlight);
            accent.setAlphaF(targetedOpacity);
            fill = accent;
        }
        QPainterPath shape;
        // Half a pixel inwards, so that the one-wide pen, centred on the path, stays inside the
        // widget.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), corner, corner);
        // The base goes down first because the accent is only 15 % opaque and would let the page
        // show through.
        painter.fillPath(shape, colours.color(QPalette::Base));
        if (targeted) painter.fillPath(shape, fill);
        // Faint in light and dark palettes alike.
        QColor edge = colours.color(QPalette::WindowText);
        edge.setAlphaF(0.14f);
        painter.setPen(QPen(edge, 1));
        painter.drawPath(shape);
        bool above = false;
        for (QWidget* cell : cells) {
            // A skipped cell leaves `above` as it was, so the line belongs to the next shown cell:
            // with A, B and C and B hidden, only C gets one.
            if (cell->isHidden()) continue;
            if (above) {
                const int y = cell->geometry().top();
                painter.drawLine(QPointF(rowMargin, y + 0.5), QPointF(width() - rowMargin, y + 0.5));
            }
            above = true;
        }
    }

private:
    bool targeted;
    QVBoxLayout* layout;
    std::vector<QWidget*> cells;
};

Box::Box(Texts texts, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const BoxHeader shape = boxHeader(texts.title.has_value(), texts.note.has_value(), texts.symbolNote.has_value());
    if (shape.present) {
        headerView = new QWidget(this);
        auto* header = new QVBoxLayout(headerView);
        header->setContentsMargins(rowMargin, 0, rowMargin, 0);
        header->setSpacing(2);
        if (shape.showsTitle) {
            auto* titleRow = new QHBoxLayout;
            titleRow->setSpacing(4);
            QLabel* title = makeText(*texts.title, TextStyle::headline, Tint::primary, headerView);
            keepOnOneLine(*title);
            // Maximum stops the title at its preferred width, so the limitations button follows it
            // directly and the stretch takes the rest.
            title->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
            titleRow->addWidget(title);
            // Limitations without a shown title get no button, and `limits()` stays null.
            if (texts.limits) {
                limitsButton = new LimitsButton(*texts.limits, headerView);
                titleRow->addWidget(limitsButton, 0, Qt::AlignVCenter);
            }
            titleRow->addStretch(1);
            header->addLayout(titleRow);
        }
        if (shape.note != BoxHeader::NoteKind::none) {
            const bool styled = shape.note == BoxHeader::NoteKind::styled;
            // The chosen optional is read unchecked, so `boxHeader` must answer with a kind of
            // note only when its text was given.
            noteLabel = makeText(styled ? *texts.symbolNote : *texts.note, TextStyle::callout, Tint::secondary, headerView);
            // Has to follow `makeText`, which sets plain text.
            if (styled) noteLabel->setTextFormat(Qt::RichText);
            header->addWidget(noteLabel);
        }
        layout->addWidget(headerView);
    }
    rows = new Rows(texts.targeted, this);
    rows->setVisible(false);
    layout->addWidget(rows);
    if (texts.footer) {
        auto* footer = new QWidget(this);
        auto* inset = new QVBoxLayout(footer);
        inset->setContentsMargins(rowMargin, 0, rowMargin, 0);
        inset->addWidget(new Note(*texts.footer, footer));
        layout->addWidget(footer);
    }
}

void Box::addRow(QWidget* row) { rows->add(row); }

void Box::setRowShown(QWidget* row, bool shown) {
    // The whole cell is hidden, padding included. A widget that is not in a cell of this panel is
    // ignored.
    if (QWidget* cell = row->parentWidget(); cell && cell->parentWidget() == rows) cell->setHidden(!shown);
}

void Box::setTargeted(bool targeted) { rows->setTargeted(targeted); }

void Box::clearRows() { rows->clear(); }

int Box::rowCount() const { return rows->count(); }

}  // namespace fenwarden
