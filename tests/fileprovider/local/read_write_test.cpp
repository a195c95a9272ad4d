// test-labels: unit local
#include "local_fixture.hpp"
#include "support/NamedPipe.hpp"

#include "fileprovider/cloud/CloudFileProvider.hpp"
#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/base/UndoManager.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Progress.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace localtest;
using platform::CocoaError;

namespace {

// Turns the provider's callback-based reads into calls that return one Read, using the base folder
// and provider set up by LocalProviderTest.
class LocalReadWriteTest : public LocalProviderTest {
protected:
    // Starts a ranged read, waits for its completion and checks that it ran on the provider's
    // dispatch_queue; it then waits a quiet period and requires a count of exactly one, so a read
    // that completes twice fails here. Returns an empty Read when nothing arrived.
    Read read(const std::string& path, int64_t offset, int64_t length, ProgressRef* progressOut = nullptr) {
        auto calls = std::make_shared<Calls<Read>>();
        auto onQueue = std::make_shared<std::atomic<bool>>(false);
        auto queue = provider->dispatch_queue();
        // The callback captures shared_ptr copies, so it stays valid even if it runs after this
        // helper has returned.
        auto progress = provider->contents(path, offset, length, [calls, onQueue, queue](std::optional<Data> d, ErrorRef e) {
            onQueue->store(queue->isCurrent());
            calls->add({std::move(d), e});
        });
        // The progress object is handed out so callers can inspect its unit counts and
        // cancellation after the read.
        if (progressOut) *progressOut = progress;
        EXPECT_TRUE(calls->waitFor(1));
        EXPECT_TRUE(onQueue->load()) << "completions run on dispatch_queue";
        std::this_thread::sleep_for(ostrane_test::quietPeriod);
        EXPECT_EQ(calls->count(), 1u);
        return calls->count() ? calls->first() : Read{};
    }

    // Unlike read, this waits for the first completion only and checks neither the queue nor a
    // second call.
    Read readWhole(const std::string& path) {
        auto calls = std::make_shared<Calls<Read>>();
        provider->contents(path, [calls](std::optional<Data> d, ErrorRef e) { calls->add({std::move(d), e}); });
        EXPECT_TRUE(calls->waitFor(1));
        return calls->count() ? calls->first() : Read{};
    }

    static std::string text(const Read& r) { return r.data ? std::string(r.data->begin(), r.data->end()) : "<none>"; }
};

} // namespace

// Length past the end is cut to the file, so offset 6 with length 100 gives "6789"; length -1
// reads to the end; length 0 gives empty data. An offset at or past the size (10 in a 10-byte
// file), a negative offset, an empty file and a folder all fail with code 263, and a missing file
// with code 4.
TEST_F(LocalReadWriteTest, RangedReads) {
    writeFile(base / "ten.bin", "0123456789");
    writeFile(base / "empty", "");
    fs::create_directories(base / "folder");
    struct Case {
        const char* path;
        int64_t offset;
        int64_t length;
        std::string expected;  // data, or "!<code>" for an error
    } cases[] = {
        {"ten.bin", 0, 4, "0123"},
        {"ten.bin", 6, 100, "6789"},
        {"ten.bin", 3, -1, "3456789"},
        {"ten.bin", 9, 1, "9"},
        {"ten.bin", 4, 0, ""},
        {"ten.bin", 10, 1, "!263"},
        {"ten.bin", -1, 4, "!263"},
        {"empty", 0, 1, "!263"},
        {"folder", 0, 1, "!263"},
        {"missing", 0, 1, "!4"},
    };
    for (const auto& c : cases) {
        const Read r = read(c.path, c.offset, c.length);
        // A leading '!' marks an error case; the rest is the expected code, compared as text.
        if (c.expected[0] == '!') {
            EXPECT_FALSE(r.data) << c.path << " @" << c.offset;
            EXPECT_EQ(std::to_string(cocoaCode(r.error)), c.expected.substr(1)) << c.path << " @" << c.offset;
            if (r.error) {
                // The error names the path as it was asked for, relative to the base.
                EXPECT_EQ(r.error->filePath(), c.path);
            }
        } else {
            EXPECT_FALSE(r.error) << c.path << " @" << c.offset;
            EXPECT_EQ(text(r), c.expected) << c.path << " @" << c.offset;
        }
    }
}

