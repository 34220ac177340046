/*
 * Flattens the menu's state and the model behind it into one text that can be compared with an
 * earlier one. shape() writes the state first, then the list mode, the sites, the address problems
 * and the recent blocks, one entry to a line. The helpers above it turn each enum or variant into
 * a fixed word, followed by quoted text or compact JSON where the value carries data.
 */
#include <set>
#include <variant>

#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Platform/Data/JSON.h"

namespace fenwarden {

namespace {

using Protection = StatusMenu::State::Protection;
using Look = StatusMenu::Look;

// Free texts are quoted, so that no title or name, whatever characters it
// holds, can pass for the parts around it.
std::string quoted(const std::string& text) { return platform::compactJSON(nlohmann::json(text)); }

std::string caseName(Protection protection) {
    switch (protection) {
        case Protection::on: return "on";
        case Protection::paused: return "paused";
        case Protection::off: return "off";
        case Protection::unavailable: return "unavailable";
    }
    // Reached only by a value outside the enumerators; without it control would run off the end,
    // which is undefined behaviour.
    return "unavailable";
}

// The look needs its own word beside the protection: merged() can turn `on` into `attention` while
// the protection stays on.
std::string caseName(Look look) {
    switch (look) {
        case Look::on: return "on";
        case Look::attention: return "attention";
        case Look::paused: return "paused";
        case Look::off: return "off";
        case Look::failure: return "failure";
        case Look::starting: return "starting";
    }
    return "starting";
}

// An address without an entry reads "none", which keeps it apart from the states an entry can
// hold. A found address carries its whole JSON, so a change in one serialised field changes the
// shape.
std::string description(const std::optional<AddressState>& address) {
    if (!address) return "none";
    return std::visit(
        [](const auto& state) -> std::string {
            using Kind = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<Kind, IPInfo>) {
                nlohmann::json info;
                to_json(info, state);
                return "found " + platform::compactJSON(info);
            } else if constexpr (std::is_same_v<Kind, AddressState::Checking>) {
                return "checking";
            } else if constexpr (std::is_same_v<Kind, AddressState::Failed>) {
                return "failed";
            } else if constexpr (std::is_same_v<Kind, AddressState::Unavailable>) {
                return "unavailable";
            } else {
                return "closed";
            }
        },
        address->state);
}

std::string description(const UIModel::IPProblem::Kind& kind) {
    return std::visit(
        [](const auto& problem) -> std::string {
            using Kind = std::decay_t<decltype(problem)>;
            if constexpr (std::is_same_v<Kind, UIModel::IPProblem::Offline>) {
                return "offline";
            } else if constexpr (std::is_same_v<Kind, UIModel::IPProblem::AllFailed>) {
                return "allFailed";
            } else if constexpr (std::is_same_v<Kind, UIModel::IPProblem::Failed>) {
                return "failed";
            } else {
                // This last branch reads `country` and `rule`, so an alternative without them
                // would fail to compile here instead of passing under a wrong word.
                nlohmann::ordered_json rule;
                to_json(rule, problem.rule);
                return "outside " + quoted(problem.country) + " " + platform::compactJSON(rule);
            }
        },
        kind);
}

std::string problemLine(const UIModel::IPProblem& problem) {
    return quoted(problem.title) + " " + (problem.detail ? quoted(*problem.detail) : "") + " " +
           description(problem.kind);
}

}  // namespace

// The detail counts only as present or absent: going from 4 to 5 blocks today leaves the shape
// equal, while a detail that appears or goes changes it. Absent parts still add an empty line, so
// the lines after them keep their places.
std::string StatusMenu::shape(const State& state, const UIModel& model) {
    std::vector<std::string> lines{
        quoted(state.title),
        state.detail ? "detail" : "",
        caseName(state.protection) + " " + caseName(state.look),
        state.problem ? quoted(state.problem->title) + " " + quoted(state.problem->detail) : "",
    };
    std::vector<std::string> fixes;
    for (const auto& fix : state.fixes) fixes.push_back(quoted(fix.title));
    lines.push_back(joinedWith(fixes, ","));
    lines.push_back(state.subject ? quoted(*state.subject) : "");
    lines.emplace_back(toString(model.listMode.get()));
    for (const auto& site : model.sites.get()) lines.push_back(siteLine(site, model));
    for (const auto& problem : model.ipProblems.get()) lines.push_back(problemLine(problem));
    // Reduced to the same few rows as the menu shows, so a block beyond them leaves the text
    // alone. The record's time isn't written either.
    for (const auto& record : distinctTargets(model.blocks.get()))
        lines.push_back(quoted(record.target) + " " + quoted(record.app));
    return joinedWith(lines, "\n");
}

// Addresses are looked up by the site's id but icons by its host. A site being checked whose icon
// is known gives `"Office" checking true`.
std::string StatusMenu::siteLine(const Site& site, const UIModel& model) {
    const auto& addresses = model.addresses.get();
    const auto found = addresses.find(site.id);
    const auto address = found == addresses.end() ? std::nullopt : std::optional(found->second);
    const bool hasIcon = model.siteIcons.get().contains(site.host);
    return quoted(site.title()) + " " + description(address) + " " + (hasIcon ? "true" : "false");
}

// For targets a, b, a, c, d the result is a, b, c: the second a fails to insert, and the loop
// stops before it looks at d. The record kept for a target is the first one, with its program and
// time.
std::vector<BlockRecord> StatusMenu::distinctTargets(const std::vector<BlockRecord>& blocks) {
    std::vector<BlockRecord> firsts;
    std::set<std::string> seen;
    for (const auto& record : blocks) {
        if (firsts.size() == recentBlockRows) break;
        if (seen.insert(record.target).second) firsts.push_back(record);
    }
    return firsts;
}

}  // namespace fenwarden
