/*
 * Runs submitted closures on pool threads, with at most maxConcurrentOperationCount running at
 * once; a negative count means no limit. addOperation and setMaxConcurrentOperationCount queue
 * work and call startRunnersLocked, which posts enough runOperations loops to the pool. Each loop
 * drains pending_ until it is empty or the limit falls below the number of loops. pending_,
 * executing_ and runners_ are shared under mutex_, and finished_ is signalled when the queue
 * becomes empty. A thread-local chain of frames records which queues the calling thread is
 * serving, so isCurrent can refuse a wait that would never end.
 */
#include "platform/dispatch/OperationQueue.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

namespace platform {

namespace {
// The queues whose operations the calling thread runs, innermost first, linked through the stack
// frames of runOperations(). Trivially destructible, so isCurrent() stays sound in destructors
// that run while the process ends.
struct RunningFrame {
    const OperationQueue* queue;
    const RunningFrame* outer;
};
thread_local const RunningFrame* t_running = nullptr;
}

// Returns a shared_ptr because startRunnersLocked calls shared_from_this to keep the queue alive
// while its runners are posted.
std::shared_ptr<OperationQueue> OperationQueue::make(std::string name) {
    return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name)));
}

std::string OperationQueue::name() const {
    std::lock_guard guard(mutex_);
    return name_;
}

void OperationQueue::setName(std::string name) {
    std::lock_guard guard(mutex_);
    name_ = std::move(name);
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard guard(mutex_);
    return maxConcurrent_;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    // Zero, and negatives other than defaultMaxConcurrentOperationCount, are refused. Raising the
    // limit starts extra runners at once; lowering it lets surplus runners leave after their
    // current operation.
    if (count < 1 && count != defaultMaxConcurrentOperationCount) {
        throw std::invalid_argument("OperationQueue.maxConcurrentOperationCount: must be -1 or positive");
    }
    std::unique_lock lock(mutex_);
    maxConcurrent_ = count;
    startRunnersLocked(lock);
}

size_t OperationQueue::limitLocked() const {
    return maxConcurrent_ < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(maxConcurrent_);
}

void OperationQueue::addOperation(std::function<void()> operation) {
    if (!operation) throw std::invalid_argument("OperationQueue.addOperation: empty operation");
    std::unique_lock lock(mutex_);
    pending_.push_back(std::move(operation));
    startRunnersLocked(lock);
}

void OperationQueue::startRunnersLocked(std::unique_lock<std::mutex>& lock) {
    const size_t limit = limitLocked();
    size_t wanted = 0;
    // Adds runners until the limit is reached or there is one runner per pending or executing
    // operation. For example, a limit of 2 with 5 pending and 0 runners gives wanted 2.
    while (runners_ < limit && runners_ < pending_.size() + executing_) {
        ++runners_;
        ++wanted;
    }
    // runners_ was raised under the lock before it is released, so concurrent callers never post
    // more runners than the limit allows.
    lock.unlock();
    for (size_t i = 0; i < wanted; ++i) detail::runOnPoolThread([self = shared_from_this()] { self->runOperations(); });
}

void OperationQueue::runOperations() {
    const RunningFrame frame{this, t_running};
    t_running = &frame;
    std::unique_lock lock(mutex_);
    // runners_ above the limit means the limit was lowered. The runner that sees this leaves, and
    // its decrement lets the others carry on.
    while (!pending_.empty() && runners_ <= limitLocked()) {
        auto operation = std::move(pending_.front());
        pending_.pop_front();
        ++executing_;
        lock.unlock();
        try {
            operation();
        } catch (const std::exception& e) {
            // name() takes mutex_ itself, which is one reason the lock is released around the
            // operation.
            std::fprintf(stderr, "platform: operation on '%s' threw: %s\n", name().c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "platform: operation on '%s' threw an unknown exception\n", name().c_str());
        }
        // Destroys the closure and its captures before relocking, so a capture whose destructor
        // calls back into the queue cannot deadlock on mutex_.
        operation = nullptr;
        lock.lock();
        --executing_;
    }
    --runners_;
    const bool idle = pending_.empty() && executing_ == 0;
    lock.unlock();
    // The frame lives on this stack, so t_running must point past it before the function returns.
    t_running = frame.outer;
    if (idle) finished_.notify_all();
}

void OperationQueue::cancelAllOperations() {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(mutex_);
    dropped.swap(pending_);
    const bool idle = executing_ == 0;
    lock.unlock();
    if (idle) finished_.notify_all();
    // `dropped` is destroyed here, outside the lock: captured state may call back in.
}

size_t OperationQueue::operationCount() const {
    std::lock_guard guard(mutex_);
    return pending_.size() + executing_;
}

bool OperationQueue::waitUntilAllOperationsAreFinished(double timeoutSeconds) {
    // A wait from inside one of this queue's own operations counts itself as executing and would
    // never see the queue empty.
    if (isCurrent()) {
        throw DispatchDeadlockError("OperationQueue.waitUntilAllOperationsAreFinished from an operation of the same queue");
    }
    std::unique_lock lock(mutex_);
    return waitUntil(finished_, lock, DispatchTime::now() + timeoutSeconds,
                     [this] { return pending_.empty() && executing_ == 0; });
}

bool OperationQueue::isCurrent() const {
    // Walks the whole chain, so this queue still matches when runOperations calls of other queues
    // are nested inside one of its operations on this thread.
    for (const RunningFrame* frame = t_running; frame; frame = frame->outer) {
        if (frame->queue == this) return true;
    }
    return false;
}

}  // namespace platform
