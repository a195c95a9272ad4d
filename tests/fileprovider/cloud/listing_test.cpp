// test-labels: unit local tsan
// iCloud listing, attributes and search through metadata queries, over hostile names.
#include "cloud_fixture.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/fs/MetadataQuery.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/dispatch/Progress.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace cloudtest;

namespace {

// Builds the provider and a tree whose names contain quotes, wildcards, percent and hash signs,
// and accents. The folders docs2, Docs and "docs " share a prefix or differ only in case from
// docs. The link inside docs points at docs2, so neither its target nor its neighbours may show up
// in results for docs.
class CloudListingTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        makeProvider();
        ASSERT_TRUE(provider);
        // Neighbours whose paths begin like the searched folder's must stay out of its results.
        writeFile(container() / "docs" / "a 'q' ?.txt", "12345");
        writeFile(container() / "docs" / "b #%.mp4", "1");
        writeFile(container() / "docs" / "été" / "deep.txt", "deep");
        writeFile(container() / "docs" / "été" / "deeper" / "deepest.txt", "x");
        writeFile(container() / "docs2" / "neighbour.txt", "n");
        writeFile(container() / "Docs" / "other case.txt", "c");
        writeFile(container() / "docs " / "trailing space.txt", "t");
        fs::create_directory_symlink(container() / "docs2", container() / "docs" / "link");
    }

    // The fields hold what one search produced. `files` and `error` come from the completion.
    // `found` holds the names passed to the found handler, in sorted order. `foundOffMain` is set
    // if any found call ran off the main thread.
    struct SearchResult {
        std::vector<FileObjectRef> files;
        ErrorRef error;
        std::vector<std::string> found;
        bool foundOffMain = false;
    };

    // The found handler captures shared pointers by value, so a late call never touches this stack
    // frame. After the first completion, a quiet pause must pass without a second one. Found names
    // are sorted because the order of finds is not fixed. Passing false for withFoundHandler
    // leaves the handler empty.
    SearchResult search(const std::string& path, bool recursive, const std::string& format,
                        bool withFoundHandler = true) {
        auto found = std::make_shared<Calls<std::string>>();
        auto offMain = std::make_shared<std::atomic<bool>>(false);
        Calls<Listing> calls;
        FoundItemHandler handler;
        if (withFoundHandler)
            handler = [found, offMain](FileObjectRef f) {
                if (!platform::MainQueue::isMainThread()) *offMain = true;
                found->add(f->name());
            };
        provider->searchFiles(path, recursive, platform::Predicate::format(format), handler,
                              [&](std::vector<FileObjectRef> files, ErrorRef error) { calls.add({files, error}); });
        EXPECT_TRUE(calls.waitFor(1));
        std::this_thread::sleep_for(ostrane_test::quietPeriod);
        EXPECT_EQ(calls.count(), 1u);
        SearchResult r;
        // If no completion arrived, the result keeps empty files and a null error rather than
        // reading an empty list.
        if (calls.count()) {
            r.files = calls.values().front().files;
            r.error = calls.values().front().error;
        }
        r.found = found->values();
        std::sort(r.found.begin(), r.found.end());
        r.foundOffMain = *offMain;
        return r;
    }
};

} // namespace

TEST_F(CloudListingTest, ListsOnlyTheDirectChildrenOfThatFolder) {
    // Leading slashes, trailing slashes and "./" steps all name the same folder, and only its
    // direct children are listed.
    for (const std::string spelling : {"docs", "/docs", "/docs/", "docs/./"}) {
        SCOPED_TRACE(spelling);
        auto [files, error] = list(spelling);
        ASSERT_EQ(error, nullptr);
        // The expected order is byte order: "été" comes after "link" because its first byte is
        // above every ASCII letter.
        EXPECT_EQ(names(files), (std::vector<std::string>{"a 'q' ?.txt", "b #%.mp4", "link", "été"}));
        for (const auto& f : files) {
            if (f->name() == "a 'q' ?.txt") {
                EXPECT_TRUE(f->isRegularFile());
                // The size 5 comes from the five bytes "12345". The path is relative to the base,
                // with no leading slash.
                EXPECT_EQ(f->size(), 5);
                EXPECT_EQ(f->path(), "docs/a 'q' ?.txt");
                EXPECT_EQ(f->url().absoluteURL().path(), (container() / "docs" / "a 'q' ?.txt").string());
                EXPECT_TRUE(f->modifiedDate());
            }
            if (f->name() == "été") {
                EXPECT_TRUE(f->isDirectory());
                EXPECT_EQ(f->path(), "docs/été");
            }
            if (f->name() == "link") { EXPECT_TRUE(f->isSymLink()); }
        }
    }
    // At the root, byte order puts "Docs" before "docs", and "docs " before "docs2", because a
    // space (0x20) is below '2' (0x32).
    EXPECT_EQ(names(list("").files), (std::vector<std::string>{"Docs", "docs", "docs ", "docs2"}));
    EXPECT_EQ(names(list("docs ").files), std::vector<std::string>{"trailing space.txt"});
}

