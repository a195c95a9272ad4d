// test-labels: unit http
// Ranged reads placed by the server's own Content-Range, and reads tied to one version of a file,
// against a scripted peer (no real server answers a range it was not asked for).
#include "fileprovider/core/test_http_provider.hpp"

#include "fileprovider/core/FileVersion.hpp"
#include "support/FakeHTTPServer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

using namespace fptest;
using ostrane_test::FakeHTTPServer;
using platform::Data;

namespace {

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

std::string numbered(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

struct ByteRanges : ::testing::Test {
    FakeHTTPServer server;
    std::shared_ptr<TestHTTPProvider> provider = TestHTTPProvider::make(server.url("/base"));

    // What a streamed read handed on: the bytes, whether every piece came at its true position,
    // and the error it ended with.
    struct Streamed {
        std::string bytes;
        bool positionsTrue = true;
        ErrorRef error;
    };
    Streamed stream(int64_t offset, int64_t length, const std::optional<FileVersion>& version = std::nullopt) {
        auto mutex = std::make_shared<std::mutex>();
        auto got = std::make_shared<Streamed>();
        auto onPiece = [mutex, got, next = std::make_shared<int64_t>(offset)](int64_t position, const Data& piece) {
            std::lock_guard lock(*mutex);
            got->positionsTrue = got->positionsTrue && position == *next;
            *next += static_cast<int64_t>(piece.size());
            got->bytes += text(piece);
        };
        Awaited<ErrorRef> done;
        if (version)
            provider->contents("/r.bin", offset, length, *version, nullptr, onPiece, done.handler());
        else
            provider->contents("/r.bin", offset, length, nullptr, onPiece, done.handler());
        EXPECT_TRUE(done.wait());
        std::lock_guard lock(*mutex);
        got->error = std::get<0>(done.result());
        return *got;
    }
};

TEST(ContentRange, ParsesOnlyWhatNamesARange) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    const std::vector<std::pair<std::string, std::optional<std::tuple<int64_t, int64_t, int64_t>>>> table = {
        {"bytes 0-499/1234", std::tuple{0, 499, 1234}},
        {"bytes 500-999/*", std::tuple{500, 999, -1}},
        {"BYTES 5-5/6", std::tuple{5, 5, 6}},
        {"  bytes   10-19/20 ", std::tuple{10, 19, 20}},
        {"bytes 0-" + std::to_string(max - 1) + "/" + std::to_string(max), std::tuple{0, max - 1, max}},
        {"bytes */1234", std::nullopt},
        {"bytes 5-4/10", std::nullopt},
        {"bytes 0-10/10", std::nullopt},
        {"bytes 0-99999999999999999999/*", std::nullopt},
        {"bytes -1-5/10", std::nullopt},
        {"bytes +1-5/10", std::nullopt},
        {"bytes 0-5", std::nullopt},
        {"bytes 0-5/", std::nullopt},
        {"bytes=0-5/10", std::nullopt},
        {"items 0-5/10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, expected] : table) {
        SCOPED_TRACE(value);
        const auto range = parseContentRange(value);
        ASSERT_EQ(range.has_value(), expected.has_value());
        if (!range) continue;
        EXPECT_EQ(range->first, std::get<0>(*expected));
        EXPECT_EQ(range->last, std::get<1>(*expected));
        EXPECT_EQ(range->total, std::get<2>(*expected));
    }
}

// A server answers a range with the one it chooses: its bytes are placed where its Content-Range
// says, and an answer that holds nothing of the asked start fails, in both forms of the read.
TEST_F(ByteRanges, AnAnswerIsPlacedByItsOwnRange) {
    const std::string file = numbered(20000);
    struct Case {
        const char* what;
        int64_t offset, length;
        std::optional<std::pair<int64_t, int64_t>> served;  // none: a 206 without Content-Range
        std::optional<std::string> expected;                 // none: the read fails
    };
    const Case cases[] = {
        {"as asked", 1000, 500, std::pair{1000, 1499}, file.substr(1000, 500)},
        {"from earlier, over the range", 1000, 500, std::pair{0, 1999}, file.substr(1000, 500)},
        {"from earlier, ending inside it", 1000, 500, std::pair{500, 1199}, file.substr(1000, 200)},
        {"the file's start instead", 8192, 4096, std::pair{0, 4095}, std::nullopt},
        {"one byte further on", 1000, 500, std::pair{1001, 1500}, std::nullopt},
        {"without Content-Range", 1000, 500, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("GET", "/base/r.bin", [&](const FakeHTTPServer::Request&) {
            if (!c.served) return FakeHTTPServer::answer(206, file.substr(1000, 500), {}, "application/octet-stream");
            const auto [first, last] = *c.served;
            return FakeHTTPServer::answer(
                206, file.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)),
                {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                       std::to_string(file.size())}},
                "application/octet-stream");
        });
        Awaited<std::optional<Data>, ErrorRef> read;
        provider->contents("/r.bin", c.offset, c.length, read.handler());
        ASSERT_TRUE(read.wait());
        const auto& [data, error] = read.result();
        const auto streamed = stream(c.offset, c.length);
        if (c.expected) {
            ASSERT_EQ(error, nullptr) << error->localizedDescription();
            EXPECT_EQ(text(data.value_or(Data{})), *c.expected);
            EXPECT_EQ(streamed.error, nullptr);
            EXPECT_EQ(streamed.bytes, *c.expected);
            EXPECT_TRUE(streamed.positionsTrue);
        } else {
            EXPECT_FALSE(data);
            EXPECT_NE(error, nullptr);
            EXPECT_NE(streamed.error, nullptr);
            EXPECT_EQ(streamed.bytes, "") << "no byte of a misplaced answer is handed on";
        }
    }
}

