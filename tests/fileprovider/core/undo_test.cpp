// test-labels: unit tsan
#include "fileprovider/core/UndoBox.hpp"
#include "fileprovider/core/fake_provider.hpp"
#include "platform/dispatch/MainQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using namespace fptest;

namespace {

// Registered as a global gtest environment, so its SetUp runs once before any test. It calls
// setDrainedByHost(true), after which main-queue work in these tests runs when the test thread
// calls MainQueue::drain or drainPending.
class MainQueueOnTestThread : public ::testing::Environment {
public:
    void SetUp() override { platform::MainQueue::setDrainedByHost(true); }
};
const auto* const mainQueueEnvironment = ::testing::AddGlobalTestEnvironment(new MainQueueOnTestThread);

// Polls `done` and drains the main queue for 0.01 each round between checks, so reports posted to
// the main queue can run while it waits. It returns false once ostrane_test::hangLimit has passed
// without `done` becoming true.
template <class Pred>
bool waitFor(Pred done) {
    const auto end = std::chrono::steady_clock::now() + ostrane_test::hangLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        platform::MainQueue::drain(0.01);
    }
    return true;
}

class Undo : public ::testing::Test {
protected:
    // Drains for 0.05 after each test so main-queue reports the test left behind run before the
    // next test starts.
    void TearDown() override { platform::MainQueue::drain(0.05); }
};

TEST_F(Undo, CanUndoByOperationKind) {
    auto p = FakeProvider::make();
    struct Case {
        FileOperationType op;
        bool undoable;
    };
    // Create, copy, move and link count as undoable; modify, remove and fetch do not.
    const Case cases[] = {
        {FileOperationType::create("/n"), true},   {FileOperationType::copy("/a", "/b"), true},
        {FileOperationType::move("/a", "/b"), true}, {FileOperationType::link("/l", "/t"), true},
        {FileOperationType::modify("/m"), false},  {FileOperationType::remove("/r"), false},
        {FileOperationType::fetch("/f"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p->canUndo(c.op), c.undoable) << c.op.description();
        auto progress = platform::Progress::make(1);
        // canUndo also accepts a progress that carries the operation under
        // fileProvderOperationTypeKey, here stored as a progressValue object.
        progress->setUserInfoObject(progressValue(c.op), fileProvderOperationTypeKey);
        EXPECT_EQ(p->canUndo(progress), c.undoable) << c.op.description();
        // The JSON text form is read as well.
        progress->setUserInfoObject(platform::Value(*c.op.jsonString()), fileProvderOperationTypeKey);
        EXPECT_EQ(p->canUndo(progress), c.undoable) << c.op.description();
    }
    // Each of these is false: a progress with nothing under the key, a null ProgressRef, and a key
    // holding an integer instead of an operation.
    EXPECT_FALSE(p->canUndo(platform::Progress::make(1)));  // no operation stored
    EXPECT_FALSE(p->canUndo(ProgressRef()));
    auto odd = platform::Progress::make(1);
    odd->setUserInfoObject(platform::Value(3), fileProvderOperationTypeKey);
    EXPECT_FALSE(p->canUndo(odd));
}

TEST_F(Undo, NothingIsRecordedWithoutAManager) {
    auto p = FakeProvider::make();
    p->addFile("/a");
    // The copy completes, but with no manager set up nothing creates one, so undoManager() stays
    // null.
    p->copyItem("/a", "/b", nullptr);
    ASSERT_TRUE(p->waitForCompletions(1));
    EXPECT_EQ(p->undoManager(), nullptr);
}

TEST_F(Undo, SetupKeepsAnExistingManager) {
    auto p = FakeProvider::make();
    // The first setup makes a manager with 10 levels of undo. The second setup must keep that same
    // instance and the 3 levels set on it in between.
    p->setupUndoManager();
    auto first = p->undoManager();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->levelsOfUndo(), 10u);
    first->setLevelsOfUndo(3);
    p->setupUndoManager();
    EXPECT_EQ(p->undoManager(), first);
    EXPECT_EQ(first->levelsOfUndo(), 3u);
}

