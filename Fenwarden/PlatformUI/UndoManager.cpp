/*
 * Keeps two stacks of steps and moves work between them by running actions. An action run by undo
 * or redo is expected to register its own inverse, which registerUndo puts on the opposite stack
 * according to `doing`.
 */
#include "Fenwarden/PlatformUI/UndoManager.h"

#include <algorithm>
#include <utility>

namespace fenwarden {

void UndoManager::registerUndo(const void* target, Action action) {
    std::vector<Step>* stack = &undoStack;
    if (doing == Doing::undoing) {
        stack = &redoStack;
    } else if (doing == Doing::nothing) {
        redoStack.clear();
    }
    stack->push_back({target, {}, std::move(action)});
    // Points to a stack, not to a step, so growth of the vector can't leave it dangling.
    lastRegistered = stack;
}

void UndoManager::setActionName(std::string name) {
    if (lastRegistered && !lastRegistered->empty()) lastRegistered->back().name = std::move(name);
}

std::string UndoManager::undoActionName() const { return undoStack.empty() ? std::string() : undoStack.back().name; }

std::string UndoManager::redoActionName() const { return redoStack.empty() ? std::string() : redoStack.back().name; }

void UndoManager::undo() { run(undoStack, Doing::undoing); }

void UndoManager::redo() { run(redoStack, Doing::redoing); }

void UndoManager::run(std::vector<Step>& from, Doing kind) {
    // An undo or redo called from within a running action is ignored.
    if (from.empty() || doing != Doing::nothing) return;
    Step step = std::move(from.back());
    // Removed before the action runs, as the action may itself change the stacks.
    from.pop_back();
    doing = kind;
    lastRegistered = nullptr;
    step.action();
    doing = Doing::nothing;
}

void UndoManager::removeAll(const void* target) {
    for (auto* stack : {&undoStack, &redoStack}) {
        std::erase_if(*stack, [target](const Step& step) { return step.target == target; });
    }
}

}  // namespace fenwarden
