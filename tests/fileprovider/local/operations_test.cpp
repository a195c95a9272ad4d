// test-labels: unit local tsan
#include "local_fixture.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "fileprovider/local/LocalFileProviderManagerDelegate.hpp"
#include "platform/fs/FileCoordinator.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/Progress.hpp"
#include "platform/base/UndoManager.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <future>

using namespace localtest;
using platform::URL;
using platform::CocoaError;

namespace {

struct Report {
    bool succeeded;
    FileOperationType operation;
    ErrorRef error;
    bool onMainThread;
};

// Collects every success and failure callback as a Report, in the order they arrive; progress
// callbacks are dropped. Each report also records whether it ran on the main queue's thread, so
// tests can require main-queue delivery. The callbacks come asynchronously, so tests wait with
// reports.waitFor(n) before reading them.
class RecordingDelegate : public FileProviderDelegate {
public:
    void fileProviderDidSucceed(const std::shared_ptr<FileProviderOperations>&, const FileOperationType& op) override {
        reports.add({true, op, nullptr, platform::MainQueue::isMainThread()});
    }
    void fileProviderDidFail(const std::shared_ptr<FileProviderOperations>&, const FileOperationType& op,
                             const ErrorRef& error) override {
        reports.add({false, op, error, platform::MainQueue::isMainThread()});
    }
    void fileProviderProgress(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&, float) override {}
    Calls<Report> reports;
};

// Refuses the operations whose source ends with `refuse`; records every question.
class Gatekeeper : public FileOperationDelegate {
public:
    // An empty refuse_ lets every operation start, which is how a Gatekeeper that only records
    // questions is made.
    explicit Gatekeeper(std::string refuse) : refuse_(std::move(refuse)) {}
    bool fileProviderShouldStart(const std::shared_ptr<FileProviderOperations>&, const FileOperationType& op) override {
        asked.add(op);
        const auto& s = op.source();
        // Start is refused only when the source ends with refuse_. With "skip.txt", the source
        // "dir/skip.txt" (12 chars) is compared from index 4 for 8 chars, matches, and is refused;
        // "dir/keep.txt" compares "keep.txt" and is allowed. The length check comes first because
        // for a shorter source the offset would wrap around, and std::string::compare throws
        // out_of_range.
        return refuse_.empty() || s.size() < refuse_.size() || s.compare(s.size() - refuse_.size(), refuse_.size(), refuse_) != 0;
    }
    bool fileProviderShouldProceed(const std::shared_ptr<FileProviderOperations>&, const ErrorRef&,
                                   const FileOperationType& op) override {
        // Records every after-error question and lets the operation go on, so a failure that is
        // still reported cannot come from this delegate stopping it.
        proceeded.add(op);
        return true;
    }
    Calls<FileOperationType> asked;
    Calls<FileOperationType> proceeded;

private:
    std::string refuse_;
};

class LocalOperationsTest : public LocalProviderTest {
protected:
    // The base SetUp runs before the recording delegate is installed on `provider`, so every test
    // here reports to `delegate`.
    void SetUp() override {
        LocalProviderTest::SetUp();
        delegate = std::make_shared<RecordingDelegate>();
        provider->setDelegate(delegate);
    }
    std::shared_ptr<RecordingDelegate> delegate;
};

} // namespace

// create(name, parent) makes "a b" inside "x/y" and builds the missing "x" and "x/y" on the way.
// run returns the completion's error (null on success) and hands out the returned progress through
// the pointer.
TEST_F(LocalOperationsTest, CreateFolderMakesIntermediatesAndReportsOnTheMainQueue) {
    ProgressRef progress;
    EXPECT_FALSE(run([&](auto done) { return provider->create("a b", "x/y", done); }, &progress));
    EXPECT_TRUE(fs::is_directory(base / "x" / "y" / "a b"));
    ASSERT_TRUE(progress);
    // The operation is read back from the progress user info. A folder target ends with "/", so
    // create("a b", "x/y") is recorded as "x/y/a b/".
    const auto op = operationFromProgressValue(*progress->userInfoObject(fileProvderOperationTypeKey));
    ASSERT_TRUE(op);
    EXPECT_EQ(*op, FileOperationType::create("x/y/a b/"));
    EXPECT_EQ(progress->kind(), platform::Progress::kindFile);
    EXPECT_FALSE(progress->isCancellable());
    EXPECT_TRUE(progress->userInfoObject(startingTimeKey));
    EXPECT_EQ(progress->completedUnitCount(), 1);

    // The delegate report comes after the completion and on another thread, so it is waited for
    // before first() is read.
    ASSERT_TRUE(delegate->reports.waitFor(1));
    const auto report = delegate->reports.first();
    EXPECT_TRUE(report.succeeded);
    EXPECT_EQ(report.operation, FileOperationType::create("x/y/a b/"));
    EXPECT_TRUE(report.onMainThread);
}

