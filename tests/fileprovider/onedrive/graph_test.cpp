// test-labels: cloudapi tsan
// The OneDrive provider against scripted Graph replies on loopback: paging and its failures,
// attributes, storage, reachability, search, links, properties, thumbnails, and upload sessions
// chunk by chunk (ranges, odd replies, cancellation, refusals). A second server plays the
// upload-session host, which must never receive the token.
#include "fileprovider/onedrive/OneDriveFileProvider.hpp"

#include "fileprovider/info/MediaFixtures.hpp"
#include "platform/media/Image.hpp"
#include "platform/base/UndoManager.hpp"
#include "platform/dispatch/Progress.hpp"
#include "support/FakeHTTPServer.hpp"
#include "support/ProviderBehaviour.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace RiridOzizevud;
using nlohmann::json;
using ostrane_test::awaitCompletion;
using ostrane_test::FakeHTTPServer;
using platform::ErrorRef;
using platform::URL;

namespace {

// Each Graph route a test sets up starts with the provider's drive prefix.
const std::string drive = "/v1.0/me/drive/";

// The item has the id "id-<name>" and size 3, and lives in "/Docs" unless another parent path is
// given.
json item(const std::string& name, const std::string& folder = "/drive/root:/Docs") {
    return {{"id", "id-" + name}, {"name", name}, {"size", 3}, {"parentReference", {{"path", folder}}}};
}

FakeHTTPServer::Reply reply(int status, const json& body) {
    return FakeHTTPServer::answer(status, body.dump(), {}, "application/json");
}

// The error code is always "x"; the tests check only the status and the message, which the
// provider reports as serverDescription.
FakeHTTPServer::Reply graphError(int status, const std::string& message) {
    return reply(status, {{"error", {{"code", "x"}, {"message", message}}}});
}

// The result is null when the error is of another type, so ASSERT_TRUE(asOneDrive(e)) also checks
// what kind of error arrived.
std::shared_ptr<const FileProviderOneDriveError> asOneDrive(const ErrorRef& e) {
    return std::dynamic_pointer_cast<const FileProviderOneDriveError>(e);
}

// Records "ok" or "failed" for each finished operation, and every progress fraction the delegate
// is told, all under one mutex. Tests that read the fields directly take that mutex themselves.
class Recorder : public FileProviderDelegate {
public:
    void fileProviderDidSucceed(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&) override {
        std::lock_guard lock(mutex);
        results.push_back("ok");
    }
    void fileProviderDidFail(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&,
                             const ErrorRef&) override {
        std::lock_guard lock(mutex);
        results.push_back("failed");
    }
    void fileProviderProgress(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&,
                              float fraction) override {
        std::lock_guard lock(mutex);
        fractions.push_back(fraction);
    }
    // The result of waitUntil is not checked, so if fewer than n results arrive in time, the
    // caller's comparison fails on the shorter list.
    std::vector<std::string> wait(size_t n) {
        ostrane_test::waitUntil([&] {
            std::lock_guard lock(mutex);
            return results.size() >= n;
        });
        std::lock_guard lock(mutex);
        return results;
    }
    std::mutex mutex;
    std::vector<std::string> results;
    std::vector<float> fractions;
};

class OneDriveGraph : public ::testing::Test {
protected:
    void SetUp() override {
        // The service root is the fake's bare URL. Every request the tests check for the token
        // expects "Bearer tok-9", the password given here.
        provider = OneDriveFileProvider::make(platform::URLCredential("me", "tok-9"), URL::parse(graph.url("")));
        provider->setDelegate(recorder);
    }

    std::pair<std::vector<FileObjectRef>, ErrorRef> list(const std::string& path) {
        auto r = awaitCompletion<std::vector<FileObjectRef>, ErrorRef>(
            [&](auto done) { provider->contentsOfDirectory(path, done); });
        // If the completion never arrives, this returns an empty list and a null error, which the
        // callers' expectations then reject.
        if (!r) return {};
        return {std::get<0>(*r), std::get<1>(*r)};
    }
    static std::vector<std::string> names(const std::vector<FileObjectRef>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f->name());
        return out;
    }
    ErrorRef write(const std::string& path, const platform::Data& data, bool overwrite, ProgressRef* progress = nullptr) {
        auto r = awaitCompletion<ErrorRef>(
            [&](auto done) {
                auto p = provider->writeContents(path, data, false, overwrite, done);
                if (progress) *progress = p;
            });
        // A write whose completion never arrives is reported as a timedOut URL error, so the
        // callers' checks fail instead of hanging.
        return r ? std::get<0>(*r) : platform::URLError::make(platform::URLError::timedOut);
    }
    // An upload session whose chunks go to the second server's "/up".
    void offerSession() {
        // Each session request for /u.bin gets the same upload URL, so every write in a test sends
        // its chunks to "/up".
        graph.route("POST", drive + "root:/u.bin:/createUploadSession",
                    [this](const FakeHTTPServer::Request&) { return reply(200, {{"uploadUrl", uploads.url("/up")}}); });
    }

    FakeHTTPServer graph;
    FakeHTTPServer uploads;
    // SetUp registers this as the provider's delegate.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<OneDriveFileProvider> provider;
};

} // namespace

