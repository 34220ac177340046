/*
 * Turns the fields of one blocked-connection record into text for the user, along with an id and a
 * hash. Explanations are picked by precedence: a launcher's rule first, then the site sentences,
 * then the proxy sentences, and last a text chosen by reason alone. Where the white or black list
 * decided, the list mode selects the wording. Launchers and proxy owners are stored as identities
 * and go through the AppNames cache, so texts that name them belong on the main thread.
 */
#include "Fenwarden/Core/BlockRecord.h"

#include <array>

#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/Core/RecordSupport.h"
#include "Fenwarden/Core/Texts.h"

namespace fenwarden {

namespace {

using Reason = BlockRecord::Reason;

// Indexed by the number of the Reason, so the order must follow the enum: denied is 3 and gives
// "denied". A reason added to the enum needs an entry here and in reasonTitles, or the lookup
// reads past the end.
constexpr std::array<std::string_view, 9> reasonNames{
    "noSecureConnection", "excluded", "bypassed", "denied", "closed",
    "noRoom", "siteNotMet", "siteUnverified", "siteUnmeasurable",
};

// In the same order as the enum, like reasonNames. These are localization keys, translated in
// reasonTitle() at each call.
constexpr std::array<std::string_view, 9> reasonTitles{
    "No secure connection",
    "Address in the secure connection's exclusions",
    "Connection sent directly",
    "Internet access blocked",
    "Address always blocked",
    "Too many connections",
    "Site sees another country",
    "Country not checked yet",
    "Country couldn't be checked",
};

// Any mode other than allowlist gets the black list wording.
bool isWhiteList(Policy::ListMode mode) { return mode == Policy::ListMode::allowlist; }

// The lists block for opposite causes: the white list when an address is missing from it, the
// black list when it is present.
std::string listSentence(Policy::ListMode mode) {
    return platform::localized(isWhiteList(mode) ? "The address isn't on the white list, so the connection was blocked."
                                                 : "The address is on the black list, so the connection was blocked.");
}

std::string displayName(const std::string& identity) { return AppNames::found(identity).name; }

// Requires viaProxy to be set, which explanation() tests before calling. The result doesn't say
// which list blocked the connection; the caller appends that.
std::string proxySentence(const BlockRecord& record) {
    const auto& kind = *record.viaProxy;
    if (kind == "device") {
        return platform::localized(
            "The connection went through a proxy server on another device and was checked as a direct one.");
    }
    if (kind == "internet") {
        return platform::localized(
            "The connection went through a proxy server on the internet and was checked as a direct one.");
    }
    // Must stand before the plain "program" case, which would otherwise hide the owner's name.
    if (kind == "program" && record.proxyOwner) {
        return localizedFormat("The connection went through the proxy server of the program %@, past the secure "
                               "connection.",
                               displayName(*record.proxyOwner));
    }
    if (kind == "program") {
        return platform::localized(
            "The connection went through the proxy server of another program, past the secure connection.");
    }
    // Reached for a kind other than the three above, so a new kind still gets a true, if general,
    // sentence.
    return platform::localized("The connection went through a proxy server.");
}

// Gives nullopt for reasons that don't concern a site, which tells explanation() to go on to its
// next choice.
std::optional<std::string> siteExplanation(const BlockRecord& record) {
    const std::string& site = record.site ? *record.site : record.target;
    switch (record.reason) {
        case Reason::siteNotMet:
            // A missing and an empty country both count as unknown. This test comes first because
            // the two sentences below dereference siteCountry.
            if (!record.siteCountry || record.siteCountry->empty()) {
                return localizedFormat("Blocking on mismatch is on for the site %@. On this route it would see an IP "
                                       "address of an unknown country, so the connection was blocked.",
                                       site);
            }
            // Here siteCountry may hold several codes, such as "DE,FR", which countryList takes
            // whole; the single code of the last case goes to countryName.
            if (record.siteInTurn) {
                return localizedFormat("Blocking on mismatch is on for the site %1$@. On this route it would see IP "
                                       "addresses of different countries, including unsuitable ones (%2$@), so the "
                                       "connection was blocked.",
                                       site, countryList(*record.siteCountry));
            }
            return localizedFormat("Blocking on mismatch is on for the site %1$@. On this route the country of the IP "
                                   "address it would see is %2$@, so the connection was blocked.",
                                   site, countryName(*record.siteCountry, appLanguage()));
        case Reason::siteUnverified:
            return localizedFormat("Blocking on mismatch is on for the site %@. The country check hasn't finished "
                                   "yet, so the connection was blocked.",
                                   site);
        case Reason::siteUnmeasurable:
            return localizedFormat("Blocking on mismatch is on for the site %@. The IP address lookup service didn't "
                                   "answer through the secure connection, so the connection was blocked.",
                                   site);
        default:
            return std::nullopt;
    }
}

// Both arguments are localization keys, and only the chosen one is translated.
std::string listModeText(Policy::ListMode mode, std::string_view white, std::string_view black) {
    return platform::localized(isWhiteList(mode) ? white : black);
}

// Covers the six reasons that siteExplanation leaves open. For denied, closed and noRoom the list
// mode plays no part, so their texts mention neither list.
std::string reasonExplanation(const BlockRecord& record) {
    switch (record.reason) {
        case Reason::noSecureConnection:
            return listModeText(record.listMode,
                                "There was no secure connection. The address isn't on the white list, so the "
                                "connection was blocked.",
                                "There was no secure connection. The address is on the black list, so the connection "
                                "was blocked.");
        case Reason::excluded:
            return listModeText(record.listMode,
                                "The program of the secure connection excluded this address from its routes, and the "
                                "connection was sent directly. The address isn't on the white list, so the connection "
                                "was blocked.",
                                "The program of the secure connection excluded this address from its routes, and the "
                                "connection was sent directly. The address is on the black list, so the connection "
                                "was blocked.");
        case Reason::bypassed:
            return listModeText(record.listMode,
                                "The program sent the connection directly through the device's network, past the "
                                "secure connection. The address isn't on the white list, so the connection was "
                                "blocked.",
                                "The program sent the connection directly through the device's network, past the "
                                "secure connection. The address is on the black list, so the connection was blocked.");
        case Reason::denied:
            return platform::localized("The program is in «Always Blocked», so the connection was blocked.");
        case Reason::closed:
            return platform::localized("The address is in «Always Blocked», so the connection was blocked.");
        case Reason::noRoom:
            return platform::localized(
                "Too many connections through the secure connection were open at once. The filter couldn't rule out "
                "that this one would go through the device's network if the secure connection dropped, so it was "
                "blocked.");
        // Only the site reasons land here, and explanation() has already answered those; the
        // branch keeps a text for every value.
        default:
            return listSentence(record.listMode);
    }
}

}  // namespace

std::string_view toString(BlockRecord::Reason reason) { return reasonNames[size_t(reason)]; }

// Built from untranslated reason and mode names, so those parts stay the same when the language
// changes. The program's identifier is preferred to its display name, which stands in only when
// there is no identifier.
std::string BlockRecord::id() const {
    return decimalSeconds(time) + " " + target + " " + appID.value_or(app) + " " + std::string(toString(reason)) +
           " " + std::string(toString(listMode));
}

std::string BlockRecord::reasonTitle() const { return platform::localized(reasonTitles[size_t(reason)]); }

// `app` is already a display name, while launchedBy is an identity that has to be looked up. The
// result reads like "Tool (launched by Terminal)".
std::string BlockRecord::programTitle() const {
    if (!launchedBy) return app;
    return localizedFormat("%1$@ (launched by %2$@)", app, displayName(*launchedBy));
}

std::string BlockRecord::explanation() const {
    // Goes first because the rule belongs to the launcher: the later denied texts would say that
    // the program itself is in «Always Blocked».
    if (reason == Reason::denied && launchedBy) {
        return localizedFormat("The program was launched by %@, which gets no internet access together with the "
                               "programs it launches, so the connection was blocked.",
                               displayName(*launchedBy));
    }
    if (auto text = siteExplanation(*this)) return *text;
    // closed and noRoom skip the proxy wording even when a proxy was used: neither block came from
    // the white or black list, and the sentence built below would blame one.
    if (viaProxy && reason != Reason::closed && reason != Reason::noRoom) {
        // A denied program is blocked by its own rule, so it gets a separate sentence instead of
        // the list ending.
        if (reason == Reason::denied) {
            return platform::localized(
                "The program is in «Always Blocked», so the connection through the proxy server was blocked.");
        }
        // Two sentences, route and then cause: with viaProxy "device" and the allowlist, the text
        // about the other device is followed by "The address isn't on the white list…".
        return proxySentence(*this) + " " + listSentence(listMode);
    }
    return reasonExplanation(*this);
}

}  // namespace fenwarden

// Takes in the same fields as the defaulted operator==, including count, so equal records hash
// alike. A field dropped from the comparison must be dropped here too. Changing a record's count
// changes its hash, so a record must not be altered while it is a key in a hashed container.
size_t std::hash<fenwarden::BlockRecord>::operator()(const fenwarden::BlockRecord& record) const noexcept {
    return fenwarden::hashFields(record.time, record.target, record.app, record.reason, record.listMode, record.count,
                                 record.appID, record.appKnown, record.country, record.site, record.siteCountry,
                                 record.siteInTurn, record.launchedBy, record.viaProxy, record.proxyOwner);
}
