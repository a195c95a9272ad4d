/*
 * Runs the parameterised tests against every ProviderTarget, each built from the fixture's bounded
 * wrappers around provider calls. The first tests read the fixed tree that prepareProviderTarget
 * laid out: /docs, /empty, /media/large.bin and /hostile. The rest work inside the test's own
 * work() folder and the local scratch_ folder. Capability flags on the target skip or narrow the
 * cases a kind cannot meet yet. The streamed-read and undo parts run only when the provider also
 * implements the progressive or undoable interface. The two delegates in behaviour_detail count
 * reported failures and successes, and the undo tests wait on those counts because undo work
 * finishes asynchronously.
 */
#pragma once
// The tests of the provider behaviour suite; include once per test program (see ProviderBehaviour.hpp).
#include "support/ProviderBehaviour.hpp"

#include "fileprovider/core/FileProvider.hpp"
#include "platform/base/Error.hpp"
#include "platform/dispatch/Progress.hpp"
#include "platform/base/UndoManager.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

namespace ostrane_test {

namespace behaviour_detail {
// A missing file gives an empty string, because the failed stream makes both iterators equal.
inline std::string readLocal(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The file is created or truncated; its parent folder must already exist.
inline void writeLocal(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}
// Counts the operations the delegate hears failed.
struct FailureCount : RiridOzizevud::FileProviderDelegate {
    // Atomic so that the test thread can load() the count while delegate callbacks add to it.
    std::atomic<int> count{0};
    void fileProviderDidSucceed(const std::shared_ptr<RiridOzizevud::FileProviderOperations>&,
                                const RiridOzizevud::FileOperationType&) override {}
    void fileProviderDidFail(const std::shared_ptr<RiridOzizevud::FileProviderOperations>&,
                             const RiridOzizevud::FileOperationType&, const platform::ErrorRef&) override { ++count; }
    void fileProviderProgress(const std::shared_ptr<RiridOzizevud::FileProviderOperations>&,
                              const RiridOzizevud::FileOperationType&, float) override {}
};
// Counts, by operation, the operations the delegate hears succeeded.
struct Successes : RiridOzizevud::FileProviderDelegate {
    std::mutex mutex;
    std::vector<RiridOzizevud::FileOperationType> succeeded;
    // Counts matches by FileOperationType equality, so two operations of the same kind between the
    // same paths are counted together.
    int count(const RiridOzizevud::FileOperationType& operation) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(succeeded.begin(), succeeded.end(), operation));
    }
    void fileProviderDidSucceed(const std::shared_ptr<RiridOzizevud::FileProviderOperations>&,
                                const RiridOzizevud::FileOperationType& operation) override {
        std::lock_guard lock(mutex);
        succeeded.push_back(operation);
    }
    void fileProviderDidFail(const std::shared_ptr<RiridOzizevud::FileProviderOperations>&,
                             const RiridOzizevud::FileOperationType&, const platform::ErrorRef&) override {}
    void fileProviderProgress(const std::shared_ptr<RiridOzizevud::FileProviderOperations>&,
                              const RiridOzizevud::FileOperationType&, float) override {}
};
}  // namespace behaviour_detail

// readme.txt holds "hello", hence a size of 5; sub is the folder that holds "inner note.txt".
TEST_P(ProviderBehaviour, ListsAFolderWithTypesAndSizes) {
    auto [files, error] = list("/docs");
    ASSERT_EQ(error, nullptr) << error->localizedDescription();
    std::vector<std::string> seen;
    for (const auto& f : files) {
        seen.push_back(f->name());
        if (f->name() == "readme.txt") {
            EXPECT_TRUE(f->isRegularFile());
            EXPECT_EQ(f->size(), 5);
        }
        if (f->name() == "sub") { EXPECT_TRUE(f->isDirectory()); }
    }
    std::sort(seen.begin(), seen.end());
    // The listed folder itself is no entry of its listing.
    EXPECT_EQ(seen, (std::vector<std::string>{"readme.txt", "sub"}));
    // /empty exists only because prepareProviderTarget creates it without writing anything into
    // it.
    EXPECT_TRUE(names("/empty").empty());
    // The same folder by other spellings of its path.
    EXPECT_EQ(names("docs"), seen);
    EXPECT_EQ(names("/docs/"), seen);
}

TEST_P(ProviderBehaviour, AMissingFolderIsAnErrorNotAnEmptyListing) {
    auto [files, error] = list("/no such folder");
    EXPECT_NE(error, nullptr);
    EXPECT_TRUE(files.empty());
}

TEST_P(ProviderBehaviour, AttributesOfFilesFoldersAndMissingItems) {
    auto [file, error] = attributes("/docs/readme.txt");
    ASSERT_EQ(error, nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name(), "readme.txt");
    EXPECT_EQ(file->size(), 5);
    EXPECT_TRUE(file->isRegularFile());
    auto [folder, folderError] = attributes("/docs/sub");
    ASSERT_EQ(folderError, nullptr);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isDirectory());
    // A missing item must give no object and an error, not an object with empty fields.
    auto [missing, missingError] = attributes("/docs/absent.txt");
    EXPECT_FALSE(missing);
    EXPECT_NE(missingError, nullptr);
}