TEST_F(Undo, UndoingACopyRemovesTheCopy) {
    auto p = FakeProvider::make();
    p->setupUndoManager();
    p->addFile("/a");
    const auto progress = p->copyItem("/a", "/b", nullptr);
    ASSERT_TRUE(p->waitForCompletions(1));
    EXPECT_TRUE(p->canUndo(progress));
    const auto manager = p->undoManager();
    EXPECT_EQ(manager->undoMenuItemTitle(), "Undo Copying");
    // The undo issues a removeItem of "/b", which is the second completion. That remove is not
    // recorded, so no undo step is left afterwards.
    ASSERT_TRUE(manager->undo());
    ASSERT_TRUE(p->waitForCompletions(2));
    EXPECT_FALSE(p->exists("/b"));
    EXPECT_TRUE(p->exists("/a"));
    EXPECT_FALSE(manager->canUndo());  // a remove is not recorded
    const auto calls = p->calls();
    EXPECT_EQ(calls.back().name, "removeItem");
    EXPECT_EQ(calls.back().args, std::vector<std::string>{"/b"});
}

TEST_F(Undo, UndoingAMoveMovesBackAndRedoMovesAgain) {
    auto p = FakeProvider::make();
    p->setupUndoManager();
    p->addFile("/a");
    p->moveItem("/a", "/b", true, nullptr);
    ASSERT_TRUE(p->waitForCompletions(1));
    const auto manager = p->undoManager();
    EXPECT_EQ(manager->undoMenuItemTitle(), "Undo Moving");
    // Completions in this test: 1 is the move, 2 the move back, 3 the redo, 4 the second undo and
    // 5 the failed redo.
    ASSERT_TRUE(manager->undo());
    ASSERT_TRUE(p->waitForCompletions(2));
    EXPECT_TRUE(p->exists("/a"));
    EXPECT_FALSE(p->exists("/b"));
    const auto calls = p->calls();
    // The third argument "keep" marks a move that does not overwrite an existing destination.
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{"/b", "/a", "keep"}));  // never overwrites
    // The move back is the redo step of the undo, never a new undo step.
    EXPECT_FALSE(manager->canUndo());
    EXPECT_EQ(manager->redoMenuItemTitle(), "Redo Moving");
    ASSERT_TRUE(manager->redo());
    ASSERT_TRUE(p->waitForCompletions(3));
    EXPECT_TRUE(p->exists("/b"));
    EXPECT_EQ(p->calls().back().args, (std::vector<std::string>{"/a", "/b", "keep"}));
    EXPECT_FALSE(manager->canRedo());
    EXPECT_EQ(manager->undoMenuItemTitle(), "Undo Moving");
    ASSERT_TRUE(manager->undo());
    ASSERT_TRUE(p->waitForCompletions(4));
    EXPECT_TRUE(p->exists("/a"));
    EXPECT_EQ(manager->redoMenuItemTitle(), "Redo Moving");

    // A move back that fails leaves nothing to redo.
    p->addFile("/b");
    ASSERT_TRUE(manager->redo());
    ASSERT_TRUE(p->waitForCompletions(5));
    EXPECT_TRUE(p->exists("/a"));
    EXPECT_FALSE(manager->canRedo());
    EXPECT_FALSE(manager->canUndo());
}

