// test-labels: webdav
// The WebDAV provider against a real Apache mod_dav with Digest authentication.
#include "fileprovider/webdav/ApacheDAV.hpp"
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "platform/base/UndoManager.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

using namespace RiridOzizevud;
using ostrane_test::ApacheDAV;
namespace fs = std::filesystem;

namespace {

// Turns a callback-style call into a blocking one. `call` receives a completion that fulfils a
// shared promise, and the caller waits up to `limit` for it. The promise and the call counter are
// held by shared_ptr, so the completion can still run safely after this frame has returned. Only
// the first completion delivers its value. A second one is reported as a test failure instead of
// calling set_value again, which would throw on a satisfied promise.
template <class T>
T awaitValue(const std::function<void(std::function<void(T)>)>& call, std::chrono::seconds limit = ostrane_test::hangLimit) {
    auto promise = std::make_shared<std::promise<T>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    call([promise, calls](T value) {
        if (calls->fetch_add(1) == 0)
            promise->set_value(std::move(value));
        else
            ADD_FAILURE() << "completion called twice";
    });
    // Thrown, the test fails with it; the completion may still come and finds its promise alive.
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no completion");
    // Reached only when wait_for reported ready, so get() returns at once with the value the first
    // completion moved in.
    return future.get();
}

using Listing = std::pair<std::vector<FileObjectRef>, ErrorRef>;
using Attributes = std::pair<FileObjectRef, ErrorRef>;

// Reads the whole file as bytes. A file that cannot be opened gives an empty iterator range, so
// the result is an empty string rather than an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Names with spaces, quotes, the URL-reserved characters ? # % ; = + & and brackets, and non-ASCII
// text. Each must survive encoding into a request path and decoding from the server's hrefs. The
// function-local static is built once and returned by reference to every caller.
const std::vector<std::string>& hostileNames() {
    static const std::vector<std::string> names = {
        "a b.txt", "quote'\"both.txt", "question?.txt", "hash#.txt", "percent%20.txt", "Café ☕.txt",
        "semi;colon=.txt", "plus+amp&.txt", "brackets [1].txt"};
    return names;
}

// One server serves the whole suite, and each test gets a new provider and a new local scratch
// folder. The server's tree is shared by all tests, so anything a test leaves on it is still there
// for the tests that run after it.
class ApacheProvider : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A raw static pointer, because the server has to live from SetUpTestSuite through every
        // test until TearDownTestSuite.
        server_ = new ApacheDAV();
        server_->start();
        // Each file holds "content of " followed by its name, so its expected size follows from
        // the name alone. For example "a b.txt" holds 11 + 7 = 18 bytes.
        for (const auto& name : hostileNames())
            writeFile(server_->root() / "hostile" / name, "content of " + name);
        fs::create_directories(server_->root() / "hostile" / "Sub folder");
        writeFile(server_->root() / "hostile" / "Sub folder" / "again.txt", "again");
        writeFile(server_->root() / "hostile" / "Sub folder" / "Another.txt", "another");
        // 3 MiB plus 17 bytes, filled with bytes that change with their position. A ranged read
        // that starts at the wrong offset therefore returns different bytes and fails the
        // comparison.
        std::string large(3 * 1024 * 1024 + 17, '\0');
        for (std::size_t i = 0; i < large.size(); ++i)
            large[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
        writeFile(server_->root() / "large.bin", large);
        // Called after all seeding, so that every file written above becomes the server's.
        server_->handOver();
    }
    static void TearDownTestSuite() {
        server_->stop();
        delete server_;
        server_ = nullptr;
    }

