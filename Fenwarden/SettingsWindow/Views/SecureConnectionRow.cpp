/*
 * Draws one program with its icon, its texts and the decisions on offer, or a note of the same
 * shape where no program stands. A row works out its content once, in the constructor, from its
 * own copy of the item, so a changed state needs a new row. The buttons and the menu item all end
 * in decide, which passes the program's bundle and the choice to the model's actions and leaves
 * the row as it is.
 */
#include "Fenwarden/SettingsWindow/Views/SecureConnectionRow.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QProgressBar>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/ProgramIcon.h"
#include "Fenwarden/SettingsWindow/SecureConnectionRowContent.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

QString text(std::string_view key) { return QString::fromStdString(platform::localized(key)); }

}  // namespace

SecureConnectionRow::SecureConnectionRow(const SecureConnectionItem& given, UIModel& model, int iconSize,
                                         QWidget* parent)
    : QWidget(parent), item(given), model(model) {
    const auto content = SecureConnectionRowContent::of(item, userHomeFolder());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(programIcon(item.program.icon()).pixmap(iconSize, iconSize));
    icon->setFixedSize(iconSize, iconSize);
    icon->setScaledContents(true);
    // The icon gets no name for screen readers, as the program's name follows as text.
    icon->setAccessibleName({});
    row->addWidget(icon, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    QLabel* name = makeText(content.name, TextStyle::body, Tint::primary, this);
    keepOnOneLine(*name);
    texts.push_back(name);
    lines->addWidget(name);
    if (content.folder) {
        QLabel* folder = makeText(*content.folder, TextStyle::subheadline, Tint::secondary, this);
        folder->setWordWrap(false);
        // The tooltip holds the full text, since the label's is cut to 360 pixels once, here, and
        // not again on resizing. `file` is read whenever there is a folder, so the content must
        // set both.
        folder->setToolTip(QString::fromStdString(*content.file));
        folder->setMinimumWidth(40);
        // One line, shortened in the middle.
        folder->setText(folder->fontMetrics().elidedText(QString::fromStdString(*content.folder), Qt::ElideMiddle, 360));
        texts.push_back(folder);
        lines->addWidget(folder);
    }
    QLabel* decision = makeText(content.decision, TextStyle::subheadline,
                                content.awaiting ? Tint::primary : Tint::secondary, this);
    texts.push_back(decision);
    lines->addWidget(decision);
    row->addLayout(lines, 1);
    // A button that isn't offered stays null, so users of ignoreButton and allowButton must check
    // for that.
    if (content.offersIgnore) {
        ignore = new QPushButton(text("Ignore"), this);
        connect(ignore, &QPushButton::clicked, this, [this] { decide(SecureConnectionApp::State::ignored); });
        row->addWidget(ignore, 0, Qt::AlignVCenter);
    }
    if (content.offersAllow) {
        allow = new QPushButton(text("Allow"), this);
        connect(allow, &QPushButton::clicked, this, [this] { decide(SecureConnectionApp::State::allowed); });
        row->addWidget(allow, 0, Qt::AlignVCenter);
    }
    forgets = content.offersForget;
}

QStringList SecureConnectionRow::lines() const {
    QStringList shown;
    for (const QLabel* label : texts) shown.push_back(label->text());
    return shown;
}

// Repeats by hand what contextMenuEvent puts in its menu, so that the items can be read without
// opening it; change both together.
QStringList SecureConnectionRow::menuItems() const {
    if (!forgets) return {};
    return {text("Forget")};
}

void SecureConnectionRow::contextMenuEvent(QContextMenuEvent* event) {
    if (!forgets) return;
    QMenu menu(this);
    // No state at all stands for forgetting the decision.
    QObject::connect(menu.addAction(text("Forget")), &QAction::triggered, this, [this] { decide(std::nullopt); });
    // exec returns only once the menu has closed, so the menu can live on the stack.
    menu.exec(event->globalPos());
}

void SecureConnectionRow::decide(std::optional<SecureConnectionApp::State> state) {
    // The model holds its actions weakly; once they are gone, the decision is dropped without
    // notice.
    if (auto actions = model.actions.lock()) actions->decideSecureConnectionApp(item.program.bundle, state);
}

ProgramListNote::ProgramListNote(const std::string& note, bool searching, int iconSize, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    QWidget* slot;
    if (searching) {
        auto* spinner = new QProgressBar(this);
        // Equal bounds of 0 make the bar show activity without a measure of progress.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        // A quarter of the icon's size, but at least 4: a size of 20 gives a height of 5, and 12
        // gives 4 rather than 3.
        spinner->setFixedSize(iconSize, std::max(4, iconSize / 4));
        slot = spinner;
    } else {
        // Slightly smaller than the slot, cut to a whole number: 20 gives 17.
        slot = new SymbolView("app.dashed", int(iconSize * 0.85), Tint::tertiary, this);
    }
    auto* holder = new QWidget(this);
    // As large as a program's icon, so with the same spacing the note's text starts level with the
    // programs' names.
    holder->setFixedSize(iconSize, iconSize);
    auto* centred = new QHBoxLayout(holder);
    centred->setContentsMargins(0, 0, 0, 0);
    slot->setParent(holder);
    centred->addWidget(slot, 0, Qt::AlignCenter);
    holder->setAccessibleName({});
    row->addWidget(holder, 0, Qt::AlignVCenter);
    row->addWidget(makeText(note, TextStyle::body, Tint::secondary, this), 1);
}

}  // namespace fenwarden
