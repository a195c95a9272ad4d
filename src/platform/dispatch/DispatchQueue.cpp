/*
 * Runs DispatchQueue work items on a shared pool of detached worker threads. On a serial queue one
 * drainer at a time owns the queue (owned_) and pulls items in order; a sync caller either takes a
 * free queue directly or queues a turn marker and waits for the drainer to hand ownership over. A
 * concurrent queue sends each item straight to the pool and holds items while suspended. The main
 * queue is drained either by a library thread or by the host through drainMain, with mainOwner_
 * naming the thread that is running its items. A thread-local chain of frames records which queues
 * the current thread is inside, for isCurrent and deadlock checks, and one timer thread enqueues
 * delayed items when they fall due.
 */
#include "platform/dispatch/DispatchQueue.hpp"

#include "platform/dispatch/DispatchGroup.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <pthread.h>

namespace platform {

namespace {

// The queues whose items the calling thread is running, innermost first, linked through the
// frames on that thread's stack. Trivially destructible on purpose: a destructor that runs while
// the process ends (a handle held in a global) may still sync onto a queue after the thread's
// own thread_local objects are gone. A sync onto a serial queue found here would wait for itself.
struct QueueFrame {
    const DispatchQueue* queue;
    const QueueFrame* outer;
};
// Null outside any queue item; each StackFrame or InheritedStack pushes onto it and restores it on
// destruction, so frames must nest like the stack objects that own them.
thread_local const QueueFrame* t_innermost = nullptr;
// Set only by mainThreadLoop, so servesOnCallingThreadLocked can recognise the library's own main
// thread.
thread_local bool t_isLibraryMainThread = false;

struct StackFrame {
    explicit StackFrame(const DispatchQueue* queue) : frame{queue, t_innermost} { t_innermost = &frame; }
    ~StackFrame() { t_innermost = frame.outer; }
    StackFrame(const StackFrame&) = delete;
    StackFrame& operator=(const StackFrame&) = delete;
    QueueFrame frame;
};

// Lends a sync caller's queue frames, plus `queue`, to the thread that runs its item for it. The
// caller waits until the item has run, so its frames stand as long as they are lent.
struct InheritedStack {
    // The new frame links to the waiting caller's chain rather than this thread's own, so
    // isCurrent here sees every queue the caller is inside; saved restores this thread's own chain
    // afterwards.
    InheritedStack(const QueueFrame* callers, const DispatchQueue* queue) : saved(t_innermost), frame{queue, callers} {
        t_innermost = &frame;
    }
    ~InheritedStack() { t_innermost = saved; }
    InheritedStack(const InheritedStack&) = delete;
    InheritedStack& operator=(const InheritedStack&) = delete;
    const QueueFrame* saved;
    QueueFrame frame;
};

// Names show up in debuggers and `top -H`; at most 15 characters.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void reportEscapedException(const std::string& where, const char* what) {
    std::fprintf(stderr, "platform: work item on '%s' threw: %s\n", where.c_str(), what);
}

// Threads are made when no idle one is left and leave after idling a while: a
// blocked item costs a thread, never another queue's progress.
class WorkerPool {
public:
    static WorkerPool& shared() {
        static WorkerPool* pool = new WorkerPool;  // outlives static destruction; workers may still run
        return *pool;
    }

    // The submitter itself takes a worker off idle_ and adds a wake token, so two quick submits
    // with one idle worker wake it once and start one new thread, instead of both relying on the
    // same sleeper.
    void submit(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        if (idle_ > 0) {
            --idle_;
            ++wakeTokens_;
            lock.unlock();
            wake_.notify_one();
            return;
        }
        lock.unlock();
        try {
            std::thread([this] { workerLoop(); }).detach();
        } catch (const std::system_error& e) {
            // The task stays queued; the next worker that finishes takes it.
            std::fprintf(stderr, "platform: cannot start a worker thread: %s\n", e.what());
        }
    }

private:
    static constexpr auto idleTimeout = std::chrono::seconds(5);

