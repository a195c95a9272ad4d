// test-labels: unit local
#include "local_fixture.hpp"

#include "platform/dispatch/Progress.hpp"
#include "platform/data/Predicate.hpp"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

using namespace localtest;
using platform::URL;

namespace {

class LocalListingTest : public LocalProviderTest {
protected:
    // Holds the one completion's listing, and each match as the found handler saw it, with the
    // progress's completed count at that moment.
    struct Search {
        Listing result;
        std::vector<std::pair<std::string, int64_t>> found;  // name, completed count when reported
        size_t completions = 0;
    };

    Search search(const std::string& path, bool recursive, const std::string& format, bool cancelFirst = false) {
        auto calls = std::make_shared<Calls<Listing>>();
        auto found = std::make_shared<std::vector<std::pair<std::string, int64_t>>>();
        auto progressSlot = std::make_shared<ProgressRef>();
        // This mutex orders the found handler after the progress is stored in progressSlot.
        // Without it, a handler that ran early would read an empty ProgressRef.
        auto started = std::make_shared<std::mutex>();
        std::unique_lock hold(*started);  // the found handler waits until the progress is known
        auto progress = provider->searchFiles(
            path, recursive, platform::Predicate::format(format),
            [found, progressSlot, started](FileObjectRef f) {
                std::lock_guard lock(*started);
                found->push_back({f->name(), (*progressSlot)->completedUnitCount()});
            },
            [calls](std::vector<FileObjectRef> files, ErrorRef error) { calls->add({std::move(files), error}); });
        EXPECT_TRUE(progress);
        *progressSlot = progress;
        // Cancelling while the lock is still held means the walk can hand over at most the one
        // match that is waiting on the lock.
        if (cancelFirst) progress->cancel();
        hold.unlock();
        EXPECT_TRUE(calls->waitFor(1));
        // A second completion arriving during the quiet period would show up as completions above
        // 1.
        std::this_thread::sleep_for(ostrane_test::quietPeriod);
        Search s;
        s.completions = calls->count();
        if (s.completions) s.result = calls->first();
        // The found handler may still be running on another thread, so the copy is taken under the
        // same lock it writes under.
        std::lock_guard lock(*started);
        s.found = *found;
        // A total of -1 means the count is not known in advance.
        EXPECT_EQ(progress->totalUnitCount(), -1);
        EXPECT_TRUE(progress->userInfoObject(platform::Progress::fileURLKey));
        return s;
    }
};

} // namespace

TEST_F(LocalListingTest, ListsOneLevelWithHiddenItems) {
    writeFile(base / "a b.txt", "1");
    writeFile(base / ".hidden", "2");
    writeFile(base / "sub" / "deep.txt", "3");
    writeFile(base / "what?#%.mkv", "4");
    // Names that are not UTF-8 are listed by their bytes.
    writeFile(base / "\xE9t\xE9.txt", "5");
    // This is a folder whose name is not UTF-8, holding a file whose name looks like a percent
    // escape followed by a Latin-1 byte.
    writeFile(base / "d\xFF" / "%41 \xE9", "6");
    const auto listing = list("");
    EXPECT_FALSE(listing.error);
    // Only one level is listed, so sub/deep.txt is absent, while the hidden file is listed like
    // any other.
    EXPECT_EQ(names(listing.files), (std::vector<std::string>{".hidden", "a b.txt", "d\xFF", "sub", "what?#%.mkv",
                                                              "\xE9t\xE9.txt"}));
    for (const auto& f : listing.files) {
        EXPECT_EQ(f->path(), "/" + f->name());
        EXPECT_EQ(f->isDirectory(), f->name() == "sub" || f->name() == "d\xFF") << f->name();
    }

    // Leading and trailing slashes name the same folder as "sub".
    const auto sub = list("/sub/");
    EXPECT_EQ(names(sub.files), std::vector<std::string>{"deep.txt"});
    EXPECT_EQ(sub.files.at(0)->path(), "/sub/deep.txt");
    // A folder is listed by its raw byte name, with no decoding or escaping on the way.
    const auto bytes = list("d\xFF");
    EXPECT_FALSE(bytes.error);
    ASSERT_EQ(names(bytes.files), std::vector<std::string>{"%41 \xE9"});
    EXPECT_EQ(bytes.files.at(0)->path(), "/d\xFF/%41 \xE9");
    EXPECT_EQ(bytes.files.at(0)->size(), 1);
}