TEST_F(OneDriveGraph, ListingFollowsNextLinks) {
    graph.route("GET", drive + "root:/Docs:/children", [this](const FakeHTTPServer::Request&) {
        // The number 7 and the entry without an id are skipped without failing the listing, so
        // only a, b and then c from the next page remain.
        return reply(200, {{"value", {item("a"), 7, item("b"), {{"name", "no id"}}}}, {"@odata.nextLink", graph.url("/next?$skiptoken=2")}});
    });
    graph.route("GET", "/next", [](const FakeHTTPServer::Request&) { return reply(200, {{"value", {item("c")}}}); });
    auto [files, error] = list("/Docs");
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(names(files), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(files[0]->path(), "/Docs/a");
    // Exactly two requests were made: the first page, and the next link with its query kept as it
    // was given.
    const auto seen = graph.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/next?$skiptoken=2");
    for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer tok-9");

    // A next link to another server is followed without the token.
    uploads.route("GET", "/elsewhere", [](const FakeHTTPServer::Request&) { return reply(200, {{"value", {item("d")}}}); });
    graph.route("GET", drive + "root:/Far:/children", [this](const FakeHTTPServer::Request&) {
        return reply(200, {{"value", json::array()}, {"@odata.nextLink", uploads.url("/elsewhere")}});
    });
    auto [far, farError] = list("/Far");
    EXPECT_EQ(farError, nullptr);
    EXPECT_EQ(names(far), std::vector<std::string>{"d"});
    ASSERT_EQ(uploads.requests().size(), 1u);
    EXPECT_FALSE(uploads.requests()[0].header("Authorization"));
}

// Each case scripts both the folder's first page and "/page", which the next links point to. A
// case with one reply gives "/page" that same reply, so in "next link repeats" the second page
// again points to "/page". The provider keeps both copies of "a" and then fails with
// badServerResponse. Entries read before a failure are returned together with the error.
TEST_F(OneDriveGraph, FailedListingsReportTheirError) {
    struct Case {
        const char* name;
        std::vector<FakeHTTPServer::Reply> first;  // replies to the first page, then to the next link
        std::vector<std::string> entries;
        std::optional<int> status;              // the server error's status
        std::optional<int64_t> urlError;        // or this URL error
    };
    const std::string next = graph.url("/page");
    const std::vector<Case> cases = {
        {"empty", {reply(200, {{"value", json::array()}})}, {}, std::nullopt, std::nullopt},
        {"not json", {FakeHTTPServer::answer(200, "<html>")}, {}, std::nullopt, platform::URLError::badServerResponse},
        {"no value", {reply(200, {{"items", json::array()}})}, {}, std::nullopt, platform::URLError::badServerResponse},
        {"missing folder", {graphError(404, "Item does not exist")}, {}, 404, std::nullopt},
        {"uncased status", {graphError(501, "nope")}, {}, 501, std::nullopt},
        {"second page fails", {reply(200, {{"value", {item("a")}}, {"@odata.nextLink", next}}), graphError(503, "busy")},
         {"a"}, 503, std::nullopt},
        {"next link repeats", {reply(200, {{"value", {item("a")}}, {"@odata.nextLink", next}})}, {"a", "a"}, std::nullopt,
         platform::URLError::badServerResponse},
        {"next link is no URL", {reply(200, {{"value", {item("a")}}, {"@odata.nextLink", "page 2"}})}, {"a"},
         std::nullopt, platform::URLError::badURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto replies = c.first;
        // script() replaces the route's answers, so each case starts without replies left over
        // from the last.
        graph.script("GET", drive + "root:/L:/children", {replies.front()});
        graph.script("GET", "/page", {replies.size() > 1 ? replies[1] : replies.front()});
        auto [files, error] = list("/L");
        EXPECT_EQ(names(files), c.entries);
        if (!c.status && !c.urlError) {
            EXPECT_EQ(error, nullptr);
            continue;
        }
        ASSERT_NE(error, nullptr);
        if (c.status) {
            ASSERT_TRUE(asOneDrive(error));
            EXPECT_EQ(asOneDrive(error)->statusCode(), *c.status);
            // A server error names the listed path, not the URL of the page that failed.
            EXPECT_EQ(asOneDrive(error)->path(), "/L");
        } else {
            EXPECT_EQ(error->code(), *c.urlError);
        }
    }
    // A 404's message reaches the caller as serverDescription.
    const auto missing = graphError(404, "Item does not exist");
    graph.script("GET", drive + "root:/M:/children", {missing});
    auto [none, notFound] = list("/M");
    ASSERT_TRUE(asOneDrive(notFound));
    EXPECT_EQ(asOneDrive(notFound)->serverDescription(), "Item does not exist");
}

TEST_F(OneDriveGraph, AttributesAndStorage) {
    // Three answers are used in order: the item, a 404, and JSON that carries no item fields,
    // which must be refused as badServerResponse rather than read as an item.
    graph.script("GET", drive + "root:/Docs/a", {reply(200, item("a")), graphError(404, "gone"), reply(200, {{"x", 1}})});
    auto get = [&] {
        return awaitCompletion<FileObjectRef, ErrorRef>([&](auto done) { provider->attributesOfItem("/Docs/a", done); });
    };
    auto found = get();
    ASSERT_TRUE(found && std::get<0>(*found));
    EXPECT_EQ(std::get<0>(*found)->name(), "a");
    EXPECT_EQ(std::get<1>(*found), nullptr);
    auto gone = get();
    EXPECT_FALSE(std::get<0>(*gone));
    ASSERT_TRUE(asOneDrive(std::get<1>(*gone)));
    EXPECT_EQ(asOneDrive(std::get<1>(*gone))->serverDescription(), "gone");
    auto odd = get();
    EXPECT_FALSE(std::get<0>(*odd));
    ASSERT_NE(std::get<1>(*odd), nullptr);
    EXPECT_EQ(std::get<1>(*odd)->code(), platform::URLError::badServerResponse);

    // The first answer is full, the second has only an id, and the third is an error.
    graph.script("GET", "/v1.0/me/drive",
                 {reply(200, {{"id", "d1"}, {"name", "OneDrive"}, {"createdDateTime", "2020-01-01T00:00:00Z"},
                              {"quota", {{"total", 100}, {"remaining", 40}}}}),
                  reply(200, {{"id", "d1"}}), graphError(401, "expired")});
    auto storage = [&] {
        auto r = awaitCompletion<VolumeObjectRef>([&](auto done) { provider->storageProperties(done); });
        return r ? std::get<0>(*r) : nullptr;
    };
    auto full = storage();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->totalCapacity(), 100);
    EXPECT_EQ(full->availableCapacity(), 40);
    EXPECT_EQ(full->name(), "OneDrive");
    EXPECT_EQ(full->uuid(), "d1");
    EXPECT_EQ(full->url()->absoluteString(), graph.url("/v1.0/me/drive"));
    EXPECT_TRUE(full->creationDate());
    auto bare = storage();
    ASSERT_TRUE(bare);
    // Without a quota the total reads as -1 and the available space as 0.
    EXPECT_EQ(bare->totalCapacity(), -1);
    EXPECT_EQ(bare->availableCapacity(), 0);
    EXPECT_FALSE(storage()) << "an error page is no volume";
}

// The provider probes the drive root with HEAD. Only a 200 counts as reachable; a 204 is
// unreachable but not an error, and the other statuses come back as OneDrive errors with an empty
// path.
TEST_F(OneDriveGraph, Reachability) {
    struct Case {
        int status;
        bool reachable;
        std::optional<int> errorStatus;
    };
    // 302 without a Location stays the final answer.
    const std::vector<Case> cases = {{200, true, std::nullopt}, {204, false, std::nullopt}, {302, false, 302},
                                     {401, false, 401},          {501, false, 501}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        graph.script("GET", drive + "root", {FakeHTTPServer::answer(c.status)});
        auto r = awaitCompletion<bool, ErrorRef>([&](auto done) { provider->isReachable(done); });
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<0>(*r), c.reachable);
        if (!c.errorStatus) {
            EXPECT_EQ(std::get<1>(*r), nullptr);
            continue;
        }
        ASSERT_TRUE(asOneDrive(std::get<1>(*r)));
        EXPECT_EQ(asOneDrive(std::get<1>(*r))->statusCode(), *c.errorStatus);
        EXPECT_EQ(asOneDrive(std::get<1>(*r))->path(), "");
    }
    EXPECT_EQ(graph.requests().back().method, "HEAD");
    EXPECT_EQ(graph.requests().back().header("Authorization"), "Bearer tok-9");

    // No answer at all reads as status 400; why there was none stays beneath it.
    int closedPort = 0;
    {
        FakeHTTPServer gone;
        closedPort = gone.port();
    }
    // This provider has no credential; the request fails before any answer can arrive.
    auto unreachable = OneDriveFileProvider::make(std::nullopt, URL::parse("http://127.0.0.1:" + std::to_string(closedPort)));
    auto r = awaitCompletion<bool, ErrorRef>([&](auto done) { unreachable->isReachable(done); });
    ASSERT_TRUE(r);
    EXPECT_FALSE(std::get<0>(*r));
    ASSERT_TRUE(asOneDrive(std::get<1>(*r)));
    EXPECT_EQ(asOneDrive(std::get<1>(*r))->statusCode(), 400);
    ASSERT_NE(std::get<1>(*r)->underlyingError(), nullptr);
    // The transport failure survives as the underlying error, in NSURLErrorDomain.
    EXPECT_EQ(std::get<1>(*r)->underlyingError()->domain(), platform::NSURLErrorDomain);
}