    // Runs queued tasks without the lock held; after 5 seconds with no wake token, the thread
    // uncounts itself and exits.
    void workerLoop() {
        nameThisThread("ostrane-worker");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                try {
                    task();
                } catch (const std::exception& e) {
                    reportEscapedException("worker", e.what());
                } catch (...) {
                    reportEscapedException("worker", "unknown exception");
                }
                // Captured state is destroyed before relocking; a destructor that submits work
                // would otherwise block on the held mutex.
                task = nullptr;
                lock.lock();
                continue;
            }
            ++idle_;
            // The predicate is rechecked on return, so a token granted just as the timeout expires
            // still counts as a wake.
            if (!wake_.wait_for(lock, idleTimeout, [this] { return wakeTokens_ > 0; })) {
                --idle_;
                return;
            }
            --wakeTokens_;  // the submitter already took us off the idle count
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    size_t idle_ = 0;
    size_t wakeTokens_ = 0;
};

// One thread holds the delayed items and hands each to its queue when due; items due
// at the same time go in the order they were given.
class DelayedItems {
public:
    static DelayedItems& shared() {
        static DelayedItems* timers = new DelayedItems;
        return *timers;
    }

    // The sequence number breaks ties between equal deadlines. The timer thread starts on the
    // first schedule, and the queue is held by shared_ptr until its item is handed over.
    void schedule(DispatchTime when, std::shared_ptr<DispatchQueue> queue, std::function<void()> work) {
        std::unique_lock lock(mutex_);
        heap_.push_back(Entry{when, nextSequence_++, std::move(queue), std::move(work)});
        std::push_heap(heap_.begin(), heap_.end(), later);
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        lock.unlock();
        changed_.notify_one();
    }

private:
    struct Entry {
        DispatchTime when;
        unsigned long long sequence;
        std::shared_ptr<DispatchQueue> queue;
        std::function<void()> work;
    };
    // With this comparator the std heap keeps the earliest deadline at the front, and on equal
    // deadlines the lowest sequence: items 4 and 7 due together leave as 4, then 7.
    static bool later(const Entry& a, const Entry& b) {
        return a.when != b.when ? a.when > b.when : a.sequence > b.sequence;
    }

    void loop() {
        nameThisThread("ostrane-timer");
        std::unique_lock lock(mutex_);
        for (;;) {
            // The front is the earliest entry, so a distant-future front means nothing will ever
            // fall due; the thread sleeps until schedule notifies.
            if (heap_.empty() || heap_.front().when.isDistantFuture()) {
                changed_.wait(lock);
                continue;
            }
            const DispatchTime due = heap_.front().when;  // a copy: the heap may grow while we wait
            if (DispatchTime::now() < due) {
                // Wakes at the deadline or on a new schedule, then rechecks, because an earlier
                // item may now be at the front.
                changed_.wait_until(lock, due.uptime);
                continue;
            }
            std::pop_heap(heap_.begin(), heap_.end(), later);
            Entry entry = std::move(heap_.back());
            heap_.pop_back();
            lock.unlock();
            try {
                // The work goes through the queue's own async, so a suspended queue holds it like
                // any other item.
                entry.queue->async(std::move(entry.work));
            } catch (const std::exception& e) {
                reportEscapedException(entry.queue->label(), e.what());
            }
            // Releases the queue reference and the work before the lock is taken again.
            entry = Entry{};
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> heap_;
    unsigned long long nextSequence_ = 0;
    bool started_ = false;
};

}  // namespace

namespace detail {
void runOnPoolThread(std::function<void()> task) { WorkerPool::shared().submit(std::move(task)); }
}  // namespace detail

// A marker a sync caller places among a serial queue's items; the drainer that reaches it sets
// granted and leaves, passing ownership of the queue to that caller.
struct SyncTurn {
    bool granted = false;  // guarded by the queue's mutex
    std::condition_variable cv;
};

DispatchQueue::DispatchQueue(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::make(std::string label, Attributes attributes) {
    // Any attributes other than concurrent give a serial queue.
    const Kind kind = attributes == Attributes::concurrent ? Kind::concurrent : Kind::serial;
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label), kind));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    // Created on the first call; the loop thread keeps its own copy of the pointer, and the
    // heap-held one is never freed.
    static auto* queue = [] {
        auto* q = new std::shared_ptr<DispatchQueue>(new DispatchQueue("main-thread", Kind::main));
        std::thread([q = *q] { q->mainThreadLoop(); }).detach();
        return q;
    }();
    return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
    static auto* queue = new std::shared_ptr<DispatchQueue>(new DispatchQueue("global", Kind::concurrent));
    return *queue;
}

