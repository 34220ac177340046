/*
 * Shows a consent sentence as a label that behaves like the title of a separate check box. The
 * sentence is laid out as rich or plain text, and the link's colour is written into that text, so
 * the text is built again when the palette or enabled state changes. A click reaches the label
 * first as a possible link, and only a click that opened none toggles the box.
 */
#include "Fenwarden/SupportReport/Views/ConsentLabel.h"

#include <QMouseEvent>

#include "Fenwarden/SettingsWindow/Views/StandardPageServices.h"

namespace fenwarden {

namespace {

QString escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

QString richText(const SupportForm::ConsentSentence& sentence, const std::string& page, const QColor& colour) {
    // Each piece is escaped by itself, so brackets in the sentence or address can't become markup.
    // The three-argument arg() fills all places at once, leaving a "%2" inside the address
    // untouched.
    return escaped(sentence.before) +
           QStringLiteral("<a href=\"%1\" style=\"color: %2\">%3</a>")
               .arg(escaped(page), colour.name(), escaped(sentence.link.value_or(""))) +
           escaped(sentence.after);
}

QString plainText(const SupportForm::ConsentSentence& sentence) {
    return QString::fromStdString(sentence.before + sentence.link.value_or("") + sentence.after);
}

}  // namespace

ConsentLabel::ConsentLabel(const SupportForm::ConsentSentence& sentence, const std::string& page,
                           QAbstractButton& box, QWidget* parent)
    : QLabel(parent),
      openLink([](const std::string& address) { StandardPageServices::shared().openLink(address); }),
      sentence(sentence),
      page(page),
      box(box) {
    // Rich text only where a link exists: a sentence without one is shown
    // exactly as written, brackets and all.
    setTextFormat(sentence.link ? Qt::RichText : Qt::PlainText);
    showText();
    setWordWrap(true);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setAccessibleName(plainText(sentence));
    box.setAccessibleName(plainText(sentence));
    // openLink is looked up at each activation, so a replacement set after construction takes
    // effect.
    connect(this, &QLabel::linkActivated, this, [this](const QString& address) {
        linkTaken = true;
        openLink(address.toStdString());
    });
}

void ConsentLabel::showText() {
    if (!sentence.link) {
        setText(plainText(sentence));
        return;
    }
    const QColor colour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                          isEnabled() ? QPalette::Link : QPalette::WindowText);
    setText(richText(sentence, page, colour));
}

void ConsentLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Disabling a parent also arrives here as EnabledChange, which greys the link while the form
    // is sending.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) showText();
}

void ConsentLabel::mouseReleaseEvent(QMouseEvent* event) {
    // Cleared before the base handler, because QLabel emits linkActivated from inside it. A flag
    // left from an earlier link would otherwise swallow this click.
    linkTaken = false;
    QLabel::mouseReleaseEvent(event);
    if (!linkTaken && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        box.isEnabled()) {
        box.toggle();
    }
}

}  // namespace fenwarden
