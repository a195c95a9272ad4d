/*
 * Tracks units of work in a tree of progresses, where each child stands for a fixed number of its
 * parent's units. Setters and addChild change state under the object's own mutex, then call
 * changed outside it. changed notifies observers and forwards the change to the parent's
 * childChanged, which drops a finished child from children_ and folds its units into the parent's
 * completed count. Cancellation flows the other way, from parent to children. A per-thread stack
 * filled by becomeCurrent lets make(totalUnitCount) attach a new progress to the innermost current
 * one.
 */
#include "platform/dispatch/Progress.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {

// One becomeCurrent call: the progress, the units it offers its next child, and whether make has
// already used that offer.
struct CurrentEntry {
    std::shared_ptr<Progress> progress;
    std::int64_t pendingUnitCount;
    bool childMade;
};
// Made on the first becomeCurrent and freed when the thread's last progress resigns: a plain
// pointer is never destroyed, so current() stays sound in destructors that run while the
// process ends.
thread_local std::vector<CurrentEntry>* t_current = nullptr;

}  // namespace

// Values outside the four kinds fall through to an empty string.
std::string rawValue(ProgressFileOperationKind kind) {
    switch (kind) {
    case ProgressFileOperationKind::downloading:
        return "NSProgressFileOperationKindDownloading";
    case ProgressFileOperationKind::receiving:
        return "NSProgressFileOperationKindReceiving";
    case ProgressFileOperationKind::copying:
        return "NSProgressFileOperationKindCopying";
    case ProgressFileOperationKind::uploading:
        return "NSProgressFileOperationKindUploading";
    }
    return {};
}

