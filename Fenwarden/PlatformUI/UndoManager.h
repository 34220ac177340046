#pragma once

// The undo history of one top-level window (the settings window, the setup
// window). The toolkit's own stack cannot drop the steps of one target, which
// a list-mode change and a settings import need, so the windows keep this one.
// Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace fenwarden {

class UndoManager final {
public:
    using Action = std::function<void()>;

    // A step registered while undoing goes on the redo stack, while redoing
    // on the undo stack; any other registration goes on the undo stack and
    // empties the redo stack.
    void registerUndo(const void* target, Action action);
    // Names the step registered last.
    void setActionName(std::string name);

    bool canUndo() const { return !undoStack.empty(); }
    bool canRedo() const { return !redoStack.empty(); }
    // The name of the step that undo or redo would run; empty when none.
    std::string undoActionName() const;
    std::string redoActionName() const;
    void undo();
    void redo();

    // Drops every step of `target` from both stacks.
    void removeAll(const void* target);

    // The manager of the window that holds `widget`, else of the active
    // window, else none.
    static std::shared_ptr<UndoManager> of(const QWidget* widget);
    // Gives `window` a manager of its own, kept as long as the window lives.
    static std::shared_ptr<UndoManager> attach(QWidget& window);

private:
    struct Step {
        const void* target = nullptr;
        std::string name{};
        Action action{};
    };
    enum class Doing { nothing, undoing, redoing };

    void run(std::vector<Step>& from, Doing doing);

    std::vector<Step> undoStack;
    std::vector<Step> redoStack;
    Doing doing = Doing::nothing;
    std::vector<Step>* lastRegistered = nullptr;
};

}  // namespace fenwarden
