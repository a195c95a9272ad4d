// test-labels: unit http tsan
// The URL cache: what it keeps, how it keys answers (method, URL, Depth, body, credential), LRU
// eviction within each capacity, private files that hold no secret, several threads at once, and
// what a URL session stores in it.
#include "platform/net/URLCache.hpp"

#include "platform/dispatch/OperationQueue.hpp"
#include "platform/net/URLSession.hpp"
#include "support/FakeHTTPServer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <set>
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

std::string httpDate(Date date) {
    const std::time_t t = static_cast<std::time_t>(date.timeIntervalSince1970());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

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
        // Shared by every session: what is private to a sign-in the key does not hold is not kept.
        {"private to a cookie", "GET", 200, {{"Cookie", "session=alice"}}, {{"Cache-Control", "private, max-age=300"}},
         Policy::notAllowed},
        {"private listing to a cookie", "PROPFIND", 207, {{"Cookie", "session=alice"}}, {{"Cache-Control", "max-age=300, Private"}},
         Policy::notAllowed},
        {"private to an Authorization", "GET", 200, {{"Authorization", "Bearer t"}}, {{"Cache-Control", "private=\"Set-Cookie\""}},
         Policy::notAllowed},
        {"public to a cookie", "GET", 200, {{"Cookie", "session=alice"}}, {{"Cache-Control", "public, max-age=300"}},
         Policy::allowed},
        {"no directive to a cookie", "GET", 200, {{"Cookie", "session=alice"}}, {}, Policy::allowed},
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
    const std::string tenMinutesAgo = httpDate(now - 600);
    struct Case {
        const char* what;
        HTTPURLResponse::HeaderFields fields;
        double storedAgo;
        bool stale;
    };
    const std::vector<Case> cases = {
        // Age as the server's clock tells it, whatever the local one said on arrival.
        {"Date already old on arrival", {{"Cache-Control", "max-age=60"}, {"Date", tenMinutesAgo}}, 5, true},
        {"Expires a minute after an old Date", {{"Expires", httpDate(now - 540)}, {"Date", tenMinutesAgo}}, 5, true},
        {"received while the clock ran a day ahead", {{"Cache-Control", "max-age=60"}, {"Date", tenMinutesAgo}}, -86400, true},
        {"received at a time still to come, no Date", {{"Cache-Control", "max-age=600"}}, -3600, true},
        {"received at a time still to come, no lifetime", {}, -3600, true},
        {"Date fresh on arrival", {{"Cache-Control", "max-age=60"}, {"Date", httpDate(now - 12)}}, 10, false},
        {"server clock ahead of ours", {{"Cache-Control", "max-age=60"}, {"Date", httpDate(now + 3600)}}, 10, false},
        {"Age larger than the Date's", {{"Cache-Control", "max-age=60"}, {"Date", httpDate(now - 12)}, {"Age", "55"}}, 10, true},
        {"unreadable Date", {{"Cache-Control", "max-age=60"}, {"Date", "yesterday"}}, 10, false},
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

// What a change must make the cache forget: the changed item, everything below it (a folder's
// files), its folder's answers, and every listing or search above that may name it, however the
// request's URL is written. Attributes of a folder further up, and names that merely begin alike,
// stay.
TEST(URLCache, AChangeForgetsWhatLiesBelowAndTheListingsAbove) {
    const std::string host = "http://127.0.0.1:1";
    const std::string allprop = "<propfind><allprop/></propfind>";
    struct Kept {
        const char* name;
        URLRequest request;
    };
    const std::vector<Kept> kept = {
        {"file in the folder", propfind(host + "/dav/box/note.txt", "0", allprop)},
        {"file deeper down", propfind(host + "/dav/box/inner/deep.txt", "0", allprop)},
        {"file deeper down, read", request(host + "/dav/box/inner/deep.txt")},
        {"the folder itself", propfind(host + "/dav/box/", "0", allprop)},
        {"the folder's listing", propfind(host + "/dav/box/", "1", allprop)},
        {"listing of the folder above", propfind(host + "/dav/", "1", allprop)},
        {"search from the root", propfind(host + "/", "infinity", allprop)},
        {"search without a depth", propfind(host + "/dav", "", allprop)},
        {"attributes of the root", propfind(host + "/", "0", allprop)},
        {"a name that begins alike", propfind(host + "/dav/boxes/x.txt", "0", allprop)},
        {"listing of a name that begins alike", propfind(host + "/dav/boxes/", "1", allprop)},
        {"a neighbour", propfind(host + "/dav/other.txt", "0", allprop)},
        {"the destination's file", propfind(host + "/dav/moved/old.txt", "0", allprop)},
        {"the destination's folder", propfind(host + "/dav/moved", "1", allprop)},
        {"another server", propfind("http://127.0.0.1:2/dav/box/note.txt", "0", allprop)},
    };
    const auto change = [&](const std::string& method, const std::string& path, const std::string& destination = "") {
        URLRequest r = request(host + path, method);
        if (!destination.empty()) r.setValue(destination, "Destination");
        return r;
    };
    struct Case {
        const char* what;
        URLRequest request;
        std::set<std::string> forgotten;
    };
    const std::set<std::string> underBox = {"file in the folder", "file deeper down", "file deeper down, read", "the folder itself",
                                            "the folder's listing", "listing of the folder above", "search from the root",
                                            "search without a depth"};
    std::set<std::string> movedToo = underBox;
    movedToo.insert({"the destination's file", "the destination's folder"});
    const std::vector<Case> cases = {
        {"remove the folder", change("DELETE", "/dav/box"), underBox},
        {"remove the folder, spelt otherwise", change("DELETE", "/dav//%62ox/"), underBox},
        {"remove the folder on the default port", [&] {
             URLRequest r = request("HTTP://127.0.0.1:1/dav/./box", "DELETE");
             return r;
         }(), underBox},
        {"move the folder", change("MOVE", "/dav/box/", host + "/dav/moved/"), movedToo},
        {"remove a file deep down", change("DELETE", "/dav/box/inner/deep.txt"),
         {"file deeper down", "file deeper down, read", "the folder's listing", "listing of the folder above",
          "search from the root", "search without a depth"}},
    };
    for (const bool onDisk : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (onDisk ? ", on disk" : ", in memory"));
            TempFolder folder;
            auto cache = onDisk ? URLCache::make(0, 1 << 20, folder.path()) : URLCache::make(1 << 20, 0);
            for (const auto& k : kept) cache->storeCachedResponse(answer(k.request.url->absoluteString(), k.name, {}, 207), k.request);
            for (const auto& k : kept) ASSERT_EQ(found(*cache, k.request), k.name);
            cache->forgetChangedBy(c.request, 204);
            for (const auto& k : kept) {
                const bool gone = c.forgotten.count(k.name) > 0;
                EXPECT_EQ(found(*cache, k.request), gone ? std::nullopt : std::optional<std::string>(k.name)) << k.name;
            }
        }
    }
}

