/*
 * Edits the watched sites as whole values: an edit copies the site list from the model, changes
 * the copy and assigns it back in one step. Edits of a single site's fields pass through
 * updateSite(), which also keeps blocking tied to a condition that names countries. Sites are
 * looked up by id for each edit, since positions and pointers go stale with the next write. The
 * sheets follow three optional ids: setting one lets its sheet be built, and clearing it ends the
 * sheet.
 */
#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"

#include <algorithm>
#include <utility>

#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/ExternalIPPage/CountryPicker.h"
#include "Fenwarden/ExternalIPPage/RelatedNamesSheet.h"
#include "Fenwarden/ExternalIPPage/SiteAddress.h"
#include "Fenwarden/ListPages/ListUndo.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Sites = std::vector<Site>;

// Answers end() for an unknown id. The iterator holds only until that very vector is changed or
// replaced.
Sites::const_iterator findSite(const Sites& sites, const platform::UUID& id) {
    return std::find_if(sites.begin(), sites.end(), [&](const Site& site) { return site.id == id; });
}

std::optional<platform::UUID> idOf(const std::string& text) { return platform::UUID::fromString(text); }

// Blocking on mismatch needs a condition that names countries to go by.
bool conditionBlocks(const Site& site) { return site.rule && site.rule->kind != CountryRule::Kind::any; }

// Takes the site out and answers what puts it back: at its former index,
// or the end when the list got shorter, unless it is back already. Nothing
// to undo when the site is gone.
ListUndo::Action removeFrom(UIModel& model, const platform::UUID& id) {
    // The index and the removed site are taken from the copy before the erase, which invalidates
    // `found`.
    Sites sites = model.sites.get();
    const auto found = findSite(sites, id);
    if (found == sites.end()) return {};
    const auto index = size_t(found - sites.begin());
    Site removed = *found;
    sites.erase(found);
    model.sites = std::move(sites);
    // The action holds the model by reference, so the model must outlive it.
    return [&model, removed = std::move(removed), index] {
        Sites now = model.sites.get();
        if (findSite(now, removed.id) != now.end()) return;
        // With index 3 and a list that shrank to two sites, min(3, 2) inserts at the end.
        now.insert(now.begin() + std::ptrdiff_t(std::min(index, now.size())), removed);
        model.sites = std::move(now);
    };
}

}  // namespace

ExternalIPTab::ExternalIPTab(UIModel& model, UndoManagerSource undoManager)
    : model(model), undoManagerSource(std::move(undoManager)) {}

std::shared_ptr<UndoManager> ExternalIPTab::undoManager() const {
    return undoManagerSource ? undoManagerSource() : nullptr;
}

// The pointer leads into the model's own list, so it must not be kept across a write of
// `model.sites`. It is null for an unknown id.
const Site* ExternalIPTab::site(const platform::UUID& id) const {
    const Sites& sites = model.sites.get();
    const auto found = findSite(sites, id);
    return found == sites.end() ? nullptr : &*found;
}

// An emptied field leaves the note in place, so the result of an addition stays readable while the
// field is blank.
void ExternalIPTab::typeSite(const std::string& text) {
    assignChanged(newSite, text);
    if (!text.empty()) assignChanged(added, std::nullopt);
}

// A blank field is ignored without a note. An invalid address stays in the field for correction,
// while an added or already listed one empties it.
void ExternalIPTab::addSite() {
    if (trimSpacesAndTabs(newSite.get()).empty()) return;
    const auto host = siteAddress(newSite.get());
    if (!host) {
        added = AddResult{.message = platform::localized("Invalid site address"), .failed = true};
        return;
    }
    const Sites& sites = model.sites.get();
    const auto existing =
        std::find_if(sites.begin(), sites.end(), [&](const Site& site) { return site.host == *host; });
    if (existing != sites.end()) {
        added = AddResult{.message = localizedFormat("%@ is already on the list", *host)};
        shown = Ids{existing->id.uuidString()};
    } else {
        Site site{.host = *host, .rule = CountryRule{}};
        // Read before the move below gives the site away; the row is shown by this id.
        const std::string id = site.id.uuidString();
        Sites more = sites;
        more.push_back(std::move(site));
        model.sites = std::move(more);
        added = AddResult{.message = localizedFormat("Added: %@", *host)};
        shown = Ids{id};
    }
    assignChanged(newSite, std::string());
}

void ExternalIPTab::removeSite(const std::string& text) {
    assignChanged(added, std::nullopt);
    const auto id = idOf(text);
    if (!id) return;
    // The local reference lets the repeatable removal capture the model rather than this tab. Each
    // run returns a fresh undo action with the index of that moment.
    UIModel& model = this->model;
    ListUndo::Action undo = removeFrom(model, *id);
    ListUndo::shared().registerStep(undoManager(), "Removal", std::move(undo),
                                    [&model, id = *id] { return removeFrom(model, id); });
}

void ExternalIPTab::moveSite(const std::string& dragged, const std::string& target) {
    const auto from = idOf(dragged);
    const auto to = idOf(target);
    if (!from || !to) return;
    Sites sites = model.sites.get();
    const auto a = findSite(sites, *from);
    const auto b = findSite(sites, *to);
    if (a == sites.end() || b == sites.end() || a == b) return;
    // Taken before the erase shifts the list. In A B C D, dragging A onto C gives index 2, and
    // after the erase B C A D; dragging D onto B gives index 1 and A D B C.
    const auto targetIndex = b - sites.begin();
    Site moving = *a;
    sites.erase(a);
    sites.insert(sites.begin() + targetIndex, std::move(moving));
    model.sites = std::move(sites);
}

