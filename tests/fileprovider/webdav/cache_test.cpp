// test-labels: webdav
// WebDAV answers from the URL cache, against the loopback fake (which scripts the caching headers)
// and against Apache mod_dav with Digest: answered at once without validation, after a HEAD that
// finds the same "ETag" or "Last-Modified" with it, never for another credential or property set,
// never past the answer's lifetime unchecked, forgotten after a change.
#include "fileprovider/webdav/ApacheDAV.hpp"
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "platform/base/UndoManager.hpp"
#include "platform/net/URLCache.hpp"
#include "support/FakeHTTPServer.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using namespace RiridOzizevud;
using ostrane_test::ApacheDAV;
using ostrane_test::FakeHTTPServer;
using platform::Data;
using platform::URL;
namespace fs = std::filesystem;

namespace {

// Waits up to 60 seconds for the first completion and returns its value. Any later completion is
// ignored without failing the test. A timeout throws, so the test fails instead of hanging.
template <class T>
T await(const std::function<void(std::function<void(T)>)>& call) {
    auto promise = std::make_shared<std::promise<T>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    call([promise, calls](T value) {
        if (calls->fetch_add(1) == 0) promise->set_value(std::move(value));
    });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("no completion");
    return future.get();
}

using Attributes = std::pair<FileObjectRef, ErrorRef>;
using Listing = std::pair<std::vector<FileObjectRef>, ErrorRef>;
// Status is 0 when the response is absent or is not an HTTP response.
struct Answer {
    std::string body;
    int status = 0;
    ErrorRef error;
};

// An empty key list and a list such as {fileSizeKey} count as different property sets, so their
// answers are cached apart.
Attributes attributes(const std::shared_ptr<WebDAVFileProvider>& p, const std::string& path,
                      const std::vector<std::string>& keys = {}) {
    return await<Attributes>([&](auto done) {
        p->attributesOfItem(path, keys, [done](FileObjectRef file, ErrorRef error) { done({file, error}); });
    });
}

Listing listing(const std::shared_ptr<WebDAVFileProvider>& p, const std::string& path) {
    return await<Listing>([&](auto done) {
        p->contentsOfDirectory(path, [done](std::vector<FileObjectRef> files, ErrorRef error) { done({files, error}); });
    });
}

// Builds a plain GET from the provider's URL for the path and runs it through runDataTask, so it
// uses the provider's session, cache and credential.
Answer get(const std::shared_ptr<WebDAVFileProvider>& p, const std::string& path) {
    platform::URLRequest request(p->url(path));
    return await<Answer>([&](auto done) {
        p->runDataTask(request, std::nullopt,
                       [done](std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
                           const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
                           done({data ? std::string(data->begin(), data->end()) : "", http ? http->statusCode() : 0, error});
                       });
    });
}

// useCache has to be turned on explicitly. `validating` decides whether a kept answer is checked
// with a HEAD before it is used.
std::shared_ptr<WebDAVFileProvider> cachingProvider(const std::string& base, std::shared_ptr<platform::URLCache> cache,
                                                    bool validating, std::optional<platform::URLCredential> credential = std::nullopt) {
    auto p = WebDAVFileProvider::make(*URL::parse(base), std::move(credential), std::move(cache));
    p->setUseCache(true);
    p->setValidatingCache(validating);
    return p;
}

// 10 << 20 is 10,485,760 bytes. Each call makes a new cache, and tests share one only by passing
// the same pointer to several providers.
std::shared_ptr<platform::URLCache> tenMiB() { return platform::URLCache::make(10 << 20, 0); }

// --- The loopback fake ----------------------------------------------------------------------------

std::string multistatus(const std::string& href, int size) {
    // A 207 body with a single response for `href`. The empty resourcetype marks the item as a
    // file, and getcontentlength carries `size`.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:getcontentlength>" + std::to_string(size) +
           "</D:getcontentlength><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
           "</D:multistatus>";
}

// A file whose PROPFIND answer and HEAD carry the headers the test sets; each answer tells its
// version by the size it reports.
class FakeDAV {
public:
    // Both routes read the fields and version under the mutex, because the server answers on its
    // own thread while the test changes them. HEAD uses headFields when it is set and the PROPFIND
    // fields otherwise, so a test can make the two disagree.
    FakeDAV() {
        server.route("PROPFIND", "/dav/file.txt", [this](const FakeHTTPServer::Request&) {
            std::lock_guard lock(mutex);
            return FakeHTTPServer::answer(207, multistatus("/dav/file.txt", version), fields, "text/xml; charset=utf-8");
        });
        server.route("HEAD", "/dav/file.txt", [this](const FakeHTTPServer::Request&) {
            std::lock_guard lock(mutex);
            return FakeHTTPServer::answer(200, "", headFields.empty() ? fields : headFields);
        });
    }
    // The version becomes the size the PROPFIND answer reports, so sizeOf shows which answer
    // reached the caller.
    void set(FakeHTTPServer::Fields answerFields, int answerVersion = 1) {
        std::lock_guard lock(mutex);
        fields = std::move(answerFields);
        version = answerVersion;
    }
    // Passing empty fields makes HEAD fall back to the PROPFIND fields again.
    void setHead(FakeHTTPServer::Fields fieldsOfHead) {
        std::lock_guard lock(mutex);
        headFields = std::move(fieldsOfHead);
    }
    std::string base() const { return server.url("/dav/"); }