// Both result channels are checked: the callback for each match and the final list. found is
// guarded by m, and it is read under the same lock after the completion.
TEST_P(ProviderBehaviour, SearchFindsByNameInSubfolders) {
    if (!target().searches()) GTEST_SKIP() << target().kind() << " does not search";
    std::mutex m;
    std::vector<std::string> found;
    auto r = awaitCompletion<std::vector<FileObjectRef>, ErrorRef>([&](auto done) {
        // Searches /docs recursively for "inner". The only match lies in /docs/sub, so finding it
        // proves the search goes down into subfolders.
        provider().searchFiles("/docs", true, std::string("inner"),
                               [&](FileObjectRef f) {
                                   std::lock_guard lock(m);
                                   found.push_back(f->name());
                               },
                               done);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<1>(*r), nullptr);
    std::vector<std::string> result;
    for (const auto& f : std::get<0>(*r)) result.push_back(f->name());
    EXPECT_EQ(result, std::vector<std::string>{"inner note.txt"});
    std::lock_guard lock(m);
    EXPECT_EQ(found, std::vector<std::string>{"inner note.txt"});
}

TEST_P(ProviderBehaviour, HostileNamesListReadAndDownload) {
    const auto hostile = providerHostileNames(target());
    std::vector<std::string> expected = hostile;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names("/hostile"), expected);
    for (const auto& name : hostile) {
        SCOPED_TRACE(name);
        auto [content, error] = read("/hostile/" + name);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(content, providerContentOf(name));
        // One local path serves every name, so it is removed first; a download refuses to replace
        // an existing local file.
        const auto local = scratch_ / "download";
        std::filesystem::remove(local);
        EXPECT_EQ(download("/hostile/" + name, local), nullptr);
        EXPECT_EQ(behaviour_detail::readLocal(local), providerContentOf(name));
        // Written and read back under the same name.
        EXPECT_EQ(write(work() + "/" + name, name, false), nullptr);
        EXPECT_EQ(read(work() + "/" + name).first, name);
    }
    std::sort(expected.begin(), expected.end());
    // After the loop, the work folder holds exactly the hostile names.
    EXPECT_EQ(names(work()), expected);
}