// Both total and completed units are the file's whole size, 10, not the 3 bytes asked for; the
// progress is tagged as a fetch of the path and as receiving.
TEST_F(LocalReadWriteTest, RangedReadProgressCountsTheFile) {
    writeFile(base / "ten.bin", "0123456789");
    ProgressRef progress;
    EXPECT_EQ(text(read("ten.bin", 2, 3, &progress)), "234");
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->totalUnitCount(), 10);
    EXPECT_EQ(progress->completedUnitCount(), 10);
    EXPECT_EQ(operationFromProgressValue(*progress->userInfoObject(fileProvderOperationTypeKey)),
              FileOperationType::fetch("ten.bin"));
    EXPECT_EQ(progress->fileOperationKind(), platform::ProgressFileOperationKind::receiving);

    ProgressRef failed;
    // A read starting past the end leaves its progress cancelled.
    read("ten.bin", 20, 3, &failed);
    EXPECT_TRUE(failed->isCancelled());
}

// A whole read of an empty file succeeds with empty data, while a ranged read of the same file
// fails; a missing file gives fileReadNoSuchFile and a folder gives some error.
TEST_F(LocalReadWriteTest, WholeReads) {
    writeFile(base / "a b?.txt", "hello");
    writeFile(base / "empty", "");
    EXPECT_EQ(text(readWhole("a b?.txt")), "hello");
    const Read empty = readWhole("empty");
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(text(empty), "") << "a whole read of an empty file is empty data, not an error";
    const Read missing = readWhole("missing");
    EXPECT_FALSE(missing.data);
    EXPECT_EQ(cocoaCode(missing.error), CocoaError::fileReadNoSuchFile);
    fs::create_directories(base / "dir");
    EXPECT_TRUE(readWhole("dir").error);
}

// With coordination on, whole and ranged reads still return the file's bytes.
TEST_F(LocalReadWriteTest, CoordinatedReadsWork) {
    provider->setIsCoorinating(true);
    writeFile(base / "f", "coordinated");
    EXPECT_EQ(text(readWhole("f")), "coordinated");
    EXPECT_EQ(text(read("f", 0, 5)), "coord");
}

// With overwrite false a new file is made, tagged as create, with 3 completed units for the 3
// bytes; a second such write fails at once with fileWriteFileExists, returns no progress and
// leaves "one" in place. With overwrite true, in-place and atomic writes both succeed and are
// tagged as modify.
TEST_F(LocalReadWriteTest, WriteRulesForNewAndExistingFiles) {
    ProgressRef progress;
    EXPECT_FALSE(run([&](auto done) { return provider->writeContents("new file.txt", bytes("one"), false, false, done); },
                     &progress));
    ASSERT_TRUE(progress);
    EXPECT_EQ(operationFromProgressValue(*progress->userInfoObject(fileProvderOperationTypeKey)),
              FileOperationType::create("new file.txt"));
    EXPECT_EQ(readFile(base / "new file.txt"), "one");
    EXPECT_EQ(progress->completedUnitCount(), 3);

    ProgressRef refused;
    const ErrorRef exists =
        run([&](auto done) { return provider->writeContents("new file.txt", bytes("two"), false, false, done); }, &refused);
    EXPECT_FALSE(refused);
    EXPECT_EQ(cocoaCode(exists), CocoaError::fileWriteFileExists);
    EXPECT_EQ(exists->filePath(), "new file.txt");
    EXPECT_EQ(readFile(base / "new file.txt"), "one");

    for (bool atomically : {false, true}) {
        ProgressRef modify;
        const std::string contents = atomically ? "three, atomically" : "three";
        EXPECT_FALSE(run([&](auto done) {
            return provider->writeContents("new file.txt", bytes(contents), atomically, true, done);
        }, &modify));
        EXPECT_EQ(operationFromProgressValue(*modify->userInfoObject(fileProvderOperationTypeKey)),
                  FileOperationType::modify("new file.txt"));
        EXPECT_EQ(readFile(base / "new file.txt"), contents);
    }
    // No entry whose name starts with ".ostrane-" may be left in the folder after the writes.
    for (const auto& entry : fs::directory_iterator(base))
        EXPECT_NE(entry.path().filename().string().rfind(".ostrane-", 0), 0u) << entry.path();
}