bool DispatchQueue::isCurrent() const {
    // The whole chain is walked, so inside an item of A that syncs onto B, both A and B count as
    // current.
    for (const QueueFrame* frame = t_innermost; frame; frame = frame->outer) {
        if (frame->queue == this) return true;
    }
    return false;
}

// Innermost queue only; empty outside any item.
std::string DispatchQueue::currentLabel() { return t_innermost ? t_innermost->queue->label() : std::string(); }

void DispatchQueue::async(std::function<void()> work) {
    if (!work) throw std::invalid_argument("DispatchQueue.async: empty work item");
    enqueue(Item{std::move(work), nullptr});
}

void DispatchQueue::async(const std::shared_ptr<DispatchGroup>& group, std::function<void()> work) {
    if (!group) throw std::invalid_argument("DispatchQueue.async: no group");
    if (!work) throw std::invalid_argument("DispatchQueue.async: empty work item");
    group->enter();
    // The group is left when the item is gone, also when it never ran (queue dropped
    // while suspended), so a wait on the group ends.
    std::shared_ptr<void> leaver(nullptr, [group](void*) { group->leave(); });
    // leaver is captured beside work, and copies of the closure share it, so the group is left
    // once, when the last copy is destroyed.
    enqueue(Item{[leaver = std::move(leaver), work = std::move(work)] { work(); }, nullptr});
}

void DispatchQueue::asyncAfter(DispatchTime deadline, std::function<void()> work) {
    if (!work) throw std::invalid_argument("DispatchQueue.asyncAfter: empty work item");
    // shared_from_this requires the queue to be owned by a shared_ptr, which make, main and global
    // all ensure.
    DelayedItems::shared().schedule(deadline, shared_from_this(), std::move(work));
}

void DispatchQueue::asyncAfter(double seconds, std::function<void()> work) {
    asyncAfter(DispatchTime::now() + seconds, std::move(work));
}

// Serial: append, and if no drainer owns the queue and it is not suspended, become owner and start
// one. Concurrent: every item becomes its own pool task, and only the work is held while
// suspended. Main: append and wake both mainThreadLoop and drainMain waiters.
void DispatchQueue::enqueue(Item item) {
    std::unique_lock lock(mutex_);
    switch (kind_) {
    case Kind::serial: {
        items_.push_back(std::move(item));
        if (owned_ || suspendCount_ > 0) return;
        owned_ = true;
        lock.unlock();
        detail::runOnPoolThread([self = shared_from_this()] { self->drainSerial(); });
        return;
    }
    case Kind::concurrent: {
        if (suspendCount_ > 0) {
            heldWhileSuspended_.push_back(std::move(item.work));
            return;
        }
        lock.unlock();
        detail::runOnPoolThread(
            [self = shared_from_this(), work = std::move(item.work)]() mutable { self->runConcurrentItem(std::move(work)); });
        return;
    }
    case Kind::main:
        items_.push_back(std::move(item));
        lock.unlock();
        changed_.notify_all();
        return;
    }
}

// Exceptions are reported rather than rethrown, so one failing item does not stop the drain or
// kill the thread.
void DispatchQueue::runItem(std::function<void()>& work) const {
    try {
        work();
    } catch (const std::exception& e) {
        reportEscapedException(label_, e.what());
    } catch (...) {
        reportEscapedException(label_, "unknown exception");
    }
}

void DispatchQueue::drainSerial() {
    StackFrame frame(this);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (suspendCount_ > 0 || items_.empty()) {
            // Clearing owned_ lets the next enqueue, resume or sync start a new drainer.
            owned_ = false;
            return;
        }
        Item item = std::move(items_.front());
        items_.pop_front();
        if (item.turn) {
            // The waiting sync caller takes over the queue and hands it back when done.
            item.turn->granted = true;
            item.turn->cv.notify_one();
            // owned_ stays true because ownership passes to the sync caller, whose
            // releaseSerialOwnership either clears it or starts a new drainer.
            return;
        }
        lock.unlock();
        runItem(item.work);
        item.work = nullptr;  // captured state is released before the lock is taken again
        lock.lock();
    }
}