TEST_F(LocalOperationsTest, CopyAndMoveRefuseAnExistingDestinationWithoutOverwrite) {
    writeFile(base / "src.txt", "new");
    writeFile(base / "dst.txt", "old");
    // The same refusal is checked for copy, then for move, against one existing "dst.txt".
    for (bool move : {false, true}) {
        auto calls = std::make_shared<Calls<ErrorRef>>();
        auto done = [calls](ErrorRef e) { calls->add(e); };
        const auto progress = move ? provider->moveItem("src.txt", "dst.txt", false, done)
                                   : provider->copyItem("src.txt", "dst.txt", false, done);
        // The refusal happens before anything is started: no progress is returned, and the error
        // reaches the completion with the provider path "dst.txt".
        EXPECT_FALSE(progress);
        ASSERT_TRUE(calls->waitFor(1));
        EXPECT_EQ(cocoaCode(calls->first()), CocoaError::fileWriteFileExists);
        EXPECT_EQ(calls->first()->filePath(), "dst.txt");
    }
    EXPECT_EQ(readFile(base / "dst.txt"), "old");
    EXPECT_EQ(readFile(base / "src.txt"), "new");
}

// Covers copy and move for both files and folders, each with overwrite set, onto an existing
// destination.
TEST_F(LocalOperationsTest, OverwriteReplacesFilesAndFolders) {
    struct Case {
        const char* name;
        bool move;
        bool folder;
    } cases[] = {{"copy file", false, false}, {"move file", true, false},
                 {"copy folder", false, true}, {"move folder", true, true}};
    for (const auto& c : cases) {
        // The base is rebuilt for each case so that no case sees another's src, dst or leftovers.
        fs::remove_all(base);
        fs::create_directories(base);
        if (c.folder) {
            writeFile(base / "src" / "inner.txt", "new");
            // The old destination holds entries that src lacks. Their absence afterwards
            // (old1.txt) shows that the folder was replaced rather than merged.
            writeFile(base / "dst" / "old1.txt", "old");
            writeFile(base / "dst" / "sub" / "old2.txt", "old");
        } else {
            writeFile(base / "src", "new");
            writeFile(base / "dst", "old");
        }
        const ErrorRef error = run([&](auto done) {
            return c.move ? provider->moveItem("src", "dst", true, done) : provider->copyItem("src", "dst", true, done);
        });
        EXPECT_FALSE(error) << c.name << ": " << (error ? error->localizedDescription() : "");
        if (c.folder) {
            EXPECT_EQ(readFile(base / "dst" / "inner.txt"), "new") << c.name;
            EXPECT_FALSE(fs::exists(base / "dst" / "old1.txt")) << c.name;
        } else {
            EXPECT_EQ(readFile(base / "dst"), "new") << c.name;
        }
        // src remains only after a copy; a move must consume it.
        EXPECT_EQ(fs::exists(base / "src"), !c.move) << c.name;
        // No hidden leftovers of the swap.
        for (const auto& entry : fs::directory_iterator(base))
            EXPECT_NE(entry.path().filename().string().rfind(".ostrane-", 0), 0u) << c.name << entry.path();
    }
}

// The names carry '#', '?', '%20', non-ASCII letters and quotes, which must survive as plain
// bytes, not as URL escapes.
TEST_F(LocalOperationsTest, CopyFolderWithContentsAndHostileNames) {
    writeFile(base / "album #1" / "track?1.flac", "a");
    writeFile(base / "album #1" / "sub dir" / "ünï %20.txt", "b");
    fs::create_symlink("track?1.flac", base / "album #1" / "link");
    EXPECT_FALSE(run([&](auto done) { return provider->copyItem("album #1", "copy of \"album\"", false, done); }));
    EXPECT_EQ(readFile(base / "copy of \"album\"" / "track?1.flac"), "a");
    EXPECT_EQ(readFile(base / "copy of \"album\"" / "sub dir" / "ünï %20.txt"), "b");
    // The copied link keeps its relative target text; it is not replaced by a copy of the file it
    // points to.
    EXPECT_EQ(fs::read_symlink(base / "copy of \"album\"" / "link"), "track?1.flac");
}

