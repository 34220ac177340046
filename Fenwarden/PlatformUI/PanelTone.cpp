/*
 * Decides whether a tray icon should suit a dark or a light panel. The constructor settles the
 * desktop check at once and sends a single D-Bus request for the colour scheme. Until a usable
 * reply arrives, the tone comes from the palette unless the desktop check already forces dark. The
 * reply is unwrapped, mapped to a tone and passed to `state`, which notifies only if the resulting
 * tone differs.
 */
#include "Fenwarden/PlatformUI/PanelTone.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString schemeKey = QStringLiteral("color-scheme");

constexpr uint32_t prefersDark = 1;
constexpr uint32_t prefersLight = 2;

// The value of a setting, which "Read" wraps in one more variant.
std::optional<uint32_t> schemeOf(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>()) value = qvariant_cast<QDBusVariant>(value).variant();
    // Only an unsigned 32-bit value counts; a string or signed integer is treated as no answer,
    // not converted.
    if (value.userType() != QMetaType::UInt) return std::nullopt;
    return value.toUInt();
}

}  // namespace

std::optional<PaletteTone> toneOfColorScheme(uint32_t scheme) {
    if (scheme == prefersDark) return PaletteTone::dark;
    if (scheme == prefersLight) return PaletteTone::light;
    return std::nullopt;
}

PaletteTone toneOfPalette(const QPalette& palette) {
    // Lightness runs from 0 to 255, so 127 is dark and 128 is light.
    return palette.color(QPalette::Window).lightness() < 128 ? PaletteTone::dark : PaletteTone::light;
}

bool panelIsAlwaysDark(std::string_view desktops) {
    // Entries are compared whole and case-sensitively: "ubuntu:GNOME" matches through its second
    // entry, "GNOME-Classic" does not.
    for (const auto& desktop : platform::text::splitNonEmpty(desktops, ':')) {
        if (desktop == "GNOME") return true;
    }
    return false;
}

PanelTone::PanelTone(QDBusConnection bus, QPalette platform, std::string_view desktops)
    : bus(std::move(bus)), platform(std::move(platform)), alwaysDark(panelIsAlwaysDark(desktops)) {
    // Without a bus nothing is asked and `stated` stays empty. The parameter `bus` has been moved
    // from, hence `this->bus`.
    if (!this->bus.isConnected()) return;
    auto read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceGroup << schemeKey;
    auto* watcher = new QDBusPendingCallWatcher(this->bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answered) {
        answered->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *answered;
        if (reply.isError()) return;
        const auto scheme = schemeOf(QVariant::fromValue(reply.value()));
        // A scheme of 0 still reaches `state`, as an empty tone that leaves the choice to the
        // palette; an unreadable value changes nothing.
        if (scheme) state(toneOfColorScheme(*scheme));
    });
}

void PanelTone::state(std::optional<PaletteTone> tone) {
    // Taken before `stated` is overwritten, so the comparison is between effective tones: an
    // always-dark panel, or an answer that agrees with the palette, causes no notice.
    const PaletteTone before = this->tone();
    stated = tone;
    if (this->tone() != before && onChange) onChange();
}

}  // namespace fenwarden