    // The scratch name joins the process id with the test name, so concurrent runs and successive
    // tests never share a local folder. Removing it first keeps leftovers from an earlier run out
    // of this test.
    void SetUp() override {
        provider_ = makeProvider(ApacheDAV::password);
        scratch_ = fs::temp_directory_path() / ("ostrane-webdav-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
    }
    void TearDown() override { fs::remove_all(scratch_); }

    // Tests pass a wrong password here to provoke 401 answers. EXPECT_NE is used instead of
    // ASSERT_NE because gtest's fatal assertions cannot be used in a function that returns a
    // value.
    static std::shared_ptr<WebDAVFileProvider> makeProvider(const std::string& password) {
        auto p = WebDAVFileProvider::make(*platform::URL::parse(server_->url("/dav/")),
                                          platform::URLCredential(ApacheDAV::user, password));
        EXPECT_NE(p, nullptr);
        return p;
    }

    // Packs the completion's files and error into one pair, so awaitValue can carry both through a
    // single promise.
    Listing list(const std::string& path) {
        return awaitValue<Listing>([&](auto done) {
            provider_->contentsOfDirectory(path, [done](auto files, auto error) { done({std::move(files), error}); });
        });
    }
    Attributes attributes(const std::string& path) {
        return awaitValue<Attributes>([&](auto done) {
            provider_->attributesOfItem(path, [done](auto file, auto error) { done({std::move(file), error}); });
        });
    }
    // Adapts any operation that takes a SimpleCompletionHandler. The ProgressRef it returns is
    // discarded and only the error is awaited; nullptr means success.
    ErrorRef run(const std::function<ProgressRef(SimpleCompletionHandler)>& operation) {
        return awaitValue<ErrorRef>([&](auto done) { operation([done](ErrorRef error) { done(error); }); });
    }

    static ApacheDAV* server_;
    std::shared_ptr<WebDAVFileProvider> provider_;
    fs::path scratch_;
};

ApacheDAV* ApacheProvider::server_ = nullptr;

// A set makes comparisons independent of the order in which the server lists entries. It also
// merges duplicate names, which is why TenThousandEntries checks the vector size as well.
std::set<std::string> namesOf(const std::vector<FileObjectRef>& files) {
    std::set<std::string> names;
    for (const auto& f : files)
        names.insert(f->name());
    return names;
}

} // namespace

// Each spelling of the folder path must resolve to the same folder: no leading slash, a trailing
// slash, doubled slashes, a ".." segment. Every entry's path must still come back as
// "/hostile/<name>".
TEST_F(ApacheProvider, ListsHostileNamesUnderEverySpellingOfThePath) {
    std::set<std::string> expected(hostileNames().begin(), hostileNames().end());
    expected.insert("Sub folder");
    // Each literal is copied into a std::string, so SCOPED_TRACE and list() receive the same
    // value.
    for (const std::string path : {"/hostile", "/hostile/", "hostile", "//hostile//", "/x/../hostile"}) {
        SCOPED_TRACE(path);
        const auto [files, error] = list(path);
        ASSERT_EQ(error, nullptr) << error->localizedDescription();
        EXPECT_EQ(namesOf(files), expected) << "the listed folder itself is not an entry";
        for (const auto& f : files) {
            SCOPED_TRACE(f->name());
            EXPECT_EQ(f->path(), "/hostile/" + f->name());
            if (f->name() == "Sub folder") {
                EXPECT_TRUE(f->isDirectory());
            } else {
                EXPECT_TRUE(f->isRegularFile());
                // The expected size is counted in bytes of the name's UTF-8 text, not in
                // characters.
                EXPECT_EQ(f->size(), static_cast<int64_t>(("content of " + f->name()).size()));
                EXPECT_TRUE(f->modifiedDate());
            }
        }
    }
}

// Only fileSizeKey is requested, and isDirectory must still be right for every entry. The expected
// count is the nine hostile files plus "Sub folder".
TEST_F(ApacheProvider, ListingWithKeysStillTellsFoldersFromFiles) {
    const auto [files, error] = awaitValue<Listing>([&](auto done) {
        provider_->contentsOfDirectory("/hostile", {platform::URLResourceKey::fileSizeKey},
                                       [done](auto files, auto error) { done({std::move(files), error}); });
    });
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(files.size(), hostileNames().size() + 1);
    for (const auto& f : files)
        EXPECT_EQ(f->isDirectory(), f->name() == "Sub folder") << f->name();
}