// Linear search over the four kinds; any other string gives nullopt.
std::optional<ProgressFileOperationKind> progressFileOperationKindFromRawValue(std::string_view raw) {
    for (auto kind : {ProgressFileOperationKind::downloading, ProgressFileOperationKind::receiving,
                      ProgressFileOperationKind::copying, ProgressFileOperationKind::uploading}) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::shared_ptr<Progress> Progress::make(std::int64_t totalUnitCount) {
    std::shared_ptr<Progress> progress(new Progress(totalUnitCount));
    // Only the innermost entry is used, and only once. A second make before resignCurrent gets no
    // parent.
    if (t_current && !t_current->back().childMade) {
        auto& entry = t_current->back();
        entry.childMade = true;
        entry.progress->addChild(progress, entry.pendingUnitCount);
    }
    return progress;
}

std::shared_ptr<Progress> Progress::make(std::int64_t totalUnitCount, const std::shared_ptr<Progress>& parent,
                                         std::int64_t pendingUnitCount) {
    std::shared_ptr<Progress> progress(new Progress(totalUnitCount));
    if (parent) parent->addChild(progress, pendingUnitCount);
    return progress;
}

Progress::~Progress() = default;

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard guard(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) {
    std::unique_lock lock(mutex_);
    // Setting the same value returns early, without notifying observers or the parent.
    if (total_ == count) return;
    total_ = count;
    // Finished is decided under the lock, so changed can tell the parent whether to fold this
    // progress in.
    const bool finished = isFinishedLocked();
    lock.unlock();
    changed({Property::totalUnitCount, Property::fractionCompleted}, finished);
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard guard(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
    std::unique_lock lock(mutex_);
    if (completed_ == count) return;
    completed_ = count;
    const bool finished = isFinishedLocked();
    lock.unlock();
    changed({Property::completedUnitCount, Property::fractionCompleted}, finished);
}

// A total of 0 finishes once something was completed: an empty listing's progress that
// is told it is done still hands its units to the parent.
bool Progress::isFinishedLocked() const { return total_ >= 0 && completed_ >= total_ && completed_ > 0; }

double Progress::fractionCompleted() const {
    std::unique_lock lock(mutex_);
    const std::int64_t total = total_;
    const std::int64_t completed = completed_;
    const auto children = children_;
    lock.unlock();
    // A total of 0 gives 1.0 once anything is completed, matching isFinishedLocked. Negative
    // totals are unknown and give 0.
    if (total == 0) return completed > 0 ? 1.0 : 0.0;
    if (total < 0) return 0.0;
    // Children are asked one at a time, never under our lock, so no two locks are held.
    double units = static_cast<double>(std::max<std::int64_t>(completed, 0));
    // For example, a total of 10 with 2 completed and one child worth 4 units at half done gives
    // (2 + 0.5 × 4) / 10 = 0.4. Finished children are absent here because their units are already
    // in completed.
    for (const auto& child : children) {
        units += child.progress->fractionCompleted() * static_cast<double>(std::max<std::int64_t>(child.pendingUnitCount, 0));
    }
    return std::clamp(units / static_cast<double>(total), 0.0, 1.0);
}

bool Progress::isIndeterminate() const {
    std::lock_guard guard(mutex_);
    return total_ < 0 || completed_ < 0;
}

bool Progress::isFinished() const {
    std::lock_guard guard(mutex_);
    return isFinishedLocked();
}

std::optional<std::string> Progress::kind() const {
    std::lock_guard guard(mutex_);
    return kind_;
}

void Progress::setKind(std::optional<std::string> kind) {
    std::lock_guard guard(mutex_);
    kind_ = std::move(kind);
}

std::optional<ProgressFileOperationKind> Progress::fileOperationKind() const {
    const auto value = userInfoObject(fileOperationKindKey);
    // A user-info value that is not a string, or a string that names no kind, reads as no kind.
    const std::string* raw = value ? value->asString() : nullptr;
    return raw ? progressFileOperationKindFromRawValue(*raw) : std::nullopt;
}

void Progress::setFileOperationKind(std::optional<ProgressFileOperationKind> kind) {
    setUserInfoObject(kind ? std::optional<Value>(Value(rawValue(*kind))) : std::nullopt, fileOperationKindKey);
}

ValueDictionary Progress::userInfo() const {
    std::lock_guard guard(mutex_);
    return userInfo_;
}

std::optional<Value> Progress::userInfoObject(const std::string& key) const {
    std::lock_guard guard(mutex_);
    auto it = userInfo_.find(key);
    if (it == userInfo_.end()) return std::nullopt;
    return it->second;
}

void Progress::setUserInfoObject(std::optional<Value> value, const std::string& key) {
    std::lock_guard guard(mutex_);
    if (value) {
        userInfo_.insert_or_assign(key, std::move(*value));
    } else {
        userInfo_.erase(key);
    }
}

bool Progress::isCancellable() const {
    std::lock_guard guard(mutex_);
    return cancellable_;
}

void Progress::setCancellable(bool cancellable) {
    std::lock_guard guard(mutex_);
    cancellable_ = cancellable;
}

bool Progress::isCancelled() const {
    std::lock_guard guard(mutex_);
    return cancelled_;
}

void Progress::cancel() {
    std::unique_lock lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // The handler is taken out under the lock, so it runs at most once, after the children are
    // cancelled.
    auto handler = std::move(cancellationHandler_);
    cancellationHandler_ = nullptr;
    std::vector<std::shared_ptr<Progress>> children;
    for (const auto& child : children_) children.push_back(child.progress);
    lock.unlock();
    for (const auto& child : children) child->cancel();
    if (handler) handler();
    // changed does not forward a change of cancelled alone to the parent, so a child's
    // cancellation leaves the parent's counts untouched.
    changed({Property::cancelled}, false);
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
        lock.unlock();
        // Once cancelled, the handler runs right away and is not stored.
        if (handler) handler();
        return;
    }
    std::swap(cancellationHandler_, handler);
    lock.unlock();
    // The replaced handler (now in `handler`) is destroyed here, outside the lock.
}

void Progress::resume() {
    std::shared_ptr<const std::function<void()>> handler;
    {
        std::lock_guard guard(mutex_);
        if (cancelled_) return;
        // A shared copy of the handler runs outside the lock even if setResumingHandler replaces
        // it meanwhile.
        handler = resumingHandler_;
    }
    if (handler && *handler) (*handler)();
}

void Progress::setResumingHandler(std::function<void()> handler) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::lock_guard guard(mutex_);
    resumingHandler_.swap(shared);
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
    if (!child) throw std::invalid_argument("Progress.addChild: no child");
    // A child that is this progress or one of its ancestors would make a loop.
    for (std::shared_ptr<Progress> ancestor = shared_from_this(); ancestor;) {
        if (ancestor == child) throw std::invalid_argument("Progress.addChild: the child is this progress or an ancestor of it");
        std::shared_ptr<Progress> next;
        {
            std::lock_guard guard(ancestor->mutex_);
            next = ancestor->parent_.lock();
        }
        ancestor = std::move(next);
    }
    bool childFinished;
    {
        std::lock_guard guard(child->mutex_);
        // hasParent_ is never cleared, even after a parent drops a finished child, so a progress
        // can be adopted only once.
        if (child->hasParent_) throw std::invalid_argument("Progress.addChild: the child already has a parent");
        child->hasParent_ = true;
        // parent_ is weak, so a child never keeps its parent alive. The parent holds the child
        // through children_ until the child finishes.
        child->parent_ = weak_from_this();
        childFinished = child->isFinishedLocked();
    }
    std::unique_lock lock(mutex_);
    // For example, a child already at 3 of 3, adopted for 5 units, adds 5 to completed_ at once
    // and is not stored.
    if (childFinished) {
        completed_ += pendingUnitCount;
    } else {
        children_.push_back(Child{child, pendingUnitCount});
    }
    const bool cancelled = cancelled_;
    const bool finished = isFinishedLocked();
    lock.unlock();
    if (childFinished) {
        changed({Property::completedUnitCount, Property::fractionCompleted}, finished);
    } else {
        changed({Property::fractionCompleted}, false);
    }
    // Adopting into an already cancelled parent cancels the child as well.
    if (cancelled) child->cancel();
}