// A read tied to one version asks for it alone where its validator lets it, and an answer of
// another version (whatever the server made of the conditions) fails with the precondition error
// before any byte is handed on. A weak tag binds nothing (a server compares If-Match and If-Range
// strongly) but is evidence all the same; an answer of the same version is read, a whole file too.
TEST_F(ByteRanges, ATiedReadTakesOnlyItsVersion) {
    const std::string file = numbered(10000);
    const std::string grown = file + numbered(100);
    const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
    enum class Bound { byTag, byDate, not_ };
    struct Case {
        const char* what;
        FileVersion version;
        int status;
        std::string etag, lastModified, content;
        bool succeeds;
        Bound bound;
    };
    const Case cases[] = {
        {"same version", {"\"v1\"", std::nullopt, 10000}, 206, "\"v1\"", date, file, true, Bound::byTag},
        {"by date", {std::nullopt, date, 10000}, 206, "", date, file, true, Bound::byDate},
        {"refused by If-Match", {"\"v1\"", std::nullopt, 10000}, 412, "\"v2\"", date, file, false, Bound::byTag},
        {"whole new file for If-Range", {"\"v1\"", std::nullopt, 10000}, 200, "\"v2\"", date, file, false, Bound::byTag},
        {"another tag, conditions ignored", {"\"v1\"", std::nullopt, 10000}, 206, "\"v2\"", date, file, false, Bound::byTag},
        {"another date", {std::nullopt, date, 10000}, 206, "", "Wed, 02 Dec 2026 10:00:00 GMT", file, false, Bound::byDate},
        {"same tag, grown", {"\"v1\"", std::nullopt, 10000}, 206, "\"v1\"", date, grown, false, Bound::byTag},
        {"whole file of the same version (no ranges served)", {"\"v1\"", std::nullopt, 10000}, 200, "\"v1\"", date, file,
         true, Bound::byTag},
        {"whole file of another size", {"\"v1\"", std::nullopt, 10000}, 200, "\"v1\"", date, grown, false, Bound::byTag},
        {"same weak tag", {"W/\"v1\"", std::nullopt, 10000}, 206, "W/\"v1\"", date, file, true, Bound::not_},
        {"weak tag grown strong past its first second", {"W/\"v1\"", std::nullopt, 10000}, 206, "\"v1\"", date, file, true,
         Bound::not_},
        {"another weak tag, same size", {"W/\"v1\"", std::nullopt, 10000}, 206, "W/\"v2\"", date, file, false, Bound::not_},
        {"weak tag, whole file of the same version", {"W/\"v1\"", std::nullopt, 10000}, 200, "W/\"v1\"", date, file, true,
         Bound::not_},
        {"weak tag, whole file of another version", {"W/\"v1\"", std::nullopt, 10000}, 200, "W/\"v2\"", date, file, false,
         Bound::not_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearRequests();
        server.route("GET", "/base/r.bin", [&](const FakeHTTPServer::Request&) {
            FakeHTTPServer::Fields fields{{"Last-Modified", c.lastModified}};
            if (!c.etag.empty()) fields.emplace_back("ETag", c.etag);
            if (c.status == 206)
                fields.emplace_back("Content-Range", "bytes 100-299/" + std::to_string(c.content.size()));
            const std::string body = c.status == 206 ? c.content.substr(100, 200) : c.status == 200 ? c.content : "";
            return FakeHTTPServer::answer(c.status, body, fields, "application/octet-stream");
        });
        const auto streamed = stream(100, 200, c.version);
        if (c.succeeds) {
            EXPECT_EQ(streamed.error, nullptr);
            EXPECT_EQ(streamed.bytes, file.substr(100, 200));
        } else {
            const auto* error = dynamic_cast<const FileProviderHTTPError*>(streamed.error.get());
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->statusCode(), 412);
            EXPECT_EQ(streamed.bytes, "");
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& sent = requests.front();
        EXPECT_EQ(sent.header("Range"), "bytes=100-299");
        switch (c.bound) {
        case Bound::byTag:
            EXPECT_EQ(sent.header("If-Match"), c.version.entityTag);
            EXPECT_EQ(sent.header("If-Range"), c.version.entityTag);
            break;
        case Bound::byDate:
            EXPECT_EQ(sent.header("If-Unmodified-Since"), date);
            EXPECT_EQ(sent.header("If-Range"), date);
            break;
        case Bound::not_:
            EXPECT_FALSE(sent.header("If-Match"));
            EXPECT_FALSE(sent.header("If-Range"));
            EXPECT_FALSE(sent.header("If-Unmodified-Since"));
            break;
        }
    }
}

// What an answer says of its version: its tag, weak or strong; its date only where the date lies a
// second or more before the answer's own (Apache sends its own time for a file dated ahead of its
// clock); a 206 states its total, a 200 its length.
TEST(FileVersionOf, ReadsTheAnswersValidatorsAndSize) {
    const auto url = platform::URL::parse("http://h/f");
    const auto of = [&](int status, platform::HTTPURLResponse::HeaderFields fields) {
        return FileVersion::of(platform::HTTPURLResponse(url, status, std::move(fields)));
    };
    auto v = of(206, {{"ETag", "\"a\""}, {"Last-Modified", "x"}, {"Content-Range", "bytes 0-0/77"}});
    EXPECT_EQ(v.entityTag, "\"a\"");
    EXPECT_EQ(v.lastModified, "x");
    EXPECT_EQ(v.size, 77);
    EXPECT_TRUE(v.tiesRanges());
    EXPECT_TRUE(v.hasStrongTag());
    v = of(206, {{"ETag", "W/\"a\""}, {"Content-Range", "bytes 0-0/*"}});
    EXPECT_EQ(v.entityTag, "W/\"a\"");
    EXPECT_FALSE(v.hasStrongTag());
    EXPECT_EQ(v.size, -1);
    EXPECT_TRUE(v.tiesRanges());
    v = of(200, {{"Content-Length", "1048576"}});
    EXPECT_EQ(v.size, 1048576);
    EXPECT_FALSE(v.tiesRanges());

    struct Case {
        const char* what;
        std::string date, lastModified;
        bool kept;
    };
    const Case cases[] = {
        {"a day before its answer", "Sun, 13 Dec 2026 05:36:50 GMT", "Sat, 12 Dec 2026 05:36:50 GMT", true},
        {"a second before", "Sun, 13 Dec 2026 05:36:51 GMT", "Sun, 13 Dec 2026 05:36:50 GMT", true},
        {"the answer's own time (a file dated ahead)", "Sun, 13 Dec 2026 05:36:50 GMT", "Sun, 13 Dec 2026 05:36:50 GMT", false},
        {"after its answer", "Sun, 13 Dec 2026 05:36:50 GMT", "Mon, 14 Dec 2026 05:36:50 GMT", false},
        {"an answer without a date", "", "Sun, 13 Dec 2026 05:36:50 GMT", true},
        {"a date that cannot be read", "Sun, 13 Dec 2026 05:36:50 GMT", "yesterday", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::HTTPURLResponse::HeaderFields fields{{"ETag", "W/\"a\""}, {"Last-Modified", c.lastModified},
                                                       {"Content-Range", "bytes 0-0/77"}};
        if (!c.date.empty()) fields.emplace_back("Date", c.date);
        v = of(206, fields);
        EXPECT_EQ(v.lastModified.has_value(), c.kept);
        platform::URLRequest request(url);
        v.entityTag.reset();
        v.bind(request);
        EXPECT_EQ(request.value("If-Unmodified-Since").has_value(), c.kept);
    }
}

// A file dated ahead of the server's clock: every answer gives its own time as the date, the same
// tag and size. Each is the version the first described; another tag or size is not.
TEST(FileVersionOf, ADateThatMovesWithEveryAnswerIsNoNewVersion) {
    const auto url = platform::URL::parse("http://h/f");
    const auto answer = [&](const std::string& time, const std::string& tag, const std::string& total) {
        return platform::HTTPURLResponse(url, 206, {{"Date", time}, {"Last-Modified", time}, {"ETag", tag},
                                                    {"Content-Range", "bytes 0-0/" + total}});
    };
    const auto first = FileVersion::of(answer("Sun, 13 Dec 2026 05:36:43 GMT", "W/\"5b8d80-662916d3d17b4\"", "6000000"));
    EXPECT_TRUE(first.describes(answer("Sun, 13 Dec 2026 05:36:44 GMT", "W/\"5b8d80-662916d3d17b4\"", "6000000")));
    EXPECT_TRUE(first.describes(answer("Mon, 14 Dec 2026 05:36:44 GMT", "\"5b8d80-662916d3d17b4\"", "6000000")));
    EXPECT_FALSE(first.describes(answer("Sun, 13 Dec 2026 05:36:44 GMT", "W/\"5b8d80-662916d3d17b5\"", "6000000")));
    EXPECT_FALSE(first.describes(answer("Sun, 13 Dec 2026 05:36:44 GMT", "W/\"5b8d80-662916d3d17b4\"", "6000001")));
    // A date that named a version: any other date afterwards is a file changed since.
    const auto dated = FileVersion::of(platform::HTTPURLResponse(
        url, 206, {{"Date", "Sun, 13 Dec 2026 05:36:43 GMT"}, {"Last-Modified", "Sat, 12 Dec 2026 05:36:43 GMT"},
                   {"Content-Range", "bytes 0-0/6000000"}}));
    EXPECT_FALSE(dated.describes(answer("Sun, 13 Dec 2026 05:36:44 GMT", "W/\"x\"", "6000000")));
}

}  // namespace
