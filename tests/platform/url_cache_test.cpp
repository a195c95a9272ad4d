// test-labels: unit http tsan
// The URL cache: what it keeps, how it keys answers (method, URL, Depth, body, credential), LRU
// eviction within each capacity, private files that hold no secret, several threads at once, and
// what a URL session stores in it.
#include "platform/net/URLCache.hpp"

#include "platform/dispatch/OperationQueue.hpp"
#include "platform/net/URLSession.hpp"
#include "support/FakeHTTPServer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using ostrane_test::FakeHTTPServer;

namespace {

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }
std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

URLRequest request(const std::string& url, const std::string& method = "GET") {
    URLRequest r(URL::parse(url));
    r.httpMethod = method;
    return r;
}

URLRequest propfind(const std::string& url, const std::string& depth, const std::string& body) {
    URLRequest r = request(url, "PROPFIND");
    r.setValue(depth, "Depth");
    r.httpBody = bytes(body);
    return r;
}

CachedURLResponse answer(const std::string& url, const std::string& body, HTTPURLResponse::HeaderFields fields = {},
                         int status = 200, Date date = Date::now()) {
    return CachedURLResponse(std::make_shared<HTTPURLResponse>(URL::parse(url), status, std::move(fields)), bytes(body),
                             CachedURLResponse::StoragePolicy::allowed, date);
}

std::optional<std::string> found(URLCache& cache, const URLRequest& r, const std::optional<URLCredential>& c = std::nullopt) {
    auto cached = cache.cachedResponse(r, c);
    if (!cached) return std::nullopt;
    return text(cached->data());
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrane-cache-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string numbered(int i) { return "http://127.0.0.1:1/item" + std::to_string(i); }

} // namespace

TEST(URLCache, StoragePolicyFollowsMethodStatusAndHeaders) {
    using Policy = CachedURLResponse::StoragePolicy;
    struct Case {
        const char* what;
        std::string method;
        int status;
        HTTPURLResponse::HeaderFields requestFields;
        HTTPURLResponse::HeaderFields responseFields;
        Policy policy;
    };
    const std::vector<Case> cases = {
        {"plain GET", "GET", 200, {}, {}, Policy::allowed},
        {"lifetime and validator", "GET", 200, {}, {{"Cache-Control", "private, max-age=60"}, {"ETag", "\"a\""}}, Policy::allowed},
        {"answer no-store", "GET", 200, {}, {{"Cache-Control", "max-age=60, no-store"}}, Policy::notAllowed},
        {"request no-store", "GET", 200, {{"Cache-Control", "no-store"}}, {}, Policy::notAllowed},
        {"ranged request", "GET", 200, {{"Range", "bytes=0-9"}}, {}, Policy::notAllowed},
        {"partial answer", "GET", 206, {}, {{"Content-Range", "bytes 0-9/20"}}, Policy::notAllowed},
        {"error page", "GET", 404, {}, {}, Policy::notAllowed},
        {"server error", "GET", 500, {}, {}, Policy::notAllowed},
        {"multistatus", "PROPFIND", 207, {}, {}, Policy::allowed},
        {"PROPFIND 200", "PROPFIND", 200, {}, {}, Policy::notAllowed},
        {"change", "PUT", 201, {}, {}, Policy::notAllowed},
        {"POST", "POST", 200, {}, {}, Policy::notAllowed},
        {"varies on encoding", "GET", 200, {}, {{"Vary", "Accept-Encoding"}}, Policy::allowed},
        {"varies on a cookie", "GET", 200, {}, {{"Vary", "Accept-Encoding, Cookie"}}, Policy::notAllowed},
        {"varies on everything", "GET", 200, {}, {{"Vary", "*"}}, Policy::notAllowed},
    };
    for (const auto& c : cases) {
        URLRequest r = request("http://127.0.0.1:1/a", c.method);
        for (const auto& [name, value] : c.requestFields) r.setValue(value, name);
        HTTPURLResponse response(r.url, c.status, c.responseFields);
        EXPECT_EQ(URLCache::storagePolicy(r, response), c.policy) << c.what;
    }
}