// Covers three cases: a file whose name has multi-byte UTF-8 characters, the root folder, and a
// path that does not exist. The missing path must produce a null item and a WebDAV error that
// carries status 404 and the path exactly as it was asked for.
TEST_F(ApacheProvider, AttributesOfFilesFoldersAndMissingItems) {
    const auto [file, fileError] = attributes("/hostile/Café ☕.txt");
    ASSERT_EQ(fileError, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name(), "Café ☕.txt");
    EXPECT_EQ(file->size(), static_cast<int64_t>(std::string("content of Café ☕.txt").size()));
    // The entity tag is reachable only through the WebDAV subtype, so the generic item is cast
    // down first.
    auto dav = std::dynamic_pointer_cast<WebDavFileObject>(file);
    ASSERT_NE(dav, nullptr);
    EXPECT_TRUE(dav->entryTag());

    const auto [root, rootError] = attributes("/");
    ASSERT_EQ(rootError, nullptr);
    EXPECT_TRUE(root->isDirectory());
    EXPECT_EQ(root->path(), "/");

    const auto [missing, missingError] = attributes("/no such file.txt");
    EXPECT_EQ(missing, nullptr);
    auto http = std::dynamic_pointer_cast<const FileProviderWebDavError>(missingError);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->statusCode(), 404);
    EXPECT_EQ(http->path(), "/no such file.txt");
}

// BEGINSWITH[c] ignores case, so "Another.txt" matches along with "a b.txt" and "again.txt". The
// recursive search reaches both files inside "Sub folder", while "Sub folder" itself does not
// match. The per-item handler must run once per match, and the progress must count one unit per
// match.
TEST_F(ApacheProvider, RecursiveSearchFiltersTheWholeTree) {
    auto query = platform::Predicate::format("name BEGINSWITH[c] %@", {platform::Value("a")});
    std::vector<std::string> found;
    ProgressRef progress;
    const auto [files, error] = awaitValue<Listing>([&](auto done) {
        progress = provider_->searchFiles(
            "/hostile", true, query, [&found](FileObjectRef f) { found.push_back(f->name()); },
            [done](auto files, auto error) { done({std::move(files), error}); });
    });
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(namesOf(files), (std::set<std::string>{"a b.txt", "again.txt", "Another.txt"}));
    EXPECT_EQ(found.size(), files.size());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->completedUnitCount(), static_cast<int64_t>(files.size()));

    const auto [shallow, shallowError] = awaitValue<Listing>([&](auto done) {
        // Passing nullptr as the per-item handler must be accepted. Without recursion, only the
        // top folder's "a b.txt" matches.
        provider_->searchFiles("/hostile", false, query, nullptr, [done](auto f, auto e) { done({std::move(f), e}); });
    });
    ASSERT_EQ(shallowError, nullptr);
    EXPECT_EQ(namesOf(shallow), (std::set<std::string>{"a b.txt"}));
}