// The server returns three names. The provider keeps those the case-insensitive BEGINSWITH
// predicate accepts, so "xyz abc" is dropped, and reports each kept file to the callback in order.
TEST_F(OneDriveGraph, SearchAsksForTheTermAndKeepsWhatThePredicateKeeps) {
    graph.route("GET", drive + "root/search", [](const FakeHTTPServer::Request&) {
        return reply(200, {{"value", {item("abc one"), item("xyz abc"), item("ABC two")}}});
    });
    std::mutex m;
    std::vector<std::string> found;
    auto r = awaitCompletion<std::vector<FileObjectRef>, ErrorRef>([&](auto done) {
        // The path given is not part of the request: every search goes to root/search.
        provider->searchFiles("/ignored", true, platform::Predicate::format("name BEGINSWITH[c] %@", {"abc"}),
                              [&](FileObjectRef f) {
                                  std::lock_guard lock(m);
                                  found.push_back(f->name());
                              },
                              done);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<1>(*r), nullptr);
    EXPECT_EQ(names(std::get<0>(*r)), (std::vector<std::string>{"abc one", "ABC two"}));
    EXPECT_EQ(found, (std::vector<std::string>{"abc one", "ABC two"}));
    const auto sent = graph.requests().back();
    // A recursive search asks for the predicate's term with expand=children.
    EXPECT_EQ(sent.target, drive + "root/search?q=abc&expand=children");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-9");

    // A non-recursive search with an always-true predicate asks for "*" without expand, keeps all
    // three results, and accepts a null callback.
    auto all = awaitCompletion<std::vector<FileObjectRef>, ErrorRef>([&](auto done) {
        provider->searchFiles("/", false, platform::Predicate::value(true), nullptr, done);
    });
    EXPECT_EQ(std::get<0>(*all).size(), 3u);
    EXPECT_EQ(graph.requests().back().target, drive + "root/search?q=*");
}

TEST_F(OneDriveGraph, LinksPropertiesAndThumbnails) {
    // A link reply without a webUrl, or with no link at all, must fail as badServerResponse
    // instead of succeeding with no URL.
    graph.script("POST", drive + "root:/a.jpg:/createLink",
                 {reply(201, {{"link", {{"webUrl", "https://1drv.ms/x"}}}}), reply(200, {{"id", "1"}}), graphError(404, "gone")});
    auto link = [&] {
        return awaitCompletion<std::optional<URL>, FileObjectRef, std::optional<platform::Date>, ErrorRef>(
            [&](auto done) { provider->publicLink("/a.jpg", done); });
    };
    auto made = link();
    ASSERT_TRUE(made);
    EXPECT_EQ(std::get<0>(*made)->absoluteString(), "https://1drv.ms/x");
    EXPECT_EQ(std::get<3>(*made), nullptr);
    const auto sent = graph.requests().back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-9");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // The link is requested as a view link in a JSON body.
    EXPECT_EQ(json::parse(sent.body), (json{{"type", "view"}}));
    auto none = link();
    EXPECT_FALSE(std::get<0>(*none));
    ASSERT_NE(std::get<3>(*none), nullptr) << "no link is no success";
    EXPECT_EQ(std::get<3>(*none)->code(), platform::URLError::badServerResponse);
    auto gone = link();
    ASSERT_TRUE(asOneDrive(std::get<3>(*gone)));
    EXPECT_EQ(asOneDrive(std::get<3>(*gone))->statusCode(), 404);

    // An image's width and height become the single property "Dimensions", written as "4x3".
    graph.script("GET", drive + "root:/a.jpg",
                 {reply(200, {{"id", "1"}, {"name", "a.jpg"}, {"image", {{"width", 4}, {"height", 3}}}}), graphError(404, "gone"),
                  FakeHTTPServer::answer(200, "<html>")});
    auto properties = [&] {
        return awaitCompletion<platform::ValueDictionary, std::vector<std::string>, ErrorRef>(
            [&](auto done) { EXPECT_EQ(provider->propertiesOfFile("/a.jpg", done), nullptr); });
    };
    auto photo = properties();
    EXPECT_EQ(std::get<1>(*photo), std::vector<std::string>{"Dimensions"});
    EXPECT_EQ(std::get<0>(*photo)["Dimensions"], platform::Value("4x3"));
    EXPECT_EQ(std::get<2>(*photo), nullptr);
    auto missing = properties();
    EXPECT_TRUE(std::get<1>(*missing).empty());
    ASSERT_TRUE(asOneDrive(std::get<2>(*missing)));
    EXPECT_EQ(asOneDrive(std::get<2>(*missing))->serverDescription(), "gone");
    auto unreadable = properties();
    ASSERT_NE(std::get<2>(*unreadable), nullptr) << "an unreadable item is no item without properties";
    EXPECT_EQ(std::get<2>(*unreadable)->code(), platform::URLError::badServerResponse);

    // A 40x30 PNG in solid blue, whose pixels the decoded thumbnail is checked against as RGBA.
    const auto png = fixtures::image(AV_CODEC_ID_PNG, 40, 30, fixtures::solid(0, 0, 255));
    // The thumbnail comes from the "medium" size of the item's first thumbnail set. The second
    // answer is only a PNG signature, which must fail as cannotDecodeContentData.
    graph.script("GET", drive + "root:/a.jpg:/thumbnails/0/medium/content",
                 {FakeHTTPServer::answer(200, std::string(png.begin(), png.end()), {}, "image/png"),
                  FakeHTTPServer::answer(200, "\x89PNG", {}, "image/png"), graphError(404, "no thumbnail")});
    auto thumbnail = [&] {
        return awaitCompletion<std::shared_ptr<platform::Image>, ErrorRef>([&](auto done) {
            EXPECT_EQ(provider->thumbnailOfFile("/a.jpg", platform::Size{150, 100}, done), nullptr);
        });
    };
    // The server already scaled it: the image keeps its own size.
    auto decoded = thumbnail();
    ASSERT_TRUE(std::get<0>(*decoded));
    EXPECT_EQ(std::get<0>(*decoded)->size(), (platform::Size{40, 30}));
    EXPECT_EQ(std::get<0>(*decoded)->pixel(20, 15), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(std::get<1>(*decoded), nullptr);
    auto undecoded = thumbnail();
    EXPECT_FALSE(std::get<0>(*undecoded));
    ASSERT_NE(std::get<1>(*undecoded), nullptr);
    EXPECT_EQ(std::get<1>(*undecoded)->code(), platform::URLError::cannotDecodeContentData);
    auto refused = thumbnail();
    ASSERT_TRUE(asOneDrive(std::get<1>(*refused)));
    EXPECT_EQ(asOneDrive(std::get<1>(*refused))->statusCode(), 404);
}

// A reply nesting arrays a million levels deep in a member whose value is copied (2 MB): refused
// as unreadable, and the provider goes on with the next reply.
TEST_F(OneDriveGraph, AReplyNestedTooDeepIsUnreadableAndTheProviderGoesOn) {
    // One million '[' followed by one million ']' make about 2 MB of nesting, placed as the value
    // of the audio title.
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    graph.script("GET", drive + "root:/deep.mp3",
                 {FakeHTTPServer::answer(200, R"({"id":"1","name":"deep.mp3","audio":{"title":)" + deep + "}}", {},
                                         "application/json"),
                  reply(200, {{"id", "1"}, {"name", "deep.mp3"}, {"audio", {{"title", "T"}}}})});
    auto properties = [&] {
        return awaitCompletion<platform::ValueDictionary, std::vector<std::string>, ErrorRef>(
            [&](auto done) { EXPECT_EQ(provider->propertiesOfFile("/deep.mp3", done), nullptr); });
    };
    auto refused = properties();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(std::get<1>(*refused).empty());
    ASSERT_NE(std::get<2>(*refused), nullptr);
    EXPECT_EQ(std::get<2>(*refused)->code(), platform::URLError::badServerResponse);
    // The second answer's audio title becomes the "Title" property, which shows that the provider
    // still reads replies after the refused one.
    auto next = properties();
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<2>(*next), nullptr);
    EXPECT_EQ(std::get<0>(*next)["Title"], platform::Value("T"));
}

// One byte more than the chunk limit (10485760 here) needs two chunks: the server asks for the
// rest from 10485760, and the second chunk carries that single byte.
TEST_F(OneDriveGraph, UploadChunksFollowTheServersRanges) {
    offerSession();
    std::mutex m;
    std::vector<std::string> ranges;
    std::vector<size_t> sizes;
    uploads.route("PUT", "/up", [&](const FakeHTTPServer::Request& r) {
        std::lock_guard lock(m);
        ranges.push_back(r.header("Content-Range").value_or(""));
        sizes.push_back(r.body.size());
        // Only the first chunk gets a 202; every later one is answered as the finished item.
        if (ranges.size() == 1) return reply(202, {{"nextExpectedRanges", {"10485760-"}}});
        return reply(201, {{"id", "new"}, {"name", "u.bin"}});
    });
    const int64_t size = OneDriveFileProvider::uploadChunkLimit + 1;
    platform::Data data(static_cast<size_t>(size), 7);
    ProgressRef progress;
    EXPECT_EQ(write("/u.bin", data, false, &progress), nullptr);
    {
        // The server's threads wrote these; the reply reached us over a socket, which orders nothing.
        std::lock_guard lock(m);
        EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-10485759/10485761", "bytes 10485760-10485760/10485761"}));
        EXPECT_EQ(sizes, (std::vector<size_t>{10485760, 1}));
    }
    ASSERT_TRUE(progress);
    // The progress counts bytes and ends with all of them done.
    EXPECT_EQ(progress->totalUnitCount(), size);
    EXPECT_EQ(progress->completedUnitCount(), size);
    for (const auto& r : uploads.requests()) EXPECT_FALSE(r.header("Authorization")) << "the token left its server";
    const auto session = graph.requests().back();
    EXPECT_EQ(session.header("Authorization"), "Bearer tok-9");
    EXPECT_EQ(session.header("Content-Type"), "application/json");
    // Without overwrite, the session is asked to fail on a name that is in use.
    EXPECT_EQ(json::parse(session.body), (json{{"item", {{"@microsoft.graph.conflictBehavior", "fail"}}}}));
    EXPECT_EQ(recorder->wait(1), std::vector<std::string>{"ok"});
}

// What the user sees, as a sequence: the progress and the delegate's fractions never run back or
// past the whole, also when the service asks again for bytes it was sent, and the progress reads
// finished only once the service has the file.
TEST_F(OneDriveGraph, UploadProgressNeverRunsBackOrPastTheWhole) {
    offerSession();
    // 12 MiB is 12582912 bytes: a full first chunk of 10485760 bytes, then the rest.
    const int64_t size = 12 << 20;
    const struct Case {
        const char* name;
        std::string asked;  // the first chunk's reply asks for this range next
        std::string secondRange;
    } cases[] = {
        {"the rest", "10485760-", "bytes 10485760-12582911/12582912"},
        {"again from the middle", "5242880-", "bytes 5242880-12582911/12582912"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the server's threads, which a reply over a socket does not order with ours.
        auto stored = std::make_shared<std::atomic<bool>>(false);
        uploads.clearRequests();
        // The first chunk is recognised by its exact range. Any other chunk is taken as the last
        // one: stored is set before the 201 is returned, so an observer that sees finished while
        // stored is false caught the progress finishing too early.
        uploads.route("PUT", "/up", [stored, asked = c.asked](const FakeHTTPServer::Request& r) {
            if (r.header("Content-Range") == "bytes 0-10485759/12582912")
                return reply(202, {{"nextExpectedRanges", {asked}}});
            *stored = true;
            return reply(201, {{"id", "new"}});
        });
        {
            // The recorder is shared by both cases, so it is emptied before each one.
            std::lock_guard lock(recorder->mutex);
            recorder->results.clear();
            recorder->fractions.clear();
        }
        struct Seen {
            int64_t completed;
            bool finished, stored;
        };
        std::mutex m;
        std::vector<Seen> seen;
        auto r = awaitCompletion<ErrorRef>([&](auto done) {
            auto progress = provider->writeContents("/u.bin", platform::Data(static_cast<size_t>(size), 5), false, false, done);
            ASSERT_TRUE(progress);
            EXPECT_EQ(progress->totalUnitCount(), size);
            // Only changes to the completed count are recorded, each with whether the progress
            // read finished and whether the server had stored the file by then.
            progress->addObserver([&](platform::Progress& p, platform::Progress::Property changed) {
                if (changed != platform::Progress::Property::completedUnitCount) return;
                std::lock_guard lock(m);
                seen.push_back({p.completedUnitCount(), p.isFinished(), stored->load()});
            });
        });
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<0>(*r), nullptr);
        ASSERT_EQ(recorder->wait(1), std::vector<std::string>{"ok"});
        std::vector<std::string> ranges;
        for (const auto& q : uploads.requests()) ranges.push_back(q.header("Content-Range").value_or(""));
        EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-10485759/12582912", c.secondRange}));

        std::lock_guard lock(m);
        ASSERT_FALSE(seen.empty());
        int64_t last = 0;
        for (const auto& s : seen) {
            EXPECT_GE(s.completed, last) << "ran back";
            EXPECT_LE(s.completed, size) << "passed the whole";
            // Finished may be seen only after the server stored the whole file.
            EXPECT_TRUE(!s.finished || s.stored) << "finished at " << s.completed << " before the service had the file";
            last = s.completed;
        }
        EXPECT_EQ(last, size);
        EXPECT_TRUE(seen.back().finished);

        std::lock_guard told(recorder->mutex);
        ASSERT_FALSE(recorder->fractions.empty());
        float lastFraction = 0;
        for (const float f : recorder->fractions) {
            EXPECT_GE(f, lastFraction) << "ran back";
            EXPECT_LE(f, 1.0f) << "passed the whole";
            lastFraction = f;
        }
        EXPECT_EQ(lastFraction, 1.0f);
    }
}

// Each case writes 10 bytes with overwrite. The table expects these outcomes: a 200 with an id and
// empty ranges counts as done; a closed range "2-4" resends only those three bytes; an error
// object in a 200 becomes a status-400 error with its message; a non-JSON 416 keeps its status and
// body text; an unusable reply, a request for the start again, a start at or past the end, or an
// unreadable start all fail as badServerResponse naming the upload URL.
TEST_F(OneDriveGraph, UploadRepliesAndTheirOutcome) {
    offerSession();
    struct Case {
        const char* name;
        std::vector<FakeHTTPServer::Reply> replies;  // to the chunks, in order
        std::vector<std::string> ranges;
        std::optional<int64_t> urlError;
        std::optional<int> status;
        std::optional<std::string> description;
    };
    const std::string closed = "bytes 2-4/10";
    const std::vector<Case> cases = {
        {"done", {reply(201, {{"id", "1"}})}, {"bytes 0-9/10"}, std::nullopt, std::nullopt, std::nullopt},
        {"empty ranges and an id", {reply(200, {{"nextExpectedRanges", json::array()}, {"id", "1"}})}, {"bytes 0-9/10"},
         std::nullopt, std::nullopt, std::nullopt},
        // A closed range names its last byte.
        {"closed range", {reply(202, {{"nextExpectedRanges", {"2-4"}}}), reply(201, {{"id", "1"}})},
         {"bytes 0-9/10", closed}, std::nullopt, std::nullopt, std::nullopt},
        {"error object", {reply(200, {{"error", {{"message", "quota"}}}})}, {"bytes 0-9/10"}, std::nullopt, 400, "quota"},
        {"error status", {FakeHTTPServer::answer(416, "range")}, {"bytes 0-9/10"}, std::nullopt, 416, "range"},
        {"not json", {FakeHTTPServer::answer(200, "ok")}, {"bytes 0-9/10"}, platform::URLError::badServerResponse, std::nullopt, std::nullopt},
        {"nothing usable", {reply(200, {{"name", "x"}})}, {"bytes 0-9/10"}, platform::URLError::badServerResponse, std::nullopt, std::nullopt},
        {"asks again for the start", {reply(202, {{"nextExpectedRanges", {"0-"}}})}, {"bytes 0-9/10"},
         platform::URLError::badServerResponse, std::nullopt, std::nullopt},
        {"asks beyond the end", {reply(202, {{"nextExpectedRanges", {"10-"}}})}, {"bytes 0-9/10"},
         platform::URLError::badServerResponse, std::nullopt, std::nullopt},
        {"unreadable start at the end", {reply(202, {{"nextExpectedRanges", {"x-"}}})}, {"bytes 0-9/10"},
         platform::URLError::badServerResponse, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uploads.clearRequests();
        uploads.script("PUT", "/up", c.replies);
        const ErrorRef error = write("/u.bin", platform::Data(10, 1), true);
        std::vector<std::string> ranges;
        for (const auto& r : uploads.requests()) ranges.push_back(r.header("Content-Range").value_or(""));
        EXPECT_EQ(ranges, c.ranges);
        if (!c.urlError && !c.status) {
            EXPECT_EQ(error, nullptr);
            continue;
        }
        ASSERT_NE(error, nullptr);
        if (c.urlError) {
            EXPECT_EQ(error->code(), *c.urlError);
            const auto urlError = std::dynamic_pointer_cast<const platform::URLError>(error);
            ASSERT_TRUE(urlError);
            EXPECT_EQ(urlError->failingURL(), URL::parse(uploads.url("/up")));
        } else {
            ASSERT_TRUE(asOneDrive(error));
            EXPECT_EQ(asOneDrive(error)->statusCode(), *c.status);
            EXPECT_EQ(asOneDrive(error)->serverDescription(), c.description);
            EXPECT_EQ(asOneDrive(error)->path(), "/u.bin");
        }
    }
    // Nothing was at the path (the item is not found): the sessions above replaced nothing.
    EXPECT_EQ(json::parse(graph.requests().back().body)["item"]["@microsoft.graph.conflictBehavior"], "fail");
    // An unreadable start continues where the server confirmed; a file that is there is replaced.
    graph.script("GET", drive + "root:/u.bin", {reply(200, item("u.bin"))});
    uploads.clearRequests();
    uploads.script("PUT", "/up", {reply(202, {{"nextExpectedRanges", {"x-"}}}), reply(201, {{"id", "1"}})});
    const int64_t size = OneDriveFileProvider::uploadChunkLimit + 1;
    EXPECT_EQ(write("/u.bin", platform::Data(static_cast<size_t>(size), 2), true), nullptr);
    ASSERT_EQ(uploads.requests().size(), 2u);
    EXPECT_EQ(uploads.requests()[1].header("Content-Range"), "bytes 10485760-10485760/10485761");
    EXPECT_EQ(json::parse(graph.requests().back().body)["item"]["@microsoft.graph.conflictBehavior"], "replace");
}

// The service's answers as they come under load and change: an upload succeeds only when the
// service can hold the whole file, never when it asks past what was sent or makes the item early.
TEST_F(OneDriveGraph, AnUploadTheServiceCannotHoldWholeFails) {
    offerSession();
    const int64_t limit = OneDriveFileProvider::uploadChunkLimit;
    const int64_t mib = 1 << 20;
    struct Case {
        const char* name;
        int64_t size;
        std::vector<FakeHTTPServer::Reply> replies;  // to the chunks, in order
        std::vector<std::string> ranges;
        bool fails;
    };
    // For example, with twoChunks = 10485760 + 2097152, the first range reads "bytes
    // 0-10485759/12582912".
    const auto firstOf = [&](int64_t size) {
        return "bytes 0-" + std::to_string(limit - 1) + "/" + std::to_string(size);
    };
    const int64_t twoChunks = limit + 2 * mib;
    const std::vector<Case> cases = {
        {"a range past what was sent", twoChunks,
         {reply(202, {{"nextExpectedRanges", {std::to_string(limit + mib) + "-"}}}), reply(201, {{"id", "1"}})},
         {firstOf(twoChunks)}, true},
        {"the item after the first of two chunks", twoChunks, {reply(201, {{"id", "1"}})}, {firstOf(twoChunks)}, true},
        {"an item of another size", 10, {reply(201, {{"id", "1"}, {"size", 9}})}, {"bytes 0-9/10"}, true},
        {"the item of the whole size", 10, {reply(201, {{"id", "1"}, {"size", 10}})}, {"bytes 0-9/10"}, false},
        {"the rest asked for, then the item", twoChunks,
         {reply(202, {{"nextExpectedRanges", {std::to_string(limit) + "-"}}}), reply(201, {{"id", "1"}})},
         {firstOf(twoChunks), "bytes " + std::to_string(limit) + "-" + std::to_string(twoChunks - 1) + "/" + std::to_string(twoChunks)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uploads.clearRequests();
        uploads.script("PUT", "/up", c.replies);
        const ErrorRef error = write("/u.bin", platform::Data(static_cast<size_t>(c.size), 4), true);
        std::vector<std::string> ranges;
        for (const auto& r : uploads.requests()) ranges.push_back(r.header("Content-Range").value_or(""));
        EXPECT_EQ(ranges, c.ranges);
        if (!c.fails) {
            EXPECT_EQ(error, nullptr);
            continue;
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), platform::URLError::badServerResponse);
    }
}

TEST_F(OneDriveGraph, UploadSessionsTheServerRefuses) {
    // The three answers are a 409 conflict, a reply without an uploadUrl, and an uploadUrl that is
    // no URL. Each fails before any chunk, and each reaches the delegate as "failed".
    graph.script("POST", drive + "root:/u.bin:/createUploadSession",
                 {graphError(409, "The name is already in use."), reply(200, {{"id", "x"}}), reply(200, {{"uploadUrl", "not a url"}})});
    const ErrorRef conflict = write("/u.bin", platform::Data(3, 1), false);
    ASSERT_TRUE(asOneDrive(conflict));
    EXPECT_EQ(asOneDrive(conflict)->statusCode(), 409);
    EXPECT_EQ(asOneDrive(conflict)->serverDescription(), "The name is already in use.");
    for (int i = 0; i < 2; ++i) {
        const ErrorRef error = write("/u.bin", platform::Data(3, 1), false);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), platform::URLError::badServerResponse);
    }
    EXPECT_EQ(uploads.requests().size(), 0u);
    EXPECT_EQ(recorder->wait(3), (std::vector<std::string>{"failed", "failed", "failed"}));
}

TEST_F(OneDriveGraph, CancellingAnUploadDeletesItsSession) {
    offerSession();
    std::atomic<bool> arrived{false};
    // This is the chunk's route; the handler marks arrival, and its answer is held back by the
    // delay below.
    uploads.route("PUT", "/up", [&](const FakeHTTPServer::Request&) {
        arrived = true;
        auto r = reply(201, {{"id", "1"}});
        r.delay = 2 * ostrane_test::hangLimitSeconds;  // held back until the server stops: the test cancels
        return r;
    });
    // The cancellation is sent to the session's own URL on the upload host, as a DELETE.
    uploads.route("DELETE", "/up", [](const FakeHTTPServer::Request&) { return FakeHTTPServer::answer(204); });
    auto r = awaitCompletion<ErrorRef>([&](auto done) {
        auto progress = provider->writeContents("/u.bin", platform::Data(10, 1), false, false, done);
        ASSERT_TRUE(progress);
        // Cancelling only after the chunk arrived makes sure the session exists and the request is
        // in flight.
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return arrived.load(); }));
        progress->cancel();
    });
    ASSERT_TRUE(r);
    ASSERT_NE(std::get<0>(*r), nullptr);
    EXPECT_EQ(std::get<0>(*r)->code(), platform::URLError::cancelled);
    // The DELETE may come after the completion, so the test waits for it before counting.
    ASSERT_TRUE(uploads.waitForRequests("DELETE"));
    ASSERT_EQ(uploads.count("DELETE"), 1u);
    for (const auto& q : uploads.requests()) EXPECT_FALSE(q.header("Authorization"));
    EXPECT_EQ(recorder->wait(1), std::vector<std::string>{"failed"});
}