// Copying "a" into "a/inside" must end with an error (run returns non-null) and leave nothing
// created inside the source.
TEST_F(LocalOperationsTest, CopyIntoItselfFailsWithoutEndlessRecursion) {
    writeFile(base / "a" / "f", "x");
    EXPECT_TRUE(run([&](auto done) { return provider->copyItem("a", "a/inside", false, done); }));
    EXPECT_FALSE(fs::exists(base / "a" / "inside"));
}

TEST_F(LocalOperationsTest, RemoveNeverChecksADestinationAndFailsForMissingItems) {
    writeFile(base / "dir" / "f", "x");
    EXPECT_FALSE(run([&](auto done) { return provider->removeItem("dir", done); }));
    EXPECT_FALSE(fs::exists(base / "dir"));
    // The second remove targets a path that is now gone, so it fails. The delegate's second report
    // (index 1) belongs to it.
    const ErrorRef missing = run([&](auto done) { return provider->removeItem("dir", done); });
    EXPECT_TRUE(missing);
    ASSERT_TRUE(delegate->reports.waitFor(2));
    EXPECT_FALSE(delegate->reports.values()[1].succeeded);
}

// Every case must fail with fileWriteInvalidFileName before any work starts, so no progress is
// returned. "../outside.txt" leaves the base. "/", "a/..", "x/.." and "" all name the base itself,
// which may be neither removed, replaced nor moved away.
TEST_F(LocalOperationsTest, PathsAboveTheBaseAndTheBaseItselfAreRefused) {
    writeFile(temp.path() / "outside.txt", "keep");
    // A file of the same name inside the base is also checked, so a refused "../outside.txt"
    // cannot be quietly mapped onto base/outside.txt either.
    writeFile(base / "outside.txt", "keep too");
    writeFile(base / "f", "x");
    struct Case {
        const char* name;
        std::function<ProgressRef(SimpleCompletionHandler)> start;
    } cases[] = {
        {"remove above", [&](auto d) { return provider->removeItem("../outside.txt", d); }},
        {"remove base", [&](auto d) { return provider->removeItem("/", d); }},
        {"remove base by dots", [&](auto d) { return provider->removeItem("a/..", d); }},
        {"move above", [&](auto d) { return provider->moveItem("f", "../../g", true, d); }},
        {"copy from above", [&](auto d) { return provider->copyItem("../outside.txt", "g", true, d); }},
        {"copy onto base", [&](auto d) { return provider->copyItem("f", "", true, d); }},
        {"move onto base", [&](auto d) { return provider->moveItem("f", "x/..", true, d); }},
        {"move base away", [&](auto d) { return provider->moveItem("", "elsewhere", false, d); }},
        {"write above", [&](auto d) { return provider->writeContentsOverwrite("../outside.txt", bytes("no"), true, d); }},
    };
    for (const auto& c : cases) {
        ProgressRef progress;
        const ErrorRef error = run(c.start, &progress);
        EXPECT_EQ(cocoaCode(error), CocoaError::fileWriteInvalidFileName) << c.name;
        EXPECT_FALSE(progress) << c.name;
    }
    EXPECT_EQ(readFile(temp.path() / "outside.txt"), "keep");
    EXPECT_EQ(readFile(base / "outside.txt"), "keep too");
    EXPECT_TRUE(fs::exists(base / "f"));
    EXPECT_FALSE(fs::exists(base / "g"));
}

// copyItem with a file URL source uploads into the base. The first try fails because "in" does not
// exist yet, so the folder is not created for it.
TEST_F(LocalOperationsTest, UploadAndDownload) {
    TempFolder outside;
    writeFile(outside.path() / "local file.txt", "upload me");
    const URL local = URL::fileURLWithPath((outside.path() / "local file.txt").string());
    EXPECT_TRUE(run([&](auto done) { return provider->copyItem(local, "in/uploaded.txt", false, done); }))
        << "the folder it goes into must exist";
    fs::create_directories(base / "in");
    EXPECT_FALSE(run([&](auto done) { return provider->copyItem(local, "in/uploaded.txt", false, done); }));
    EXPECT_EQ(readFile(base / "in" / "uploaded.txt"), "upload me");
    // A second upload without overwrite meets the file from the first and is refused.
    EXPECT_EQ(cocoaCode(run([&](auto done) { return provider->copyItem(local, "in/uploaded.txt", false, done); })),
              CocoaError::fileWriteFileExists);

    // copyItem with a URL destination downloads out of the base; this form takes no overwrite
    // flag.
    const URL target = URL::fileURLWithPath((outside.path() / "down load.txt").string());
    EXPECT_FALSE(run([&](auto done) { return provider->copyItem("in/uploaded.txt", target, done); }));
    EXPECT_EQ(readFile(outside.path() / "down load.txt"), "upload me");

    // A download never replaces a local file.
    writeFile(outside.path() / "down load.txt", "precious");
    EXPECT_EQ(cocoaCode(run([&](auto done) { return provider->copyItem("in/uploaded.txt", target, done); })),
              CocoaError::fileWriteFileExists);
    EXPECT_EQ(readFile(outside.path() / "down load.txt"), "precious");
}