// Each step works on what the previous one left behind on the server, so the order of the steps
// matters. The test ends by removing "New folder", so the shared tree is left as it was found.
TEST_F(ApacheProvider, CreateUploadDownloadCopyMoveRemove) {
    ASSERT_EQ(run([&](auto done) { return provider_->create("New folder", "/", done); }), nullptr);
    EXPECT_TRUE(fs::is_directory(server_->root() / "New folder"));

    const auto local = scratch_ / "up #1.txt";
    writeFile(local, "uploaded bytes");
    const auto localURL = platform::URL::fileURLWithPath(local.string());
    // With a local file URL as the source, copyItem uploads. With path strings on both sides it
    // copies on the server, and with a file URL as the destination it downloads.
    ASSERT_EQ(run([&](auto done) { return provider_->copyItem(localURL, "/New folder/up #1.txt", false, done); }), nullptr);
    EXPECT_EQ(readFile(server_->root() / "New folder" / "up #1.txt"), "uploaded bytes");

    // Overwrite false never replaces: not by an upload, not by a copy.
    writeFile(local, "second upload");
    // Overwrite is false and the target exists, so the provider must answer 412 and leave the
    // first upload in place.
    auto refused = run([&](auto done) { return provider_->copyItem(localURL, "/New folder/up #1.txt", false, done); });
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code(), 412);
    EXPECT_EQ(readFile(server_->root() / "New folder" / "up #1.txt"), "uploaded bytes");
    ASSERT_EQ(run([&](auto done) { return provider_->copyItem(localURL, "/New folder/up #1.txt", true, done); }), nullptr);
    EXPECT_EQ(readFile(server_->root() / "New folder" / "up #1.txt"), "second upload");

    ASSERT_EQ(run([&](auto done) { return provider_->copyItem("/New folder/up #1.txt", "/New folder/copy.txt", false, done); }),
              nullptr);
    EXPECT_EQ(readFile(server_->root() / "New folder" / "copy.txt"), "second upload");
    // A server-side copy onto the existing copy.txt is refused the same way. Its description must
    // read "Status 412: Precondition Failed".
    refused = run([&](auto done) { return provider_->copyItem("/hostile/a b.txt", "/New folder/copy.txt", false, done); });
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code(), 412);
    auto dav = std::dynamic_pointer_cast<const FileProviderWebDavError>(refused);
    ASSERT_NE(dav, nullptr);
    EXPECT_EQ(dav->description(), "Status 412: Precondition Failed");
    EXPECT_EQ(readFile(server_->root() / "New folder" / "copy.txt"), "second upload");

    // Moving to a name with a non-ASCII letter must remove the source from disk.
    ASSERT_EQ(run([&](auto done) { return provider_->moveItem("/New folder/copy.txt", "/New folder/moved ü.txt", false, done); }),
              nullptr);
    EXPECT_FALSE(fs::exists(server_->root() / "New folder" / "copy.txt"));

    const auto target = scratch_ / "down.txt";
    ASSERT_EQ(run([&](auto done) {
                  return provider_->copyItem("/New folder/moved ü.txt", platform::URL::fileURLWithPath(target.string()), done);
              }),
              nullptr);
    EXPECT_EQ(readFile(target), "second upload");

    // A failed download must leave no local file at all, not even an empty one.
    const auto missingTarget = scratch_ / "missing.txt";
    auto missing = run([&](auto done) {
        return provider_->copyItem("/New folder/none.txt", platform::URL::fileURLWithPath(missingTarget.string()), done);
    });
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->code(), 404);
    EXPECT_FALSE(fs::exists(missingTarget));

    // The path has a trailing slash, and the folder still holds "up #1.txt" and "moved ü.txt", so
    // the removal must delete the folder along with its contents.
    ASSERT_EQ(run([&](auto done) { return provider_->removeItem("/New folder/", done); }), nullptr);
    EXPECT_FALSE(fs::exists(server_->root() / "New folder"));
}

// Cases: the first 100 bytes; 50 bytes from offset 1000; 100 bytes from 10 before the end, which
// must return just the last 10; and length -1 from offset 3 MiB, which must return the last 17
// bytes.
TEST_F(ApacheProvider, RangedReads) {
    const std::string large = readFile(server_->root() / "large.bin");
    struct Case {
        int64_t offset, length;
    };
    for (const auto& c : {Case{0, 100}, Case{1000, 50}, Case{static_cast<int64_t>(large.size()) - 10, 100},
                          Case{3 * 1024 * 1024, -1}}) {
        SCOPED_TRACE(c.offset);
        using Read = std::pair<std::optional<Data>, ErrorRef>;
        const auto [data, error] = awaitValue<Read>([&](auto done) {
            provider_->contents("/large.bin", c.offset, c.length, [done](auto data, auto error) { done({data, error}); });
        });
        ASSERT_EQ(error, nullptr) << error->localizedDescription();
        ASSERT_TRUE(data);
        // substr stops at the end of the string by itself, and a negative length maps to npos,
        // meaning everything from the offset onward.
        const auto expected = large.substr(c.offset, c.length < 0 ? std::string::npos : static_cast<std::size_t>(c.length));
        EXPECT_EQ(std::string(data->begin(), data->end()), expected);
    }
}

// Digest authentication with a wrong password must give 401. The error must carry the server's own
// error page text, and a listing must fail the same way with no files.
TEST_F(ApacheProvider, AWrongPasswordGivesTheServersPage) {
    // Replaces the fixture's provider for this test only; SetUp makes a fresh one for the next
    // test.
    provider_ = makeProvider("not the password");
    const auto [file, error] = attributes("/");
    EXPECT_EQ(file, nullptr);
    auto dav = std::dynamic_pointer_cast<const FileProviderWebDavError>(error);
    ASSERT_NE(dav, nullptr);
    EXPECT_EQ(dav->statusCode(), 401);
    ASSERT_TRUE(dav->serverDescription());
    EXPECT_NE(dav->serverDescription()->find("Unauthorized"), std::string::npos);
    const auto [files, listError] = list("/hostile");
    EXPECT_TRUE(files.empty());
    ASSERT_NE(listError, nullptr);
    EXPECT_EQ(listError->code(), 401);
}