TEST_P(ProviderBehaviour, CreateCopyMoveAndRemove) {
    ASSERT_EQ(create("folder", work()), nullptr);
    ASSERT_EQ(write(work() + "/folder/a.txt", "alpha", false), nullptr);
    EXPECT_EQ(names(work() + "/folder"), std::vector<std::string>{"a.txt"});

    // A copy leaves its source in place. The move below takes b.txt away, so afterwards work()
    // holds only "folder".
    EXPECT_EQ(copy(work() + "/folder/a.txt", work() + "/b.txt", false), nullptr);
    EXPECT_EQ(read(work() + "/b.txt").first, "alpha");
    EXPECT_EQ(read(work() + "/folder/a.txt").first, "alpha");

    EXPECT_EQ(move(work() + "/b.txt", work() + "/folder/c.txt", false), nullptr);
    EXPECT_EQ(names(work() + "/folder"), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(names(work()), std::vector<std::string>{"folder"});

    // A whole folder copies and moves with its content.
    if (target().copiesMovesAndRemovesFolders()) {
        EXPECT_EQ(copy(work() + "/folder", work() + "/folder copy", false), nullptr);
        EXPECT_EQ(names(work() + "/folder copy"), (std::vector<std::string>{"a.txt", "c.txt"}));
        EXPECT_EQ(move(work() + "/folder copy", work() + "/moved", false), nullptr);
        EXPECT_EQ(read(work() + "/moved/c.txt").first, "alpha");
        EXPECT_EQ(remove(work() + "/moved"), nullptr);
    }

    EXPECT_EQ(remove(work() + "/folder/a.txt"), nullptr);
    EXPECT_EQ(names(work()), std::vector<std::string>{"folder"});
    EXPECT_EQ(names(work() + "/folder"), std::vector<std::string>{"c.txt"});
    // Removing or copying an item that does not exist must fail rather than quietly succeed.
    EXPECT_NE(remove(work() + "/never there"), nullptr);
    EXPECT_NE(copy(work() + "/never there", work() + "/x", false), nullptr);
}

// f.txt and g.txt hold different content, so each read-back shows which write won.
TEST_P(ProviderBehaviour, OverwriteOnlyWhenAsked) {
    ASSERT_EQ(write(work() + "/f.txt", "first", false), nullptr);
    ASSERT_EQ(write(work() + "/g.txt", "other", false), nullptr);

    // Whatever the server makes of the request's own condition (nginx ignores it on PUT).
    EXPECT_NE(write(work() + "/f.txt", "second", false), nullptr);
    // Without overwrite, both the plain and the atomic write path must refuse, and "first" must
    // survive both.
    EXPECT_NE(write(work() + "/f.txt", "second", false, true), nullptr) << "atomically";
    EXPECT_EQ(read(work() + "/f.txt").first, "first");
    const auto local = scratch_ / "second.txt";
    behaviour_detail::writeLocal(local, "second");
    // An upload without overwrite is refused in the same way as a write.
    EXPECT_NE(upload(local, work() + "/f.txt", false), nullptr);
    EXPECT_EQ(read(work() + "/f.txt").first, "first");
    EXPECT_EQ(write(work() + "/f.txt", "second", true), nullptr);
    EXPECT_EQ(read(work() + "/f.txt").first, "second");

    // A copy without overwrite is refused, and f.txt keeps "second".
    EXPECT_NE(copy(work() + "/g.txt", work() + "/f.txt", false), nullptr);
    EXPECT_EQ(read(work() + "/f.txt").first, "second");
    if (!target().replacesOnCopyAndMove()) {
        // A service that never replaces refuses the overwriting copy and move, and loses nothing.
        EXPECT_NE(copy(work() + "/g.txt", work() + "/f.txt", true), nullptr);
        EXPECT_NE(move(work() + "/g.txt", work() + "/f.txt", true), nullptr);
        EXPECT_EQ(read(work() + "/f.txt").first, "second");
        EXPECT_EQ(read(work() + "/g.txt").first, "other");
        // The rest of the test needs a copy and a move that replace, so it ends here for this
        // kind.
        return;
    }
    EXPECT_EQ(copy(work() + "/g.txt", work() + "/f.txt", true), nullptr);
    EXPECT_EQ(read(work() + "/f.txt").first, "other");

    ASSERT_EQ(write(work() + "/h.txt", "third", false), nullptr);
    // h.txt onto f.txt: without overwrite it is refused and both files stay; with overwrite, f.txt
    // then takes "third".
    EXPECT_NE(move(work() + "/h.txt", work() + "/f.txt", false), nullptr);
    EXPECT_EQ(read(work() + "/f.txt").first, "other");
    EXPECT_EQ(read(work() + "/h.txt").first, "third");
    EXPECT_EQ(move(work() + "/h.txt", work() + "/f.txt", true), nullptr);
    EXPECT_EQ(read(work() + "/f.txt").first, "third");
}

TEST_P(ProviderBehaviour, UploadAndDownloadKeepEveryByte) {
    const std::string large = providerLargeFile();
    const auto local = scratch_ / "large upload.bin";
    behaviour_detail::writeLocal(local, large);
    ASSERT_EQ(upload(local, work() + "/large.bin", false), nullptr);
    // The second upload without overwrite must fail now that large.bin exists.
    EXPECT_NE(upload(local, work() + "/large.bin", false), nullptr) << "an upload must not replace unasked";

    const auto back = scratch_ / "large back.bin";
    ASSERT_EQ(download(work() + "/large.bin", back), nullptr);
    // EXPECT_TRUE on == keeps gtest from printing two 3 MB strings when this fails.
    EXPECT_TRUE(behaviour_detail::readLocal(back) == large);

    // An existing local file is never replaced; a failed download leaves nothing behind.
    behaviour_detail::writeLocal(scratch_ / "mine.bin", "mine");
    // An existing local file blocks the download and keeps its own content.
    EXPECT_NE(download(work() + "/large.bin", scratch_ / "mine.bin"), nullptr);
    EXPECT_EQ(behaviour_detail::readLocal(scratch_ / "mine.bin"), "mine");
    // A download of a missing remote file fails and leaves no local file behind.
    EXPECT_NE(download(work() + "/absent.bin", scratch_ / "absent.bin"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "absent.bin"));

    // A folder is no file to upload.
    EXPECT_NE(upload(scratch_, work() + "/folder.bin", false), nullptr);
}

TEST_P(ProviderBehaviour, LocalFilesAreNamedByTheirBytes) {
    // A Latin-1 name: not UTF-8, so only its bytes name it.
    const auto local = scratch_ / "\xE9t\xE9.txt";
    behaviour_detail::writeLocal(local, "latin-1 name");
    // The local path is made of non-UTF-8 bytes, so the upload must open it by those bytes as they
    // are.
    ASSERT_EQ(upload(local, work() + "/uploaded.txt", false), nullptr);
    EXPECT_EQ(read(work() + "/uploaded.txt").first, "latin-1 name");

    const auto back = scratch_ / "\xE9t\xE9 back.txt";
    ASSERT_EQ(download(work() + "/uploaded.txt", back), nullptr);
    EXPECT_EQ(behaviour_detail::readLocal(back), "latin-1 name");
    // Had the provider escaped the name, the file would appear under this percent-encoded spelling
    // instead.
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "%E9t%E9 back.txt")) << "written under a name of its own";
    // The name taken is no place for another download.
    EXPECT_NE(download(work() + "/uploaded.txt", back), nullptr);
}