// The gate refuses only sources ending in "skip.txt". The folder copy still succeeds as a whole,
// with just that item left out. The questions carry provider paths ("dir/skip.txt" to
// "copy/skip.txt"), not file URLs, and the first question is the top-level copy itself.
TEST_F(LocalOperationsTest, OperationDelegateIsAskedPerItemWithProviderPaths) {
    auto gate = std::make_shared<Gatekeeper>("skip.txt");
    provider->setFileOperationDelegate(gate);
    writeFile(base / "dir" / "keep.txt", "k");
    writeFile(base / "dir" / "skip.txt", "s");
    EXPECT_FALSE(run([&](auto done) { return provider->copyItem("dir", "copy", false, done); }));
    EXPECT_TRUE(fs::exists(base / "copy" / "keep.txt"));
    EXPECT_FALSE(fs::exists(base / "copy" / "skip.txt"));
    const auto asked = gate->asked.values();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], FileOperationType::copy("dir", "copy"));
    EXPECT_NE(std::find(asked.begin(), asked.end(), FileOperationType::copy("dir/skip.txt", "copy/skip.txt")),
              asked.end());

    // Refusing the item itself: the operation ends with a cancellation, not a quiet success.
    writeFile(base / "skip.txt", "s");
    // Here the refused source is the operation's own item, so the whole operation ends with
    // userCancelled and the file stays.
    const ErrorRef refused = run([&](auto done) { return provider->removeItem("skip.txt", done); });
    EXPECT_EQ(cocoaCode(refused), CocoaError::userCancelled);
    EXPECT_TRUE(fs::exists(base / "skip.txt"));
}

// Without an operation delegate, the manager delegate allows every action and stops after every
// error.
TEST_F(LocalOperationsTest, ManagerDelegateAnswersWithoutAnOperationDelegate) {
    auto fm = provider->opFileManager();
    auto d = fm->delegate();
    ASSERT_TRUE(d);
    const URL a = provider->url("a"), b = provider->url("b");
    const ErrorRef error = CocoaError::make(CocoaError::fileWriteUnknown);
    EXPECT_TRUE(d->shouldCopyItemAtURL(*fm, a, b));
    EXPECT_TRUE(d->shouldMoveItemAtURL(*fm, a, b));
    EXPECT_TRUE(d->shouldRemoveItemAtURL(*fm, a));
    EXPECT_TRUE(d->shouldLinkItemAtURL(*fm, a, b));
    EXPECT_FALSE(d->shouldProceedAfterErrorCopyingItemAtURL(*fm, error, a, b));
    EXPECT_FALSE(d->shouldProceedAfterErrorMovingItemAtURL(*fm, error, a, b));
    EXPECT_FALSE(d->shouldProceedAfterErrorRemovingItemAtURL(*fm, error, a));
    EXPECT_FALSE(d->shouldProceedAfterErrorLinkingItemAtURL(*fm, error, a, b));

    // With a gate that refuses nothing, the answers come from it. The URLs given to the manager
    // delegate reach it as provider paths "a" and "b".
    auto gate = std::make_shared<Gatekeeper>("");
    provider->setFileOperationDelegate(gate);
    EXPECT_TRUE(d->shouldProceedAfterErrorRemovingItemAtURL(*fm, error, a));
    EXPECT_TRUE(d->shouldLinkItemAtURL(*fm, a, b));
    EXPECT_EQ(gate->proceeded.first(), FileOperationType::remove("a"));
    EXPECT_EQ(gate->asked.first(), FileOperationType::link("a", "b"));

    // A released provider: the fixed answers again.
    LocalFileProviderManagerDelegate orphan{std::weak_ptr<LocalFileProvider>()};
    EXPECT_TRUE(orphan.shouldRemoveItemAtURL(*fm, a));
    EXPECT_FALSE(orphan.shouldProceedAfterErrorRemovingItemAtURL(*fm, error, a));
}