TEST_F(CloudListingTest, AFolderThatCannotBeListedIsAnError) {
    // A missing folder and a regular file given as a folder both yield an error and an empty list.
    for (const std::string path : {"no such folder", "docs/a 'q' ?.txt"}) {
        SCOPED_TRACE(path);
        auto [files, error] = list(path);
        EXPECT_NE(error, nullptr);
        EXPECT_TRUE(files.empty());
    }
}

TEST_F(CloudListingTest, AttributesNameExactlyOneItem) {
    // A leading slash is accepted. Later lines show that a trailing slash is accepted too, and
    // that an empty path names the base folder.
    auto [file, error] = attributes("/docs/a 'q' ?.txt");
    ASSERT_EQ(error, nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name(), "a 'q' ?.txt");
    EXPECT_EQ(file->size(), 5);

    auto [folder, folderError] = attributes("docs/été/");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isDirectory());
    EXPECT_EQ(folder->path(), "docs/été");

    auto [base, baseError] = attributes("");
    ASSERT_TRUE(base);
    EXPECT_TRUE(base->isDirectory());

    // Wildcards and letter case in the asked path match nothing else.
    for (const std::string path : {"docs/a 'q' *.txt", "docs/a 'Q' ?.txt", "DOCS/a 'q' ?.txt", "docs/never.txt"}) {
        SCOPED_TRACE(path);
        auto [missing, missingError] = attributes(path);
        EXPECT_FALSE(missing);
        EXPECT_EQ(cocoaCode(missingError), platform::CocoaError::fileReadNoSuchFile);
    }
}

TEST_F(CloudListingTest, SearchesStayInsideTheFolderAndHandEachFindOutOnTheMainQueue) {
    // The notification observer count is taken before any search, so the check at the end can show
    // that every search removed its observers.
    const size_t observersBefore = platform::NotificationCenter::defaultCenter().observerCount();
    auto recursive = search("docs", true, "name ENDSWITH '.txt'");
    ASSERT_EQ(recursive.error, nullptr);
    // The recursive search finds the two deep files but nothing from docs2, Docs or "docs ", and
    // it does not follow the link.
    EXPECT_EQ(names(recursive.files), (std::vector<std::string>{"a 'q' ?.txt", "deep.txt", "deepest.txt"}));
    // Each match was passed to the found handler before the completion, so the sorted found names
    // equal the final list.
    EXPECT_EQ(recursive.found, names(recursive.files)) << "every match is handed out before the end";
    EXPECT_FALSE(recursive.foundOffMain);

    auto flat = search("docs", false, "name ENDSWITH '.txt'");
    EXPECT_EQ(names(flat.files), std::vector<std::string>{"a 'q' ?.txt"});

    // A true predicate in a recursive search also returns the folder "deeper". Because no handler
    // was given, nothing is recorded as found.
    auto withoutHandler = search("docs/été", true, "TRUEPREDICATE", false);
    EXPECT_EQ(names(withoutHandler.files), (std::vector<std::string>{"deep.txt", "deeper", "deepest.txt"}));
    EXPECT_TRUE(withoutHandler.found.empty());

    // Every search took its observers away again.
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCount(), observersBefore);
}

// Each case runs a recursive search of docs. "filesize >= 4" keeps the 5-byte and 4-byte files but
// drops the two 1-byte ones. The link counts as a symbolic link, not as a directory. Paths are
// matched relative to the base, as "docs/été/deeper" shows.
TEST_F(CloudListingTest, QueriesOnTypePathAndSizeKeepTheirMeaning) {
    struct Case {
        const char* format;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"type == 'directory'", {"deeper", "été"}},
        {"type == 'regular'", {"a 'q' ?.txt", "b #%.mp4", "deep.txt", "deepest.txt"}},
        {"type == 'symbolicLink'", {"link"}},
        {"NOT (type == 'directory')", {"a 'q' ?.txt", "b #%.mp4", "deep.txt", "deepest.txt", "link"}},
        {"type != 'regular' AND name BEGINSWITH[c] 'D'", {"deeper"}},
        {"path BEGINSWITH 'docs/été/deeper'", {"deeper", "deepest.txt"}},
        {"NOT (path CONTAINS 'deep')", {"a 'q' ?.txt", "b #%.mp4", "link", "été"}},
        {"filesize >= 4", {"a 'q' ?.txt", "deep.txt"}},
        {"name == 'b #%.mp4'", {"b #%.mp4"}},
        {"isHidden == YES", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto r = search("docs", true, c.format);
        EXPECT_EQ(r.error, nullptr);
        EXPECT_EQ(names(r.files), c.expected);
        EXPECT_EQ(r.found, c.expected);
    }
}