TEST_P(ProviderBehaviour, RangedAndStreamedReads) {
    const std::string large = providerLargeFile();
    const std::string path = "/media/large.bin";
    struct Range {
        int64_t offset, length;
    };
    // The ranges cover the start, a 64 KiB stretch in the middle, the last 7 bytes (length -1
    // means to the end) and a single byte.
    for (const Range r : {Range{0, 10}, Range{100000, 65536}, Range{static_cast<int64_t>(large.size()) - 7, -1}, Range{5, 1}}) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
        auto [data, error] = read(path, r.offset, r.length);
        EXPECT_EQ(error, nullptr);
        ASSERT_TRUE(data);
        // A length of -1 maps to npos, so substr runs to the end: offset 3,146,042 yields the last
        // 7 bytes.
        EXPECT_TRUE(*data == large.substr(static_cast<size_t>(r.offset),
                                          r.length < 0 ? std::string::npos : static_cast<size_t>(r.length)));
    }
    // A zero-length read succeeds with an empty string; it is not treated as missing.
    auto [empty, emptyError] = read(path, 10, 0);
    EXPECT_EQ(emptyError, nullptr);
    EXPECT_EQ(empty, std::string());
    auto [missing, missingError] = read("/media/absent.bin", 0, 10);
    EXPECT_NE(missingError, nullptr);
    EXPECT_FALSE(missing);

    // Streamed reads are checked only when the provider also implements
    // FileProviderReadWriteProgressive.
    auto* progressive = dynamic_cast<RiridOzizevud::FileProviderReadWriteProgressive*>(&provider());
    if (!progressive) return;
    std::mutex m;
    std::string got;
    // Each piece must start where the last one ended, beginning at offset 1,000,000; one piece out
    // of order clears inOrder for good.
    int64_t next = 1'000'000;
    bool inOrder = true;
    auto r = awaitCompletion<ErrorRef>([&](auto done) {
        progressive->contents(
            path, 1'000'000, 1'000'000, nullptr,
            [&](int64_t position, const platform::Data& piece) {
                std::lock_guard lock(m);
                inOrder = inOrder && position == next;
                next += static_cast<int64_t>(piece.size());
                got.append(piece.begin(), piece.end());
            },
            done);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<0>(*r), nullptr);
    std::lock_guard lock(m);
    EXPECT_TRUE(inOrder);
    // got must match bytes 1,000,000 to 1,999,999 of the large file.
    EXPECT_TRUE(got == large.substr(1'000'000, 1'000'000));
}

// --- Data safety: nothing the user has is lost, whatever the operation or its failure -------------

