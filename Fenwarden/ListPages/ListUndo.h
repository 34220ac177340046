#pragma once

// The one target of every undoable edit of the list pages, with the managers
// that received such an edit, so that a list-mode change or a settings import
// can drop them all at once. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Fenwarden/Core/BridgeServices.h"

namespace fenwarden {

class UndoManager;

class ListUndo final : public UndoTarget {
public:
    using Action = std::function<void()>;
    // Makes the edit again and answers what reverses it.
    using Redo = std::function<Action()>;

    static ListUndo& shared();

    // Registers the reversal of an edit just made: undo, redo, undo …
    // alternate without end, all under `name`, a text key looked up in the
    // application's language.
    void registerStep(const std::shared_ptr<UndoManager>& manager, const std::string& name, Action undo, Redo redo);
    void forgetAll() override;

private:
    void remember(const std::shared_ptr<UndoManager>& manager);

    // Freed managers leave by themselves.
    std::vector<std::weak_ptr<UndoManager>> managers;
};

}  // namespace fenwarden