// The salt of a cache folder as a user's disk may leave it: whatever is there, making the cache
// never waits, and the disk part works with a salt of its own.
TEST(URLCache, ASaltThatIsNoFileIsReplacedWithoutWaiting) {
    struct Case {
        const char* what;
        std::function<void(const std::string& salt)> leave;
        bool onDisk;
    };
    const std::vector<Case> cases = {
        {"a named pipe", [](const std::string& salt) { ASSERT_EQ(::mkfifo(salt.c_str(), 0600), 0); }, true},
        {"a link to a pipe", [](const std::string& salt) {
             ASSERT_EQ(::mkfifo((salt + ".pipe").c_str(), 0600), 0);
             ASSERT_EQ(::symlink((salt + ".pipe").c_str(), salt.c_str()), 0);
         }, true},
        {"a file cut short", [](const std::string& salt) { std::ofstream(salt) << "short"; }, true},
        {"a folder", [](const std::string& salt) { std::filesystem::create_directory(salt); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string salt = folder.path() + "/salt";
        c.leave(salt);
        auto made = std::async(std::launch::async, [&] { return URLCache::make(0, 1 << 20, folder.path()); });
        if (made.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Let a reader stuck on the pipe go, so the test ends.
            const int fd = ::open(salt.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            made.wait();
            ADD_FAILURE() << "making the cache waited on its salt";
            continue;
        }
        auto cache = made.get();
        if (!c.onDisk) {
            EXPECT_EQ(cache->diskDirectory(), std::nullopt);
            continue;
        }
        ASSERT_EQ(cache->diskDirectory(), folder.path());
        struct stat st {};
        ASSERT_EQ(::lstat(salt.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 32);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const URLCredential login("u", "p");
        cache->storeCachedResponse(answer("http://127.0.0.1:1/a", "kept"), request("http://127.0.0.1:1/a"), login);
        auto again = URLCache::make(0, 1 << 20, folder.path());
        EXPECT_EQ(found(*again, request("http://127.0.0.1:1/a"), login), "kept") << "the salt now keys alike";
    }
}

namespace {

// What the answers take on disk: their file, its journal and the journal's index.
int64_t folderBytes(const std::string& folder) {
    int64_t total = 0;
    for (const char* name : {"/answers.sqlite", "/answers.sqlite-wal", "/answers.sqlite-shm"}) {
        std::error_code absent;
        const auto size = std::filesystem::file_size(folder + name, absent);
        if (!absent) total += static_cast<int64_t>(size);
    }
    return total;
}

} // namespace

// A disk part stays within its capacity on the disk, not only by its own count: plus 56 KiB (an
// empty file and a few pages of its trees), its journal (a sixteenth of the capacity, 64 KiB at
// least) and the journal's 32 KiB index. Emptying it gives the space back.
TEST(URLCache, DiskUseStaysWithinTheCapacityAndEmptyingFreesIt) {
    TempFolder folder;
    const int64_t capacity = 2 << 20;
    const auto margin = [](int64_t c) { return 56 * 1024 + std::max<int64_t>(c / 16, 64 * 1024) + 32 * 1024; };
    auto cache = URLCache::make(0, capacity, folder.path());
    ASSERT_EQ(cache->diskDirectory(), folder.path());
    const std::string body(1024, 'b');
    int64_t largest = 0;
    for (int i = 0; i < 3000; ++i) {
        cache->storeCachedResponse(answer(numbered(i), body), request(numbered(i)));
        if (i % 100 == 99) {
            const int64_t bytes = folderBytes(folder.path());
            largest = std::max(largest, bytes);
            ASSERT_LE(bytes, capacity + margin(capacity)) << "after " << i + 1 << " answers";
            ASSERT_LE(cache->currentDiskUsage(), capacity);
        }
    }
    EXPECT_GT(largest, capacity / 2) << "the cache was used";
    EXPECT_EQ(found(*cache, request(numbered(2999))), body);

    const int64_t smaller = 256 * 1024;
    cache->setDiskCapacity(smaller);
    EXPECT_LE(folderBytes(folder.path()), smaller + margin(smaller));
    EXPECT_EQ(found(*cache, request(numbered(2999))), body) << "the most recent stays";

    cache->removeAllCachedResponses();
    EXPECT_LE(folderBytes(folder.path()), 96 * 1024) << "an empty cache keeps its table and the journal's index only";
    EXPECT_EQ(found(*cache, request(numbered(2999))), std::nullopt);
}

namespace {

// Flips the lowest bit of the answers file's bytes where `where` says, with every connection to it closed.
void damage(const std::string& file, const std::function<std::vector<std::size_t>(const std::string& content)>& where) {
    std::string content;
    {
        std::ifstream in(file, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const std::size_t at : where(content)) content[at] = static_cast<char>(content[at] ^ 0x01);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

} // namespace

// A kept answer is served only as it was stored: one flipped bit in a body, or bytes flipped all
// over the file, and the damaged answers are never served (the server is asked instead).
TEST(URLCache, ADamagedAnswerIsNeverServed) {
    const auto body = [](int i) { return "line " + std::to_string(i) + " of the answer " + std::string(200, 'a' + i % 26); };
    const auto fill = [&](const std::string& folder, int count) {
        auto cache = URLCache::make(0, 8 << 20, folder);
        for (int i = 0; i < count; ++i)
            cache->storeCachedResponse(answer(numbered(i), body(i), {{"ETag", "\"tag-" + std::to_string(i) + "\""}}),
                                       request(numbered(i)));
    };
    {
        SCOPED_TRACE("one bit of one body");
        TempFolder folder;
        fill(folder.path(), 40);
        damage(folder.path() + "/answers.sqlite", [&](const std::string& content) {
            const std::size_t at = content.find(body(32));
            EXPECT_NE(at, std::string::npos);
            return std::vector<std::size_t>{at == std::string::npos ? 0 : at + 5};  // "line 32" reads "line 22"
        });
        auto cache = URLCache::make(0, 8 << 20, folder.path());
        EXPECT_EQ(found(*cache, request(numbered(32))), std::nullopt);
        EXPECT_EQ(found(*cache, request(numbered(31))), body(31));
        // Dropped: a fresh answer takes its place.
        cache->storeCachedResponse(answer(numbered(32), body(32)), request(numbered(32)));
        EXPECT_EQ(found(*URLCache::make(0, 8 << 20, folder.path()), request(numbered(32))), body(32));
    }
    {
        SCOPED_TRACE("bytes flipped all over the file");
        TempFolder folder;
        constexpr int count = 400;
        fill(folder.path(), count);
        std::mt19937 random(52);
        damage(folder.path() + "/answers.sqlite", [&](const std::string& content) {
            std::vector<std::size_t> at;
            // Past the file's header, which would only make the cache give up the file.
            std::uniform_int_distribution<std::size_t> pick(100, content.size() - 1);
            for (int i = 0; i < 200; ++i) at.push_back(pick(random));
            return at;
        });
        auto cache = URLCache::make(0, 8 << 20, folder.path());
        int served = 0;
        for (int i = 0; i < count; ++i) {
            const auto cached = cache->cachedResponse(request(numbered(i)));
            if (!cached) continue;
            ++served;
            EXPECT_EQ(text(cached->data()), body(i)) << i;
            const auto* http = dynamic_cast<const HTTPURLResponse*>(cached->response().get());
            ASSERT_NE(http, nullptr) << i;
            EXPECT_EQ(http->statusCode(), 200) << i;
            EXPECT_EQ(http->value("ETag"), "\"tag-" + std::to_string(i) + "\"") << i;
        }
        EXPECT_GT(served, 0) << "the undamaged answers are still served";
    }
}