// A copy or move onto another file system (a tmpfs) goes item by item: what the delegate declines
// or what fails stays whole at the source, nothing partial arrives under its name, and a failure is
// reported even when the delegate let the operation go on.
TEST_F(LocalOperationsTest, AnotherFileSystemGetsWholeItemsAndTheSourceKeepsTheRest) {
    // mkdtemp rewrites the XXXXXX in place, so the writable buffer from data() holds the created
    // folder's path afterwards. /dev/shm is normally a tmpfs.
    std::string pattern = "/dev/shm/ostrane-other-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path other = pattern;
    struct stat here {}, there {};
    ASSERT_EQ(::stat(base.c_str(), &here), 0);
    ASSERT_EQ(::stat(other.c_str(), &there), 0);
    // Different st_dev values prove that the two folders are on different file systems; otherwise
    // the test would not exercise a cross-device copy at all.
    ASSERT_NE(here.st_dev, there.st_dev) << "/dev/shm is on the test folder's file system";
    // Provider paths under "elsewhere" lead through this link onto the other file system, so the
    // operations stay inside provider paths.
    fs::create_symlink(other, base / "elsewhere");
    // 256 << 10 is 262144 bytes, four times the 64 << 10 = 65536 byte limit of the "too big"
    // cases, so lost.bin cannot be written whole there, while the 4-byte keep.txt fits.
    const std::string lostBytes(256 << 10, 'L');

    const struct {
        const char* name;
        bool move;
        const char* declined;  // the end of the source the delegate declines ("" for none)
        bool fileTooBig;       // lost.bin cannot be written whole at the destination
        bool fails;
    } cases[] = {
        {"move, lost.bin declined", true, "lost.bin", false, false},
        {"move, lost.bin too big", true, "", true, true},
        {"copy, lost.bin declined", false, "lost.bin", false, false},
        {"copy, lost.bin too big", false, "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base / "album");
        fs::remove_all(other / "album");
        writeFile(base / "album" / "keep.txt", "keep");
        writeFile(base / "album" / "lost.bin", lostBytes);
        // This local holds the gate alive for the whole iteration, since the provider does not own
        // it.
        const auto gate = std::make_shared<Gatekeeper>(c.declined);  // held weakly
        provider->setFileOperationDelegate(gate);

        // The file size limit is process-wide. With SIGXFSZ ignored, a write past the limit fails
        // with an error instead of killing the test process. Both are saved so they can be
        // restored right after the run.
        struct rlimit before {};
        ::getrlimit(RLIMIT_FSIZE, &before);
        const auto previous = ::signal(SIGXFSZ, SIG_IGN);
        // Only the "too big" cases lower the limit; the declined cases run unrestricted.
        if (c.fileTooBig) {
            struct rlimit limited = before;
            limited.rlim_cur = 64 << 10;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        // Both are run without overwrite, into "elsewhere/album", which does not exist at this
        // point because it was removed at the start of the iteration.
        const ErrorRef error = run([&](auto done) {
            return c.move ? provider->moveItem("album", "elsewhere/album", false, done)
                          : provider->copyItem("album", "elsewhere/album", false, done);
        });
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, previous);

        // Declining an item is no failure. A write cut off by the size limit is reported even
        // though the gate answered every proceed question with true.
        EXPECT_EQ(error != nullptr, c.fails) << (error ? error->localizedDescription() : "");
        // What arrived is whole; lost.bin is not there under its name, in part or at all.
        EXPECT_EQ(readFile(other / "album" / "keep.txt"), "keep");
        EXPECT_FALSE(fs::exists(other / "album" / "lost.bin"));
        // The source keeps lost.bin whole, and a move took only what arrived.
        EXPECT_TRUE(readFile(base / "album" / "lost.bin") == lostBytes);
        // keep.txt leaves the source only in a move. lost.bin, which never arrived, stays at the
        // source in both move and copy.
        EXPECT_EQ(fs::exists(base / "album" / "keep.txt"), !c.move);
        // Nothing else is left at the destination: no temporary, no remnant.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(other)) names.push_back(entry.path().filename().string());
        for (const auto& entry : fs::directory_iterator(other / "album")) names.push_back(entry.path().filename().string());
        // Each listed folder holds a single entry, so the order of the names is fixed even though
        // directory_iterator order is unspecified.
        EXPECT_EQ(names, (std::vector<std::string>{"album", "keep.txt"}));
    }
    // The delegate is cleared before the next test. The tmpfs folder lies outside the base, so it
    // is removed here.
    provider->setFileOperationDelegate(nullptr);
    fs::remove_all(other);
}

// A writer holds "f" through coordination on its own queue and blocks in its accessor until
// released. The move must wait for it, and it runs without error only once the file is let go.
TEST_F(LocalOperationsTest, CoordinatedOperationsWaitForTheItem) {
    provider->setIsCoorinating(true);
    writeFile(base / "f", "x");
    // Another access holds the file for writing until released.
    std::promise<void> release;
    // A shared_future can be copied into the accessor lambda and waited on there. Its wait is
    // bounded by hangLimit, so a broken test cannot block the holder's queue forever.
    auto released = release.get_future().share();
    auto holding = std::make_shared<std::promise<void>>();
    auto holder = platform::OperationQueue::make("holder");
    platform::FileCoordinator::coordinate({platform::FileAccessIntent::writingIntent(provider->url("f"))}, holder,
                                          [released, holding](ErrorRef) {
                                              holding->set_value();
                                              released.wait_for(ostrane_test::hangLimit);
                                          });
    // The move is only started once the accessor is known to be running, so it really meets a held
    // file.
    ASSERT_EQ(holding->get_future().wait_for(ostrane_test::hangLimit), std::future_status::ready);

    auto calls = std::make_shared<Calls<ErrorRef>>();
    // moveItem returns its progress at once, even though the work is still queued behind the
    // holder.
    EXPECT_TRUE(provider->moveItem("f", "g", false, [calls](ErrorRef e) { calls->add(e); }));
    EXPECT_FALSE(calls->waitFor(1, ostrane_test::quietPeriod)) << "the move ran while the file was held";
    EXPECT_TRUE(fs::exists(base / "f"));
    release.set_value();
    ASSERT_TRUE(calls->waitFor(1));
    EXPECT_FALSE(calls->first());
    EXPECT_TRUE(fs::exists(base / "g"));
    // The holder's queue must drain, or its blocked accessor would outlive the test.
    EXPECT_TRUE(holder->waitUntilAllOperationsAreFinished(ostrane_test::hangLimitSeconds));
}

// No provider operation is involved here. A reading coordination with a limit of 0.1 cannot get
// "f" while the writer holds it, and it fails with fileLocking instead of waiting.
TEST_F(LocalOperationsTest, CoordinationThatCannotGetTheItemFails) {
    auto holder = platform::OperationQueue::make("holder");
    std::promise<void> release;
    auto released = release.get_future().share();
    auto holding = std::make_shared<std::promise<void>>();
    platform::FileCoordinator::coordinate({platform::FileAccessIntent::writingIntent(provider->url("f"))}, holder,
                                          [released, holding](ErrorRef) {
                                              holding->set_value();
                                              released.wait_for(ostrane_test::hangLimit);
                                          });
    ASSERT_EQ(holding->get_future().wait_for(ostrane_test::hangLimit), std::future_status::ready);
    // calls lives on the stack but is captured by reference. This holds only because the test
    // waits for the single call before it returns.
    Calls<ErrorRef> calls;
    platform::FileCoordinator::coordinate({platform::FileAccessIntent::readingIntent(provider->url("f"))},
                                          platform::OperationQueue::make("reader"),
                                          [&](ErrorRef e) { calls.add(e); }, 0.1);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(cocoaCode(calls.first()), CocoaError::fileLocking);
    release.set_value();
    EXPECT_TRUE(holder->waitUntilAllOperationsAreFinished(ostrane_test::hangLimitSeconds));
}

// A copy onto a fresh name is recorded, and its undo removes only "made". The removal is polled
// with waitUntil, not checked right after undo().
TEST_F(LocalOperationsTest, UndoRemovesOnlyWhatTheOperationMade) {
    provider->setupUndoManager();
    auto undo = provider->undoManager();
    writeFile(base / "src", "s");
    EXPECT_FALSE(run([&](auto done) { return provider->copyItem("src", "made", false, done); }));
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    EXPECT_TRUE(ostrane_test::waitUntil([&] { return !fs::exists(base / "made"); }));

    // A copy that replaced an item: undoing it would remove what was there before, so it is not recorded.
    undo->removeAllActions();
    writeFile(base / "existing", "old");
    // The overwriting copy succeeds, yet no undo action is left for it.
    EXPECT_FALSE(run([&](auto done) { return provider->copyItem("src", "existing", true, done); }));
    EXPECT_FALSE(undo->canUndo());

    // Making a folder that already exists is no change to undo.
    fs::create_directories(base / "there");
    // create("there", "") names the already existing folder at the base's top level. It succeeds,
    // but records nothing.
    EXPECT_FALSE(run([&](auto done) { return provider->create("there", "", done); }));
    EXPECT_FALSE(undo->canUndo());

    // A download leaves the base: its undo would act on a path that is no provider path.
    TempFolder outside;
    // The download's destination is a file URL outside the base, so no undo action is recorded for
    // it.
    EXPECT_FALSE(run([&](auto done) {
        return provider->copyItem("src", URL::fileURLWithPath((outside.path() / "d").string()), done);
    }));
    EXPECT_FALSE(undo->canUndo());
}

TEST_F(LocalOperationsTest, SymbolicLinksPointInsideTheBase) {
    writeFile(base / "music" / "song.mp3", "la");
    // createSymbolicLink returns no progress, so the lambda returns nullptr for run.
    EXPECT_FALSE(run([&](auto done) {
        provider->createSymbolicLink("link to song", "music/song.mp3", done);
        return nullptr;
    }));
    EXPECT_EQ(readFile(base / "link to song"), "la") << "other programs follow the link too";
    // The link is stored with an absolute target, so it resolves from any working directory.
    EXPECT_TRUE(fs::read_symlink(base / "link to song").is_absolute());

    Calls<std::pair<FileObjectRef, ErrorRef>> dest;
    provider->destination("link to song", [&](FileObjectRef f, ErrorRef e) { dest.add({f, e}); });
    ASSERT_TRUE(dest.waitFor(1));
    ASSERT_TRUE(dest.first().first);
    // destination answers with the provider path of the target, with a leading "/".
    EXPECT_EQ(dest.first().first->path(), "/music/song.mp3");

    // A relative link made elsewhere resolves from the link's folder.
    fs::create_symlink("song.mp3", base / "music" / "relative");
    Calls<std::pair<FileObjectRef, ErrorRef>> rel;
    provider->destination("music/relative", [&](FileObjectRef f, ErrorRef e) { rel.add({f, e}); });
    ASSERT_TRUE(rel.waitFor(1));
    ASSERT_TRUE(rel.first().first);
    EXPECT_EQ(rel.first().first->path(), "/music/song.mp3");

    // A link out of the base is not answered with an entry inside it.
    fs::create_symlink("/etc/hostname", base / "escape");
    Calls<std::pair<FileObjectRef, ErrorRef>> out;
    provider->destination("escape", [&](FileObjectRef f, ErrorRef e) { out.add({f, e}); });
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_FALSE(out.first().first);
    EXPECT_TRUE(out.first().second);

    // Dangling, and not a link.
    fs::create_symlink(base / "nothing", base / "dangling");
    Calls<std::pair<FileObjectRef, ErrorRef>> more;
    provider->destination("dangling", [&](FileObjectRef f, ErrorRef e) { more.add({f, e}); });
    provider->destination("music/song.mp3", [&](FileObjectRef f, ErrorRef e) { more.add({f, e}); });
    ASSERT_TRUE(more.waitFor(2));
    int errors = 0, empty = 0;
    for (const auto& [f, e] : more.values()) {
        EXPECT_FALSE(f);
        errors += e != nullptr;
        empty += e == nullptr;
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(empty, 1);

    // An existing link name fails.
    EXPECT_TRUE(run([&](auto done) {
        provider->createSymbolicLink("link to song", "music", done);
        return nullptr;
    }));
}

// 24 copies and 24 writes are started at once, which makes 48 completions. After all 48 arrive, a
// further quiet period must bring no more, so no handler is called twice.
TEST_F(LocalOperationsTest, ManyOperationsAtOnceEachCompleteOnce) {
    constexpr int count = 24;
    auto calls = std::make_shared<Calls<ErrorRef>>();
    for (int i = 0; i < count; ++i) {
        writeFile(base / ("f" + std::to_string(i)), std::to_string(i));
        provider->copyItem("f" + std::to_string(i), "c" + std::to_string(i), false,
                           [calls](ErrorRef e) { calls->add(e); });
        provider->writeContents("w" + std::to_string(i), bytes("w"), [calls](ErrorRef e) { calls->add(e); });
    }
    ASSERT_TRUE(calls->waitFor(2 * count));
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    EXPECT_EQ(calls->count(), 2u * count);
    // The streamed message is only evaluated when the check fails, that is when e is non-null.
    for (const auto& e : calls->values()) EXPECT_FALSE(e) << e->localizedDescription();
    for (int i = 0; i < count; ++i) EXPECT_EQ(readFile(base / ("c" + std::to_string(i))), std::to_string(i));
}

namespace {

// What a subclass (the iCloud provider) does: its own type label, the shared runner.
class LabelledProvider : public LocalFileProvider {
public:
    // The constructor is private, so make is the only way in. It calls didInitialize on the shared
    // object before returning it.
    static std::shared_ptr<LabelledProvider> make(const URL& base) {
        std::shared_ptr<LabelledProvider> p(new LabelledProvider(base));
        p->didInitialize();
        return p;
    }
    std::string type() const override { return "iCloudDrive"; }
    // The subclass forces coordination on and makes the protected doOperation callable from the
    // tests.
    bool isCoorinating() const override { return true; }
    using LocalFileProvider::doOperation;

private:
    explicit LabelledProvider(const URL& base) : LocalFileProvider(base, "iCloudDrive") {}
};

} // namespace

TEST_F(LocalOperationsTest, SubclassesShareTheRunner) {
    auto sub = LabelledProvider::make(URL::fileURLWithPath(base.string(), true));
    // The queue labels are built from the type label: "FileProvider." + "iCloudDrive", and
    // ".Operation" added for the operation queue.
    EXPECT_EQ(sub->dispatch_queue()->label(), "FileProvider.iCloudDrive");
    EXPECT_EQ(sub->operation_queue()->name(), "FileProvider.iCloudDrive.Operation");
    EXPECT_TRUE(sub->opFileManager()->delegate());

    TempFolder outside;
    writeFile(outside.path() / "in.txt", "from outside");
    const std::string local = URL::fileURLWithPath((outside.path() / "in.txt").string()).absoluteString();
    EXPECT_FALSE(run([&](auto done) {
        return sub->doOperation(FileOperationType::copy(local, "copied.txt"), std::nullopt, false, false, true, done);
    }));
    EXPECT_EQ(readFile(base / "copied.txt"), "from outside");

    // Without forUploading a "file://" text is a provider path like any other: it stays in the base.
    EXPECT_TRUE(run([&](auto done) {
        // The same text with forUploading false ends in an error, and nothing is copied.
        return sub->doOperation(FileOperationType::copy(local, "again.txt"), std::nullopt, false, false, false, done);
    }));
    EXPECT_FALSE(fs::exists(base / "again.txt"));

    // Operations the runner has no work for still answer once.
    EXPECT_EQ(cocoaCode(run([&](auto done) {
                  // Fetch is an operation the runner has no work for, so it completes with
                  // featureUnsupported.
                  return sub->doOperation(FileOperationType::fetch("copied.txt"), std::nullopt, true, false, false, done);
              })),
              CocoaError::featureUnsupported);
}

// With coordination on, each kind of operation must complete. The final "2" in "h" shows that the
// overwriting write, the copy and the move all ran in order.
TEST_F(LocalOperationsTest, EveryOperationKindRunsCoordinated) {
    provider->setIsCoorinating(true);
    EXPECT_FALSE(run([&](auto done) { return provider->create("dir", "", done); }));
    EXPECT_FALSE(run([&](auto done) { return provider->writeContents("dir/f", bytes("1"), done); }));
    EXPECT_FALSE(run([&](auto done) { return provider->writeContents("dir/f", bytes("2"), true, true, done); }));
    EXPECT_FALSE(run([&](auto done) { return provider->copyItem("dir/f", "dir/g", false, done); }));
    EXPECT_FALSE(run([&](auto done) { return provider->moveItem("dir/g", "h", false, done); }));
    EXPECT_EQ(readFile(base / "h"), "2");
    EXPECT_FALSE(run([&](auto done) { return provider->removeItem("dir", done); }));
    EXPECT_FALSE(fs::exists(base / "dir"));
    // A copy onto itself neither waits for itself nor loses the file.
    run([&](auto done) { return provider->copyItem("h", "h", true, done); });
    EXPECT_EQ(readFile(base / "h"), "2");
}

// The folder holds a directory link pointing outside the base. Removing the folder must remove the
// link itself, not the files it points to.
TEST_F(LocalOperationsTest, RemovingAFolderLeavesWhatItsLinksPointTo) {
    TempFolder outside;
    writeFile(outside.path() / "precious" / "keep.txt", "keep");
    writeFile(base / "dir" / "own.txt", "x");
    fs::create_directory_symlink(outside.path() / "precious", base / "dir" / "link to outside");
    EXPECT_FALSE(run([&](auto done) { return provider->removeItem("dir", done); }));
    EXPECT_FALSE(fs::exists(base / "dir"));
    EXPECT_EQ(readFile(outside.path() / "precious" / "keep.txt"), "keep");
}