TEST_F(Undo, UndoingACreateOrLinkRemovesWhatWasMade) {
    auto p = FakeProvider::make();
    p->setupUndoManager();
    // Creating "new" under "/docs" makes "/docs/new"; undoing it is completion 2.
    p->create("new", "/docs", nullptr);
    ASSERT_TRUE(p->waitForCompletions(1));
    EXPECT_EQ(p->undoManager()->undoMenuItemTitle(), "Undo Creating");
    ASSERT_TRUE(p->undoManager()->undo());
    ASSERT_TRUE(p->waitForCompletions(2));
    EXPECT_FALSE(p->exists("/docs/new"));

    // A folder that has been filled since is left alone: the undo did not make its contents.
    p->create("kept", "/docs", nullptr);
    ASSERT_TRUE(p->waitForCompletions(3));
    EXPECT_TRUE(p->listed("/docs/kept"));  // what the create made was recorded before it was reported
    p->addFile("/docs/kept/mine.txt");
    // Before removing anything, the undo lists "/docs/kept" a second time. It finds "mine.txt",
    // which the create did not make, so it issues no remove and the completion count stays at 3.
    ASSERT_TRUE(p->undoManager()->undo());
    ASSERT_TRUE(waitFor([&] { return p->listed("/docs/kept", 2); }));
    EXPECT_FALSE(p->waitForCompletions(4, ostrane_test::quietPeriod));  // no remove follows the listing
    EXPECT_TRUE(p->exists("/docs/kept"));
    EXPECT_TRUE(p->exists("/docs/kept/mine.txt"));
    EXPECT_EQ(p->completions(), 3);

    // The box of a link removes the link, not its target.
    p->addFile("/l");
    p->addFile("/t");
    std::optional<UndoRecord::Items> made;
    std::atomic<bool> read{false};
    // UndoRecord::read reports the items under "/l" asynchronously, so the test waits on `read`
    // while draining the main queue.
    UndoRecord::read(p, "/l", [&](std::optional<UndoRecord::Items> items, ErrorRef) {
        made = std::move(items);
        read = true;
    });
    ASSERT_TRUE(waitFor([&] { return read.load(); }));
    // The box pairs the link operation with its undo, remove("/l"), and the items recorded for
    // "/l". Running it must remove only "/l", as the fourth completion.
    const UndoBox box(p, FileOperationType::link("/l", "/t"), FileOperationType::remove("/l"), made);
    box.doSimpleOperation(nullptr);
    ASSERT_TRUE(p->waitForCompletions(4));
    EXPECT_EQ(p->calls().back().args, std::vector<std::string>{"/l"});
}

// Tells of failures, as the host's delegate.
struct FailureDelegate : FileProviderDelegate {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> failures;  // operation, error text
    void fileProviderDidSucceed(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&) override {}
    void fileProviderDidFail(const std::shared_ptr<FileProviderOperations>&, const FileOperationType& op,
                             const ErrorRef& error) override {
        std::lock_guard lock(mutex);
        // Each entry holds the operation's description plus its source, and the error text, which
        // is empty when the error is null.
        failures.emplace_back(op.description() + " " + op.source(), error ? error->localizedDescription() : "");
    }
    void fileProviderProgress(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&, float) override {}
    size_t count() {
        std::lock_guard lock(mutex);
        return failures.size();
    }
};

