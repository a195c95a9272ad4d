/*
 * Keeps undo and redo stacks of groups of target–action entries, all under one mutex. Each thread
 * builds its own stack of open groups in open_. Closing the outermost group, or registering
 * outside any group, hands the group to recordLocked, which adds it to the step a running undo or
 * redo is building or else pushes it as a new undo step. run pops a step, runs its actions outside
 * the lock, and its Finish guard files what they registered onto the opposite stack. Groups or
 * entries taken out go into a local declared before the lock, so their targets are released only
 * after the mutex is unlocked.
 */
#include "platform/base/UndoManager.hpp"

#include <algorithm>
#include <utility>

namespace platform {

// Linear search over the threads that currently have open groups; the returned pointer is into
// open_ and stays valid only until open_ next changes.
UndoManager::OpenGroups* UndoManager::openGroupsLocked(std::thread::id id) {
    for (auto& o : open_)
        if (o.thread == id)
            return &o;
    return nullptr;
}

// Empty groups are never pushed. clearRedo is true for a fresh registration and false when a redo
// files its result. With levels_ 3 and four steps after the push, excess is 1 and only the oldest
// step, at the front, moves to dropped.
void UndoManager::pushUndoLocked(Group group, bool clearRedo, std::vector<Group>& dropped) {
    if (group.entries.empty())
        return;
    undoStack_.push_back(std::move(group));
    if (clearRedo) {
        for (auto& g : redoStack_)
            dropped.push_back(std::move(g));
        redoStack_.clear();
    }
    if (levels_ > 0 && undoStack_.size() > levels_) {
        const auto excess = static_cast<std::ptrdiff_t>(undoStack_.size() - levels_);
        for (auto it = undoStack_.begin(); it != undoStack_.begin() + excess; ++it)
            dropped.push_back(std::move(*it));
        undoStack_.erase(undoStack_.begin(), undoStack_.begin() + excess);
    }
}

// Only the thread running the undo or redo feeds running_; a registration from any other thread
// meanwhile becomes an ordinary undo step and clears the redo stack.
void UndoManager::recordLocked(Group group, std::vector<Group>& dropped) {
    if (mode_ != Mode::none && runner_ == std::this_thread::get_id()) {
        // Registered by the running undo or redo: it forms the opposite step.
        for (auto& e : group.entries)
            running_->entries.push_back(std::move(e));
        // running_ starts with the name of the step being run, so a recorded group's name only
        // fills it when that was empty.
        if (running_->actionName.empty())
            running_->actionName = group.actionName;
        return;
    }
    pushUndoLocked(std::move(group), true, dropped);
}

void UndoManager::beginUndoGrouping() {
    std::lock_guard lock(mutex_);
    const auto id = std::this_thread::get_id();
    OpenGroups* o = openGroupsLocked(id);
    if (!o) {
        open_.push_back(OpenGroups{id, {}});
        o = &open_.back();
    }
    // Each begin pushes one empty group; a thread's entry in open_ is created on its first begin
    // and removed when its outermost group closes.
    o->stack.emplace_back();
}

bool UndoManager::endUndoGrouping() {
    std::vector<Group> dropped;
    std::lock_guard lock(mutex_);
    const auto id = std::this_thread::get_id();
    OpenGroups* o = openGroupsLocked(id);
    if (!o || o->stack.empty())
        return false;
    // Example: begin, begin, registerUndo, end merges the entry into the outer group and returns
    // true without recording anything; the second end reaches the erase and records. The inner
    // name only fills an empty parent name.
    Group g = std::move(o->stack.back());
    o->stack.pop_back();
    if (!o->stack.empty()) {
        Group& parent = o->stack.back();
        for (auto& e : g.entries)
            parent.entries.push_back(std::move(e));
        if (parent.actionName.empty())
            parent.actionName = std::move(g.actionName);
        return true;
    }
    // The index comes from o's position in open_; after the erase o dangles, which is why g was
    // moved out first.
    open_.erase(open_.begin() + (o - open_.data()));
    recordLocked(std::move(g), dropped);
    return true;
}

int UndoManager::groupingLevel() const {
    std::lock_guard lock(mutex_);
    for (const auto& o : open_)
        if (o.thread == std::this_thread::get_id())
            return static_cast<int>(o.stack.size());
    return 0;
}

void UndoManager::registerUndo(std::shared_ptr<void> target, Action action) {
    if (!action)
        return;
    std::vector<Group> dropped;
    std::lock_guard lock(mutex_);
    // Inside an open group the entry joins only the innermost group; nothing is recorded until the
    // outermost one closes.
    if (OpenGroups* o = openGroupsLocked(std::this_thread::get_id()); o && !o->stack.empty()) {
        o->stack.back().entries.push_back(Entry{std::move(target), std::move(action)});
        return;
    }
    Group g;
    g.entries.push_back(Entry{std::move(target), std::move(action)});
    recordLocked(std::move(g), dropped);
}

void UndoManager::setActionName(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto id = std::this_thread::get_id();
    if (OpenGroups* o = openGroupsLocked(id); o && !o->stack.empty()) {
        // front() is the outermost open group, the one that becomes the step, so a name set at any
        // nesting level lands on it. Otherwise, during this thread's run the step being built is
        // named, or else the newest undo step, whichever thread recorded it.
        o->stack.front().actionName = name;
    } else if (mode_ != Mode::none && runner_ == id) {
        running_->actionName = name;
    } else if (!undoStack_.empty()) {
        undoStack_.back().actionName = name;
    }
}

std::string UndoManager::undoActionName() const {
    std::lock_guard lock(mutex_);
    return undoStack_.empty() ? std::string() : undoStack_.back().actionName;
}

std::string UndoManager::redoActionName() const {
    std::lock_guard lock(mutex_);
    return redoStack_.empty() ? std::string() : redoStack_.back().actionName;
}

std::string UndoManager::undoMenuItemTitle() const {
    const std::string name = undoActionName();
    // An empty name gives the bare word, e.g. "Undo"; the name "Typing" gives "Undo Typing".
    return name.empty() ? "Undo" : "Undo " + name;
}

std::string UndoManager::redoMenuItemTitle() const {
    const std::string name = redoActionName();
    return name.empty() ? "Redo" : "Redo " + name;
}

std::size_t UndoManager::levelsOfUndo() const {
    std::lock_guard lock(mutex_);
    return levels_;
}

void UndoManager::setLevelsOfUndo(std::size_t levels) {
    std::vector<Group> dropped;
    std::lock_guard lock(mutex_);
    levels_ = levels;
    // Same trim as pushUndoLocked: lowering the limit to 4 with 7 steps drops the 3 oldest;
    // raising it or setting 0 drops nothing.
    if (levels_ > 0 && undoStack_.size() > levels_) {
        const auto excess = static_cast<std::ptrdiff_t>(undoStack_.size() - levels_);
        for (auto it = undoStack_.begin(); it != undoStack_.begin() + excess; ++it)
            dropped.push_back(std::move(*it));
        undoStack_.erase(undoStack_.begin(), undoStack_.begin() + excess);
    }
}

bool UndoManager::canUndo() const {
    std::lock_guard lock(mutex_);
    return !undoStack_.empty();
}

bool UndoManager::canRedo() const {
    std::lock_guard lock(mutex_);
    return !redoStack_.empty();
}

bool UndoManager::isUndoing() const {
    std::lock_guard lock(mutex_);
    return mode_ == Mode::undoing;
}

bool UndoManager::isRedoing() const {
    std::lock_guard lock(mutex_);
    return mode_ == Mode::redoing;
}

bool UndoManager::undo() { return run(true); }
bool UndoManager::redo() { return run(false); }

bool UndoManager::run(bool undoing) {
    Group step;
    {
        std::lock_guard lock(mutex_);
        const auto id = std::this_thread::get_id();
        // Only one undo or redo runs at a time across all threads, so a call made from inside a
        // running action returns false.
        if (mode_ != Mode::none)
            return false;
        if (OpenGroups* o = openGroupsLocked(id); o && !o->stack.empty())
            return false;
        auto& from = undoing ? undoStack_ : redoStack_;
        if (from.empty())
            return false;
        // The step leaves its stack before its actions run, so they cannot see or rerun it;
        // running_ starts empty but carries the step's name.
        step = std::move(from.back());
        from.pop_back();
        mode_ = undoing ? Mode::undoing : Mode::redoing;
        runner_ = id;
        running_ = Group{{}, step.actionName};
    }

    // Whatever the actions do (even throw), the manager leaves the running state.
    struct Finish {
        UndoManager& m;
        bool undoing;
        // Undo's result goes straight onto the redo stack with no level limit; redo's result goes
        // through pushUndoLocked with clearRedo false, so remaining redo steps survive and the
        // limit applies. An empty result, from actions that registered nothing or entries pruned
        // by removeAllActions(target), records nothing.
        ~Finish() {
            std::vector<Group> dropped;
            std::optional<Group> done;
            std::lock_guard lock(m.mutex_);
            done = std::move(m.running_);
            m.running_.reset();
            m.mode_ = Mode::none;
            m.runner_ = std::thread::id();
            if (done && !done->entries.empty()) {
                if (undoing)
                    m.redoStack_.push_back(std::move(*done));
                else
                    m.pushUndoLocked(std::move(*done), false, dropped);
            }
        }
    } finish{*this, undoing};

    // Newest entry first, without the mutex held, so an action may call registerUndo or other
    // members without deadlocking.
    for (auto it = step.entries.rbegin(); it != step.entries.rend(); ++it)
        it->action(it->target);
    return true;
}

void UndoManager::removeAllActions() {
    std::vector<Group> undo, redo;
    std::lock_guard lock(mutex_);
    // The swaps empty both stacks under the lock; the old groups are destroyed with the locals
    // after the lock is released.
    undo.swap(undoStack_);
    redo.swap(redoStack_);
}

void UndoManager::removeAllActions(const std::shared_ptr<void>& target) {
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    auto pruneGroup = [&](Group& g) {
        // stable_partition keeps the surviving entries in their order, which is the order they
        // will later run in (reversed).
        auto keep = std::stable_partition(g.entries.begin(), g.entries.end(),
                                          [&](const Entry& e) { return e.target != target; });
        for (auto it = keep; it != g.entries.end(); ++it)
            dropped.push_back(std::move(*it));
        g.entries.erase(keep, g.entries.end());
    };
    auto prune = [&](std::vector<Group>& stack) {
        for (auto& g : stack)
            pruneGroup(g);
        // Groups left empty are removed so canUndo and canRedo never report a step with nothing to
        // run.
        stack.erase(std::remove_if(stack.begin(), stack.end(), [](const Group& g) { return g.entries.empty(); }),
                    stack.end());
    };
    prune(undoStack_);
    prune(redoStack_);
    // The running step is put in place when its actions return; left empty, it records nothing.
    if (running_)
        pruneGroup(*running_);
}

} // namespace platform
