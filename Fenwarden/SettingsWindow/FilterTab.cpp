/*
 * Supplies the localized wording of the filter page for the two list modes and the state of its
 * route choice. Most texts exist in a white-list and a black-list version, and pick chooses
 * between them by the mode. routeChoice joins two options and a problem line into one value that
 * can be compared with an earlier one. Nothing here remembers the mode, so a caller has to ask
 * again after the mode, the routes or the problem changes.
 */
#include "Fenwarden/SettingsWindow/FilterTab.h"

#include "Fenwarden/Core/Texts.h"

namespace fenwarden {

namespace {

constexpr std::string_view productName = "Fenwarden";

// Every mode other than allowlist counts as the black list here, so a mode added to ListMode would
// get the black-list texts until this is extended.
bool white(Policy::ListMode mode) { return mode == Policy::ListMode::allowlist; }

// The English sentences passed in are themselves the keys that are looked up. Rewording one in
// this code therefore asks for another key, and the translations have to follow. Only the key for
// the mode in force is looked up.
std::string pick(Policy::ListMode mode, std::string_view whiteKey, std::string_view blackKey) {
    return platform::localized(white(mode) ? whiteKey : blackKey);
}

}  // namespace

namespace FilterTab {

std::string byListTitle(std::string_view product) { return localizedFormat("%@ by the List", product); }

std::string modeNote(Policy::ListMode mode) {
    return pick(mode,
                "Direct connections to the internet are allowed only for the addresses on the white list. All other "
                "traffic requires a secure connection.",
                "Direct connections to the internet are forbidden only for the addresses on the black list. All other "
                "traffic goes without restrictions.");
}

// The limits differ because opposite edits open an address: on a white list adding it does, on a
// black list removing it does. That is the edit whose effect may come after the first try.
SwitchTexts checkLookupsTexts(Policy::ListMode mode) {
    return {platform::localized("Filter DNS queries"),
            pick(mode,
                 "Without a secure connection only DNS queries for addresses on the white list are sent. The others "
                 "are blocked to keep your queries confidential.",
                 "Without a secure connection DNS queries for addresses on the black list are blocked. This keeps "
                 "your queries confidential."),
            pick(mode, "With the function on, an address just added to the list may not open on the first try.",
                 "With the function on, an address just removed from the list may not open on the first try.")};
}

// Unlike the lookups switch, this one has no limits text in either mode, so callers must cope with
// its absence.
SwitchTexts checkRoutesTexts(Policy::ListMode mode) {
    return {platform::localized("Check the routes of the secure connection"),
            pick(mode,
                 "If the program of the secure connection sends an address that isn't on the white list directly, "
                 "the connection is blocked, even if its settings say so.",
                 "If the program of the secure connection sends an address on the black list directly, the "
                 "connection is blocked, even if its settings say so."),
            std::nullopt};
}

}  // namespace FilterTab

// Exactly one option comes back chosen, since both marks derive from splitRoutes: true chooses
// byList, false chooses byProgram. The mode changes only the wording, never the choice.
RouteChoiceContent routeChoice(Policy::ListMode mode, bool splitRoutes, const std::optional<std::string>& problem,
                               bool enabled) {
    // Localized once, for the life of the process.
    static const std::string programTitle = platform::localized("The Program of the Secure Connection");
    RouteChoiceContent content;
    // The limits line is present only for the black list, where some addresses go directly and
    // others do not by exception; the white-list version returns none.
    content.byList = {
        FilterTab::byListTitle(productName),
        pick(mode,
             "Addresses on the white list go directly, and all other traffic goes through the secure connection. The "
             "program of the secure connection needs no routes of its own.",
             "Addresses on the black list go only through the secure connection, and all other traffic goes "
             "directly. The program of the secure connection needs no routes of its own."),
        white(mode) ? std::nullopt
                    : std::optional(platform::localized(
                          "If the program of the secure connection encrypts DNS queries, a site that isn't on the list "
                          "goes directly only from its second connection. A site on the list may not open on the "
                          "first try if another site is hosted at the same IP address.")),
        splitRoutes,
    };
    content.byProgram = {
        programTitle,
        localizedFormat("Routes are set in the settings of the program of the secure connection. %@ only allows and "
                        "blocks connections by the list.",
                        productName),
        std::nullopt,
        !splitRoutes,
    };
    // A problem is told only while the routes go by the list and the page is enabled; otherwise it
    // is dropped, even if one was passed in. For example, "noNetwork" with splitRoutes and enabled
    // set gives the sentence about blocked addresses on a white list and the one about the
    // program's routes on a black list. Any other problem value gives the same general sentence in
    // both modes.
    if (splitRoutes && enabled && problem) {
        content.problem =
            *problem == "noNetwork"
                ? pick(mode, "No network for direct connections. The addresses on the white list are blocked.",
                       "No network for direct connections. Routes are set by the program of the secure connection.")
                : platform::localized("For some addresses the route is set by the program of the secure connection.");
    }
    return content;
}

bool textTapChooses(bool enabled, bool chosen) { return enabled && !chosen; }

}  // namespace fenwarden