// What the user does to an operation's result before undoing it, and what the undo must leave.
TEST_F(Undo, UndoRemovesOnlyWhatTheOperationMadeAndLeftUnchanged) {
    struct Case {
        const char* name;
        bool folder;                          // a folder copy (/src with a, b) or a file copy
        std::function<void(FakeProvider&)> user;
        std::vector<std::string> kept;        // what must exist afterwards below /dst
        std::vector<std::string> gone;
        bool failureReported;
    };
    // A changed file keeps itself and every folder above it, while unchanged files it made are
    // still removed. A file the user removed is already gone, which is not a failure.
    const Case cases[] = {
        {"file unchanged", false, [](FakeProvider&) {}, {}, {"/dst"}, false},
        {"file changed", false, [](FakeProvider& p) { p.changeFile("/dst"); }, {"/dst"}, {}, true},
        {"folder unchanged", true, [](FakeProvider&) {}, {}, {"/dst", "/dst/a", "/dst/sub/b"}, false},
        {"folder with an added file", true, [](FakeProvider& p) { p.addFile("/dst/sub/mine"); },
         {"/dst", "/dst/sub", "/dst/sub/mine"}, {"/dst/a", "/dst/sub/b"}, true},
        {"folder with a changed file", true, [](FakeProvider& p) { p.changeFile("/dst/a"); },
         {"/dst", "/dst/a", "/dst/sub/b"}, {}, true},
        // The removal is under way when it returns: the user's undo comes after it has ended.
        {"folder with a file the user removed", true,
         [](FakeProvider& p) {
             // The copy was completion 1, so waiting for completion 2 means the user's removal has
             // ended before the undo begins.
             p.removeItem("/dst/a", nullptr);
             ASSERT_TRUE(p.waitForCompletions(2));
         },
         {}, {"/dst", "/dst/sub/b"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = FakeProvider::make();
        auto delegate = std::make_shared<FailureDelegate>();
        p->setDelegate(delegate);
        if (c.folder) {
            p->addFile("/src", true);
            p->addFile("/src/a");
            p->addFile("/src/sub", true);
            p->addFile("/src/sub/b");
        } else {
            p->addFile("/src");
        }
        p->setupUndoManager();
        p->copyItem("/src", "/dst", false, nullptr);
        ASSERT_TRUE(p->waitForCompletions(1));
        // The user acts as soon as the copy is reported.
        c.user(*p);
        // Records the completion count before the undo, so a case that must remove nothing can
        // check that no remove completed.
        const int before = p->completions();
        ASSERT_TRUE(p->undoManager()->undo());
        // Undone means: every removal it started has ended, or the failure was told.
        ASSERT_TRUE(waitFor([&] {
            for (const auto& path : c.gone)
                if (p->exists(path)) return false;
            return !c.failureReported || delegate->count() > 0;
        }));
        // Gives removals still under way 0.2 more to finish, so the `kept` checks cannot pass just
        // because a removal has not happened yet.
        platform::MainQueue::drain(0.2);
        for (const auto& path : c.kept) EXPECT_TRUE(p->exists(path)) << path;
        for (const auto& path : c.gone) EXPECT_FALSE(p->exists(path)) << path;
        EXPECT_EQ(delegate->count() > 0, c.failureReported);
        if (c.failureReported && c.gone.empty()) {
            EXPECT_EQ(p->completions(), before);  // nothing removed at all
        }
        EXPECT_TRUE(p->exists("/src"));
    }
}

TEST_F(Undo, FailedOperationsAreNotRecorded) {
    auto p = FakeProvider::make();
    p->setupUndoManager();
    // Copying from a missing source still completes, as a failure, and a failure records no undo
    // step.
    p->copyItem("/missing", "/b", nullptr);
    ASSERT_TRUE(p->waitForCompletions(1));
    EXPECT_FALSE(p->undoManager()->canUndo());
}

TEST_F(Undo, ReleasedProviderMakesTheUndoANoOp) {
    // The manager is created outside the provider's scope, so it outlives the provider.
    auto manager = std::make_shared<platform::UndoManager>();
    std::weak_ptr<FakeProvider> watch;
    {
        auto p = FakeProvider::make();
        p->setUndoManager(manager);
        p->addFile("/a");
        p->copyItem("/a", "/b", nullptr);
        ASSERT_TRUE(p->waitForCompletions(1));
        watch = p;
    }
    // Queue items and main-queue reports let go of the provider once they have run.
    ASSERT_TRUE(waitFor([&] { return watch.expired(); }));
    // The step is still listed after the provider is gone, so the step did not keep the provider
    // alive. Undoing it returns true, does nothing and uses the step up.
    EXPECT_TRUE(manager->canUndo());
    EXPECT_TRUE(manager->undo());
    EXPECT_FALSE(manager->canUndo());
}

TEST_F(Undo, RecordingFromWorkerThreadsWhileTheHostUndoes) {
    auto p = FakeProvider::make();
    p->setupUndoManager();
    // With levels set to 0, the test still expects all 100 copies to be undoable.
    p->undoManager()->setLevelsOfUndo(0);
    constexpr int threads = 4, perThread = 25;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            p->addFile("/src" + std::to_string(t) + "_" + std::to_string(i));
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([p, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string n = std::to_string(t) + "_" + std::to_string(i);
                p->copyItem("/src" + n, "/copy" + n, nullptr);
            }
        });
    const auto manager = p->undoManager();
    int undone = 0;
    // Up to 2000 rounds: each round either undoes one step, or sleeps 200 microseconds when none
    // is ready yet, and then runs pending main-queue work so recorded copies become undoable.
    for (int i = 0; i < 2000 && undone < threads * perThread; ++i) {
        if (manager->undo())
            ++undone;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        platform::MainQueue::drainPending();
    }
    for (auto& c : callers)
        c.join();
    // Once the callers have joined, all 100 copies must have completed, plus one removal for each
    // undo made so far. Any steps left are then undone without waiting.
    ASSERT_TRUE(p->waitForCompletions(threads * perThread + undone));
    while (manager->undo())
        ++undone;
    EXPECT_EQ(undone, threads * perThread);
    // 100 copies plus 100 undo removals make 200 completions.
    ASSERT_TRUE(p->waitForCompletions(2 * threads * perThread));
    // Every copy was undone by removing exactly its own destination.
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i) {
            const std::string n = std::to_string(t) + "_" + std::to_string(i);
            EXPECT_TRUE(p->exists("/src" + n));
            EXPECT_FALSE(p->exists("/copy" + n));
        }
}

} // namespace