TEST_F(LocalListingTest, ListingAFileOrNothingFails) {
    writeFile(base / "file.txt", "1");
    for (const char* path : {"file.txt", "missing"}) {
        const auto listing = list(path);
        EXPECT_TRUE(listing.error) << path;
        EXPECT_TRUE(listing.files.empty()) << path;
    }
}

// ".." is kept inside the base, so the listing shows the base's contents and not the temporary
// folder's.
TEST_F(LocalListingTest, ListingNeverLeavesTheBase) {
    writeFile(temp.path() / "outside.txt", "x");
    writeFile(base / "inside.txt", "y");
    EXPECT_EQ(names(list("..").files), std::vector<std::string>{"inside.txt"});
}

TEST_F(LocalListingTest, AttributesOfItems) {
    writeFile(base / "f.txt", "12345");
    Calls<std::pair<FileObjectRef, ErrorRef>> calls;
    // The two requests may complete in either order, so the loop below tells them apart by whether
    // an entry came back.
    provider->attributesOfItem("f.txt", [&](FileObjectRef f, ErrorRef e) { calls.add({f, e}); });
    provider->attributesOfItem("missing", [&](FileObjectRef f, ErrorRef e) { calls.add({f, e}); });
    ASSERT_TRUE(calls.waitFor(2));
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    ASSERT_EQ(calls.count(), 2u);
    for (const auto& [file, error] : calls.values()) {
        if (file) {
            EXPECT_FALSE(error);
            EXPECT_EQ(file->size(), 5);
        } else {
            // A missing item is an error, not an entry-less success.
            EXPECT_EQ(cocoaCode(error), platform::CocoaError::fileReadNoSuchFile);
            // The error carries the path as it was asked for, not the resolved absolute path.
            EXPECT_EQ(error->filePath(), "missing");
        }
    }
    const auto values = calls.values();
    EXPECT_EQ(std::count_if(values.begin(), values.end(), [](auto& v) { return v.first == nullptr; }), 1);
}

TEST_F(LocalListingTest, SearchFlatAndRecursive) {
    writeFile(base / "song.mp3", "");
    writeFile(base / "Sub" / "Song two.mp3", "");
    writeFile(base / "Sub" / "deeper" / "song3.MP3", "");
    writeFile(base / "other.txt", "");
    writeFile(base / "Sub \xFF" / "song \xE9t\xE9.mp3", "");

    // A flat search looks only at the top level. "[c]" makes the match case-insensitive, so the
    // deep search below also finds "Song two.mp3" and "song3.MP3".
    auto flat = search("", false, "name BEGINSWITH[c] 'song'");
    EXPECT_FALSE(flat.result.error);
    EXPECT_EQ(names(flat.result.files), std::vector<std::string>{"song.mp3"});

    auto deep = search("", true, "name BEGINSWITH[c] 'song'");
    EXPECT_FALSE(deep.result.error);
    EXPECT_EQ(names(deep.result.files),
              (std::vector<std::string>{"Song two.mp3", "song \xE9t\xE9.mp3", "song.mp3", "song3.MP3"}));
    // A recursive search must complete exactly once, however many folders it walks.
    EXPECT_EQ(deep.completions, 1u);
    for (const auto& f : deep.result.files)
        if (f->name() == "song \xE9t\xE9.mp3") {
            EXPECT_EQ(f->path(), "/Sub \xFF/song \xE9t\xE9.mp3");
        }
}