    FakeHTTPServer server{FakeHTTPServer::AnyMethod{}};

private:
    std::mutex mutex;
    FakeHTTPServer::Fields fields;
    FakeHTTPServer::Fields headFields;
    int version = 1;
};

// An error is recorded as a non-fatal failure. A missing item gives -1, so a size comparison fails
// visibly instead of dereferencing nullptr.
int64_t sizeOf(const Attributes& a) {
    EXPECT_FALSE(a.second) << (a.second ? a.second->localizedDescription() : "");
    return a.first ? a.first->size() : -1;
}

} // namespace

// With max-age=300 and no validation, the second call must return version 1 although the server
// now reports 2. That takes one PROPFIND and no HEAD.
TEST(WebDAVCacheFake, AnswersAtOnceWithoutValidation) {
    FakeDAV dav;
    dav.set({{"ETag", "\"v1\""}, {"Cache-Control", "max-age=300"}});
    auto p = cachingProvider(dav.base(), tenMiB(), false);
    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 1);
    dav.set({{"ETag", "\"v2\""}, {"Cache-Control", "max-age=300"}}, 2);
    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 1) << "the kept answer";
    EXPECT_EQ(dav.server.count("PROPFIND"), 1u);
    EXPECT_EQ(dav.server.count("HEAD"), 0u);

    // Without useCache every call asks the server.
    p->setUseCache(false);
    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 2);
    EXPECT_EQ(dav.server.count("PROPFIND"), 2u);
}

// Call 1 has nothing kept yet, so no HEAD. Call 2 sends one HEAD, finds "v1" and uses the kept
// answer, so PROPFIND stays at 1. After the tag changes to "v2", call 3 sends HEAD number 2, sees
// the mismatch and fetches again (PROPFIND 2, size 2). Call 4 is then answered by the kept v2
// answer, and PROPFIND stays at 2.
TEST(WebDAVCacheFake, WithValidationTheCacheAnswersOnlyForTheSameTag) {
    FakeDAV dav;
    dav.set({{"ETag", "\"v1\""}});
    auto p = cachingProvider(dav.base(), tenMiB(), true);
    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 1);
    EXPECT_EQ(dav.server.count("HEAD"), 0u) << "nothing kept yet, nothing to check";

    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 1);
    EXPECT_EQ(dav.server.count("HEAD"), 1u);
    EXPECT_EQ(dav.server.count("PROPFIND"), 1u);
    // requests() returns every request the fake received, including each one's method and body.
    for (const auto& r : dav.server.requests()) {
        if (r.method == "HEAD") {
            EXPECT_TRUE(r.body.empty()) << "a HEAD carries no body";
        }
    }

    dav.set({{"ETag", "\"v2\""}}, 2);
    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 2) << "another tag: the server's answer";
    EXPECT_EQ(dav.server.count("HEAD"), 2u);
    EXPECT_EQ(dav.server.count("PROPFIND"), 2u);
    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 2) << "and that one is kept in turn";
    EXPECT_EQ(dav.server.count("PROPFIND"), 2u);
}