void Progress::childChanged(const Progress* child, bool childFinished) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(children_.begin(), children_.end(), [child](const Child& c) { return c.progress.get() == child; });
    if (it == children_.end()) return;  // already let go
    if (!childFinished) {
        lock.unlock();
        changed({Property::fractionCompleted}, false);
        return;
    }
    // The child is moved out before the erase and released only after unlocking, so its
    // destruction runs outside this lock.
    Child finishedChild = std::move(*it);
    children_.erase(it);
    completed_ += finishedChild.pendingUnitCount;
    const bool finished = isFinishedLocked();
    lock.unlock();
    finishedChild.progress.reset();
    changed({Property::completedUnitCount, Property::fractionCompleted}, finished);
}

void Progress::changed(const std::vector<Property>& properties, bool finishedNow) {
    std::vector<std::shared_ptr<Observer>> observers;
    std::shared_ptr<Progress> parent;
    {
        std::lock_guard guard(mutex_);
        observers.reserve(observers_.size());
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
        parent = parent_.lock();
    }
    for (const auto& observer : observers) {
        // Each observer gets the properties in order, so a count change reaches it before the
        // matching fractionCompleted.
        for (Property property : properties) (*observer)(*this, property);
    }
    // finishedNow tells the parent whether to fold this progress's units into its own count.
    if (parent && properties != std::vector<Property>{Property::cancelled}) parent->childChanged(this, finishedNow);
}

void Progress::becomeCurrent(std::int64_t pendingUnitCount) {
    if (!t_current) t_current = new std::vector<CurrentEntry>;
    // The shared_ptr keeps the current progress alive until resignCurrent.
    t_current->push_back(CurrentEntry{shared_from_this(), pendingUnitCount, false});
}

void Progress::resignCurrent() {
    // Only the innermost entry can be resigned; resigning out of order throws.
    if (!t_current || t_current->back().progress.get() != this) {
        throw std::logic_error("Progress.resignCurrent: this progress is not current on this thread");
    }
    const CurrentEntry entry = std::move(t_current->back());
    t_current->pop_back();
    if (t_current->empty()) delete std::exchange(t_current, nullptr);
    // When make used the offer, the units arrive later through that child instead.
    if (entry.childMade) return;
    std::unique_lock lock(mutex_);
    completed_ += entry.pendingUnitCount;
    const bool finished = isFinishedLocked();
    lock.unlock();
    changed({Property::completedUnitCount, Property::fractionCompleted}, finished);
}

// The innermost entry, or null when nothing is current on this thread.
std::shared_ptr<Progress> Progress::current() { return t_current ? t_current->back().progress : nullptr; }

Progress::ObserverToken Progress::addObserver(Observer observer) {
    if (!observer) throw std::invalid_argument("Progress.addObserver: no observer");
    std::lock_guard guard(mutex_);
    // Tokens start at 1 and only grow, so a stale token cannot remove a newer observer.
    const ObserverToken token = nextToken_++;
    observers_.emplace(token, std::make_shared<Observer>(std::move(observer)));
    return token;
}

void Progress::removeObserver(ObserverToken token) {
    // Declared before the guard, so the removed observer is destroyed after the lock is released.
    std::shared_ptr<Observer> removed;
    std::lock_guard guard(mutex_);
    auto it = observers_.find(token);
    if (it == observers_.end()) return;
    removed = std::move(it->second);
    observers_.erase(it);
}

}  // namespace platform