// Keys with a metadata counterpart are renamed to them, and an unknown type becomes public.data. A
// term with no counterpart becomes TRUEPREDICATE, but under NOT it becomes FALSEPREDICATE, so the
// coarse query never drops an item the caller's predicate would keep. Both sides are parsed so
// that only their normalised text is compared.
TEST_F(CloudListingTest, TheMetadataPredicateNeverDropsWhatTheCallersKeeps) {
    struct Case {
        const char* format;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"name == 'a'", "kMDItemFSName == \"a\""},
        {"filesize > 3", "kMDItemFSSize > 3"},
        {"type == 'directory'", "ANY kMDItemContentTypeTree == \"public.directory\""},
        {"type == 'other'", "ANY kMDItemContentTypeTree == \"public.data\""},
        {"path == 'a'", "TRUEPREDICATE"},
        {"NOT url == 'a'", "NOT FALSEPREDICATE"},
        {"mimeType == 'x' OR name == 'a'", "TRUEPREDICATE OR kMDItemFSName == \"a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(CloudFileProvider::metadataPredicate(platform::Predicate::format(c.format))->predicateFormat(),
                  platform::Predicate::format(c.expected)->predicateFormat());
    }
}

TEST_F(CloudListingTest, ACancelledSearchEndsOnceWithUserCancelled) {
    // The cancel comes straight after the start of a search over 301 files. Exactly one completion
    // must follow, with userCancelled, and the quiet pause shows that no second one arrives.
    writeFile(container() / "many" / "x", "x");
    for (int i = 0; i < 300; ++i) writeFile(container() / "many" / ("f" + std::to_string(i)), "x");
    Calls<Listing> calls;
    auto progress = provider->searchFiles("many", true, platform::Predicate::value(true), nullptr,
                                          [&](std::vector<FileObjectRef> files, ErrorRef error) { calls.add({files, error}); });
    ASSERT_TRUE(progress);
    progress->cancel();
    ASSERT_TRUE(calls.waitFor(1));
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    ASSERT_EQ(calls.count(), 1u);
    EXPECT_EQ(cocoaCode(calls.values().front().error), platform::CocoaError::userCancelled);

    // No predicate: an error, once.
    Calls<Listing> none;
    // A null predicate is reported as an error through the completion.
    provider->searchFiles("docs", true, platform::PredicateRef(), nullptr,
                          [&](std::vector<FileObjectRef> files, ErrorRef error) { none.add({files, error}); });
    ASSERT_TRUE(none.waitFor(1));
    EXPECT_NE(none.values().front().error, nullptr);
}

// Matches nothing and holds the walk at the third item it is asked about until let go, counting
// the items asked about.
class HeldPredicate final : public platform::Predicate {
public:
    // This state is shared between the test thread and the walking thread, always under the mutex.
    // `asked` counts evaluations, `held` signals that the third one is waiting, and `released`
    // lets it go on.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int asked = 0;
        bool held = false, released = false;
    };
    explicit HeldPredicate(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The third evaluation sets `held`, wakes the test and blocks until `released` is set. Waiting
    // on the condition frees the mutex, so the test can still read and set the state. Every call
    // returns false, so no item ever matches.
    bool evaluate(const platform::ValueDictionary&) const override {
        std::unique_lock lock(state_->mutex);
        if (++state_->asked == 3) {
            state_->held = true;
            state_->changed.notify_all();
            ostrane_test::waitUntil(state_->changed, lock, [&] { return state_->released; });
        }
        return false;
    }
    // Reports a format that matches nothing, so a translated query built from this predicate also
    // matches nothing.
    std::string predicateFormat() const override { return "FALSEPREDICATE"; }

private:
    const std::shared_ptr<State> state_;
};