void DispatchQueue::releaseSerialOwnership() {
    std::unique_lock lock(mutex_);
    if (items_.empty() || suspendCount_ > 0) {
        owned_ = false;
        return;
    }
    lock.unlock();
    // owned_ stays true across the handoff, so no enqueue in between can start a second drainer.
    detail::runOnPoolThread([self = shared_from_this()] { self->drainSerial(); });
}

void DispatchQueue::runConcurrentItem(std::function<void()> work) {
    StackFrame frame(this);
    runItem(work);
}

void DispatchQueue::syncImpl(const std::function<void()>& work) {
    switch (kind_) {
    case Kind::serial:
        return syncSerial(work);
    case Kind::concurrent:
        return syncConcurrent(work);
    case Kind::main:
        return syncMain(work);
    }
}

void DispatchQueue::syncSerial(const std::function<void()>& work) {
    // isCurrent also sees frames lent by InheritedStack, so a sync made indirectly from this
    // queue's own item is refused too.
    if (isCurrent()) throw DispatchDeadlockError("sync onto serial queue '" + label_ + "' from its own work item");
    std::unique_lock lock(mutex_);
    // Fast path: the queue is free, not suspended and empty, so the caller runs the work inline.
    // Otherwise the turn goes behind the queued items; with two asyncs pending, the sync work runs
    // third.
    if (!owned_ && suspendCount_ == 0 && items_.empty()) {
        owned_ = true;
    } else {
        auto turn = std::make_shared<SyncTurn>();
        items_.push_back(Item{nullptr, turn});
        // When the queue is suspended no drainer is started; resume will start one, and it will
        // eventually reach the turn.
        if (!owned_ && suspendCount_ == 0) {
            owned_ = true;
            detail::runOnPoolThread([self = shared_from_this()] { self->drainSerial(); });
        }
        turn->cv.wait(lock, [&turn] { return turn->granted; });
    }
    lock.unlock();
    // Its destructor runs even when work throws, so ownership is always handed on while the
    // exception still reaches the caller.
    struct Release {
        DispatchQueue* queue;
        ~Release() { queue->releaseSerialOwnership(); }
    } release{this};
    StackFrame frame(this);
    work();
}

void DispatchQueue::syncConcurrent(const std::function<void()>& work) {
    {
        std::unique_lock lock(mutex_);
        // Only suspension holds a concurrent sync back; the work then runs on the calling thread
        // alongside other items.
        changed_.wait(lock, [this] { return suspendCount_ == 0; });
    }
    StackFrame frame(this);
    work();
}

void DispatchQueue::syncMain(const std::function<void()>& work) {
    if (isCurrent()) throw DispatchDeadlockError("sync onto the main queue from its own work item");
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    // Also true on the host thread while drainedByHost_ is set.
    if (servesOnCallingThreadLocked()) {
        // The host's draining thread, outside any main-queue item: nobody else would
        // run the item, so run what is queued and then the work right here.
        if (suspendCount_ > 0) throw DispatchDeadlockError("sync onto the suspended main queue from the thread that drains it");
        // Waits while another thread is running main-queue items, then drains everything queued
        // first, so the sync work keeps its place after earlier items.
        changed_.wait(lock, [&] { return mainOwner_ == std::thread::id{} || mainOwner_ == me; });
        lock.unlock();
        drainMain(DispatchTime::now(), std::numeric_limits<size_t>::max());
        lock.lock();
        const auto previous = mainOwner_;
        // Claiming mainOwner_ keeps mainThreadLoop and other drainers off the queue while the work
        // runs.
        mainOwner_ = me;
        lock.unlock();
        struct Release {
            DispatchQueue* queue;
            std::thread::id previous;
            ~Release() {
                {
                    std::lock_guard guard(queue->mutex_);
                    queue->mainOwner_ = previous;
                }
                queue->changed_.notify_all();
            }
        } release{this, previous};
        StackFrame frame(this);
        work();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        std::exception_ptr error;
    };
    auto done = std::make_shared<Done>();
    // work is captured by reference; the caller blocks below until finished is set, so the
    // reference stays valid. An exception is carried back and rethrown on the calling thread.
    items_.push_back(Item{[&work, done, callers = t_innermost, this] {
                              {
                                  InheritedStack inherited(callers, this);
                                  try {
                                      work();
                                  } catch (...) {
                                      done->error = std::current_exception();
                                  }
                              }
                              {
                                  std::lock_guard guard(done->mutex);
                                  done->finished = true;
                              }
                              done->cv.notify_all();
                          },
                          nullptr});
    lock.unlock();
    changed_.notify_all();
    std::unique_lock doneLock(done->mutex);
    done->cv.wait(doneLock, [&done] { return done->finished; });
    if (done->error) std::rethrow_exception(done->error);
}

