/*
 * Edits a site's further host names through two callbacks and keeps no list of its own: an
 * addition or removal reads the current list, changes that copy and writes it back whole.
 */
#include "Fenwarden/ExternalIPPage/RelatedNamesSheet.h"

#include <algorithm>
#include <utility>

#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/ExternalIPPage/SiteAddress.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

RelatedNamesSheet::RelatedNamesSheet(std::string host, Names names, std::function<void()> done)
    : host(std::move(host)), binding(std::move(names)), finish(std::move(done)) {}

std::string RelatedNamesSheet::title() const { return localizedFormat("Related Names of %@", host); }

std::vector<std::string> RelatedNamesSheet::names() const { return binding.read(); }

void RelatedNamesSheet::typeName(const std::string& text) {
    assignChanged(newName, text);
    assignChanged(problem, std::nullopt);
}

void RelatedNamesSheet::add() {
    const auto name = siteAddress(newName.get());
    if (!name) {
        problem = platform::localized("Invalid site address");
        return;
    }
    std::vector<std::string> list = names();
    if (*name == host || std::find(list.begin(), list.end(), *name) != list.end()) {
        problem = localizedFormat("%@ is already on the list", *name);
        return;
    }
    list.push_back(*name);
    binding.write(list);
    // Goes through typeName() so that the field and an earlier problem are cleared together.
    typeName({});
}

void RelatedNamesSheet::remove(const std::string& name) {
    std::vector<std::string> list = names();
    // Drops every occurrence; an unknown name writes the list back unchanged.
    std::erase(list, name);
    binding.write(list);
}

void RelatedNamesSheet::done() { finish(); }

}  // namespace fenwarden