TEST(URLCache, StalenessFollowsTheAnswersLifetime) {
    const Date now = Date::now();
    struct Case {
        const char* what;
        HTTPURLResponse::HeaderFields fields;
        double storedAgo;
        bool stale;
    };
    const std::vector<Case> cases = {
        {"no lifetime given", {}, 3600, false},
        {"within max-age", {{"Cache-Control", "max-age=60"}}, 10, false},
        {"past max-age", {{"Cache-Control", "max-age=60"}}, 120, true},
        {"max-age with its age on arrival", {{"Cache-Control", "max-age=60"}, {"Age", "55"}}, 10, true},
        {"max-age=0", {{"Cache-Control", "max-age=0"}}, 0, true},
        {"no-cache", {{"Cache-Control", "no-cache, max-age=600"}}, 0, true},
        {"Pragma no-cache", {{"Pragma", "no-cache"}}, 0, true},
        {"Expires ahead", {{"Expires", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 10, false},
        {"Expires past", {{"Expires", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 0, true},
        {"unreadable Expires", {{"Expires", "0"}}, 0, true},
        {"max-age over Expires", {{"Cache-Control", "max-age=600"}, {"Expires", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 10, false},
    };
    for (const auto& c : cases) {
        const auto cached = answer("http://127.0.0.1:1/a", "x", c.fields, 200, now - c.storedAgo);
        EXPECT_EQ(cached.isStale(now), c.stale) << c.what;
    }
}

TEST(URLCache, KeysKeepRequestsApart) {
    auto cache = URLCache::make(1 << 20, 0);
    const std::string url = "http://127.0.0.1:1/folder/";
    const std::string allprop = "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
    const std::string quota = "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:quota-available-bytes/></D:prop></D:propfind>";
    cache->storeCachedResponse(answer(url, "allprop depth 1", {}, 207), propfind(url, "1", allprop));
    cache->storeCachedResponse(answer(url, "get"), request(url));

    EXPECT_EQ(found(*cache, propfind(url, "1", allprop)), "allprop depth 1");
    EXPECT_EQ(found(*cache, propfind(url, "1", quota)), std::nullopt) << "another property set";
    EXPECT_EQ(found(*cache, propfind(url, "0", allprop)), std::nullopt) << "another depth";
    EXPECT_EQ(found(*cache, request(url, "HEAD")), std::nullopt) << "another method";
    EXPECT_EQ(found(*cache, request(url)), "get");
    EXPECT_EQ(found(*cache, request(url + "#part")), "get") << "a fragment names the same resource";
    EXPECT_EQ(found(*cache, request(url + "?q")), std::nullopt) << "a query names another";
}

TEST(URLCache, AnAnswerServesOnlyTheCredentialItWasObtainedWith) {
    auto cache = URLCache::make(1 << 20, 0);
    const std::string url = "http://127.0.0.1:1/private";
    const URLCredential alice("alice", "one"), alicesOther("alice", "two"), bob("bob", "one");
    cache->storeCachedResponse(answer(url, "alice's"), request(url), alice);
    EXPECT_EQ(found(*cache, request(url), alice), "alice's");
    EXPECT_EQ(found(*cache, request(url), alicesOther), std::nullopt);
    EXPECT_EQ(found(*cache, request(url), bob), std::nullopt);
    EXPECT_EQ(found(*cache, request(url)), std::nullopt) << "nor a request without a credential";

    URLRequest basic = request(url);
    basic.setValue(std::string("Basic YWxpY2U6b25l"), "Authorization");
    URLRequest bearer = request(url);
    bearer.setValue(std::string("Bearer token-1"), "Authorization");
    cache->storeCachedResponse(answer(url, "bearer's"), bearer);
    EXPECT_EQ(found(*cache, bearer), "bearer's");
    EXPECT_EQ(found(*cache, basic), std::nullopt);
    URLRequest otherBearer = request(url);
    otherBearer.setValue(std::string("Bearer token-2"), "Authorization");
    EXPECT_EQ(found(*cache, otherBearer), std::nullopt);

    cache->storeCachedResponse(answer(url, "url login"), request("http://carol:secret@127.0.0.1:1/private"));
    EXPECT_EQ(found(*cache, request("http://carol:secret@127.0.0.1:1/private")), "url login");
    EXPECT_EQ(found(*cache, request("http://carol:guess@127.0.0.1:1/private")), std::nullopt);
    EXPECT_EQ(found(*cache, request(url), URLCredential("carol", "secret")), "url login");
}

TEST(URLCache, NothingNotAllowedIsKept) {
    TempFolder folder;
    auto cache = URLCache::make(1 << 20, 1 << 20, folder.path());
    const std::string url = "http://127.0.0.1:1/a";
    cache->storeCachedResponse(answer(url, "kept"), request(url));
    cache->storeCachedResponse(CachedURLResponse(std::make_shared<HTTPURLResponse>(URL::parse(url), 200, HTTPURLResponse::HeaderFields{}),
                                                 bytes("never"), CachedURLResponse::StoragePolicy::notAllowed),
                               request(url));
    EXPECT_EQ(found(*cache, request(url)), "kept") << "a refused answer replaces nothing";

    // In memory only: not on disk, and an older copy there is let go.
    auto memoryOnly = CachedURLResponse(std::make_shared<HTTPURLResponse>(URL::parse(url), 200, HTTPURLResponse::HeaderFields{}),
                                        bytes("memory"), CachedURLResponse::StoragePolicy::allowedInMemoryOnly);
    cache->storeCachedResponse(memoryOnly, request(url));
    EXPECT_EQ(found(*cache, request(url)), "memory");
    auto fresh = URLCache::make(1 << 20, 1 << 20, folder.path());
    EXPECT_EQ(found(*fresh, request(url)), std::nullopt);
}

TEST(URLCache, MemoryKeepsTheRecentlyUsedWithinItsCapacity) {
    const int64_t capacity = 16 * 1024;
    auto cache = URLCache::make(capacity, 0);
    const std::string body(700, 'x');
    for (int i = 0; i < 60; ++i) {
        cache->storeCachedResponse(answer(numbered(i), body + std::to_string(i)), request(numbered(i)));
        // The first one is used all along, so it outlives the others.
        ASSERT_TRUE(found(*cache, request(numbered(0)))) << i;
        ASSERT_LE(cache->currentMemoryUsage(), capacity);
    }
    EXPECT_GT(cache->currentMemoryUsage(), capacity / 2);
    EXPECT_EQ(found(*cache, request(numbered(1))), std::nullopt);
    EXPECT_EQ(found(*cache, request(numbered(59))), body + "59");

    // Too large for a tenth of the capacity: not kept, and the older answer is not left behind.
    cache->storeCachedResponse(answer(numbered(59), std::string(capacity / 5, 'y')), request(numbered(59)));
    EXPECT_EQ(found(*cache, request(numbered(59))), std::nullopt);

    cache->setMemoryCapacity(2048);
    EXPECT_LE(cache->currentMemoryUsage(), 2048);
    EXPECT_TRUE(found(*cache, request(numbered(0))));
    cache->removeAllCachedResponses();
    EXPECT_EQ(cache->currentMemoryUsage(), 0);
}

TEST(URLCache, DiskKeepsTheRecentlyUsedWithinItsCapacity) {
    TempFolder folder;
    const int64_t capacity = 32 * 1024;
    auto cache = URLCache::make(0, capacity, folder.path());
    ASSERT_EQ(cache->diskDirectory(), folder.path());
    const std::string body(1500, 'x');
    for (int i = 0; i < 60; ++i) {
        cache->storeCachedResponse(answer(numbered(i), body + std::to_string(i)), request(numbered(i)));
        ASSERT_TRUE(found(*cache, request(numbered(0)))) << i;
        ASSERT_LE(cache->currentDiskUsage(), capacity);
    }
    EXPECT_EQ(found(*cache, request(numbered(1))), std::nullopt);
    EXPECT_EQ(found(*cache, request(numbered(59))), body + "59");

    // A second cache on the folder (another session, another process) sees the same answers.
    auto again = URLCache::make(0, capacity, folder.path());
    EXPECT_EQ(found(*again, request(numbered(59))), body + "59");
    again->setDiskCapacity(4096);
    EXPECT_LE(cache->currentDiskUsage(), 4096);
    EXPECT_TRUE(found(*cache, request(numbered(0)))) << "the most recently used stays";
}

TEST(URLCache, DiskPartIsPrivateAndHoldsNoSecret) {
    TempFolder root;
    const std::string folder = root.path() + "/answers/deeper";
    auto cache = URLCache::make(1 << 20, 1 << 20, folder);
    const std::string password = "pa55-w0rd-never-on-disk";
    URLRequest bearer = request("http://127.0.0.1:1/b");
    bearer.setValue("Bearer " + password, "Authorization");
    cache->storeCachedResponse(answer("http://127.0.0.1:1/a", "body"), request("http://127.0.0.1:1/a"), URLCredential("u", password));
    cache->storeCachedResponse(answer("http://127.0.0.1:1/b", "body"), bearer);
    cache->storeCachedResponse(answer("http://127.0.0.1:1/c", "body"), request("http://u:" + password + "@127.0.0.1:1/c"));

    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(password), std::string::npos) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 2);  // the answers and the salt

    // A folder that is not private is made so; a relative path never climbs out of the root.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    auto reopened = URLCache::make(1 << 20, 1 << 20, folder);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(URLCache::make(1 << 20, 1 << 20, "../outside")->diskDirectory(), std::nullopt);
}

TEST(URLCache, SeveralThreadsShareOneCache) {
    TempFolder folder;
    auto cache = URLCache::make(64 * 1024, 256 * 1024, folder.path());
    constexpr int threads = 4;
    constexpr int each = 40;
    std::vector<std::future<int>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::async(std::launch::async, [cache, t] {
            int wrong = 0;
            for (int i = 0; i < each; ++i) {
                const std::string url = numbered(t * 1000 + i);
                const std::string body = "thread " + std::to_string(t) + " item " + std::to_string(i) + std::string(300, '.');
                cache->storeCachedResponse(answer(url, body), request(url));
                const auto back = found(*cache, request(url));
                if (back && *back != body) ++wrong;
                if (i % 7 == 0) cache->removeCachedResponses(*URL::parse(numbered(t * 1000 + i / 2)));
            }
            return wrong;
        }));
    }
    for (auto& w : workers) EXPECT_EQ(w.get(), 0);
    EXPECT_LE(cache->currentMemoryUsage(), 64 * 1024);
    EXPECT_LE(cache->currentDiskUsage(), 256 * 1024);
    EXPECT_TRUE(found(*cache, request(numbered(3 * 1000 + each - 1))));
}

TEST(URLCache, SessionStoresWhatItMayAndForgetsWhatChanged) {
    FakeHTTPServer server;
    server.route("GET", "/kept", [](const FakeHTTPServer::Request&) {
        return FakeHTTPServer::answer(200, "kept body", {{"Cache-Control", "max-age=60"}, {"ETag", "\"k1\""}});
    });
    server.route("GET", "/secret", [](const FakeHTTPServer::Request&) {
        return FakeHTTPServer::answer(200, "secret body", {{"Cache-Control", "no-store"}});
    });
    server.route("PUT", "/kept", [](const FakeHTTPServer::Request&) { return FakeHTTPServer::answer(204); });
    auto cache = URLCache::make(1 << 20, 0);
    auto configuration = URLSessionConfiguration::defaultConfiguration();
    configuration.urlCache = cache;
    auto session = URLSession::make(configuration, nullptr, OperationQueue::make("cache test"));

    auto run = [&](const URLRequest& r) {
        std::promise<std::optional<Data>> done;
        auto task = session->dataTask(r, [&done](std::optional<Data> data, std::shared_ptr<const URLResponse>, ErrorRef) {
            done.set_value(std::move(data));
        });
        task->resume();
        auto result = done.get_future();
        EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return result.get();
    };
    const URLRequest kept = request(server.url("/kept"));
    run(kept);
    run(request(server.url("/secret")));
    EXPECT_EQ(found(*cache, kept), "kept body") << "stored before the completion ran";
    EXPECT_EQ(found(*cache, request(server.url("/secret"))), std::nullopt);

    URLRequest put = request(server.url("/kept"), "PUT");
    put.httpBody = bytes("new");
    run(put);
    EXPECT_EQ(found(*cache, kept), std::nullopt) << "a change forgets the old answer";
    session->invalidateAndCancel();
}

// The server answers a listing, then takes a delete; the listing's answer, on another connection,
// reaches the session only after the delete's. Kept, it would say for its whole lifetime that the
// deleted file is there: an answer to a request that went out before a change is not kept, in
// either part. One that went out after the change is.
TEST(URLCache, AnAnswerThatWentOutBeforeAChangeIsNotKept) {
    for (const bool onDisk : {false, true}) {
        SCOPED_TRACE(onDisk ? "memory and disk" : "memory");
        TempFolder folder;
        // Before the server, so its threads are joined before what its handler waits on goes.
        std::promise<void> listed, deleted;
        auto deletedFuture = deleted.get_future().share();
        std::atomic<int> listings{0};
        FakeHTTPServer server{FakeHTTPServer::AnyMethod{}};
        server.route("PROPFIND", "/dav/f.txt", [&](const FakeHTTPServer::Request&) {
            auto reply = FakeHTTPServer::answer(207, "<multistatus>f.txt</multistatus>", {{"Cache-Control", "max-age=600"}},
                                                "application/xml");
            if (listings++ == 0) {
                listed.set_value();
                deletedFuture.wait_for(std::chrono::seconds(60));
            }
            return reply;
        });
        server.route("DELETE", "/dav/f.txt", [](const FakeHTTPServer::Request&) { return FakeHTTPServer::answer(204); });
        auto cache = onDisk ? URLCache::make(1 << 20, 1 << 20, folder.path()) : URLCache::make(1 << 20, 0);
        auto configuration = URLSessionConfiguration::defaultConfiguration();
        configuration.urlCache = cache;
        auto session = URLSession::make(configuration, nullptr, OperationQueue::make("cache order test"));
        const auto start = [&](const URLRequest& r) {
            auto done = std::make_shared<std::promise<void>>();
            session->dataTask(r, [done](std::optional<Data>, std::shared_ptr<const URLResponse>, ErrorRef) {
                done->set_value();
            })->resume();
            return done->get_future();
        };
        const URLRequest listing = propfind(server.url("/dav/f.txt"), "0", "<propfind/>");
        auto listingDone = start(listing);
        ASSERT_EQ(listed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto deleteDone = start(request(server.url("/dav/f.txt"), "DELETE"));
        ASSERT_EQ(deleteDone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        deleted.set_value();
        ASSERT_EQ(listingDone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(found(*cache, listing), std::nullopt) << "an answer older than the delete was kept";

        auto again = start(listing);
        ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(found(*cache, listing), "<multistatus>f.txt</multistatus>");
        session->invalidateAndCancel();
    }
}
