// What a watched site's row shows: the state of its last check, its
// condition controls and its menu's address.

#include <algorithm>

#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/ExternalIP/SiteFacts.h"
#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

// Space, middle dot, space.
constexpr std::string_view providerSeparator = " \u00B7 ";

// A site without a rule is handled like one whose rule admits any country. The reference may lead
// into `site`, so it must not outlive it.
const CountryRule& ruleOf(const Site& site) { return site.rule ? *site.rule : CountryRule::anyCountry(); }

// Keeps the order of the codes, so the names appear as the countries were listed.
std::string namesOf(const std::vector<std::string>& codes) {
    std::vector<std::string> names;
    for (const auto& code : codes) names.push_back(countryName(code, appLanguage()));
    return joinWithListSeparator(names);
}

// A status of one text; its help, or else its title, as tooltip and label.
SiteStatus textStatus(std::string title, SiteStatus::Look look, std::optional<std::string> help = std::nullopt) {
    // Copied before `title` and `help` are moved from in the next line.
    const std::string told = help.value_or(title);
    return {.title = std::move(title), .look = look, .help = std::move(help), .tooltip = told, .spoken = told};
}

// Other kinds of problem for the same site don't count, nor do failures of other sites.
bool hasFailedProblem(const std::vector<UIModel::IPProblem>& problems, const platform::UUID& site) {
    return std::any_of(problems.begin(), problems.end(), [&](const UIModel::IPProblem& problem) {
        return problem.site == site && std::holds_alternative<UIModel::IPProblem::Failed>(problem.kind);
    });
}

}  // namespace

// Report entries are matched by host, not by id. The answer is a copy, so it stays valid when the
// report is replaced.
std::optional<SiteWatchReport::Site> ExternalIPTab::watchEntry(const Site& site) const {
    const auto& report = model.siteWatch.get();
    if (!report) return std::nullopt;
    const auto found = std::find_if(report->sites.begin(), report->sites.end(),
                                    [&](const SiteWatchReport::Site& entry) { return entry.host == site.host; });
    if (found == report->sites.end()) return std::nullopt;
    return *found;
}

// For a blocking site without a list of countries, fills in those the watch saw, but only if they
// include the address's own country. With DE as the country, a list of DE and NL is taken over,
// while FR and NL leaves the info as it was.
IPInfo ExternalIPTab::shownInfo(const IPInfo& info, const Site& site) const {
    if (!site.blocksOnMismatch() || info.countries) return info;
    const auto entry = watchEntry(site);
    if (!entry || !entry->viaServerCountries) return info;
    const auto& through = *entry->viaServerCountries;
    if (std::find(through.begin(), through.end(), info.country) == through.end()) return info;
    IPInfo seen = info;
    seen.countries = through;
    return seen;
}

