/*
 * Builds the About page once, in its constructor, as a column of parts: header, summary, links,
 * notes with the credits, and support actions. Nothing is refreshed afterwards. Clicks go out
 * through PageServices, or through AboutTab for the technical report, and the handlers keep
 * references to the model and the services, so both must outlive the page. creditsHTML turns the
 * credits' plain text and link ranges into rich text for one label, whose links come back to the
 * page as a signal.
 */
#include "Fenwarden/SettingsWindow/Views/AboutPage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Fenwarden/Controls/ControlRules.h"
#include "Fenwarden/Controls/PageServices.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/StatusItem.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Fenwarden/SettingsWindow/AboutTab.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int iconSize = 96;

// The size is passed along because a string_view need not end in a null. Escaping covers quotes
// too, so the result can also stand inside a quoted attribute.
QString escaped(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())).toHtmlEscaped(); }

// A link row: its title, a flexible space, and the address without its
// scheme with an arrow, opening in the browser.
Line* linkRow(const AboutTab::Link& link, PageServices& services) {
    auto* line = new Line(Qt::AlignVCenter);
    line->add(makeText(link.title)).addSpace(12);
    auto* button = new QPushButton(qText(stripScheme(link.address)));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The button's text lacks the scheme, so the tooltip gives the full address, while assistive
    // tools get the link's title.
    button->setToolTip(qText(link.address));
    button->setAccessibleName(qText(link.title));
    button->setIcon(QIcon(Symbols::image("arrow.up.right", 10, {tintColour(button->palette(), Tint::accent)})));
    // A button draws its icon before its text; reversing the direction puts the arrow after the
    // address.
    button->setLayoutDirection(Qt::RightToLeft);
    button->setForegroundRole(QPalette::Link);
    // The address is copied into the handler because the link is only borrowed for this call,
    // while the button lives on. The services are held by reference.
    QObject::connect(button, &QPushButton::clicked, button, [address = link.address, &services] {
        services.openLink(address);
    });
    line->add(button);
    return line;
}

Line* actionRow(const std::string& title, const std::string& detail, QPushButton* button) {
    auto* line = new Line(Qt::AlignVCenter);
    line->add(new Labels(title, detail), 1).add(button);
    return line;
}

}  // namespace

// Copies the text piece by piece, with `at` marking the first byte not yet written. For "Data by
// X, Y" with a link at 8 of length 1, it writes "Data by ", then X as an anchor, sets `at` to 9
// and ends with ", Y". The links have to come in order of their start.
QString creditsHTML() {
    const auto credits = AboutTab::credits(platform::localized(AboutTab::creditsKey));
    QString html;
    size_t at = 0;
    for (const auto& link : credits.links) {
        // A link that begins inside text already written is skipped. Otherwise the unsigned
        // difference below would wrap round and the whole rest of the text would be written too
        // early.
        if (link.start < at) continue;
        html += escaped(std::string_view(credits.text).substr(at, link.start - at));
        // Both values go into a single arg call, which fills the places in one pass. With two
        // chained calls, a "%2F" inside the address would be taken for the second place.
        html += QStringLiteral("<a href=\"%1\">%2</a>")
                    .arg(escaped(link.address), escaped(std::string_view(credits.text).substr(link.start, link.length)));
        at = link.start + link.length;
    }
    // Without links this is the whole text; after a link that ends the text, it is empty.
    html += escaped(std::string_view(credits.text).substr(at));
    return html;
}

AboutPage::AboutPage(UIModel& model, PageServices& services, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new Page(this);
    layout->addWidget(page);

    auto* header = new QWidget;
    auto* heading = new QVBoxLayout(header);
    heading->setContentsMargins(0, 0, 0, 0);
    heading->setSpacing(8);
    auto* icon = new QLabel(header);
    icon->setPixmap(applicationIconImage(palette(), iconSize));
    icon->setFixedSize(iconSize, iconSize);
    // The label keeps its fixed size and scales the picture to it, whatever size in pixels the
    // image has.
    icon->setScaledContents(true);
    heading->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* name = makeText(platform::localized("Fenwarden"), TextStyle::title, Tint::primary, header);
    name->setAlignment(Qt::AlignHCenter);
    heading->addWidget(name);
    QLabel* version = makeText(AboutTab::versionLine(appVersion(), appBuild()), TextStyle::body, Tint::secondary, header);
    version->setAlignment(Qt::AlignHCenter);
    heading->addWidget(version);
    page->add(header);

    auto* summary = new Box({});
    summary->addRow(makeText(AboutTab::productSummary()));
    page->add(summary);

    auto* linkBox = new Box({});
    for (const auto& link : AboutTab::links()) linkBox->addRow(linkRow(link, services));
    page->add(linkBox);
    auto* footer = new QWidget;
    auto* notes = new QVBoxLayout(footer);
    notes->setContentsMargins(10, 0, 10, 0);
    notes->setSpacing(8);
    notes->addWidget(new Note(platform::localized(
        "Information about your connections, lists and settings is stored only on this device.")));
    creditsLabel = new QLabel(creditsHTML());
    // Set explicitly, so that the label doesn't guess the format from the text. creditsHTML
    // escapes its text on the assumption that it is read as rich text.
    creditsLabel->setTextFormat(Qt::RichText);
    creditsLabel->setWordWrap(true);
    creditsLabel->setFont(textFont(TextStyle::callout));
    creditsLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setTint(*creditsLabel, Tint::secondary);
    // A label doesn't open links itself unless told to; it emits this signal, and the address
    // takes the same way through the services as the link rows.
    connect(creditsLabel, &QLabel::linkActivated, this,
            [&services](const QString& address) { services.openLink(address.toStdString()); });
    notes->addWidget(creditsLabel);
    page->add(footer);

    auto* support = new Box({});
    reportButton = new QPushButton(qText(platform::localized("Report a Problem…")));
    connect(reportButton, &QPushButton::clicked, this, [&services] { services.reportProblem(); });
    support->addRow(actionRow(platform::localized("Feedback"),
                              platform::localized("The message goes to the developers of Fenwarden."), reportButton));
    copyButton = new QPushButton(qText(platform::localized("Copy")));
    // The report is requested at the click, not when the page is built.
    connect(copyButton, &QPushButton::clicked, this,
            [&model, &services] { AboutTab::copyTechnicalReport(model, services); });
    support->addRow(actionRow(platform::localized("Technical report"),
                              platform::localized("The report includes information about the program, the system and "
                                                  "the filter's operation, including the latest blocked connections."),
                              copyButton));
    page->add(support);
}

}  // namespace fenwarden