// With the right login the volume has a creation date but no capacity values, and the server is
// reachable. With a wrong password, reachability must fail with 401 and storageProperties must
// return nullptr.
TEST_F(ApacheProvider, StorageAndReachability) {
    auto volume = awaitValue<VolumeObjectRef>([&](auto done) { provider_->storageProperties(done); });
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(volume->creationDate());
    EXPECT_EQ(platform::find(volume->allValues(), platform::URLResourceKey::volumeAvailableCapacityKey), nullptr)
        << "Apache keeps no quota: the capacity stays unknown";
    EXPECT_EQ(platform::find(volume->allValues(), platform::URLResourceKey::volumeTotalCapacityKey), nullptr);

    using Reach = std::pair<bool, ErrorRef>;
    auto reach = awaitValue<Reach>([&](auto done) { provider_->isReachable([done](bool r, ErrorRef e) { done({r, e}); }); });
    EXPECT_TRUE(reach.first);
    EXPECT_EQ(reach.second, nullptr);

    provider_ = makeProvider("wrong");
    reach = awaitValue<Reach>([&](auto done) { provider_->isReachable([done](bool r, ErrorRef e) { done({r, e}); }); });
    EXPECT_FALSE(reach.first);
    ASSERT_NE(reach.second, nullptr);
    EXPECT_EQ(reach.second->code(), 401);
    EXPECT_EQ(awaitValue<VolumeObjectRef>([&](auto done) { provider_->storageProperties(done); }), nullptr);
}

// /plain/ is served without WebDAV, so the PROPFIND is answered 405. That must reach the caller as
// an error, not as an empty folder. This provider is made without any credential.
TEST_F(ApacheProvider, AFolderWithoutWebDAVIsAnErrorNotAnEmptyListing) {
    auto plain = WebDAVFileProvider::make(*platform::URL::parse(server_->url("/plain/")));
    ASSERT_NE(plain, nullptr);
    const auto [files, error] = awaitValue<Listing>([&](auto done) {
        plain->contentsOfDirectory("/", [done](auto files, auto error) { done({std::move(files), error}); });
    });
    EXPECT_TRUE(files.empty());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 405);
}

// 10000 files are written straight to disk, each holding its own index as text. The listing must
// return all of them with distinct names, up to "entry 9999.mkv". The folder is removed at the end
// so it does not stay in the shared tree.
TEST_F(ApacheProvider, TenThousandEntries) {
    const auto folder = server_->root() / "many";
    fs::create_directories(folder);
    for (int i = 0; i < 10000; ++i)
        std::ofstream(folder / ("entry " + std::to_string(i) + ".mkv")) << i;
    server_->handOver();
    const auto [files, error] = list("/many");
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(files.size(), 10000u);
    std::set<std::string> names = namesOf(files);
    EXPECT_EQ(names.size(), 10000u);
    EXPECT_TRUE(names.count("entry 9999.mkv"));
    fs::remove_all(folder);
}

TEST_F(ApacheProvider, APasswordInTheBaseURLLogsInAndAppearsInNoURLHandedOut) {
    const std::string login = std::string(ApacheDAV::user) + ":" + ApacheDAV::password + "@";
    provider_ = WebDAVFileProvider::make(*platform::URL::parse("http://" + login + server_->url("/dav/").substr(7)));
    ASSERT_NE(provider_, nullptr);
    // A leak is any occurrence of the password text, wherever it appears in the string.
    const auto leaks = [](const std::string& text) { return text.find(ApacheDAV::password) != std::string::npos; };
    EXPECT_FALSE(leaks(provider_->baseURL()->absoluteString()));

    const auto [files, error] = list("/hostile");
    ASSERT_EQ(error, nullptr) << error->localizedDescription();
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_FALSE(leaks(f->url().absoluteString())) << f->url().absoluteString();

    const auto [missing, missingError] = attributes("/hostile/absent.txt");
    EXPECT_EQ(missing, nullptr);
    auto dav = std::dynamic_pointer_cast<const FileProviderWebDavError>(missingError);
    ASSERT_NE(dav, nullptr);
    EXPECT_EQ(dav->statusCode(), 404);
    EXPECT_FALSE(leaks(dav->url().absoluteString())) << dav->url().absoluteString();
    EXPECT_FALSE(leaks(dav->localizedDescription()));
    EXPECT_FALSE(leaks(provider_->url("/hostile/a b.txt").absoluteString()));
}

