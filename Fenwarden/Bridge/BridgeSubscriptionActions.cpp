// The bridge's actions on list subscriptions.

#include <algorithm>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Bridge/BridgeActionSupport.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

// Finds subscriptions by id in the settings and acts on them there. Removing one or restoring its
// earlier version waits for the user's confirmation, while the other changes go straight to the
// settings. The pointer returned here is borrowed from the vector passed in, so work that runs
// later carries the id and not the pointer.
const ListLink* findLink(const std::vector<ListLink>& links, const platform::UUID& id) {
    const auto found = std::find_if(links.begin(), links.end(), [&](const ListLink& link) { return link.id == id; });
    return found == links.end() ? nullptr : &*found;
}

// The subscription's own list decides, not the mode now in force.
std::string unsubscribeText(const ListLink& link) {
    // Tested before the list mode, because a closed subscription gets this text whichever mode it
    // carries.
    if (link.closed) {
        return platform::localized("The addresses of this subscription will be removed from «Always Blocked».");
    }
    return platform::localized(link.listMode == Policy::ListMode::allowlist
                                   ? "The addresses of this subscription will be removed from the white list."
                                   : "The addresses of this subscription will be removed from the black list.");
}

// The name and each of its parent names, the name itself first.
std::vector<std::string> namesUpward(std::string name) {
    std::vector<std::string> names{name};
    // Each turn cuts the text up to and including the first dot: "a.example.com" gives
    // "a.example.com", "example.com" and "com". A name without a dot gives only itself.
    for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.')) {
        name.erase(0, dot + 1);
        names.push_back(name);
    }
    return names;
}

}  // namespace

void AppBridge::confirmUnsubscribe(const platform::UUID& linkID) {
    const auto* link = findLink(settings.links, linkID);
    if (!link) return;
    // The texts are made now, while the link is at hand. The confirmed action gets only the id,
    // since the list may change while the alert is open.
    presentAlert(confirmationAlert(localizedFormat("Unsubscribe from the list %@?", stripScheme(link->url)),
                                   unsubscribeText(*link), "Unsubscribe"),
                 weakly([linkID](AppBridge& bridge) { bridge.settings.removeLink(linkID); }));
}

void AppBridge::confirmRestorePrevious(const platform::UUID& linkID) {
    const auto* link = findLink(settings.links, linkID);
    if (!link) return;
    presentAlert(confirmationAlert(
                     localizedFormat("Restore the previous version of the list %@?", stripScheme(link->url)),
                     platform::localized("Auto-refresh of the subscription will be turned off."), "Restore"),
                 weakly([linkID](AppBridge& bridge) {
                     // Once the dialog has closed, before the files are touched.
                     platform::DispatchQueue::main().async(bridge.weakly(
                         [linkID](AppBridge& later) { later.settings.restorePrevious(linkID); }));
                 }));
}

void AppBridge::clearExcluded(const platform::UUID& linkID) {
    // The change is made on a copy and the whole list is assigned back, so the settings see one
    // store.
    auto links = settings.links.get();
    const auto found =
        std::find_if(links.begin(), links.end(), [&](const ListLink& link) { return link.id == linkID; });
    if (found == links.end()) return;
    found->removed.clear();
    settings.links = std::move(links);
}

void AppBridge::refreshLink(const platform::UUID& id, std::function<void()> done) {
    settings.refreshLinkID(id, std::move(done));
}

std::optional<std::string> AppBridge::addLink(std::string_view text, bool closed) {
    return settings.addLink(text, closed);
}

void AppBridge::setExcluded(const std::set<std::string>& entries, bool excluded, const platform::UUID& link) {
    settings.setExcluded(entries, excluded, link);
}

LinkDetails AppBridge::linkDetails(const platform::UUID& id) {
    const auto* link = findLink(settings.links, id);
    if (!link) return {};
    const auto& stored = settings.linkEntries.get();
    const auto entries = stored.find(link->url);
    // A subscription without stored entries still reports the ones the user excluded from it.
    return {entries == stored.end() ? std::vector<std::string>{} : entries->second, link->removed};
}

std::optional<std::string> AppBridge::subscription(const std::string& covering, bool closed) {
    const auto typed = platform::text::lowercased(trimSpacesAndTabs(covering));
    // A single label such as "com" is turned away here, though as the parent of a longer name it
    // is looked up below.
    if (typed.find('.') == std::string::npos) return std::nullopt;
    const auto entry = SiteList::entry(typed);
    if (!entry) return std::nullopt;
    const auto names = namesUpward(*entry);
    // Links are tried in their order and the first match wins; disabled ones don't count.
    for (const auto& link : settings.linksClosed(closed)) {
        if (!link.enabled) continue;
        const auto& held = entrySet(link.url);
        // An excluded entry doesn't count, but a parent may still match: if the link holds
        // "a.example.com" and "example.com" and only the first is excluded, "a.example.com" is
        // still covered through "example.com".
        if (std::any_of(names.begin(), names.end(),
                        [&](const std::string& name) { return held.contains(name) && !link.removed.contains(name); })) {
            return stripScheme(link.url);
        }
    }
    return std::nullopt;
}

}  // namespace fenwarden
