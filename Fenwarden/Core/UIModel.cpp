/*
 * Supplies the model's two helpers: shortening a link for display, and hashing a problem of the
 * external IP checks by the same fields its equality compares.
 */
#include "Fenwarden/Core/UIModel.h"

#include <algorithm>
#include <cctype>

#include "Fenwarden/Core/RecordSupport.h"

namespace fenwarden {

namespace {

// `prefix` must be in lower case, since only the text's characters are lowered.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char expected, char actual) {
               // The cast matters because `std::tolower` is undefined for negative values, which
               // bytes beyond ASCII can have as `char`.
               return expected == std::tolower(static_cast<unsigned char>(actual));
           });
}

// Only `Outside` carries data; the other kinds are told apart by their index.
size_t hashKind(const UIModel::IPProblem::Kind& kind) {
    if (const auto* outside = std::get_if<UIModel::IPProblem::Outside>(&kind)) {
        return hashFields(kind.index(), outside->country, outside->rule);
    }
    return kind.index();
}

}  // namespace

std::string stripScheme(std::string_view link) {
    if (startsWithIgnoringCase(link, "https://")) return std::string(link.substr(8));
    if (startsWithIgnoringCase(link, "http://")) return std::string(link.substr(7));
    return std::string(link);
}

}  // namespace fenwarden

size_t std::hash<fenwarden::UIModel::IPProblem>::operator()(const fenwarden::UIModel::IPProblem& problem) const noexcept {
    return fenwarden::hashFields(problem.title, problem.detail, problem.site, fenwarden::hashKind(problem.kind),
                                 problem.notifies);
}