namespace {
// Counts fileProviderDidFail calls only. An undo that keeps something reports through this
// callback, so tests wait for the count to rise. The counter is atomic because the test thread
// reads it while the callbacks increment it.
struct UndoFailures : FileProviderDelegate {
    std::atomic<int> count{0};
    void fileProviderDidSucceed(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&) override {}
    void fileProviderDidFail(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&, const ErrorRef&) override {
        ++count;
    }
    void fileProviderProgress(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&, float) override {}
};
}  // namespace

// Apache dates a file to the second: an edit of the same size right after the copy changes only
// the entity tag, and that is enough for undo to keep the edit; a tag that only lost its weak mark
// is no change. A copy that replaced a file leaves no undo that would remove what took that file's
// place.
TEST_F(ApacheProvider, UndoOfACopyKeepsASameSizeEditAndAReplacedFile) {
    writeFile(server_->root() / "undo-edit" / "a.txt", "abcd");
    writeFile(server_->root() / "undo-edit" / "replaced.txt", "wxyz");
    server_->handOver();
    // Only provider_ gets the delegate and the undo manager. The second provider made below has
    // neither, so its write records no undo.
    auto failures = std::make_shared<UndoFailures>();
    provider_->setDelegate(failures);
    auto manager = std::make_shared<platform::UndoManager>();
    provider_->setUndoManager(manager);
    ASSERT_EQ(run([&](auto done) { return provider_->copyItem("/undo-edit/a.txt", "/undo-edit/b.txt", false, done); }), nullptr);
    ASSERT_TRUE(manager->canUndo());
    // Another client, at once: four bytes again.
    auto other = makeProvider(ApacheDAV::password);
    ASSERT_EQ(run([&](auto done) {
                  return other->writeContents("/undo-edit/b.txt", platform::Data{'E', 'D', 'I', 'T'}, false, true, done);
              }),
              nullptr);
    // The count is taken before the undo, so the wait below looks for a new failure report rather
    // than an older one.
    const int before = failures->count.load();
    ASSERT_TRUE(manager->undo());
    ASSERT_TRUE(ostrane_test::waitUntil([&] { return failures->count.load() > before; })) << "the undo tells what it kept";
    EXPECT_EQ(readFile(server_->root() / "undo-edit" / "b.txt"), "EDIT");

    // Apache tags a file weakly for its first second and strongly after, unchanged: an unchanged
    // copy whose tag lost its weak mark since is still the copy's.
    manager->removeAllActions();
    // Waits until c.txt's tag is non-empty and no longer starts with "W/". The undo must still
    // remove c.txt, because a tag that only lost its weak mark counts as unchanged.
    ASSERT_EQ(run([&](auto done) { return provider_->copyItem("/undo-edit/a.txt", "/undo-edit/c.txt", false, done); }), nullptr);
    const auto tagOf = [&](const std::string& path) {
        const auto [file, error] = attributes(path);
        // A missing item or a missing tag yields an empty string, which keeps the wait polling.
        const platform::Value* value = file ? platform::find(file->allValues(), entryTagKey) : nullptr;
        return value && value->asString() ? *value->asString() : std::string();
    };
    ASSERT_TRUE(ostrane_test::waitUntil([&] {
        const std::string tag = tagOf("/undo-edit/c.txt");
        return !tag.empty() && tag.rfind("W/", 0) != 0;
    })) << tagOf("/undo-edit/c.txt");
    ASSERT_TRUE(manager->undo());
    ASSERT_TRUE(ostrane_test::waitUntil([&] { return !fs::exists(server_->root() / "undo-edit" / "c.txt"); }));

    manager->removeAllActions();
    // This copy replaces replaced.txt, whose content becomes "abcd". No undo may be recorded for
    // it.
    ASSERT_EQ(run([&](auto done) { return provider_->copyItem("/undo-edit/a.txt", "/undo-edit/replaced.txt", true, done); }),
              nullptr);
    EXPECT_EQ(readFile(server_->root() / "undo-edit" / "replaced.txt"), "abcd");
    EXPECT_FALSE(manager->canUndo()) << "removing the copy would not bring the replaced file back";
    provider_->setUndoManager(nullptr);
}