// The cases run from no result to a full one, and the first that fits decides. A site without an
// entry counts as still being checked.
SiteStatus ExternalIPTab::siteStatus(const Site& site) const {
    using Look = SiteStatus::Look;
    const auto& addresses = model.addresses.get();
    const auto entry = addresses.find(site.id);
    if (entry == addresses.end()) return textStatus(platform::localized("Checking…"), Look::plain);
    const auto& state = entry->second.state;
    if (std::holds_alternative<AddressState::Checking>(state)) {
        return textStatus(platform::localized("Checking…"), Look::plain);
    }
    if (std::holds_alternative<AddressState::Failed>(state)) {
        SiteStatus failed = textStatus(platform::localized("Couldn't check"), Look::plain);
        // The caution sign needs a recorded failure besides the failed state, so a failed check
        // can also show without it.
        failed.caution = hasFailedProblem(model.ipProblems.get(), site.id);
        return failed;
    }
    if (std::holds_alternative<AddressState::Unavailable>(state)) {
        return textStatus(platform::localized("Unavailable (site)"), Look::plain,
                          platform::localized("The site is unavailable without a secure connection"));
    }
    if (std::holds_alternative<AddressState::Closed>(state)) {
        return textStatus(platform::localized("Blocked by the filter"), Look::plain);
    }

    // The returns above have dealt with the other states; std::get would throw if the state held
    // anything but an IPInfo.
    const IPInfo shown = shownInfo(std::get<IPInfo>(state), site);
    const SiteFacts facts{shown, appLanguage()};
    const CountryRule& rule = ruleOf(site);
    const auto refused = facts.disallowedCountries(rule.kind, rule.countries);
    // Comes before the unmeasured case, so a known refused country is named even when the watch
    // also reports a failed measurement.
    if (site.blocksOnMismatch() && !refused.empty()) {
        const std::string names = namesOf(refused);
        // Chosen by the countries seen, not by those refused: with DE and NL seen and only NL
        // refused, the text still speaks of some of the countries.
        const bool several = shown.countries && shown.countries->size() >= 2;
        return textStatus(
            localizedFormat("Blocked: %@", names), Look::warning,
            several ? localizedFormat("The site is blocked: the condition doesn't allow some of the countries it sees "
                                      "(%@).",
                                      names)
                    : localizedFormat("The site is blocked: the condition doesn't allow the country of the IP address "
                                      "(%@).",
                                      names));
    }
    const auto watched = watchEntry(site);
    // The flag is optional, and an empty one counts as measured.
    if (site.blocksOnMismatch() && watched && watched->unmeasurable == true) {
        return textStatus(platform::localized("Blocked: country not checked"), Look::warning,
                          platform::localized("The site is blocked: the IP address lookup service doesn't answer "
                                              "through the secure connection."));
    }

    // A blocking site with refused countries has returned already, so the condition's summary is
    // passed on only for a site that doesn't block.
    const std::optional<std::string> expected =
        refused.empty() ? std::nullopt : std::optional<std::string>(rule.summary());
    SiteStatus view{.tooltip = facts.text(expected), .spoken = facts.spokenText(expected)};
    if (const auto names = facts.countryNames()) {
        view.title = *names;
        view.look = Look::country;
        view.caution = !refused.empty();
        // One flag can't stand for several countries: with DE and NL listed the view has names but
        // no flag, with DE alone or no list it has one.
        if (!shown.countries || shown.countries->size() <= 1) view.flag = shown.country;
    } else {
        view.title = platform::localized("Country unknown");
        view.look = Look::unknown;
    }
    return view;
}

// With no rule or the kind `any`, the countries button and the toggle stay hidden and their texts
// empty. The provider is filled in regardless of the condition.
SiteCondition ExternalIPTab::siteCondition(const Site& site) const {
    const CountryRule& rule = ruleOf(site);
    SiteCondition condition{.kind = rule.kind};
    if (site.rule && rule.kind != CountryRule::Kind::any) {
        condition.countriesShown = true;
        const bool none = rule.countries.empty();
        const std::string names = namesOf(rule.countries);
        // The button's label and its help differ only while no country is chosen; afterwards both
        // are the joined names.
        condition.countriesLabel = none ? platform::localized("Choose…") : names;
        condition.countriesHelp = none ? platform::localized("Choose Countries…") : names;
        condition.blocking = site.close == true;
        // The toggle needs at least one chosen country and sites that can be watched. `blocking`
        // is set apart from this, so a disabled toggle can still show as on.
        condition.blockingEnabled = !none && !model.sitesUnwatchable.get();
    }
    const auto entry = model.addresses.get().find(site.id);
    if (entry != model.addresses.get().end()) {
        // Without address info the provider stays empty, as during a check.
        if (const IPInfo* info = entry->second.info()) {
            condition.provider = SiteFacts{*info, appLanguage()}.providerText(providerSeparator);
        }
    }
    return condition;
}

// An entry without info, or with an empty address, gives none, just as a missing entry does.
std::optional<std::string> ExternalIPTab::copiedAddress(const Site& site) const {
    const auto entry = model.addresses.get().find(site.id);
    if (entry == model.addresses.get().end()) return std::nullopt;
    const IPInfo* info = entry->second.info();
    if (!info || info->ip.empty()) return std::nullopt;
    return info->ip;
}

}  // namespace fenwarden