// The first call only primes the cache, and the second is validated by a matching date, so
// PROPFIND stays at 1. Then both HEAD and PROPFIND report a later date with version 3: the dates
// no longer match, so the data is fetched (PROPFIND 2). With no validator at all, both later calls
// fetch, bringing PROPFIND to 4.
TEST(WebDAVCacheFake, LastModifiedValidatesWhenThereIsNoTag) {
    FakeDAV dav;
    dav.set({{"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}});
    auto p = cachingProvider(dav.base(), tenMiB(), true);
    attributes(p, "file.txt");
    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 1);
    EXPECT_EQ(dav.server.count("PROPFIND"), 1u);
    dav.setHead({{"Last-Modified", "Tue, 01 Dec 2026 11:00:00 GMT"}});
    dav.set({{"Last-Modified", "Tue, 01 Dec 2026 11:00:00 GMT"}}, 3);
    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 3);
    EXPECT_EQ(dav.server.count("PROPFIND"), 2u);

    // With neither validator, validation cannot succeed: every call asks the server.
    dav.setHead({});
    dav.set({}, 4);
    attributes(p, "file.txt");
    EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 4);
    EXPECT_EQ(dav.server.count("PROPFIND"), 4u);
}

// Each case makes one priming call and one checked call. The counts are PROPFINDs and HEADs over
// both calls. With max-age=0 and a tag, the kept answer is revalidated by a HEAD even though the
// provider is not validating. no-store is never kept even with a tag, so no HEAD is sent. With no
// lifetime headers at all the answer is kept.
TEST(WebDAVCacheFake, StaleOrUnstorableAnswersAreNotServedUnchecked) {
    struct Case {
        const char* what;
        FakeHTTPServer::Fields fields;
        std::size_t propfinds;
        std::size_t heads;
    };
    const std::vector<Case> cases = {
        {"past its lifetime, no validator", {{"Cache-Control", "max-age=0"}}, 2, 0},
        {"past its lifetime, same tag", {{"Cache-Control", "max-age=0"}, {"ETag", "\"v1\""}}, 1, 1},
        {"no-cache", {{"Cache-Control", "no-cache"}}, 2, 0},
        {"expired", {{"Expires", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 2, 0},
        {"no-store", {{"Cache-Control", "no-store"}, {"ETag", "\"v1\""}}, 2, 0},
        {"no lifetime given", {}, 1, 0},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so the request counts start at zero.
        FakeDAV dav;
        dav.set(c.fields);
        auto p = cachingProvider(dav.base(), tenMiB(), false);
        attributes(p, "file.txt");
        EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 1) << c.what;
        EXPECT_EQ(dav.server.count("PROPFIND"), c.propfinds) << c.what;
        EXPECT_EQ(dav.server.count("HEAD"), c.heads) << c.what;
    }
}

// All three providers share one cache and use basic credentials. The first call with alice's login
// sends PROPFIND 1, and the wrong password sends 2. The second provider with alice's login reuses
// the kept answer, so the count stays at 2. Adding fileSizeKey to alice's request sends 3.
TEST(WebDAVCacheFake, AnswersAreKeptPerCredentialAndPropertySet) {
    FakeDAV dav;
    dav.set({{"Cache-Control", "max-age=300"}});
    auto cache = tenMiB();
    auto alice = cachingProvider(dav.base(), cache, false, platform::URLCredential("alice", "one"));
    alice->setCredentialType(URLRequestAuthenticationType::basic);
    auto mallory = cachingProvider(dav.base(), cache, false, platform::URLCredential("alice", "guess"));
    mallory->setCredentialType(URLRequestAuthenticationType::basic);
    auto aliceAgain = cachingProvider(dav.base(), cache, false, platform::URLCredential("alice", "one"));
    aliceAgain->setCredentialType(URLRequestAuthenticationType::basic);

    attributes(alice, "file.txt");
    attributes(mallory, "file.txt");
    EXPECT_EQ(dav.server.count("PROPFIND"), 2u) << "another password asks the server";
    attributes(aliceAgain, "file.txt");
    EXPECT_EQ(dav.server.count("PROPFIND"), 2u) << "the same login shares the answer";

    attributes(alice, "file.txt", {platform::URLResourceKey::fileSizeKey});
    EXPECT_EQ(dav.server.count("PROPFIND"), 3u) << "another property set is another question";
}

// Two signed-in sessions share one cache; the host signs each request in with a cookie of its own.
// Whatever the server says of its answer, each session gets its own: a private answer is not kept,
// any other is kept for the cookie it answered.
TEST(WebDAVCacheFake, AnAnswerToOneSignInIsNeverServedToAnother) {
    // The route echoes the Cookie header into the body, so handing one session's answer to another
    // would show up as a wrong body. With "private", all three GETs reach the server. Without it,
    // alice's repeat is served from the cache, giving 2.
    struct Case {
        const char* cacheControl;
        std::size_t requests;  // GETs the server sees for alice, bob, alice again
    };
    for (const Case c : {Case{"private, max-age=300", 3}, Case{"max-age=300", 2}}) {
        SCOPED_TRACE(c.cacheControl);
        FakeHTTPServer server{FakeHTTPServer::AnyMethod{}};
        // The route captures `c` by reference. That is valid because `server` lives only within
        // the same loop iteration.
        server.route("GET", "/dav/listing", [&](const FakeHTTPServer::Request& r) {
            const auto cookie = r.header("Cookie");
            return FakeHTTPServer::answer(200, "listing for " + cookie.value_or("nobody"), {{"Cache-Control", c.cacheControl}});
        });
        auto cache = tenMiB();
        auto alice = cachingProvider(server.url("/dav/"), cache, false);
        auto bob = cachingProvider(server.url("/dav/"), cache, false);
        // Sets the Cookie header on the request directly. The status is not checked here, so 0
        // fills that slot of the Answer.
        const auto signedIn = [](const std::shared_ptr<WebDAVFileProvider>& p, const std::string& cookie) {
            platform::URLRequest request(p->url("listing"));
            request.setValue(cookie, "Cookie");
            return await<Answer>([&](auto done) {
                p->runDataTask(request, std::nullopt,
                               [done](std::optional<Data> data, std::shared_ptr<const platform::URLResponse>, ErrorRef error) {
                                   done({data ? std::string(data->begin(), data->end()) : "", 0, error});
                               });
            });
        };
        EXPECT_EQ(signedIn(alice, "session=alice").body, "listing for session=alice");
        EXPECT_EQ(signedIn(bob, "session=bob").body, "listing for session=bob");
        EXPECT_EQ(signedIn(alice, "session=alice").body, "listing for session=alice");
        EXPECT_EQ(server.count("GET"), c.requests);
    }
}

// --- Apache ----------------------------------------------------------------------------------------

class ApacheCache : public ::testing::Test {
protected:
    // A server of its own for this suite, seeded with small files. Their exact sizes are used by
    // the tests below.
    static void SetUpTestSuite() {
        server_ = new ApacheDAV();
        server_->start();
        write("readme.txt", "WebDAV sample\n");
        write("folder/one.txt", "1");
        write("folder/two.txt", "22");
        write("tagged.txt", "first version");
        server_->handOver();
    }
    static void TearDownTestSuite() {
        server_->stop();
        delete server_;
        server_ = nullptr;
    }
    // trunc replaces earlier content. The counter is shared by every write in the process, so each
    // write gets a distinct date: the third write is dated one hour ago plus 3 seconds.
    static void write(const std::string& relative, const std::string& content) {
        const auto path = server_->root() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        // Apache tags a file changed within the last second weakly, and a weak tag never validates;
        // each write is dated well back, a second apart from the one before.
        static int writes = 0;
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(++writes));
    }
    static platform::URLCredential login() { return platform::URLCredential(ApacheDAV::user, ApacheDAV::password); }
    static std::string base() { return server_->url("/dav/"); }

    // How many requests of this method, path and status Apache served. Waits until at least
    // `atLeast` are logged; then a marker request, sent after everything the test did, is awaited
    // so that none of the test's own requests can still be missing.
    static std::size_t served(const std::string& method, const std::string& path, int status, std::size_t atLeast) {
        // Matches the "<method> <path> <status>" lines returned by ApacheDAV::requests().
        const std::string line = method + " " + path + " " + std::to_string(status);
        auto count = [&] {
            const auto lines = server_->requests();
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
        };
        // Polls at most 600 × 100 ms, which is 60 seconds, then goes on whether or not `atLeast`
        // lines were seen.
        for (int i = 0; i < 600 && count() < atLeast; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Each marker path is unique, so the log line of an earlier marker cannot end this wait.
        // It lies under /plain/ and names no file, so the server logs it as a GET with status 404.
        const std::string marker = "/plain/marker-" + std::to_string(++markers_);
        // A separate session, outside any provider and its cache, so the marker always reaches the
        // server.
        auto session = platform::URLSession::make(platform::URLSessionConfiguration::defaultConfiguration());
        std::promise<void> done;
        session->dataTask(platform::URLRequest(URL::parse(server_->url(marker))),
                          [&done](auto, auto, auto) { done.set_value(); })
            ->resume();
        // The result is ignored. If the marker never completes, the log wait below still stops
        // after its own 60 seconds.
        done.get_future().wait_for(std::chrono::seconds(60));
        session->finishTasksAndInvalidate();
        const std::string markerLine = "GET " + marker + " 404";
        for (int i = 0; i < 600; ++i) {
            const auto lines = server_->requests();
            if (std::find(lines.begin(), lines.end(), markerLine) != lines.end()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return count();
    }

    static ApacheDAV* server_;
    static int markers_;
};

ApacheDAV* ApacheCache::server_ = nullptr;
int ApacheCache::markers_ = 0;

// Apache's log must show a single PROPFIND for the file and a single one for the folder, although
// each was asked for twice.
TEST_F(ApacheCache, TwoAttributeCallsSendOnePropfindWithoutValidation) {
    auto p = cachingProvider(base(), tenMiB(), false, login());
    const auto first = attributes(p, "readme.txt");
    const auto second = attributes(p, "readme.txt");
    ASSERT_FALSE(first.second);
    ASSERT_FALSE(second.second);
    EXPECT_EQ(second.first->size(), first.first->size());
    EXPECT_EQ(second.first->name(), "readme.txt");
    EXPECT_EQ(served("PROPFIND", "/dav/readme.txt", 207, 1), 1u);

    // The second listing of a folder as well.
    const auto one = listing(p, "folder");
    const auto two = listing(p, "folder");
    ASSERT_FALSE(one.second);
    ASSERT_FALSE(two.second);
    EXPECT_EQ(one.first.size(), 2u);
    EXPECT_EQ(two.first.size(), 2u);
    EXPECT_EQ(served("PROPFIND", "/dav/folder", 207, 1), 1u);
}

// The second GET must cost only a HEAD and no new GET. After the rewrite, which changes the length
// and gets a later date, a second HEAD and a second GET are expected.
TEST_F(ApacheCache, WithValidationAHeadDecidesByTheTag) {
    auto p = cachingProvider(base(), tenMiB(), true, login());
    Answer first = get(p, "tagged.txt");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "first version");
    Answer second = get(p, "tagged.txt");
    EXPECT_EQ(second.body, "first version");
    EXPECT_EQ(served("HEAD", "/dav/tagged.txt", 200, 1), 1u);
    EXPECT_EQ(served("GET", "/dav/tagged.txt", 200, 1), 1u) << "the unchanged tag let the cache answer";

    write("tagged.txt", "the second, longer version");
    server_->handOver();
    Answer third = get(p, "tagged.txt");
    EXPECT_EQ(third.body, "the second, longer version");
    EXPECT_EQ(served("HEAD", "/dav/tagged.txt", 200, 2), 2u);
    EXPECT_EQ(served("GET", "/dav/tagged.txt", 200, 2), 2u);
}

// Both providers share one cache. The provider with the wrong password must get a 401 of its own
// rather than the kept answer. Its request is logged with status 401, so only the first read and
// the fileSizeKey read count toward the two PROPFINDs with 207.
TEST_F(ApacheCache, AnotherCredentialOrPropertySetNeverGetsTheKeptAnswer) {
    auto cache = tenMiB();
    auto p = cachingProvider(base(), cache, false, login());
    ASSERT_FALSE(attributes(p, "folder/one.txt").second);
    auto stranger = cachingProvider(base(), cache, false, platform::URLCredential(ApacheDAV::user, "wrong password"));
    const auto refused = attributes(stranger, "folder/one.txt");
    EXPECT_FALSE(refused.first);
    ASSERT_TRUE(refused.second);
    auto status = std::dynamic_pointer_cast<const FileProviderHTTPError>(refused.second);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusCode(), 401);

    ASSERT_FALSE(attributes(p, "folder/one.txt", {platform::URLResourceKey::fileSizeKey}).second);
    EXPECT_EQ(served("PROPFIND", "/dav/folder/one.txt", 207, 2), 2u);
}

TEST_F(ApacheCache, AChangeThroughTheProviderForgetsTheKeptAnswer) {
    auto p = cachingProvider(base(), tenMiB(), false, login());
    EXPECT_EQ(sizeOf(attributes(p, "folder/two.txt")), 2);
    // Data(5, 'x') is five bytes, so the later read must report 5 instead of the kept 2.
    const auto written = await<ErrorRef>([&](auto done) {
        p->writeContents("folder/two.txt", Data(5, 'x'), false, true, [done](ErrorRef error) { done(error); });
    });
    ASSERT_FALSE(written);
    EXPECT_EQ(sizeOf(attributes(p, "folder/two.txt")), 5);
    // The first read, the check before the overwrite (always the server's), the read after it.
    EXPECT_EQ(served("PROPFIND", "/dav/folder/two.txt", 207, 3), 3u);
}

namespace {

// A recursive search with no per-item handler. Only the final list and the error are returned.
Listing search(const std::shared_ptr<WebDAVFileProvider>& p, const std::string& path, const std::string& query) {
    return await<Listing>([&](auto done) {
        p->searchFiles(path, true, query, nullptr, [done](std::vector<FileObjectRef> files, ErrorRef error) { done({files, error}); });
    });
}

bool names(const Listing& found, const std::string& name) {
    return std::any_of(found.first.begin(), found.first.end(), [&](const FileObjectRef& f) { return f->name() == name; });
}

} // namespace

// The provider removes or moves a folder, or a file deep down: nothing it kept about what was
// there answers again, neither the files' attributes nor a search from a folder above.
TEST_F(ApacheCache, ARemovedOrMovedFolderTakesItsKeptAnswersWithIt) {
    // Each case uses its own root folder, so the three trees never overlap. Every item is read
    // twice before the change, and so is the search from the root; the repeat reads can be served
    // from the cache.
    struct Case {
        const char* what;
        std::string root;
        std::function<ProgressRef(const std::shared_ptr<WebDAVFileProvider>&, SimpleCompletionHandler)> change;
        std::vector<std::string> gone;      // paths whose attributes must now come from the server
        std::string stillThere;             // a file the change left where it was (or put there)
    };
    const std::vector<Case> cases = {
        {"remove the folder", "changes/removed",
         [](const auto& p, auto done) { return p->removeItem("changes/removed/box", done); },
         {"changes/removed/box/note.txt", "changes/removed/box/inner/deep.txt"}, "changes/removed/keep.txt"},
        {"move the folder", "changes/moved",
         [](const auto& p, auto done) { return p->moveItem("changes/moved/box", "changes/moved/elsewhere", done); },
         {"changes/moved/box/note.txt", "changes/moved/box/inner/deep.txt"}, "changes/moved/elsewhere/inner/deep.txt"},
        {"remove a file deep down", "changes/deep",
         [](const auto& p, auto done) { return p->removeItem("changes/deep/box/inner/deep.txt", done); },
         {"changes/deep/box/inner/deep.txt"}, "changes/deep/box/note.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.root + "/box/note.txt", "note");
        write(c.root + "/box/inner/deep.txt", "deep");
        write(c.root + "/keep.txt", "keep");
        server_->handOver();
        auto p = cachingProvider(base(), tenMiB(), false, login());
        EXPECT_EQ(sizeOf(attributes(p, c.root + "/box/note.txt")), 4);
        EXPECT_EQ(sizeOf(attributes(p, c.root + "/box/inner/deep.txt")), 4);
        ASSERT_TRUE(names(search(p, c.root, "deep"), "deep.txt"));
        ASSERT_TRUE(names(search(p, c.root, "deep"), "deep.txt")) << "kept";

        const auto changed = await<ErrorRef>([&](auto done) { c.change(p, [done](ErrorRef error) { done(error); }); });
        ASSERT_EQ(changed, nullptr) << changed->localizedDescription();
        // Every path in `gone` must now answer 404 from the server instead of a kept result.
        for (const auto& path : c.gone) {
            const auto now = attributes(p, path);
            EXPECT_FALSE(now.first) << path << " still answered from the cache";
            auto status = std::dynamic_pointer_cast<const FileProviderHTTPError>(now.second);
            EXPECT_TRUE(status && status->statusCode() == 404) << path;
        }
        const auto found = search(p, c.root, "deep");
        ASSERT_FALSE(found.second);
        // Only in the move case does deep.txt still exist under the root, now at elsewhere/inner.
        EXPECT_EQ(names(found, "deep.txt"), c.what == std::string("move the folder")) << "the search from above asks again";
        // Each stillThere file holds four bytes: "keep", "deep" or "note".
        EXPECT_EQ(sizeOf(attributes(p, c.stillThere)), 4);
    }
}

// --- Decisions that guard data ask the server, whatever the cache holds ----------------------------

namespace {

std::string onDisk(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FailureCount : FileProviderDelegate {
    std::atomic<int> count{0};
    void fileProviderDidSucceed(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&) override {}
    void fileProviderDidFail(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&, const ErrorRef&) override {
        ++count;
    }
    void fileProviderProgress(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&, float) override {}
};

} // namespace

// Four ways to overwrite a file: write, copy, move and upload. Before each one, the target is read
// into the cache as "theirs" (6 bytes) and then rewritten on disk, so the kept entry is out of
// date. Each overwrite must succeed and leave the source's content on the server.
TEST_F(ApacheCache, AnOverwriteAsksTheServerWhatItReplaces) {
    auto p = cachingProvider(base(), tenMiB(), false, login());
    // The upload source is a local temporary file named after the process id.
    const fs::path local = fs::temp_directory_path() / ("ostrane-cache-upload-" + std::to_string(::getpid()));
    std::ofstream(local, std::ios::binary) << "uploaded";
    struct Case {
        const char* name;
        std::function<ErrorRef(const std::string& target)> overwrite;
        std::string expected;
    };
    const auto run = [](const std::function<ProgressRef(SimpleCompletionHandler)>& operation) {
        return await<ErrorRef>([&](auto done) { operation([done](ErrorRef error) { done(error); }); });
    };
    write("overwrite/copy source.txt", "copied");
    write("overwrite/move source.txt", "moved");
    const Case cases[] = {
        {"write", [&](const std::string& t) {
             return run([&](auto done) { return p->writeContents(t, Data{'w', 'r', 'i', 't', 't', 'e', 'n'}, false, true, done); });
         }, "written"},
        {"copy", [&](const std::string& t) {
             return run([&](auto done) { return p->copyItem("overwrite/copy source.txt", t, true, done); });
         }, "copied"},
        {"move", [&](const std::string& t) {
             return run([&](auto done) { return p->moveItem("overwrite/move source.txt", t, true, done); });
         }, "moved"},
        {"upload", [&](const std::string& t) {
             return run([&](auto done) { return p->copyItem(URL::fileURLWithPath(local.string()), t, true, done); });
         }, "uploaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For example "overwrite/copy target.txt", one target per case.
        const std::string target = std::string("overwrite/") + c.name + " target.txt";
        write(target, "theirs");
        server_->handOver();
        ASSERT_EQ(sizeOf(attributes(p, target)), 6);  // kept in the cache
        // Another client changes the file: the kept entity tag is stale now.
        write(target, "theirs, changed since");
        server_->handOver();
        const ErrorRef error = c.overwrite(target);
        EXPECT_EQ(error, nullptr) << (error ? error->localizedDescription() : "");
        EXPECT_EQ(onDisk(server_->root() / target), c.expected);
    }
    fs::remove(local);
}

// For each case the copy is recorded with the undo manager. The manager is then detached while the
// copy is read into the cache and another client changes it. After reattaching it, the undo must
// report a failure and leave the other client's content in place.
TEST_F(ApacheCache, UndoAsksTheServerWhatTheCopyIsNow) {
    auto p = cachingProvider(base(), tenMiB(), false, login());
    auto failures = std::make_shared<FailureCount>();
    p->setDelegate(failures);
    auto manager = std::make_shared<platform::UndoManager>();
    write("undo/original.txt", "original");
    write("undo/folder/inner.txt", "inner");
    struct Case {
        const char* name;
        std::string from, to;
        std::function<void()> prime;   // what the provider reads of the copy, kept in the cache
        std::string changed;           // what another client writes then
    };
    const Case cases[] = {
        {"a file edited elsewhere", "undo/original.txt", "undo/copy.txt",
         [&] { ASSERT_EQ(sizeOf(attributes(p, "undo/copy.txt")), 8); }, "undo/copy.txt"},
        {"a folder added to elsewhere", "undo/folder", "undo/folder copy",
         [&] {
             ASSERT_FALSE(attributes(p, "undo/folder copy").second);
             // At this point the copied folder holds only inner.txt.
             ASSERT_EQ(listing(p, "undo/folder copy").first.size(), 1u);
         },
         "undo/folder copy/theirs.txt"},
    };
    // One hand-over covers both seeded sources. Each change made inside the loop is handed over
    // again.
    server_->handOver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->setUndoManager(manager);
        const auto copied = await<ErrorRef>([&](auto done) {
            p->copyItem(c.from, c.to, false, [done](ErrorRef error) { done(error); });
        });
        ASSERT_EQ(copied, nullptr);
        p->setUndoManager(nullptr);
        c.prime();
        // In the folder case the change is a new file inside the copy, so the listing kept in the
        // cache no longer matches the server.
        write(c.changed, "written by another client");
        server_->handOver();
        p->setUndoManager(manager);
        const int before = failures->count.load();
        ASSERT_TRUE(manager->undo());
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return failures->count.load() > before; })) << "the undo tells what it kept";
        EXPECT_EQ(onDisk(server_->root() / c.changed), "written by another client");
    }
    p->setUndoManager(nullptr);
}