TEST_P(ProviderBehaviour, NothingReplacesAFolder) {
    // One folder with a file inside, one file to move or copy onto it, and one local file to
    // upload.
    ASSERT_EQ(create("folder", work()), nullptr);
    ASSERT_EQ(write(work() + "/folder/inner.txt", "inner", false), nullptr);
    ASSERT_EQ(write(work() + "/file.txt", "file", false), nullptr);
    const auto local = scratch_ / "local.txt";
    behaviour_detail::writeLocal(local, "local");
    const std::string folder = work() + "/folder";
    struct Case {
        const char* name;
        std::function<ErrorRef()> overwrite;
        bool (ProviderTarget::*refused)() const;  // whether this target refuses it yet
    };
    // Pointers to member functions let each case name the capability that decides whether this
    // target is expected to refuse it yet.
    constexpr auto writes = &ProviderTarget::keepsFoldersFromOverwritingWrites;
    constexpr auto transfers = &ProviderTarget::keepsFoldersFromOverwritingTransfers;
    constexpr auto moves = &ProviderTarget::keepsFoldersFromOverwritingMoves;
    const Case cases[] = {
        {"write", [&] { return write(folder, "new", true); }, writes},
        {"atomic write", [&] {
             auto r = awaitCompletion<ErrorRef>([&](auto done) {
                 // The same write with atomically and overwrite both true, unwrapped by hand, with
                 // a timeout again becoming timedOut.
                 provider().writeContents(folder, platform::Data{'n', 'e', 'w'}, true, true, done);
             });
             return r ? std::get<0>(*r) : platform::URLError::make(platform::URLError::timedOut);
         }, writes},
        {"copy", [&] { return copy(work() + "/file.txt", folder, true); }, transfers},
        {"move", [&] { return move(work() + "/file.txt", folder, true); }, moves},
        {"upload", [&] { return upload(local, folder, true); }, transfers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case the target cannot refuse yet is skipped rather than expected to pass.
        if (!(target().*c.refused)()) continue;
        EXPECT_NE(c.overwrite(), nullptr) << "a file must not take a folder's place";
        // After each refusal the folder is still a folder with its file, and the source file has
        // not moved, so the next case starts from the same state.
        auto [entry, error] = attributes(folder);
        ASSERT_TRUE(entry) << (error ? error->localizedDescription() : "");
        EXPECT_TRUE(entry->isDirectory());
        EXPECT_EQ(read(folder + "/inner.txt").first, "inner");
        EXPECT_EQ(read(work() + "/file.txt").first, "file") << "the refused file stays where it was";
    }
}

TEST_P(ProviderBehaviour, DownloadsNeverReplaceOrRemoveLocalItems) {
    // One remote file to download; each case places a different local item at the destination
    // first.
    ASSERT_EQ(write(work() + "/remote.txt", "remote", false), nullptr);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // what the user has there
        std::function<void(const std::filesystem::path&)> check;
    };
    const auto keepsFile = [](const std::filesystem::path& p) { EXPECT_EQ(behaviour_detail::readLocal(p), "mine"); };
    const Case cases[] = {
        {"a file", [](const auto& p) { behaviour_detail::writeLocal(p, "mine"); }, keepsFile},
        {"an empty folder", [](const auto& p) { std::filesystem::create_directory(p); },
         [](const auto& p) { EXPECT_TRUE(std::filesystem::is_directory(p)); }},
        {"a folder with a file", [](const auto& p) {
             std::filesystem::create_directory(p);
             behaviour_detail::writeLocal(p / "inside.txt", "mine");
         },
         [&](const auto& p) { keepsFile(p / "inside.txt"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own parent folder, named after the case, so localNames compares only
        // the destination and anything that appears beside it.
        const auto folder = scratch_ / c.name;
        std::filesystem::create_directory(folder);
        const auto destination = folder / "destination";
        c.make(destination);
        // A snapshot taken before the downloads; any temporary file left beside the destination
        // would change it.
        const auto before = localNames(folder);
        // For the existing item and for a failed download alike.
        EXPECT_NE(download(work() + "/remote.txt", destination), nullptr);
        EXPECT_NE(download(work() + "/absent.txt", destination), nullptr);
        c.check(destination);
        EXPECT_EQ(localNames(folder), before) << "nothing is left beside the destination";
    }
    // Into a folder that is not there: nothing is made.
    EXPECT_NE(download(work() + "/remote.txt", scratch_ / "missing" / "d.txt"), nullptr);
    // The download must not create the missing parent folder.
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "missing"));
    // An upload replaces a remote file only when asked.
    behaviour_detail::writeLocal(scratch_ / "up.txt", "uploaded");
    // Without overwrite the upload is refused and "remote" stays; with overwrite it replaces the
    // file.
    EXPECT_NE(upload(scratch_ / "up.txt", work() + "/remote.txt", false), nullptr);
    EXPECT_EQ(read(work() + "/remote.txt").first, "remote");
    EXPECT_EQ(upload(scratch_ / "up.txt", work() + "/remote.txt", true), nullptr);
    EXPECT_EQ(read(work() + "/remote.txt").first, "uploaded");
}

// Cuts a download of /media/large.bin short twice: once onto a new local name and once onto an
// existing file.
TEST_P(ProviderBehaviour, ATransferCutShortLeavesNothingBehind) {
    const std::string large = providerLargeFile();
    const std::string source = "/media/large.bin";
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "onto an existing file" : "onto a new name");
        const auto folder = scratch_ / (existing ? "existing" : "new");
        std::filesystem::create_directory(folder);
        const auto destination = folder / "large.bin";
        if (existing) behaviour_detail::writeLocal(destination, "mine");
        // A fake server can end its answer after 256 KiB (262,144 bytes). A real one returns
        // false, and the test cancels instead.
        const bool dropped = target().dropNextDownloadAfter(256 * 1024);
        std::atomic<bool> finished{false};
        RiridOzizevud::ProgressRef progress;
        auto r = awaitCompletion<ErrorRef>([&](auto done) {
            // The completion sets finished, so the poll below also stops when the copy ends before
            // any progress is counted.
            progress = provider().copyItem(source, platform::URL::fileURLWithPath(destination.string()),
                                           [&finished, done](ErrorRef error) {
                                               finished = true;
                                               done(error);
                                           });
            // A real server's transfer is cut short by cancelling it once bytes have come.
            if (!dropped && progress) {
                // The cancel comes once some bytes have arrived, or after the copy has completed.
                // eventually's result is ignored, so cancel still runs when the limit expires.
                eventually([&] { return finished.load() || progress->completedUnitCount() > 0; });
                progress->cancel();
            }
        });
        ASSERT_TRUE(r);
        const ErrorRef error = std::get<0>(*r);
        // A cancelled real transfer may already have finished, so only a dropped answer must end
        // in an error.
        if (dropped) {
            EXPECT_NE(error, nullptr) << "a cut answer is no download";
        }
        // An existing file always keeps "mine". A new name is absent after an error and whole
        // after success, never a partial file.
        if (existing) {
            EXPECT_EQ(behaviour_detail::readLocal(destination), "mine");
        } else if (error) {
            EXPECT_FALSE(std::filesystem::exists(destination));
        } else {
            EXPECT_TRUE(behaviour_detail::readLocal(destination) == large) << "a download is whole or nothing";
        }
        // Exactly one file, or none after a failed download onto a new name, so no temporary is
        // left beside it.
        EXPECT_EQ(localNames(folder).size(), existing ? 1u : (error ? 0u : 1u));
    }
}