// Replacing the file atomically keeps its owner read, write and execute bits; masking with
// perms::all compares only the permission bits.
TEST_F(LocalReadWriteTest, AtomicWriteKeepsTheFileMode) {
    writeFile(base / "script", "old");
    fs::permissions(base / "script", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    EXPECT_FALSE(run([&](auto done) { return provider->writeContents("script", bytes("new"), true, true, done); }));
    EXPECT_EQ(readFile(base / "script"), "new");
    EXPECT_EQ(fs::status(base / "script").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
}

// Writing no contents still has to create the file, with zero length.
TEST_F(LocalReadWriteTest, WritingNoContentsMakesAnEmptyFile) {
    EXPECT_FALSE(run([&](auto done) { return provider->writeContents("empty.txt", std::nullopt, done); }));
    ASSERT_TRUE(fs::exists(base / "empty.txt")) << "success must mean the file is there";
    EXPECT_EQ(fs::file_size(base / "empty.txt"), 0u);
}

// Missing parent folders are not made: the write fails and "no" does not appear.
TEST_F(LocalReadWriteTest, WritingIntoAMissingFolderFails) {
    const ErrorRef error = run([&](auto done) { return provider->writeContents("no/such/dir/f", bytes("x"), done); });
    EXPECT_TRUE(error);
    EXPECT_FALSE(fs::exists(base / "no"));
}

// A named pipe, reached directly or through a link, is refused by both kinds of read, and a ranged
// read reports fileReadTooLarge; a link to a regular file reads as its target, with progress
// totals taken from the target's 10 bytes.
TEST_F(LocalReadWriteTest, OnlyRegularFilesOrLinksToThemAreRead) {
    writeFile(base / "ten.bin", "0123456789");
    fs::create_directories(base / "folder");
    ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
    fs::create_symlink("ten.bin", base / "link");
    fs::create_symlink("pipe", base / "link to pipe");
    for (bool coordinating : {false, true}) {
        SCOPED_TRACE(coordinating ? "coordinated" : "plain");
        provider->setIsCoorinating(coordinating);
        // A named pipe would block in open until a writer came, holding the item's coordination.
        for (const char* path : {"pipe", "link to pipe"}) {
            EXPECT_TRUE(readWhole(path).error) << path;
            const Read ranged = read(path, 0, 4);
            EXPECT_FALSE(ranged.data) << path;
            EXPECT_EQ(cocoaCode(ranged.error), CocoaError::fileReadTooLarge) << path;
        }
        // A link is read as the file it leads to, whole or in part; its own size does not count.
        EXPECT_EQ(text(readWhole("link")), "0123456789");
        ProgressRef progress;
        EXPECT_EQ(text(read("link", 6, 100, &progress)), "6789");
        EXPECT_EQ(progress->totalUnitCount(), 10);
        EXPECT_EQ(text(read("link", 9, 1)), "9");
        EXPECT_TRUE(readWhole("folder").error);
    }
    // The coordination of the pipe was let go: a write to it is not held up.
    EXPECT_FALSE(run([&](auto done) { return provider->writeContents("other", bytes("x"), done); }));
}

// Writing to a pipe, directly or through a link, fails with fileWriteUnknown for every mix of
// coordination and atomicity, and the pipe is left a FIFO; other items can still be written
// afterwards, and both entries can be removed.
TEST_F(LocalReadWriteTest, WritesOntoANamedPipeAreRefusedAtOnce) {
    const testsupport::NamedPipe named(base / "pipe");
    ASSERT_TRUE(named.made);
    const fs::path& pipe = named.path;
    fs::create_symlink("pipe", base / "link to pipe");
    for (bool coordinating : {false, true}) {
        provider->setIsCoorinating(coordinating);
        for (bool atomically : {false, true}) {
            for (const char* path : {"pipe", "link to pipe"}) {
                SCOPED_TRACE(std::string(coordinating ? "coordinated, " : "plain, ") +
                             (atomically ? "atomically, " : "in place, ") + path);
                const ErrorRef error =
                    run([&](auto done) { return provider->writeContents(path, bytes("x"), atomically, true, done); });
                ASSERT_TRUE(error);
                EXPECT_EQ(cocoaCode(error), CocoaError::fileWriteUnknown);
                // lstat is used so the check looks at the pipe entry itself, not at anything it
                // leads to.
                struct stat st {};
                ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
                EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe stays what it was";
            }
        }
        // Nothing of the refused write holds the item: it is read and written around as before.
        EXPECT_TRUE(readWhole("pipe").error);
        EXPECT_FALSE(run([&](auto done) { return provider->writeContents("other", bytes("x"), false, true, done); }));
    }
    // The link is removed first, then the pipe; symlink_status tests the entry without following
    // it.
    EXPECT_FALSE(run([&](auto done) { return provider->removeItem("link to pipe", done); }));
    EXPECT_FALSE(run([&](auto done) { return provider->removeItem("pipe", done); }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
}

// A socket, a device reached through a link, and a pipe that has a reader (so that opening it for
// writing would not block): none is written, read or replaced, each call completes once with an
// error, and removing the entry removes only the entry.
TEST_F(LocalReadWriteTest, SocketsDevicesAndReadPipesAreNoFilesToWrite) {
    // A listening unix socket bound at base/socket serves as an entry that is neither a file nor a
    // folder.
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (base / "socket").string();
    // sun_path is a fixed array and must hold the path with its terminating NUL, hence strictly
    // less than its size.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    // Copies one byte more than the length so the terminating NUL is included.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(socketFd, 1), 0);
    fs::create_symlink("/dev/null", base / "null");
    const testsupport::NamedPipe named(base / "pipe");
    ASSERT_TRUE(named.made);
    // Opening the read end with O_NONBLOCK succeeds without a writer, and while it is open,
    // opening the pipe for writing would not block.
    const int reader = ::open(named.path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (bool coordinating : {false, true}) {
        provider->setIsCoorinating(coordinating);
        for (const char* path : {"socket", "null", "pipe"}) {
            for (bool atomically : {false, true}) {
                SCOPED_TRACE(std::string(coordinating ? "coordinated, " : "plain, ") + (atomically ? "atomically, " : "in place, ") + path);
                const ErrorRef error = run([&](auto done) { return provider->writeContents(path, bytes("x"), atomically, true, done); });
                EXPECT_EQ(cocoaCode(error), CocoaError::fileWriteUnknown);
            }
            SCOPED_TRACE(path);
            EXPECT_TRUE(readWhole(path).error);
            EXPECT_TRUE(read(path, 0, 1).error);
        }
    }
    char c;
    // With nothing written, read gives 0 or -1; a positive count would mean bytes reached the
    // pipe.
    EXPECT_LE(::read(reader, &c, 1), 0) << "nothing reached the pipe's reader";
    ::close(reader);
    struct stat st {};
    // lstat shows the socket entry is still a socket; stat on /dev/null shows the device behind
    // the "null" link is still a character device.
    ASSERT_EQ(::lstat((base / "socket").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Removing each entry deletes only the entry, so removing "null" drops the link and leaves
    // /dev/null.
    for (const char* path : {"socket", "null", "pipe"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(run([&](auto done) { return provider->removeItem(path, done); }));
        EXPECT_FALSE(fs::exists(fs::symlink_status(base / path)));
    }
    ::close(socketFd);
}

// For this provider and a CloudFileProvider over the same folder, a path ending in "/" (or in
// "/.", as in "/docs/notes.txt/.") either writes a regular file at base/docs/notes.txt or fails;
// it never makes a folder. A failure leaves an existing file's bytes as they were and registers no
// undo.
TEST_F(LocalReadWriteTest, BytesForAPathEndingInASlashAreWrittenOrRefusedNeverMadeAFolder) {
    fs::create_directories(base / "docs");
    const std::shared_ptr<LocalFileProvider> providers[] = {
        provider, CloudFileProvider::make(platform::URL::fileURLWithPath(base.string(), true))};
    struct Case {
        std::string path;
        fs::path file;
        bool existing, overwrite;
    };
    const Case cases[] = {
        {"notes.txt/", base / "notes.txt", false, false},
        {"notes.txt/", base / "notes.txt", false, true},
        {"docs/notes.txt/", base / "docs" / "notes.txt", false, false},
        {"/docs/notes.txt/.", base / "docs" / "notes.txt", false, false},
        {"notes.txt/", base / "notes.txt", true, true},
    };
    for (const auto& p : providers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->type() + " " + c.path + (c.overwrite ? " overwrite" : "") + (c.existing ? " existing" : ""));
            // Cleared first so one case's result cannot carry into the next.
            fs::remove_all(c.file);
            if (c.existing) writeFile(c.file, "before");
            // A fresh undo manager for each case makes canUndo reflect only this write.
            auto manager = std::make_shared<platform::UndoManager>();
            p->setUndoManager(manager);
            const ErrorRef error = run([&](auto done) { return p->writeContents(c.path, bytes("text"), false, c.overwrite, done); });
            EXPECT_FALSE(fs::is_directory(c.file));
            if (error) {
                EXPECT_EQ(fs::exists(c.file), c.existing);
                if (c.existing) {
                    EXPECT_EQ(readFile(c.file), "before");
                }
                EXPECT_FALSE(manager->canUndo());
            } else {
                EXPECT_TRUE(fs::is_regular_file(c.file) && readFile(c.file) == "text") << "a write that succeeds holds the bytes";
            }
            // Detaches the manager so it is not left on the provider for the next case.
            p->setUndoManager(nullptr);
        }
    }
}

// Writing bytes over a folder fails both in place and atomically; the folder and its nested file
// stay as they were, and no ".ostrane-" entry is left behind.
TEST_F(LocalReadWriteTest, AWriteNeverReplacesAFolder) {
    fs::create_directories(base / "folder" / "inner");
    writeFile(base / "folder" / "inner" / "keep.txt", "kept");
    for (bool atomically : {false, true}) {
        SCOPED_TRACE(atomically ? "atomically" : "in place");
        EXPECT_TRUE(run([&](auto done) { return provider->writeContents("folder", bytes("file"), atomically, true, done); }));
        EXPECT_TRUE(fs::is_directory(base / "folder"));
        EXPECT_EQ(readFile(base / "folder" / "inner" / "keep.txt"), "kept");
    }
    for (const auto& entry : fs::directory_iterator(base))
        EXPECT_NE(entry.path().filename().string().rfind(".ostrane-", 0), 0u) << entry.path();
}