// The request is cleared before the row is shown, so a second call finds none and does nothing.
void ExternalIPTab::reveal() {
    const auto id = model.revealSite.get();
    if (!id) return;
    model.revealSite = std::nullopt;
    const Ids one{id->uuidString()};
    shown = one;
    lit = one;
}

// `change` works on a copy and must not write `model.sites` itself, because `found` still points
// into the list and is used afterwards.
void ExternalIPTab::updateSite(const platform::UUID& id, const std::function<void(Site&)>& change) {
    const Sites& sites = model.sites.get();
    const auto found = findSite(sites, id);
    if (found == sites.end()) return;
    Site copy = *found;
    change(copy);
    // Setting the kind to `any` on a blocking site therefore turns blocking off in the same write,
    // whichever edit caused it.
    if (copy.close == true && !conditionBlocks(copy)) copy.close = std::nullopt;
    // Compared after the adjustment above, so an edit that it cancels out is not written either.
    if (copy == *found) return;
    Sites changed = sites;
    changed[size_t(found - sites.begin())] = std::move(copy);
    model.sites = std::move(changed);
}

// The countries are carried over, so switching to `any` and back finds the earlier choice again.
// Blocking does not come back with them.
void ExternalIPTab::setKind(CountryRule::Kind kind, const platform::UUID& site) {
    updateSite(site, [kind](Site& changed) {
        changed.rule = CountryRule{kind, changed.rule ? changed.rule->countries : std::vector<std::string>{}};
    });
}

// Turning blocking on without a condition that names countries has no effect. Off is stored as an
// empty value, not as false.
void ExternalIPTab::setBlocking(bool on, const platform::UUID& site) {
    updateSite(site, [on](Site& changed) {
        if (on && conditionBlocks(changed)) {
            changed.close = true;
        } else {
            changed.close = std::nullopt;
        }
    });
}

// A name equal to the host counts as no name of its own, like an empty one.
void ExternalIPTab::setName(const std::string& name, const platform::UUID& site) {
    updateSite(site, [&name](Site& changed) {
        if (name.empty() || name == changed.host) {
            changed.name = std::nullopt;
        } else {
            changed.name = name;
        }
    });
}

// An empty list is stored as none, so both forms compare equal in updateSite().
void ExternalIPTab::setRelated(const std::vector<std::string>& related, const platform::UUID& site) {
    updateSite(site, [&related](Site& changed) {
        if (related.empty()) {
            changed.related = std::nullopt;
        } else {
            changed.related = related;
        }
    });
}

// A site without a rule is left as it is; no rule is made for the codes.
void ExternalIPTab::setCountries(const std::vector<std::string>& countries, const platform::UUID& site) {
    updateSite(site, [&countries](Site& changed) {
        if (changed.rule) changed.rule->countries = countries;
    });
}

std::optional<SiteNameSubject> ExternalIPTab::nameSheet() const {
    const Site* named = renaming.get() ? site(*renaming.get()) : nullptr;
    if (!named) return std::nullopt;
    return SiteNameSubject{named->host, named->name.value_or("")};
}

// The id is cleared even when the site is gone and setName() found nothing to change.
void ExternalIPTab::saveName(const std::string& text) {
    if (const auto id = renaming.get()) setName(std::string(trimSpacesAndTabs(text)), *id);
    assignChanged(renaming, std::nullopt);
}

std::unique_ptr<RelatedNamesSheet> ExternalIPTab::relatedNamesSheet() {
    const Site* subject = relatedFor.get() ? site(*relatedFor.get()) : nullptr;
    if (!subject) return nullptr;
    // The callbacks keep the id, not the pointer, which the first write would leave dangling. They
    // also hold this tab, which must outlive the sheet.
    const platform::UUID id = subject->id;
    return std::make_unique<RelatedNamesSheet>(
        subject->host,
        RelatedNamesSheet::Names{
            .read =
                [this, id] {
                    const Site* now = site(id);
                    return now && now->related ? *now->related : std::vector<std::string>{};
                },
            .write = [this, id](const std::vector<std::string>& names) { setRelated(names, id); },
        },
        [this] { assignChanged(relatedFor, std::nullopt); });
}

std::unique_ptr<CountryPicker> ExternalIPTab::countryPicker() {
    const Site* subject = countriesFor.get() ? site(*countriesFor.get()) : nullptr;
    if (!subject) return nullptr;
    // As for the related names, only the id goes into the callbacks. A site removed meanwhile
    // reads as an empty list, and writes to it are dropped.
    const platform::UUID id = subject->id;
    return std::make_unique<CountryPicker>(
        CountryPicker::Countries{
            .read =
                [this, id] {
                    const Site* now = site(id);
                    return now && now->rule ? now->rule->countries : std::vector<std::string>{};
                },
            .write = [this, id](const std::vector<std::string>& codes) { setCountries(codes, id); },
        },
        [this] { assignChanged(countriesFor, std::nullopt); });
}

}  // namespace fenwarden