TEST_P(ProviderBehaviour, UndoRemovesOnlyWhatTheOperationMadeAndLeftUnchanged) {
    auto* undoable = dynamic_cast<RiridOzizevud::FileProvideUndoable*>(&provider());
    if (!undoable) GTEST_SKIP() << target().kind() << " records no undo";
    if (!target().copiesMovesAndRemovesFolders()) GTEST_SKIP() << target().kind() << " copies no folder";
    auto failures = std::make_shared<behaviour_detail::FailureCount>();
    // The failures this delegate hears are how the undo reports an item it kept rather than
    // removed.
    provider().setDelegate(failures);
    ASSERT_EQ(write(work() + "/a.txt", "a", false), nullptr);
    ASSERT_EQ(create("folder", work()), nullptr);
    ASSERT_EQ(write(work() + "/folder/x.txt", "x", false), nullptr);
    // An item exists when attributes returns an object for it.
    const auto exists = [&](const std::string& path) { return attributes(path).first != nullptr; };
    struct Case {
        const char* name;
        std::string from, to;
        std::function<void()> user;  // what the user does to the result before undoing
        std::vector<std::string> kept, gone;
        bool failureReported;
    };
    const std::string w = work();
    // The unchanged copy is removed without a failure. The rewritten c.txt is kept, and a failure
    // is reported. The folder copy loses x.txt but keeps the folder and the user's mine.txt, also
    // with a failure.
    const Case cases[] = {
        {"an unchanged copy", w + "/a.txt", w + "/b.txt", [] {}, {}, {w + "/b.txt"}, false},
        {"a changed copy", w + "/a.txt", w + "/c.txt", [&] { ASSERT_EQ(write(w + "/c.txt", "the user's", true), nullptr); },
         {w + "/c.txt"}, {}, true},
        {"a folder copy the user added to", w + "/folder", w + "/copied",
         [&] { ASSERT_EQ(write(w + "/copied/mine.txt", "mine", false), nullptr); }, {w + "/copied", w + "/copied/mine.txt"},
         {w + "/copied/x.txt"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager for each case, so each undo takes back only that case's copy.
        auto manager = std::make_shared<platform::UndoManager>();
        undoable->setUndoManager(manager);
        ASSERT_EQ(copy(c.from, c.to, false), nullptr);
        // Recorded before the copy was reported: the user acts at once.
        ASSERT_TRUE(manager->canUndo());
        // The user's own change is no step of the host's undo.
        undoable->setUndoManager(nullptr);
        // Runs with no manager attached, so the user's change records no undo step of its own.
        c.user();
        undoable->setUndoManager(manager);
        // The failure count before the undo; when the case expects a report, the wait needs it to
        // rise past this.
        const int failed = failures->count.load();
        ASSERT_TRUE(manager->undo());
        // Undo works asynchronously, so the test polls until every gone path has vanished and,
        // where expected, a failure has been reported.
        ASSERT_TRUE(eventually([&] {
            for (const auto& path : c.gone)
                if (exists(path)) return false;
            return !c.failureReported || failures->count.load() > failed;
        }));
        for (const auto& path : c.kept) EXPECT_TRUE(exists(path)) << path;
    }
    // After all cases, the user's changes survive and the source a.txt is untouched.
    EXPECT_EQ(read(w + "/c.txt").first, "the user's");
    EXPECT_EQ(read(w + "/copied/mine.txt").first, "mine");
    EXPECT_EQ(read(w + "/a.txt").first, "a");
    undoable->setUndoManager(nullptr);
}

TEST_P(ProviderBehaviour, UndoAndRedoWalkTheStepsInTurn) {
    auto* undoable = dynamic_cast<RiridOzizevud::FileProvideUndoable*>(&provider());
    if (!undoable) GTEST_SKIP() << target().kind() << " records no undo";
    const std::string w = work();
    ASSERT_EQ(write(w + "/a.txt", "a", false), nullptr);
    ASSERT_EQ(write(w + "/b.txt", "b", false), nullptr);
    auto manager = std::make_shared<platform::UndoManager>();
    undoable->setUndoManager(manager);
    ASSERT_EQ(copy(w + "/a.txt", w + "/c.txt", false), nullptr);
    ASSERT_EQ(move(w + "/b.txt", w + "/d.txt", false), nullptr);
    // The delegate hears of an operation run by undo or redo after its recording would be made.
    auto successes = std::make_shared<behaviour_detail::Successes>();
    // The delegate is attached only after the recorded copy and move, so their own successes are
    // not counted.
    provider().setDelegate(successes);
    using Op = RiridOzizevud::FileOperationType;
    // back is the move that undoing b.txt -> d.txt performs; again is the move that redoing it
    // performs.
    const Op back = Op::move(w + "/d.txt", w + "/b.txt"), again = Op::move(w + "/b.txt", w + "/d.txt");
    // Joins the next undo and redo step names; "Moving | " means only the move can be undone and
    // nothing can be redone.
    const auto steps = [&] { return manager->undoActionName() + " | " + manager->redoActionName(); };
    const auto exists = [&](const std::string& path) { return attributes(path).first != nullptr; };
    // An action counts only when it returns true and the delegate then reports one more success of
    // exactly that operation.
    const auto reported = [&](const std::function<bool()>& act, const Op& operation) {
        const int before = successes->count(operation);
        return act() && eventually([&] { return successes->count(operation) > before; });
    };
    const auto undo = [&] { return manager->undo(); };
    const auto redo = [&] { return manager->redo(); };

    ASSERT_EQ(steps(), "Moving | ");
    ASSERT_TRUE(reported(undo, back));
    EXPECT_TRUE(exists(w + "/b.txt"));
    EXPECT_FALSE(exists(w + "/d.txt"));
    // Undoing the move must put the move on the redo stack and leave the copy as the next undo.
    EXPECT_EQ(steps(), "Copying | Moving") << "the move back is the redo step, not a new undo step";

    ASSERT_TRUE(reported(redo, again));
    EXPECT_TRUE(exists(w + "/d.txt"));
    EXPECT_EQ(steps(), "Moving | ");
    ASSERT_TRUE(reported(undo, back));
    EXPECT_TRUE(exists(w + "/b.txt"));
    EXPECT_EQ(steps(), "Copying | Moving");

    // Undoing the copy is reported as a removal of c.txt.
    ASSERT_TRUE(reported(undo, Op::remove(w + "/c.txt")));
    EXPECT_FALSE(exists(w + "/c.txt")) << "the second undo takes back the copy";
    EXPECT_TRUE(exists(w + "/b.txt"));
    EXPECT_FALSE(manager->canUndo());
    // Nothing is left to undo, and the move can still be redone.
    EXPECT_EQ(steps(), " | Moving");

    // The redo after the second undo still moves "b" to d.txt and leaves a.txt alone.
    ASSERT_TRUE(reported(redo, again));
    EXPECT_EQ(read(w + "/d.txt").first, "b");
    EXPECT_FALSE(exists(w + "/b.txt"));
    EXPECT_EQ(read(w + "/a.txt").first, "a");
    EXPECT_EQ(steps(), "Moving | ");
    undoable->setUndoManager(nullptr);
    // Detaches the manager and the delegate so that neither outlives the test.
    provider().setDelegate(nullptr);
}

TEST_P(ProviderBehaviour, UndoKeepsWhatAnotherClientChangedRightAfterTheOperation) {
    auto* undoable = dynamic_cast<RiridOzizevud::FileProvideUndoable*>(&provider());
    if (!undoable) GTEST_SKIP() << target().kind() << " records no undo";
    if (!target().copiesMovesAndRemovesFolders()) GTEST_SKIP() << target().kind() << " copies no folder";
    // Another client of the same store, acting the moment the operation is reported.
    const auto other = target().makeProvider();
    ASSERT_NE(other, nullptr);
    const auto otherWrite = [&](const std::string& path, const std::string& content) {
        const auto r = awaitCompletion<ErrorRef>([&](auto done) {
            // atomically false and overwrite true, following writeContents's argument order.
            other->writeContents(path, platform::Data(content.begin(), content.end()), false, true, done);
        });
        ASSERT_TRUE(r);
        ASSERT_EQ(std::get<0>(*r), nullptr) << path;
    };
    auto failures = std::make_shared<behaviour_detail::FailureCount>();
    provider().setDelegate(failures);
    const std::string w = work();
    // A tree of 24 folders, one of them with a file: reading what a copy of it made takes a while.
    // It is laid straight into the store (a file in each folder would only make slow copies
    // slower), beside a small folder with a file.
    const auto onDisk = target().contentRoot() / w.substr(1);
    // Two-digit names: sub(7) gives "sub07" and sub(23) gives "sub23", so sorted names follow the
    // index order.
    const auto sub = [](int i) { return std::string("sub") + (i < 10 ? "0" : "") + std::to_string(i); };
    for (int i = 0; i < 24; ++i) std::filesystem::create_directories(onDisk / "tree" / sub(i));
    behaviour_detail::writeLocal(onDisk / "tree" / "sub07" / "f.txt", "file sub07");
    std::filesystem::create_directories(onDisk / "small" / "sub03");
    behaviour_detail::writeLocal(onDisk / "small" / "sub03" / "f.txt", "file sub03");
    target().handOver();
    // Confirms that the provider sees all 24 folders before anything is copied.
    ASSERT_EQ(names(w + "/tree").size(), 24u);
    ASSERT_EQ(write(w + "/a.txt", "a", false), nullptr);
    const auto exists = [&](const std::string& path) { return attributes(path).first != nullptr; };
    struct Case {
        const char* name;
        std::function<ErrorRef()> operation;  // recorded for undo
        std::function<void()> user;           // what the other client does as soon as it is reported
        std::vector<std::string> kept, gone;
    };
    // In every case the other client changes something the operation made. Undo must keep that
    // change, remove only the untouched parts listed as gone, and report a failure.
    const Case cases[] = {
        {"a folder copy the other client added to",
         [&] { return copy(w + "/tree", w + "/added", false); },
         [&] { otherWrite(w + "/added/sub07/theirs.txt", "theirs"); },
         {w + "/added", w + "/added/sub07", w + "/added/sub07/theirs.txt"},
         {w + "/added/sub00", w + "/added/sub23", w + "/added/sub07/f.txt"}},
        {"a folder copy with a file the other client edited",
         [&] { return copy(w + "/small", w + "/edited", false); },
         [&] { otherWrite(w + "/edited/sub03/f.txt", "edited by the other client"); },
         {w + "/edited", w + "/edited/sub03", w + "/edited/sub03/f.txt"}, {}},
        {"a folder the other client filled",
         [&] { return create("made", w); },
         [&] { otherWrite(w + "/made/theirs.txt", "theirs"); },
         {w + "/made", w + "/made/theirs.txt"}, {}},
        {"a move whose old place the other client took",
         [&] { return move(w + "/a.txt", w + "/moved.txt", false); },
         [&] { otherWrite(w + "/a.txt", "theirs"); },
         {w + "/a.txt", w + "/moved.txt"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = std::make_shared<platform::UndoManager>();
        undoable->setUndoManager(manager);
        ASSERT_EQ(c.operation(), nullptr);
        c.user();
        const int failed = failures->count.load();
        ASSERT_TRUE(manager->undo());
        ASSERT_TRUE(eventually([&] {
            for (const auto& path : c.gone)
                if (exists(path)) return false;
            // Unlike the earlier test, every case here expects a failure report, because something
            // is always kept.
            return failures->count.load() > failed;
        })) << "the undo tells what it kept";
        for (const auto& path : c.kept) EXPECT_TRUE(exists(path)) << path;
    }
    // Each change by the other client survives, and the undone move left moved.txt in place
    // because a.txt was taken again.
    EXPECT_EQ(read(w + "/added/sub07/theirs.txt").first, "theirs");
    EXPECT_EQ(read(w + "/edited/sub03/f.txt").first, "edited by the other client");
    EXPECT_EQ(read(w + "/made/theirs.txt").first, "theirs");
    EXPECT_EQ(read(w + "/a.txt").first, "theirs");
    EXPECT_EQ(read(w + "/moved.txt").first, "a");

    // An edit that keeps the size, made within the second of the copy, shows only in the tag.
    if (target().tagsEveryRevision()) {
        // "FILE SUB03" has the same 10 bytes' length as "file sub03" and is written within the
        // same second, so only a tag or revision shows the change.
        auto manager = std::make_shared<platform::UndoManager>();
        undoable->setUndoManager(manager);
        ASSERT_EQ(copy(w + "/small", w + "/same", false), nullptr);
        otherWrite(w + "/same/sub03/f.txt", "FILE SUB03");
        const int failed = failures->count.load();
        ASSERT_TRUE(manager->undo());
        ASSERT_TRUE(eventually([&] { return failures->count.load() > failed; })) << "the undo tells what it kept";
        EXPECT_EQ(read(w + "/same/sub03/f.txt").first, "FILE SUB03");
    }

    // Removing what an overwriting copy put in a file's place would not bring that file back: such
    // a copy leaves no undo.
    if (target().replacesOnCopyAndMove()) {
        // A file that the overwriting copy below will replace.
        ASSERT_EQ(write(w + "/replaced.txt", "replaced", false), nullptr);
        auto manager = std::make_shared<platform::UndoManager>();
        undoable->setUndoManager(manager);
        ASSERT_EQ(copy(w + "/moved.txt", w + "/replaced.txt", true), nullptr);
        // An overwriting copy records no undo step at all, yet the replacement still happens.
        EXPECT_FALSE(manager->canUndo());
        EXPECT_EQ(read(w + "/replaced.txt").first, "a");
    }
    // Detaches the manager and the delegate so that neither is called after the test.
    undoable->setUndoManager(nullptr);
    provider().setDelegate(nullptr);
}

}  // namespace ostrane_test