TEST_F(LocalListingTest, AFolderSpellingTheBasesPathIsItselfNotTheBase) {
    // What extracting an archive made with absolute paths leaves: the base's own path inside it.
    const std::string spelled = base.string().substr(1);
    writeFile(base / "outer.txt", "outer");
    writeFile(base / spelled / "inner.txt", "inner");
    const auto attributes = [&](const std::string& path) {
        Calls<std::pair<FileObjectRef, ErrorRef>> calls;
        provider->attributesOfItem(path, [&](FileObjectRef f, ErrorRef e) { calls.add({f, e}); });
        EXPECT_TRUE(calls.waitFor(1));
        return calls.count() ? calls.first().first : nullptr;
    };

    const auto listing = list(spelled);
    EXPECT_FALSE(listing.error);
    ASSERT_EQ(names(listing.files), std::vector<std::string>{"inner.txt"});
    EXPECT_EQ(listing.files[0]->path(), "/" + spelled + "/inner.txt");
    EXPECT_EQ(listing.files[0]->size(), 5);

    const auto inner = attributes(spelled + "/inner.txt");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->path(), "/" + spelled + "/inner.txt");
    // outer.txt lies in the base, not in the nested folder, so reaching it here would mean the
    // nested folder had been taken for the base.
    EXPECT_FALSE(attributes(spelled + "/outer.txt"));
    const auto folder = attributes(spelled);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isDirectory());
    EXPECT_EQ(folder->path(), "/" + spelled);
    // An absolute path inside the base still names the base's item.
    const auto outer = attributes(base.string() + "/outer.txt");
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->path(), "/outer.txt");

    const auto found = search("", true, "name ENDSWITH '.txt'");
    std::vector<std::string> paths;
    for (const auto& f : found.result.files) paths.push_back(f->path());
    std::sort(paths.begin(), paths.end());
    // Each file is reported once, under the path that matches where it lies.
    EXPECT_EQ(paths, (std::vector<std::string>{"/outer.txt", "/" + spelled + "/inner.txt"}));
}

TEST_F(LocalListingTest, SearchReportsEachMatchAfterCounting) {
    writeFile(base / "a", "");
    writeFile(base / "b", "");
    writeFile(base / "c" / "d", "");
    // Folder c matches TRUEPREDICATE too, so there are four matches: a, b, c and c/d.
    auto all = search("", true, "TRUEPREDICATE");
    ASSERT_EQ(all.found.size(), 4u);
    // The i-th reported match must already see a completed count of i+1, so the count is raised
    // before each match is reported.
    for (size_t i = 0; i < all.found.size(); ++i) EXPECT_EQ(all.found[i].second, static_cast<int64_t>(i + 1));
    EXPECT_EQ(all.result.files.size(), 4u);
}

TEST_F(LocalListingTest, CancelledSearchStillCompletesOnce) {
    for (const char* name : {"a", "b", "c", "d", "e"}) writeFile(base / name, "");
    // The walk may hold one entry (its found handler waits for the cancel); it stops before the next.
    auto cancelled = search("", true, "TRUEPREDICATE", true);
    EXPECT_EQ(cancelled.completions, 1u);
    // Cancelled before anything could be reported, the search still completes once, without an
    // error and with at most the one match that was waiting.
    EXPECT_LE(cancelled.result.files.size(), 1u);
    EXPECT_FALSE(cancelled.result.error);
}

TEST_F(LocalListingTest, SearchOfAMissingFolderIsAnErrorNotNothing) {
    auto missing = search("missing", true, "TRUEPREDICATE");
    EXPECT_EQ(missing.completions, 1u);
    EXPECT_TRUE(missing.result.error);
}