TEST_F(OneDriveGraph, UploadsThatNeverStart) {
    // Empty data: the session cannot take it, and the caller hears so.
    auto empty = awaitCompletion<ErrorRef>([&](auto done) {
        // Without data, writeContents returns no progress and reports zeroByteResource through its
        // completion.
        EXPECT_EQ(provider->writeContents("/e.bin", std::nullopt, false, false, done), nullptr);
    });
    ASSERT_TRUE(empty);
    ASSERT_NE(std::get<0>(*empty), nullptr);
    EXPECT_EQ(std::get<0>(*empty)->code(), platform::URLError::zeroByteResource);

    // A local folder, or nothing, is no file to upload.
    const auto folder = std::filesystem::temp_directory_path();
    const std::vector<std::pair<URL, int64_t>> locals = {
        {URL::fileURLWithPath(folder.string(), true), platform::URLError::fileIsDirectory},
        {URL::fileURLWithPath((folder / "onedrive-absent-file").string()), platform::URLError::fileDoesNotExist}};
    for (const auto& [local, code] : locals) {
        auto r = awaitCompletion<ErrorRef>(
            [&](auto done) { EXPECT_EQ(provider->copyItem(local, "/x", false, done), nullptr); });
        ASSERT_TRUE(r);
        ASSERT_NE(std::get<0>(*r), nullptr);
        EXPECT_EQ(std::get<0>(*r)->code(), code);
    }

    // A data source that fails ends the upload before any chunk.
    offerSession();
    auto failing = awaitCompletion<ErrorRef>([&](auto done) {
        // The session is for 5 bytes, and its data source throws a POSIX EIO, which must come back
        // as the error's code.
        provider->createUploadSession("/u.bin", FileOperationType::modify("/u.bin"), 5, false,
                                      [](int64_t, int64_t) -> platform::Data {
                                          platform::throwError(platform::POSIXError::make(EIO));
                                      },
                                      done);
    });
    ASSERT_TRUE(failing);
    ASSERT_NE(std::get<0>(*failing), nullptr);
    EXPECT_EQ(std::get<0>(*failing)->code(), EIO);
    // Fewer bytes than the range says (a file that shrank) are not sent under that range.
    auto shrunk = awaitCompletion<ErrorRef>([&](auto done) {
        // The source returns 2 bytes where 5 were asked for, which must end the upload as
        // requestBodyStreamExhausted.
        provider->createUploadSession("/u.bin", FileOperationType::modify("/u.bin"), 5, false,
                                      [](int64_t, int64_t) { return platform::Data(2, 1); }, done);
    });
    ASSERT_TRUE(shrunk);
    ASSERT_NE(std::get<0>(*shrunk), nullptr);
    EXPECT_EQ(std::get<0>(*shrunk)->code(), platform::URLError::requestBodyStreamExhausted);
    // Neither failing source led to a single PUT.
    EXPECT_EQ(uploads.count("PUT"), 0u);

    // A refusing operation delegate: no progress, no request, no completion.
    class Refuse : public FileOperationDelegate {
    public:
        bool fileProviderShouldStart(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&) override {
            return false;
        }
        bool fileProviderShouldProceed(const std::shared_ptr<FileProviderOperations>&, const ErrorRef&,
                                       const FileOperationType&) override {
            return false;
        }
    };
    auto refuse = std::make_shared<Refuse>();
    provider->setFileOperationDelegate(refuse);
    const auto before = graph.requests().size();
    std::atomic<bool> called{false};
    // The process id keeps the file's name distinct per process.
    const auto file = std::filesystem::temp_directory_path() / ("onedrive-upload-" + std::to_string(::getpid()));
    std::ofstream(file) << "data";
    EXPECT_EQ(provider->writeContents("/v.bin", platform::Data(3, 1), false, false, [&](ErrorRef) { called = true; }), nullptr);
    EXPECT_EQ(provider->copyItem(URL::fileURLWithPath(file.string()), "/v.bin", false, [&](ErrorRef) { called = true; }), nullptr);
    // A completion could come late, so the test waits a quiet period before checking that none
    // came.
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    EXPECT_FALSE(called);
    EXPECT_EQ(graph.requests().size(), before);
    std::filesystem::remove(file);
}