TEST_F(CloudListingTest, ACancelledSearchWalksNoFurther) {
    // Twenty folders of five files each, 120 items in all, so the walk is far from done when it is
    // held at the third item.
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 5; ++f) writeFile(container() / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
    auto state = std::make_shared<HeldPredicate::State>();
    auto predicate = std::make_shared<const HeldPredicate>(state);
    const std::weak_ptr<const HeldPredicate> walking = predicate;
    Calls<Listing> calls;
    auto progress = provider->searchFiles("tree", true, predicate, nullptr,
                                          [&](std::vector<FileObjectRef> files, ErrorRef error) { calls.add({files, error}); });
    // Dropping the test's own reference leaves the search as the only owner, so the weak pointer
    // expires only when the walk lets go.
    predicate.reset();
    ASSERT_TRUE(progress);
    int askedWhenCancelled = 0;
    {
        std::unique_lock lock(state->mutex);
        ASSERT_TRUE(ostrane_test::waitUntil(state->changed, lock, [&] { return state->held; }));
    }
    // The cancel happens while the walk is blocked inside the third evaluation, and the completion
    // must still arrive with userCancelled.
    progress->cancel();
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(cocoaCode(calls.values().front().error), platform::CocoaError::userCancelled);
    {
        std::lock_guard lock(state->mutex);
        // The count is taken before release. Any later growth would mean items were evaluated
        // after the cancel.
        askedWhenCancelled = state->asked;
        state->released = true;
    }
    // Notifies after the lock guard is gone, so the woken walker can take the mutex at once.
    state->changed.notify_all();
    // The walk holds the predicate until it ends.
    ASSERT_TRUE(ostrane_test::waitUntil([&] { return walking.expired(); }));
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->asked, askedWhenCancelled) << "items walked after the cancel";
}

TEST_F(CloudListingTest, SearchProgressCarriesTheURLAndTheStart) {
    Calls<Listing> calls;
    auto progress = provider->searchFiles("docs", false, platform::Predicate::value(true), nullptr,
                                          [&](std::vector<FileObjectRef> files, ErrorRef error) { calls.add({files, error}); });
    ASSERT_TRUE(progress);
    // The progress carries the searched folder's file URL as soon as the search starts.
    const auto url = progress->userInfoObject(platform::Progress::fileURLKey);
    ASSERT_TRUE(url && url->asURL());
    EXPECT_EQ(url->asURL()->absoluteURL().path(), (container() / "docs").string());
    ASSERT_TRUE(calls.waitFor(1));
    // After the completion, the progress holds its start time and reports itself finished.
    EXPECT_TRUE(progress->userInfoObject(startingTimeKey));
    EXPECT_TRUE(progress->isFinished());
}

TEST_F(CloudListingTest, AProviderLetGoDuringItsListingStillAnswersOnce) {
    auto calls = std::make_shared<Calls<Listing>>();
    std::weak_ptr<CloudFileProvider> weak = provider;
    // Both completions capture the collector by shared pointer, so they stay valid after the
    // provider is reset.
    provider->contentsOfDirectory("docs", [calls](std::vector<FileObjectRef> files, ErrorRef error) {
        calls->add({std::move(files), error});
    });
    provider->attributesOfItem("docs", [calls](FileObjectRef file, ErrorRef error) {
        calls->add({{file}, error});
    });
    // The test's only reference is dropped while both requests run. Each request must still answer
    // once without error, and afterwards the provider must be destroyed.
    provider.reset();
    ASSERT_TRUE(calls->waitFor(2));
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    EXPECT_EQ(calls->count(), 2u);
    for (const auto& c : calls->values()) EXPECT_EQ(c.error, nullptr);
    EXPECT_TRUE(weak.expired());
}

TEST_F(CloudListingTest, AProviderOnAFolderOutsideEveryContainerListsIt) {
    writeFile(temp / "own folder" / "x #1.txt", "x");
    writeFile(temp / "own folder" / "sub" / "y.txt", "y");
    // Replaces the fixture's provider with one on a folder outside every container. Listing,
    // search and attributes must all resolve against that folder, with paths relative to it.
    provider = CloudFileProvider::make(platform::URL::fileURLWithPath((temp / "own folder").string(), true));
    EXPECT_EQ(names(list("").files), (std::vector<std::string>{"sub", "x #1.txt"}));
    auto found = search("", true, "name ENDSWITH '.txt'");
    EXPECT_EQ(names(found.files), (std::vector<std::string>{"x #1.txt", "y.txt"}));
    auto [file, error] = attributes("sub/y.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path(), "sub/y.txt");
}