TEST_F(LocalListingTest, SearchGoesOnPastAnUnreadableFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    writeFile(base / "locked" / "hidden-from-us", "");
    writeFile(base / "open" / "seen", "");
    fs::permissions(base / "locked", fs::perms::none);
    auto result = search("", true, "TRUEPREDICATE");
    fs::permissions(base / "locked", fs::perms::owner_all);
    EXPECT_EQ(result.completions, 1u);
    // The locked folder is itself listed, because its entry is read from the open base. Only its
    // contents are missed, and that miss surfaces as the error.
    EXPECT_TRUE(result.result.error) << "the folder that could not be read is reported";
    EXPECT_EQ(names(result.result.files), (std::vector<std::string>{"locked", "open", "seen"}));
}

TEST_F(LocalListingTest, StorageAndReachability) {
    Calls<VolumeObjectRef> volumes;
    provider->storageProperties([&](VolumeObjectRef v) { volumes.add(v); });
    ASSERT_TRUE(volumes.waitFor(1));
    const auto volume = volumes.first();
    ASSERT_TRUE(volume);
    EXPECT_GT(volume->totalCapacity(), 0);
    EXPECT_GE(volume->availableCapacity(), 0);
    EXPECT_TRUE(volume->url());

    Calls<std::pair<bool, ErrorRef>> reach;
    provider->isReachable([&](bool ok, ErrorRef e) { reach.add({ok, e}); });
    ASSERT_TRUE(reach.waitFor(1));
    EXPECT_TRUE(reach.first().first);
    EXPECT_FALSE(reach.first().second);

    // Once the base is removed, reachability fails with no-such-file and the storage callback
    // receives no volume.
    fs::remove_all(base);
    Calls<std::pair<bool, ErrorRef>> gone;
    provider->isReachable([&](bool ok, ErrorRef e) { gone.add({ok, e}); });
    ASSERT_TRUE(gone.waitFor(1));
    EXPECT_FALSE(gone.first().first);
    EXPECT_EQ(cocoaCode(gone.first().second), platform::CocoaError::fileReadNoSuchFile);

    Calls<VolumeObjectRef> none;
    provider->storageProperties([&](VolumeObjectRef v) { none.add(v); });
    ASSERT_TRUE(none.waitFor(1));
    EXPECT_FALSE(none.first());
}

TEST_F(LocalListingTest, SearchGoesOnPastAFolderTooDeepToOpen) {
    // Folders nested past the longest path the system opens: the walk cannot enter the deepest one.
    writeFile(base / "seen.txt", "");
    const std::string name(200, 'd');
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Each level adds 201 bytes (a 200-byte name and a slash), so 22 levels make about 4422 bytes,
    // past Linux's 4096-byte PATH_MAX.
    for (int level = 0; level < 22; ++level) {
        // Each folder is created relative to an open descriptor, so no call ever passes a path
        // longer than one name.
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);

    auto result = search("", true, "name == 'seen.txt'");
    EXPECT_EQ(result.completions, 1u);
    // The folder too deep to open is reported as the error, yet seen.txt is still found.
    EXPECT_TRUE(result.result.error) << "the folder that could not be read is reported";
    EXPECT_EQ(names(result.result.files), std::vector<std::string>{"seen.txt"});

    // Clean up from the bottom, as the path is too long to remove in one call.
    int top = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 21; level >= 0; --level) {
        // The descriptor is duplicated because the walk below closes each descriptor as it steps
        // down, and top must stay open for the next level.
        int dir = ::dup(top);
        for (int i = 0; i < level; ++i) {
            const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(dir);
            dir = next;
        }
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        ::close(dir);
    }
    ::close(top);
}

TEST_F(LocalListingTest, RecursiveSearchDoesNotFollowLinkedFolders) {
    writeFile(base / "a" / "match.txt", "");
    // One link leads back to the base and one leads to the file system root. Following either
    // would find match.txt again or walk the whole system.
    fs::create_directory_symlink(base, base / "a" / "loop");
    fs::create_directory_symlink("/", base / "root");
    auto result = search("", true, "name == 'match.txt'");
    EXPECT_FALSE(result.result.error);
    EXPECT_EQ(names(result.result.files), std::vector<std::string>{"match.txt"});
}
