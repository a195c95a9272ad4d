// test-labels: unit tsan
#include "platform/dispatch/DispatchGroup.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// Every wait in these tests uses this bound, so a dispatch fault ends in a failed expectation
// instead of a test run that never finishes.
constexpr double kLimit = ostrane_test::hangLimitSeconds;  // a wait that long means a hang

// Waits until everything queued so far on a serial queue has run.
void flush(const std::shared_ptr<DispatchQueue>& queue) {
    // An empty sync only returns once the items queued before it have run, so afterwards the
    // caller can read what they wrote without a lock; called from an item already on the queue, it
    // would be reported as a deadlock, as SyncOntoOwnQueueIsReportedNotADeadlock shows.
    queue->sync([] {});
}

// A thread-safe record of the order in which items ran.
class Trace {
public:
    // Items from many threads may add at once, so each push happens under the lock.
    void add(int value) {
        std::lock_guard guard(mutex_);
        values_.push_back(value);
    }
    // Returns a copy, so a caller can compare or print the values without holding the lock while
    // items keep adding.
    std::vector<int> values() const {
        std::lock_guard guard(mutex_);
        return values_;
    }

private:
    // Mutable so that the const values() can still lock it.
    mutable std::mutex mutex_;
    std::vector<int> values_;
};

// Gives the expected trace when items are numbered in submission order and must run in that order:
// iota(3) is {0, 1, 2}.
std::vector<int> iota(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

}  // namespace

TEST(DispatchTime, ArithmeticSaturatesInsteadOfOverflowing) {
    const auto now = DispatchTime::now();
    // Offsets are in seconds as doubles, and even a millisecond must give a strictly later or
    // earlier time.
    EXPECT_LT(now, now + 0.001);
    EXPECT_GT(now, now - 0.001);
    // An offset of 1e300 seconds cannot be represented, so the sum must clamp to the distant
    // future and not wrap into the past.
    EXPECT_TRUE((now + 1e300).isDistantFuture());
    EXPECT_TRUE((DispatchTime::distantFuture() + 5).isDistantFuture());
    // A huge negative offset must still land before now, and not wrap round to a later time.
    EXPECT_LT(now + -1e300, now);
    // A NaN offset leaves the time unchanged rather than poisoning it.
    EXPECT_EQ(now + std::nan(""), now);
}

TEST(DispatchQueueSerial, RunsItemsOneAtATimeInOrder) {
    auto queue = DispatchQueue::make("test.serial");
    EXPECT_TRUE(queue->isSerial());
    EXPECT_EQ(queue->label(), "test.serial");
    // Deliberately unguarded: the queue's ordering is what makes this safe (TSan checks).
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 500; ++i) {
        queue->async([&, i] {
            // fetch_add returns the count from before this item entered, so any nonzero value
            // means another item was running at the same moment.
            if (inside.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            inside.fetch_sub(1);
        });
    }
    flush(queue);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(seen, iota(500));
}

