/*
 * Registers list edits so that undo and redo can follow each other without end. Undoing runs the
 * reversal and registers the redo; redoing makes the edit again, obtains a fresh reversal and
 * passes it back through registerStep. Managers are held weakly, both in the list that forgetAll
 * walks and inside the registered steps.
 */
#include "Fenwarden/ListPages/ListUndo.h"

#include <algorithm>
#include <utility>

#include "Fenwarden/PlatformUI/UndoManager.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

ListUndo& ListUndo::shared() {
    // Allocated once and never deleted, so the target stays valid for steps still held while the
    // program exits.
    static ListUndo* target = new ListUndo;
    return *target;
}

void ListUndo::registerStep(const std::shared_ptr<UndoManager>& manager, const std::string& name, Action undo,
                            Redo redo) {
    // An edit with nothing to reverse leaves no step.
    if (!manager || !undo) return;
    remember(manager);
    // The manager keeps this closure, so a strong pointer inside it would make the manager own
    // itself.
    std::weak_ptr<UndoManager> weakManager = manager;
    manager->registerUndo(this, [this, weakManager, name, undo = std::move(undo), redo = std::move(redo)] {
        undo();
        const auto held = weakManager.lock();
        if (!held) return;
        held->registerUndo(this, [this, weakManager, name, redo] {
            // The reversal is taken anew, since the list may differ from when the edit was first
            // made.
            Action reverse = redo();
            if (const auto again = weakManager.lock()) registerStep(again, name, std::move(reverse), redo);
        });
        held->setActionName(platform::localized(name));
    });
    // The menu shows the name inside "Undo %@", in the application's language.
    manager->setActionName(platform::localized(name));
}

void ListUndo::forgetAll() {
    std::erase_if(managers, [](const auto& manager) { return manager.expired(); });
    for (const auto& weak : managers) {
        if (const auto manager = weak.lock()) manager->removeAll(this);
    }
}

void ListUndo::remember(const std::shared_ptr<UndoManager>& manager) {
    std::erase_if(managers, [](const auto& held) { return held.expired(); });
    const bool known = std::any_of(managers.begin(), managers.end(),
                                   [&](const auto& held) { return held.lock() == manager; });
    if (!known) managers.push_back(manager);
}

}  // namespace fenwarden
