#include "FilterExtension/Records/ClientRequirement.h"

#include "Platform/Identity/CodeIdentity.h"
#include "Platform/Identity/CodeRequirement.h"

namespace fenwarden {
namespace {

constexpr std::string_view anchorClause = "anchor apple generic";
constexpr std::string_view developerIDClause =
    "certificate 1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13]";
constexpr std::string_view appStoreClause = "certificate leaf[field.1.2.840.113635.100.6.1.9]";

std::string quoted(std::string_view text) { return std::string(1, '"').append(text).append(1, '"'); }

std::string teamClause() {
    return "certificate leaf[subject.OU] = " + quoted(platform::CodeIdentity::ownTeamIdentifier());
}

std::string joined(std::initializer_list<std::string_view> clauses) {
    std::string text;
    for (const auto clause : clauses) {
        if (!text.empty()) text += " and ";
        text += clause;
    }
    return text;
}

bool selfSatisfies(std::string_view requirement) {
    const auto parsed = platform::CodeRequirement::parse(requirement);
    const auto self = platform::CodeIdentity::ofSelf();
    return parsed && self && parsed->isSatisfiedBy(*self);
}

}  // namespace

RequirementSigning RequirementSigning::measure(const SelfCheck& satisfies) {
    RequirementSigning signing;
    signing.developerID = satisfies(joined({anchorClause, developerIDClause, teamClause()}));
    if (!signing.developerID) signing.appStore = satisfies(joined({anchorClause, appStoreClause}));
    return signing;
}

const RequirementSigning& RequirementSigning::ofSelf() {
    static const RequirementSigning measured = measure(selfSatisfies);
    return measured;
}

std::string clientRequirement(std::string_view identifier, const RequirementSigning& signing) {
    const std::string identifierClause = "identifier " + quoted(identifier);
    if (signing.developerID) return joined({anchorClause, identifierClause, developerIDClause, teamClause()});
    if (signing.appStore) return joined({anchorClause, identifierClause, appStoreClause});
    return joined({anchorClause, identifierClause, teamClause()});
}

std::string peerRequirement(std::string_view identifier) { return clientRequirement(identifier, {}); }

}  // namespace fenwarden