TEST(DispatchQueueSerial, SyncReturnsValuesAndExceptionsInOrderWithQueuedItems) {
    auto queue = DispatchQueue::make("test.sync");
    std::vector<int> seen;
    for (int i = 0; i < 50; ++i) queue->async([&seen, i] { seen.push_back(i); });
    // The sync item is queued behind the 50 async items and sees all of them: the count is exactly
    // 50, not something in between.
    const size_t countAtSync = queue->sync([&seen] { return seen.size(); });
    EXPECT_EQ(countAtSync, 50u);
    const std::string text = queue->sync([] { return std::string("answer"); });
    EXPECT_EQ(text, "answer");
    // An exception thrown inside a sync item reaches the caller of sync.
    EXPECT_THROW(queue->sync([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
    // The queue goes on after a throwing sync item.
    queue->async([&seen] { seen.push_back(99); });
    EXPECT_EQ(queue->sync([&seen] { return seen.back(); }), 99);
}

// Many threads mixing sync and async on one serial queue: the queue passes between
// its drainer and sync callers without ever letting two items overlap or losing one.
TEST(DispatchQueueSerial, SyncAndAsyncFromManyThreadsNeverOverlap) {
    auto queue = DispatchQueue::make("test.mixed");
    // Each caller thread syncs when (i + t) % 3 == 0, about a third of its rounds (67 or 66 of
    // 200), so sync and async items interleave differently on each thread.
    constexpr int threads = 8;
    constexpr int rounds = 200;
    long counter = 0;  // unguarded: only queue items touch it
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto item = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        inside.fetch_sub(1);
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if ((i + t) % 3 == 0) {
                    queue->sync(item);
                } else {
                    queue->async(item);
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    // Reading the counter through sync orders the read after every queued item; 8 threads times
    // 200 rounds gives 1600 increments, none of them lost.
    EXPECT_EQ(queue->sync([&] { return counter; }), threads * rounds);
    EXPECT_FALSE(overlapped);
}

TEST(DispatchQueueSerial, SyncOntoOwnQueueIsReportedNotADeadlock) {
    auto a = DispatchQueue::make("test.a");
    auto b = DispatchQueue::make("test.b");
    // Each case starts a reentry from an item already running on queue a, so that any wait on a
    // could only end after the waiting item itself had finished.
    struct Case {
        const char* name;
        std::function<void()> reentry;  // runs on an item of queue a
    };
    const std::vector<Case> cases = {
        {"direct", [&] { a->sync([] {}); }},
        {"through another queue's sync", [&] { b->sync([&] { a->sync([] {}); }); }},
        {"value form", [&] { (void)a->sync([] { return 1; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DispatchSemaphore done(0);
        std::atomic<bool> reported{false};
        a->async([&] {
            try {
                c.reentry();
            } catch (const DispatchDeadlockError& e) {
                // Only counts as reported when the error text carries the label of the queue that
                // would have deadlocked.
                reported = std::string(e.what()).find("test.a") != std::string::npos;
            }
            done.signal();
        });
        // A timeout here means the reentry blocked instead of throwing, so there is no point
        // checking the flag.
        ASSERT_EQ(done.wait(kLimit), DispatchTimeoutResult::success);
        EXPECT_TRUE(reported);
    }
    // And the queue still works afterwards.
    EXPECT_EQ(a->sync([] { return 7; }), 7);
}

TEST(DispatchQueue, KnowsWhetherTheCallerRunsOnIt) {
    auto outer = DispatchQueue::make("test.outer");
    auto inner = DispatchQueue::make("test.inner");
    auto concurrent = DispatchQueue::make("test.conc", DispatchQueue::Attributes::concurrent);
    EXPECT_FALSE(outer->isCurrent());
    // A thread that runs no queue item has an empty current label.
    EXPECT_EQ(DispatchQueue::currentLabel(), "");
    outer->sync([&] {
        EXPECT_TRUE(outer->isCurrent());
        inner->sync([&] {
            EXPECT_TRUE(inner->isCurrent());
            // Inside a nested sync the outer queue still counts as current, because the thread is
            // still running its item; currentLabel names only the innermost queue.
            EXPECT_TRUE(outer->isCurrent());
            EXPECT_EQ(DispatchQueue::currentLabel(), "test.inner");
        });
    });
    DispatchSemaphore done(0);
    std::atomic<bool> onConcurrent{false};
    concurrent->async([&] {
        // Must be true from inside a concurrent queue's item as well, and false for a queue this
        // thread is not running.
        onConcurrent = concurrent->isCurrent() && !outer->isCurrent();
        // A sync onto the concurrent queue one runs on is fine.
        concurrent->sync([] {});
        done.signal();
    });
    ASSERT_EQ(done.wait(kLimit), DispatchTimeoutResult::success);
    EXPECT_TRUE(onConcurrent);
}

// What a host keeps in a global to the end, as a player keeps an open network file: its
// destructor waits on queues while static destruction runs, after the main thread's own
// thread-local objects are gone.
struct WaitsOnQueuesWhenDestroyed {
    std::shared_ptr<DispatchQueue> serial;
    std::shared_ptr<DispatchQueue> concurrent;
    ~WaitsOnQueuesWhenDestroyed() {
        // The global is destroyed at exit in every process that runs this test binary; only the
        // death-test child that ran exitHoldingQueues has queues set, so elsewhere the destructor
        // does nothing.
        if (!serial) return;
        // Two nested syncs during static destruction: the inner item must see both queues as
        // current and the concurrent one as innermost.
        const bool nested = serial->sync([&] {
            return concurrent->sync([&] {
                return serial->isCurrent() && concurrent->isCurrent() && DispatchQueue::currentLabel() == "test.exit.c";
            });
        });
        // Once the syncs have returned, the thread must be on no queue again. std::_Exit ends the
        // child at once with a code of its own, so the death test reports which check failed.
        if (!nested || serial->isCurrent() || !DispatchQueue::currentLabel().empty()) std::_Exit(3);
        try {
            // A sync onto serial from its own item must still be detected during static
            // destruction; reaching the next line means it blocked or ran instead of throwing.
            serial->sync([&] { serial->sync([] {}); });
            std::_Exit(4);
        } catch (const DispatchDeadlockError&) {
        }
    }
};
WaitsOnQueuesWhenDestroyed heldToTheEnd;

[[noreturn]] void exitHoldingQueues() {
    heldToTheEnd.serial = DispatchQueue::make("test.exit.s");
    heldToTheEnd.concurrent = DispatchQueue::make("test.exit.c", DispatchQueue::Attributes::concurrent);
    // The main thread has run items before, as a host does all along.
    for (int i = 0; i < 16; ++i) {
        // Each round also makes and syncs onto a fresh queue from inside serial's item, so the
        // main thread has run nested items many times before it exits.
        heldToTheEnd.serial->sync([] { DispatchQueue::make("test.exit.inner")->sync([] {}); });
    }
    // std::exit runs static destructors, heldToTheEnd's among them; the child exits with 0 only if
    // that destructor returned normally.
    std::exit(0);
}

TEST(DispatchQueue, ServesDestructorsThatRunAtExit) {
    // The threadsafe style starts the child by re-running the test binary, instead of forking a
    // process that already has the queue threads of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round is a fresh child process that runs the whole exit path again.
        EXPECT_EXIT(exitHoldingQueues(), ::testing::ExitedWithCode(0), "");
    }
}

// The clients' pattern: a work item waits on a semaphore that another queue's item
// signals. With far more blocked items than cores, a fixed pool would starve the
// signalling items.
TEST(DispatchQueue, BlockedItemsNeverStarveOtherQueues) {
    // Far more blocked items than threads the machine runs at once: with 8 hardware threads this
    // is 4 * 8 + 16 = 48; if hardware_concurrency reports 0, max gives 2 and so 24.
    const int blockedCount = 4 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 16;
    std::vector<std::shared_ptr<DispatchQueue>> clients;
    std::vector<std::shared_ptr<DispatchSemaphore>> answers;
    auto provider = DispatchQueue::make("test.provider");
    auto finished = std::make_shared<DispatchGroup>();
    std::atomic<int> answered{0};
    for (int i = 0; i < blockedCount; ++i) {
        clients.push_back(DispatchQueue::make("test.client." + std::to_string(i)));
        answers.push_back(std::make_shared<DispatchSemaphore>(0));
        // Passing the group makes the queue enter it now and leave it once the item ends. The item
        // asks the provider to signal and then blocks until it does, so the provider's items have
        // to run while every client item is blocked.
        clients.back()->async(finished, [&answered, answer = answers.back(), provider] {
            provider->async([answer] { answer->signal(); });
            // Only waits that succeed are counted, so a starved provider shows up as a count below
            // blockedCount, not as a hang.
            if (answer->wait(kLimit) == DispatchTimeoutResult::success) ++answered;
        });
    }
    // Also on the global concurrent queue: every item waits until the last one is in.
    auto gate = std::make_shared<DispatchSemaphore>(0);
    std::atomic<int> passed{0};
    for (int i = 0; i < blockedCount; ++i) {
        // Each of these items blocks on the gate, and the only item that opens the gate is queued
        // after all of them, so the global queue has to run blockedCount blocked items and the
        // signaller at once.
        DispatchQueue::global()->async(finished, [gate, &passed] {
            if (gate->wait(kLimit) == DispatchTimeoutResult::success) ++passed;
        });
    }
    // Signals once per waiter; blockedCount is captured by value because the item may outlive
    // nothing here, yet it reads no local by reference.
    DispatchQueue::global()->async([gate, blockedCount] {
        for (int i = 0; i < blockedCount; ++i) gate->signal();
    });
    // Twice the limit, because each item may itself wait up to kLimit before it gives up.
    ASSERT_EQ(finished->wait(2 * kLimit), DispatchTimeoutResult::success);
    EXPECT_EQ(answered, blockedCount);
    EXPECT_EQ(passed, blockedCount);
}

TEST(DispatchQueue, AsyncAfterRunsByDeadlineThenBySubmission) {
    // A round shows the order only when every item was given before the first deadline came; on a
    // busy machine a round can stall longer than that, so the next one spaces its deadlines wider.
    for (double unit = 0.05; unit <= 6.4; unit *= 2) {
        auto queue = DispatchQueue::make("test.after");
        Trace trace;
        DispatchSemaphore done(0);
        const auto start = DispatchTime::now();
        // Given latest first; equal deadlines keep their submission order.
        queue->asyncAfter(start + 3 * unit, [&] {
            trace.add(4);
            done.signal();
        });
        queue->asyncAfter(start + 2 * unit, [&] { trace.add(2); });
        queue->asyncAfter(start + 2 * unit, [&] { trace.add(3); });
        queue->asyncAfter(start + unit, [&] { trace.add(1); });
        // A negative delay is due at once, so it runs before every other item and records 0.
        queue->asyncAfter(-1.0, [&] { trace.add(0); });  // already due
        // Measured right after the last submission: if the first deadline had already passed,
        // items could run in the order given, and the round proves nothing.
        const bool givenInTime = DispatchTime::now() < start + unit;
        ASSERT_EQ(done.wait(kLimit), DispatchTimeoutResult::success);
        // Every item has run before the round's trace goes.
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return trace.values().size() == 5; }));
        if (!givenInTime) continue;
        // The last item must not run before its own deadline.
        EXPECT_GE(DispatchTime::now(), start + 3 * unit);
        EXPECT_EQ(trace.values(), iota(5));
        return;
    }
    FAIL() << "no round gave its items before the first deadline";
}

TEST(DispatchQueue, AsyncAfterKeepsTheQueueAliveUntilTheItemRan) {
    DispatchSemaphore done(0);
    std::string label;
    {
        auto queue = DispatchQueue::make("test.released");
        // The only shared_ptr to the queue goes at the end of this block, long before the 0.02 s
        // deadline, yet the item still runs and sees the queue's label.
        queue->asyncAfter(0.02, [&] {
            label = DispatchQueue::currentLabel();
            done.signal();
        });
    }
    ASSERT_EQ(done.wait(kLimit), DispatchTimeoutResult::success);
    EXPECT_EQ(label, "test.released");
}

TEST(DispatchQueue, SuspendHoldsLaterItemsUntilEveryResume) {
    for (auto attributes : {DispatchQueue::Attributes::serial, DispatchQueue::Attributes::concurrent}) {
        SCOPED_TRACE(attributes == DispatchQueue::Attributes::serial ? "serial" : "concurrent");
        auto queue = DispatchQueue::make("test.suspend", attributes);
        std::atomic<int> ran{0};
        // Suspended twice, so one resume is not enough: the count has to fall back to zero.
        queue->suspend();
        queue->suspend();
        auto group = std::make_shared<DispatchGroup>();
        for (int i = 0; i < 5; ++i) queue->async(group, [&ran] { ++ran; });
        // Both short waits must time out: nothing runs while any suspension is left.
        EXPECT_EQ(group->wait(0.05), DispatchTimeoutResult::timedOut);
        queue->resume();
        EXPECT_EQ(group->wait(0.05), DispatchTimeoutResult::timedOut);
        EXPECT_EQ(ran, 0);
        queue->resume();
        ASSERT_EQ(group->wait(kLimit), DispatchTimeoutResult::success);
        EXPECT_EQ(ran, 5);
        // A resume with no suspension left is refused with logic_error.
        EXPECT_THROW(queue->resume(), std::logic_error);
    }
    // The global concurrent queue refuses to be suspended at all.
    EXPECT_THROW(DispatchQueue::global()->suspend(), std::logic_error);
}

TEST(DispatchQueue, SyncOntoASuspendedSerialQueueWaitsForResume) {
    auto queue = DispatchQueue::make("test.suspended.sync");
    queue->suspend();
    std::atomic<bool> ran{false};
    // The sync runs on another thread, because it blocks until the queue is resumed.
    std::thread caller([&] { queue->sync([&] { ran = true; }); });
    DispatchSemaphore never(0);
    (void)never.wait(0.05);
    EXPECT_FALSE(ran);
    queue->resume();
    // The join can only return after resume has let the sync item run.
    caller.join();
    EXPECT_TRUE(ran);
}

TEST(DispatchQueue, AThrowingItemDoesNotStopTheQueue) {
    auto queue = DispatchQueue::make("test.throws");
    // The exception is not passed on to anyone; the queue carries on with the next item.
    queue->async([] { throw std::runtime_error("item failed"); });
    std::atomic<bool> next{false};
    queue->async([&] { next = true; });
    flush(queue);
    EXPECT_TRUE(next);
}

TEST(DispatchQueue, RefusesEmptyWork) {
    auto queue = DispatchQueue::make("test.empty");
    EXPECT_THROW(queue->async(std::function<void()>()), std::invalid_argument);
    EXPECT_THROW(queue->asyncAfter(0.1, std::function<void()>()), std::invalid_argument);
}

TEST(DispatchSemaphore, CountsSignalsAndTimesOut) {
    DispatchSemaphore semaphore(1);
    // The initial count of 1 is taken at once; the count goes 1, 0, timeout, 1, 2 (two signals),
    // 1, 0, timeout.
    EXPECT_EQ(semaphore.wait(0.0), DispatchTimeoutResult::success);
    EXPECT_EQ(semaphore.wait(0.02), DispatchTimeoutResult::timedOut);
    EXPECT_EQ(semaphore.signal(), 0);  // nobody waited
    EXPECT_EQ(semaphore.signal(), 0);
    // A deadline given as an absolute time that has already passed still succeeds while the count
    // is positive.
    EXPECT_EQ(semaphore.wait(DispatchTime::now()), DispatchTimeoutResult::success);
    EXPECT_EQ(semaphore.wait(0.0), DispatchTimeoutResult::success);
    EXPECT_EQ(semaphore.wait(0.0), DispatchTimeoutResult::timedOut);
    // A negative initial count is refused.
    EXPECT_THROW(DispatchSemaphore(-1), std::invalid_argument);
}

TEST(DispatchSemaphore, WakesAWaiterOnAnotherThread) {
    DispatchSemaphore semaphore(0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (semaphore.wait(kLimit) == DispatchTimeoutResult::success) ++woken;
        });
    }
    // Four signals for four waiters: each must wake one, and none may time out.
    for (int i = 0; i < 4; ++i) semaphore.signal();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 4);
}

TEST(DispatchGroup, WaitAndNotifyFollowTheCount) {
    auto group = std::make_shared<DispatchGroup>();
    // A group nobody has entered waits successfully at once.
    EXPECT_EQ(group->wait(0.0), DispatchTimeoutResult::success);
    auto queue = DispatchQueue::make("test.group");
    DispatchSemaphore notified(0);
    std::atomic<bool> notifiedOnQueue{false};
    group->enter();
    group->enter();
    // Registered while the count is 2, so it may only run once both leaves are done, and then on
    // the given queue.
    group->notify(queue, [&] {
        notifiedOnQueue = queue->isCurrent();
        notified.signal();
    });
    // The count drops from 2 to 1, so wait and notify must both still hold back.
    group->leave();
    EXPECT_EQ(group->wait(0.02), DispatchTimeoutResult::timedOut);
    EXPECT_EQ(notified.wait(0.02), DispatchTimeoutResult::timedOut);
    group->leave();
    EXPECT_EQ(group->wait(kLimit), DispatchTimeoutResult::success);
    ASSERT_EQ(notified.wait(kLimit), DispatchTimeoutResult::success);
    EXPECT_TRUE(notifiedOnQueue);
    // A leave with the count already at zero is refused.
    EXPECT_THROW(group->leave(), std::logic_error);
    // Notify on an empty group runs at once.
    group->notify(queue, [&] { notified.signal(); });
    EXPECT_EQ(notified.wait(kLimit), DispatchTimeoutResult::success);
}

TEST(DispatchGroup, IsLeftWhenAnItemNeverRuns) {
    auto group = std::make_shared<DispatchGroup>();
    {
        auto queue = DispatchQueue::make("test.dropped");
        queue->suspend();
        // The queue is released while suspended with this item pending; the item must never run,
        // yet the group still has to be left, or the wait below would time out.
        queue->async(group, [] { ADD_FAILURE() << "a suspended, released queue ran an item"; });
    }
    EXPECT_EQ(group->wait(kLimit), DispatchTimeoutResult::success);
}

// By default the library's own thread serves the main queue.
TEST(MainQueueLibraryThread, RunsItemsInOrderOnItsOwnThread) {
    // Host mode is off by default, and this test relies on it.
    ASSERT_FALSE(MainQueue::isDrainedByHost());
    auto main = DispatchQueue::main();
    // In library mode the test thread is not the main thread; only the library's thread is.
    EXPECT_FALSE(MainQueue::isMainThread());
    Trace trace;
    std::atomic<bool> flags{true};
    for (int i = 0; i < 20; ++i) {
        main->async([&, i] {
            if (!MainQueue::isMainThread() || !main->isCurrent()) flags = false;
            trace.add(i);
        });
    }
    flush(main);
    EXPECT_EQ(trace.values(), iota(20));
    EXPECT_TRUE(flags);
    // Draining is only for a host; in library mode it is refused.
    EXPECT_THROW(MainQueue::drain(0.01), std::logic_error);
    DispatchSemaphore done(0);
    std::atomic<bool> reported{false};
    main->async([&] {
        try {
            // A sync onto the main queue from its own item is reported as a deadlock, just as for
            // any serial queue.
            main->sync([] {});
        } catch (const DispatchDeadlockError&) {
            reported = true;
        }
        done.signal();
    });
    ASSERT_EQ(done.wait(kLimit), DispatchTimeoutResult::success);
    EXPECT_TRUE(reported);
}

// A main-queue item that waits on the run loop keeps the main queue served.
TEST(MainQueueLibraryThread, RunLoopWaitInsideAnItemServesLaterItems) {
    auto main = DispatchQueue::main();
    std::atomic<bool> later{false};
    std::atomic<bool> sawLater{false};
    DispatchSemaphore done(0);
    main->async([&] {
        main->async([&] { later = true; });
        // The library's main thread is busy in this item; the later item can only run if runUntil
        // serves the main queue in the meantime, or the wait ends false at kLimit.
        sawLater = RunLoop::runUntil([&] { return later.load(); }, kLimit);
        done.signal();
    });
    // One second more than runUntil's own limit, so a failing runUntil still comes back before
    // this wait gives up.
    ASSERT_EQ(done.wait(kLimit + 1), DispatchTimeoutResult::success);
    EXPECT_TRUE(sawLater);
}

class MainQueueHostDrained : public ::testing::Test {
protected:
    // Every test of this fixture starts in host mode, with the test thread serving the main queue.
    void SetUp() override { MainQueue::setDrainedByHost(true); }
    void TearDown() override {
        // Runs whatever a test left queued while still in host mode, so none of it is left for the
        // library's thread once the mode switches back.
        MainQueue::drainPending();
        MainQueue::setDrainedByHost(false);
    }
};

TEST_F(MainQueueHostDrained, ItemsRunOnlyWhenAndWhereTheHostDrains) {
    auto main = DispatchQueue::main();
    // In host mode the thread running the test counts as the main thread.
    EXPECT_TRUE(MainQueue::isMainThread());
    const auto host = std::this_thread::get_id();
    Trace trace;
    std::atomic<bool> onHost{true};
    auto poster = DispatchQueue::make("test.poster");
    for (int i = 0; i < 10; ++i) {
        // The main-queue items are posted from another queue's thread, not from the host.
        poster->async([&, i] {
            main->async([&, i] {
                if (std::this_thread::get_id() != host) onHost = false;
                trace.add(i);
            });
        });
    }
    // After this, all 10 main-queue items are queued.
    flush(poster);
    DispatchSemaphore pause(0);
    (void)pause.wait(0.05);
    EXPECT_TRUE(trace.values().empty()) << "the library's thread ran a main-queue item in host mode";
    // drainPending runs the 10 queued items on this thread, in order, and returns how many ran.
    EXPECT_EQ(MainQueue::drainPending(), 10u);
    EXPECT_EQ(trace.values(), iota(10));
    EXPECT_TRUE(onHost);
    EXPECT_EQ(MainQueue::drain(0.02), 0u);  // nothing queued: returns after the limit
}

TEST_F(MainQueueHostDrained, DrainWaitsForTheFirstItemAndRunsOnlyWhatWasQueued) {
    auto main = DispatchQueue::main();
    std::atomic<int> ran{0};
    // An item that queues another: the second waits for the next drain, so a drain ends.
    DispatchQueue::global()->asyncAfter(0.02, [&] {
        main->async([&] {
            ++ran;
            main->async([&] { ++ran; });
        });
    });
    // drain waits for the first item and runs only what was queued when it started; the item
    // queued from inside it is left, so exactly 1 runs.
    EXPECT_EQ(MainQueue::drain(kLimit), 1u);
    EXPECT_EQ(ran, 1);
    // The item left over by the drain runs now.
    EXPECT_EQ(MainQueue::drainPending(), 1u);
    EXPECT_EQ(ran, 2);
}

TEST_F(MainQueueHostDrained, SyncFromAnotherThreadRunsOnTheHostThread) {
    auto main = DispatchQueue::main();
    const auto host = std::this_thread::get_id();
    std::atomic<bool> ranOnHost{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> deadlockReported{false};
    auto worker = DispatchQueue::make("test.worker");
    worker->async([&] {
        // The worker blocks in this sync until the host thread runs the item; the host does so
        // inside runUntil below.
        const int value = main->sync([&] {
            ranOnHost = std::this_thread::get_id() == host;
            // The worker waits for us: a sync back onto it would never end.
            try {
                worker->sync([] {});
            } catch (const DispatchDeadlockError&) {
                deadlockReported = true;
            }
            return 5;
        });
        returned = value == 5;
    });
    // runUntil on the host thread serves the main queue, which is how the worker's sync item gets
    // to run.
    ASSERT_TRUE(RunLoop::runUntil([&] { return returned.load(); }, kLimit));
    EXPECT_TRUE(ranOnHost);
    EXPECT_TRUE(deadlockReported);
    // On the host thread itself, sync runs in place after what is queued.
    Trace trace;
    main->async([&] { trace.add(1); });
    // On the host thread sync does not wait for a drain: it first runs item 1, already queued, and
    // then its own.
    main->sync([&] { trace.add(2); });
    EXPECT_EQ(trace.values(), (std::vector<int>{1, 2}));
}

TEST_F(MainQueueHostDrained, RunLoopServesTheMainQueueOnlyOnTheHostThread) {
    auto main = DispatchQueue::main();
    std::atomic<bool> ran{false};
    main->async([&] { ran = true; });
    // Another thread running its run loop leaves the main queue alone.
    std::thread other([&] { RunLoop::run(0.05); });
    other.join();
    EXPECT_FALSE(ran);
    // On the host thread the run loop does run the pending item.
    EXPECT_TRUE(RunLoop::runUntil([&] { return ran.load(); }, kLimit));
    // A wait that never comes true ends at its limit.
    EXPECT_FALSE(RunLoop::runUntil([] { return false; }, 0.03));
}