TEST_F(OneDriveGraph, ALocalFileGoesUpRangeByRange) {
    // The route is matched with the space in the name as written.
    graph.route("POST", drive + "root:/up load.bin:/createUploadSession",
                [this](const FakeHTTPServer::Request&) { return reply(200, {{"uploadUrl", uploads.url("/up")}}); });
    uploads.route("PUT", "/up", [](const FakeHTTPServer::Request&) { return reply(201, {{"id", "1"}}); });
    const auto file = std::filesystem::temp_directory_path() / ("onedrive local " + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << "local bytes";
    auto r = awaitCompletion<ErrorRef>([&](auto done) {
        EXPECT_TRUE(provider->copyItem(URL::fileURLWithPath(file.string()), "/up load.bin", true, done));
    });
    // The file is removed before the asserts, so it is removed even when one fails.
    std::filesystem::remove(file);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<0>(*r), nullptr);
    ASSERT_EQ(uploads.requests().size(), 1u);
    EXPECT_EQ(uploads.requests().front().body, "local bytes");
    // All 11 bytes go in one chunk, 0 to 10 of 11.
    EXPECT_EQ(uploads.requests().front().header("Content-Range"), "bytes 0-10/11");
}

TEST_F(OneDriveGraph, AChallengeFromTheUploadHostIsNotAnsweredWithTheToken) {
    offerSession();
    // The upload host challenges for Basic credentials with the provider's own user and password;
    // the provider must give up with the 401 rather than answer.
    uploads.requireBasic("me", "tok-9");
    const ErrorRef error = write("/u.bin", platform::Data(4, 1), false);
    ASSERT_TRUE(asOneDrive(error));
    EXPECT_EQ(asOneDrive(error)->statusCode(), 401);
    // Exactly one challenge was sent, so the provider did not retry with credentials.
    EXPECT_EQ(uploads.challengesSent(), 1);
    for (const auto& r : uploads.requests()) EXPECT_FALSE(r.header("Authorization"));
}