// With or without validation, a kept answer can be older than the file (a HEAD that finds the same
// tag says nothing of a change that kept it): what the overwrite check and undo read of an item,
// and reachability, always come from the server.
TEST(WebDAVCacheFake, TheLooksThatGuardDataAskTheServerWithOrWithoutValidation) {
    // The same ETag is sent each time, so in both modes the second read must be served from the
    // cache with version 1. currentAttributesOfItem must send a new PROPFIND anyway and return
    // version 2.
    for (const bool validating : {false, true}) {
        SCOPED_TRACE(validating ? "validating" : "not validating");
        FakeDAV dav;
        dav.set({{"ETag", "\"same\""}, {"Cache-Control", "max-age=300"}});
        auto p = cachingProvider(dav.base(), tenMiB(), validating);
        EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 1);
        dav.set({{"ETag", "\"same\""}, {"Cache-Control", "max-age=300"}}, 2);
        EXPECT_EQ(sizeOf(attributes(p, "file.txt")), 1) << "the kept answer";
        EXPECT_EQ(dav.server.count("PROPFIND"), 1u);
        const auto now = await<Attributes>([&](auto done) {
            p->currentAttributesOfItem("file.txt", [done](FileObjectRef file, ErrorRef error) { done({file, error}); });
        });
        EXPECT_EQ(sizeOf(now), 2) << "what is there now";
        EXPECT_EQ(dav.server.count("PROPFIND"), 2u);
    }
}

