/*
 * Supplies the texts, links and clipboard action of the About page. Most of it is plain localized
 * text; the credits take more work, because their links are byte ranges that must match the text
 * after its spaces have been replaced.
 */
#include "Fenwarden/SettingsWindow/AboutTab.h"

#include <array>

#include "Fenwarden/Controls/PageServices.h"
#include "Fenwarden/Core/ProductSite.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"

namespace fenwarden::AboutTab {

namespace {

// The licence's name as the credits write it, with ordinary spaces.
constexpr std::string_view licence = "GeoLite Open Data License";
// Two bytes in UTF-8 where a plain space is one, so each replacement makes the text longer.
constexpr std::string_view noBreakSpace = "\u00a0";

struct Named {
    std::string name;
    std::string_view address;
};

// Working byte by byte is fine for UTF-8, since no byte of a longer character equals a space.
std::string withoutBreaks(std::string_view text) {
    std::string joined;
    for (const char letter : text) {
        if (letter == ' ') {
            joined += noBreakSpace;
        } else {
            joined += letter;
        }
    }
    return joined;
}

}  // namespace

const std::string_view creditsKey =
    "This product includes GeoLite data created by MaxMind, available from http://maxmind.com/, as Debian's "
    "geoip-database package ships it under the GeoLite Open Data License.";

std::string productSummary() {
    return platform::localized(
        "Fenwarden is a network filter that works at the system level. It blocks direct connections to the internet "
        "according to the white or black list of addresses you set. This rules out connections that must not be "
        "established without a secure connection.");
}

std::string versionLine(std::string_view version, std::string_view build) {
    return localizedFormat("Version %@ (%@)", version, build);
}

std::vector<Link> links() {
    return {
        {platform::localized("Website"), productSiteURL().text},
        {platform::localized("Source Code"), FENWARDEN_SOURCE_CODE_URL},
        {platform::localized("Privacy Policy"), productSiteURL().appending("privacy")},
    };
}

// Joins the licence's name so that it cannot wrap, then finds the names to link. The order
// matters: spans measured before the replacement would be off for anything after the licence.
Credits credits(std::string_view localized) {
    Credits credits{std::string(localized), {}};
    const std::string unbroken = withoutBreaks(licence);
    for (size_t at = credits.text.find(licence); at != std::string::npos; at = credits.text.find(licence, at)) {
        credits.text.replace(at, licence.size(), unbroken);
        // Goes on behind the inserted name. Its three spaces make it grow from 25 to 28 bytes.
        at += unbroken.size();
    }
    // The licence is looked up in its joined form, the one the text now contains.
    const std::array<Named, 3> names{{
        {"MaxMind", "https://www.maxmind.com/"},
        {"geoip-database", "https://packages.debian.org/bookworm/geoip-database"},
        {unbroken, "https://sources.debian.org/src/geoip-database/20230203%2Breally20191224-0%2Bdeb12u1/debian/copyright/"},
    }};
    for (const auto& [name, address] : names) {
        // The match is exact in case, so a lower-case web address in the text is not taken for the
        // name. The links follow the order of this table, not their place in the text.
        const size_t at = credits.text.find(name);
        if (at != std::string::npos) credits.links.push_back({at, name.size(), std::string(address)});
    }
    return credits;
}

void copyTechnicalReport(UIModel& model, PageServices& services) {
    // The bridge is held weakly by the model; when it is gone the clipboard keeps its content.
    if (auto actions = model.actions.lock()) services.copyText(actions->technicalReport(true));
}

}  // namespace fenwarden::AboutTab