// A redirect to another server that asks for a login: the challenge names that server, so the
// token goes neither there nor, as a Basic password, back to Graph.
TEST_F(OneDriveGraph, AChallengeAfterARedirectIsNotAnsweredWithTheToken) {
    // The item request is sent on to the other server, which then challenges.
    graph.script("GET", drive + "root:/Docs/a", {FakeHTTPServer::answer(302, "", {{"Location", uploads.url("/a")}})});
    uploads.requireBasic("me", "tok-9");
    auto r = awaitCompletion<FileObjectRef, ErrorRef>([&](auto done) { provider->attributesOfItem("/Docs/a", done); });
    ASSERT_TRUE(r);
    EXPECT_FALSE(std::get<0>(*r));
    EXPECT_NE(std::get<1>(*r), nullptr);
    // Each request to Graph carried the token and no other credential.
    for (const auto& q : graph.requests()) EXPECT_EQ(q.header("Authorization"), "Bearer tok-9");
    ASSERT_FALSE(uploads.requests().empty());
    for (const auto& q : uploads.requests()) EXPECT_FALSE(q.header("Authorization"));
}

// A file of exactly the limit goes in one chunk. For limit + 1 = 10485761 bytes, when the server
// then asks for "1-", the chunk is cut both at the limit and at the end, which coincide: bytes 1
// to 10485760.
TEST_F(OneDriveGraph, ChunksNeverPassTheLimitOrTheEnd) {
    offerSession();
    const int64_t limit = OneDriveFileProvider::uploadChunkLimit;
    struct Case {
        const char* name;
        int64_t size;
        std::vector<FakeHTTPServer::Reply> replies;
        std::vector<std::string> ranges;
    };
    const std::vector<Case> cases = {
        {"exactly one chunk", limit, {reply(201, {{"id", "1"}})}, {"bytes 0-10485759/10485760"}},
        // An open range from byte 1 is cut at the limit, and at the end of the data.
        {"open range", limit + 1, {reply(202, {{"nextExpectedRanges", {"1-"}}}), reply(201, {{"id", "1"}})},
         {"bytes 0-10485759/10485761", "bytes 1-10485760/10485761"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uploads.clearRequests();
        uploads.script("PUT", "/up", c.replies);
        EXPECT_EQ(write("/u.bin", platform::Data(static_cast<size_t>(c.size), 3), true), nullptr);
        std::vector<std::string> ranges;
        for (const auto& r : uploads.requests()) {
            ranges.push_back(r.header("Content-Range").value_or(""));
            // No chunk body is larger than the limit.
            EXPECT_LE(static_cast<int64_t>(r.body.size()), limit);
        }
        EXPECT_EQ(ranges, c.ranges);
    }
}

// The service makes an accepted copy later: the copy ends when its monitor says so, and the
// monitor (on another server) never sees the token.
TEST_F(OneDriveGraph, AnAcceptedCopyEndsWhenItsMonitorSaysSo) {
    struct Case {
        const char* name;
        std::vector<FakeHTTPServer::Reply> monitor;  // its answers, in order
        bool fails;
    };
    // A 202 with the given status and 10 percent done, which must be asked about again.
    const auto progress = [](const char* status) { return reply(202, {{"status", status}, {"percentageComplete", 10.0}}); };
    const std::vector<Case> cases = {
        {"completed", {progress("notStarted"), progress("inProgress"), reply(200, {{"status", "completed"}, {"resourceId", "new"}})}, false},
        {"failed", {progress("inProgress"), reply(200, {{"status", "failed"}, {"error", {{"code", "x"}, {"message", "no room"}}}})}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The upload server's request count grows across the cases, so each case counts from its
        // own starting point.
        const std::size_t asked = uploads.count("GET");
        graph.script("POST", drive + "root:/a.txt:/copy",
                     {FakeHTTPServer::answer(202, "", {{"Location", uploads.url("/monitor")}})});
        uploads.script("GET", "/monitor", c.monitor);
        auto r = awaitCompletion<ErrorRef>([&](auto done) { provider->copyItem("/a.txt", "/b.txt", false, done); });
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<0>(*r) != nullptr, c.fails);
        EXPECT_EQ(uploads.count("GET") - asked, c.monitor.size()) << "every answer up to the last was asked for";
    }
    for (const auto& request : uploads.requests()) EXPECT_FALSE(request.header("Authorization")) << request.path;
}

// A busy monitor (429, 503) says when to ask again, in seconds or as an HTTP date: the copy asks no
// sooner; a wait past the copy's own limit leaves it accepted, not known done, at once.
TEST_F(OneDriveGraph, ACopyMonitorWaitsAsLongAsTheServiceAsks) {
    using Clock = std::chrono::system_clock;
    // Formats the time in the HTTP date form in GMT; the day and month names come from the default
    // C locale.
    const auto httpDate = [](Clock::time_point t) {
        const std::time_t seconds = Clock::to_time_t(t);
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(text);
    };
    struct Case {
        const char* name;
        int status;
        std::function<std::pair<std::string, Clock::time_point>(Clock::time_point)> retryAfter;  // the text, and the earliest next ask
        bool done;
    };
    const std::vector<Case> cases = {
        {"429 with seconds", 429, [](Clock::time_point now) { return std::make_pair(std::string("1"), now + std::chrono::seconds(1)); }, true},
        {"503 with seconds", 503, [](Clock::time_point now) { return std::make_pair(std::string(" 2 "), now + std::chrono::seconds(2)); }, true},
        {"503 with a date", 503,
         [&](Clock::time_point now) {
             // The time is cut to whole seconds, since the date text carries no finer time; the
             // earliest next ask then agrees with what the text says.
             const auto at = std::chrono::time_point_cast<std::chrono::seconds>(now) + std::chrono::seconds(2);
             return std::make_pair(httpDate(at), Clock::time_point(at));
         },
         true},
        {"longer than the copy may last", 503, [](Clock::time_point now) { return std::make_pair(std::string("3600"), now); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Asks {
            std::mutex mutex;
            std::vector<Clock::time_point> at;
            Clock::time_point earliest;
        };
        auto asks = std::make_shared<Asks>();
        // The first ask answers busy with Retry-After and records the earliest allowed next ask;
        // any later ask answers "completed".
        uploads.route("GET", "/monitor", [asks, &c](const FakeHTTPServer::Request&) {
            std::lock_guard lock(asks->mutex);
            const auto now = Clock::now();
            asks->at.push_back(now);
            if (asks->at.size() > 1) return reply(200, {{"status", "completed"}, {"resourceId", "new"}});
            const auto [text, earliest] = c.retryAfter(now);
            asks->earliest = earliest;
            return FakeHTTPServer::answer(c.status, "", {{"Retry-After", text}});
        });
        graph.script("POST", drive + "root:/a.txt:/copy", {FakeHTTPServer::answer(202, "", {{"Location", uploads.url("/monitor")}})});
        auto r = awaitCompletion<ErrorRef>([&](auto done) { provider->copyItem("/a.txt", "/b.txt", false, done); });
        ASSERT_TRUE(r);
        std::lock_guard lock(asks->mutex);
        EXPECT_EQ(std::get<0>(*r), nullptr) << "accepted";
        if (!c.done) {
            EXPECT_EQ(asks->at.size(), 1u) << "no ask after a wait past the limit";
            continue;
        }
        ASSERT_EQ(asks->at.size(), 2u);
        // The second ask may not come before the time the service gave.
        EXPECT_GE(asks->at[1], asks->earliest) << "asked again before the service said";
    }
}

// A copy whose monitor stops telling before it is done (here it is gone at once) succeeds as
// accepted; what it made is not known (what is at its destination may be the user's own file,
// which the copy will fail on), so its undo asks for nothing, removes nothing and says so.
TEST_F(OneDriveGraph, TheUndoOfACopyNotKnownDoneRemovesNothing) {
    // This route is here so that an undo which read the destination would show up in the request
    // count.
    graph.route("GET", drive + "root:/b.txt", [](const FakeHTTPServer::Request&) { return reply(200, item("b.txt", "/drive/root:")); });
    graph.script("POST", drive + "root:/a.txt:/copy", {FakeHTTPServer::answer(202, "", {{"Location", uploads.url("/monitor")}})});
    // The monitor is gone at the first ask, so the copy is accepted but not known to be done.
    uploads.script("GET", "/monitor", {graphError(404, "The monitor is gone.")});
    auto manager = std::make_shared<platform::UndoManager>();
    provider->setUndoManager(manager);
    auto r = awaitCompletion<ErrorRef>([&](auto done) { provider->copyItem("/a.txt", "/b.txt", false, done); });
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<0>(*r), nullptr) << "accepted";
    ASSERT_EQ(recorder->wait(1), std::vector<std::string>{"ok"});
    const std::size_t asked = graph.requests().size();
    ASSERT_TRUE(manager->canUndo());
    ASSERT_TRUE(manager->undo());
    // The undo is reported to the delegate as failed, after the copy's own "ok".
    EXPECT_EQ(recorder->wait(2), (std::vector<std::string>{"ok", "failed"}));
    EXPECT_EQ(graph.requests().size(), asked) << "nothing is read or removed";
    EXPECT_EQ(graph.count("DELETE"), 0u);
    // The undo manager is detached again when the test ends.
    provider->setUndoManager(nullptr);
}

// A done monitor may send the asker on to the item it made, which refuses a request without the
// token: being sent on tells the copy is done, so what it made is recorded and its undo removes it.
TEST_F(OneDriveGraph, AMonitorThatSendsTheAskerOnToTheItemEndsTheCopy) {
    // The copy's destination; it answers with an item in the root, and its DELETE route below is
    // what the undo has to reach.
    graph.route("GET", drive + "root:/b.txt", [](const FakeHTTPServer::Request&) { return reply(200, item("b.txt", "/drive/root:")); });
    // The item the monitor sends the asker on to refuses the request, which is sent without the
    // token; the 303 itself already says the copy is done.
    graph.route("GET", "/made", [](const FakeHTTPServer::Request&) { return graphError(401, "No token."); });
    graph.route("DELETE", drive + "root:/b.txt", [](const FakeHTTPServer::Request&) { return FakeHTTPServer::answer(204); });
    graph.script("POST", drive + "root:/a.txt:/copy", {FakeHTTPServer::answer(202, "", {{"Location", uploads.url("/monitor")}})});
    uploads.script("GET", "/monitor", {FakeHTTPServer::answer(303, "", {{"Location", graph.url("/made")}})});
    auto manager = std::make_shared<platform::UndoManager>();
    provider->setUndoManager(manager);
    auto r = awaitCompletion<ErrorRef>([&](auto done) { provider->copyItem("/a.txt", "/b.txt", false, done); });
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<0>(*r), nullptr);
    ASSERT_TRUE(manager->undo());
    // The undo runs asynchronously, so the test waits for its DELETE to arrive.
    EXPECT_TRUE(ostrane_test::waitUntil([&] { return graph.count("DELETE") == 1; })) << "the undo removes the copy";
    provider->setUndoManager(nullptr);
}