// The root route sends cacheable headers. Even so, each isReachable call must send its own
// PROPFIND.
TEST(WebDAVCacheFake, ReachabilityAsksTheServer) {
    auto dav = std::make_unique<FakeDAV>();
    dav->server.route("PROPFIND", "/dav/", [](const FakeHTTPServer::Request&) {
        return FakeHTTPServer::answer(207, multistatus("/dav/", 0), {{"ETag", "\"root\""}, {"Cache-Control", "max-age=300"}},
                                      "text/xml; charset=utf-8");
    });
    auto p = cachingProvider(dav->base(), tenMiB(), false);
    using Reach = std::pair<bool, ErrorRef>;
    const auto reach = [&] { return await<Reach>([&](auto done) { p->isReachable([done](bool r, ErrorRef e) { done({r, e}); }); }); };
    EXPECT_TRUE(reach().first);
    EXPECT_TRUE(reach().first);
    EXPECT_EQ(dav->server.count("PROPFIND"), 2u) << "each call asked the server";
    // Destroys the fake server while the provider keeps its base URL, so the next call has nothing
    // to connect to.
    dav.reset();  // the server is gone
    const auto gone = reach();
    EXPECT_FALSE(gone.first);
    ASSERT_NE(gone.second, nullptr);
    EXPECT_EQ(gone.second->code(), 400);
}