void DispatchQueue::suspend() {
    // Everyone's concurrent work runs there; holding it back would stall unrelated callers.
    if (this == global().get()) throw std::logic_error("DispatchQueue.suspend: the global queue cannot be suspended");
    std::lock_guard guard(mutex_);
    // Suspensions nest: two suspends need two resumes.
    ++suspendCount_;
}

void DispatchQueue::resume() {
    std::unique_lock lock(mutex_);
    if (suspendCount_ == 0) throw std::logic_error("DispatchQueue.resume: queue '" + label_ + "' is not suspended");
    if (--suspendCount_ > 0) return;
    switch (kind_) {
    case Kind::serial:
        // If a sync caller still owns the queue, its releaseSerialOwnership will start the drain.
        if (owned_ || items_.empty()) return;
        owned_ = true;
        lock.unlock();
        detail::runOnPoolThread([self = shared_from_this()] { self->drainSerial(); });
        return;
    case Kind::concurrent: {
        auto held = std::move(heldWhileSuspended_);
        // A moved-from vector is valid but unspecified, so it is cleared explicitly.
        heldWhileSuspended_.clear();
        lock.unlock();
        changed_.notify_all();
        for (auto& work : held) {
            detail::runOnPoolThread(
                [self = shared_from_this(), work = std::move(work)]() mutable { self->runConcurrentItem(std::move(work)); });
        }
        return;
    }
    case Kind::main:
        lock.unlock();
        changed_.notify_all();
        return;
    }
}

// Returns 0 when no item becomes runnable by firstItemDeadline. The budget is fixed on entry, so
// items queued by the items being run wait for a later call: limit 10 with 3 queued runs at most
// 3. Suspension also stops the loop early.
size_t DispatchQueue::drainMain(DispatchTime firstItemDeadline, size_t limit) {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    const auto ready = [&] {
        return suspendCount_ == 0 && !items_.empty() && (mainOwner_ == std::thread::id{} || mainOwner_ == me);
    };
    if (!waitUntil(changed_, lock, firstItemDeadline, ready)) return 0;
    const size_t budget = std::min(limit, items_.size());
    // The previous owner is restored afterwards, so a drain nested inside syncMain hands
    // mainOwner_ back to it.
    const auto previous = mainOwner_;
    mainOwner_ = me;
    size_t ran = 0;
    while (ran < budget && suspendCount_ == 0 && !items_.empty()) {
        Item item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        {
            StackFrame frame(this);
            runItem(item.work);
        }
        item.work = nullptr;
        ++ran;
        lock.lock();
    }
    mainOwner_ = previous;
    lock.unlock();
    changed_.notify_all();
    return ran;
}

bool DispatchQueue::servesOnCallingThreadLocked() const {
    // The caller holds mutex_. While drainedByHost_ is set only hostThread_ serves the queue;
    // otherwise only the library main thread does.
    return drainedByHost_ ? hostThread_ == std::this_thread::get_id() : t_isLibraryMainThread;
}

// Never returns; runs one item per wake and stands aside while the host drains, while the queue is
// suspended, or while another thread owns it.
void DispatchQueue::mainThreadLoop() {
    nameThisThread("ostrane-main");
    t_isLibraryMainThread = true;
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] {
            return !drainedByHost_ && suspendCount_ == 0 && !items_.empty() && mainOwner_ == std::thread::id{};
        });
        Item item = std::move(items_.front());
        items_.pop_front();
        mainOwner_ = me;
        lock.unlock();
        {
            StackFrame frame(this);
            runItem(item.work);
        }
        item.work = nullptr;
        lock.lock();
        // Clearing the owner and notifying lets a waiting drainMain or syncMain proceed.
        mainOwner_ = std::thread::id{};
        changed_.notify_all();
    }
}

}  // namespace platform
