// test-labels: unit
// The WebDAV client's addresses, provider set-up, error texts and tree nodes, without a server.
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "ostrane/ClientFactory.hpp"
#include "ostrane/fileprovider/FileProviderClient.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/FakeHTTPServer.hpp"
#include "ostrane/fileprovider/FileProviderReader.hpp"
#include "ostrane/fileprovider/RangedDownload.hpp"
#include "support/ServerScript.hpp"
#include "support/TempFolder.hpp"
#include "platform/base/Trace.hpp"

#include <mutex>
#include <map>
#include <set>
#include <algorithm>
#include <csignal>
#include <sys/resource.h>

#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <thread>
#include <string>
#include <vector>

using namespace Ostrane;

namespace {

OstraneInfo record(const std::string& host, std::optional<std::int64_t> port = std::nullopt,
                   const std::string& user = "", OstraneType type = OstraneType::webdav) {
    OstraneInfo info(type);
    info.host = host;
    info.port = port;
    info.username = user;
    return info;
}

class Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ostrane_test::useMemoryKeychain(); }
};

OstraneErrorRef loginError(const std::shared_ptr<FileProviderClient>& client) {
    std::promise<OstraneErrorRef> done;
    client->login([&](OstraneErrorRef error) { done.set_value(error); });
    auto future = done.get_future();
    EXPECT_TRUE(ostrane_test::becomesReady(future));
    return future.get();
}

} // namespace

TEST_F(Bridge, ProviderBaseURLs) {
    const std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::optional<std::string>>> table = {
        {"192.168.1.5", 8443, "http://192.168.1.5:8443/"},
        {"nas.local", std::nullopt, "http://nas.local/"},
        {"https://nas.local/dav", std::nullopt, "https://nas.local/dav/"},
        {"HTTPS://nas.local", 8443, "https://nas.local:8443/"},
        {"Http://nas.local:81", 82, "http://nas.local:82/"},
        {"httpd-box", 8080, "http://httpd-box:8080/"},
        {"http-server.lan", std::nullopt, "http://http-server.lan/"},
        {"::1", 8080, "http://[::1]:8080/"},
        {"ftp://nas.local", std::nullopt, std::nullopt},
        {"nas.local", 70000, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"bad host name", std::nullopt, std::nullopt},
    };
    for (const auto& [host, port, expected] : table) {
        SCOPED_TRACE(host);
        auto wrapper = FileProviderWrapper(record(host, port));
        EXPECT_EQ(wrapper.setupProvider(), expected.has_value());
        auto provider = wrapper.fileProvider();
        if (expected) {
            ASSERT_NE(provider, nullptr);
            EXPECT_EQ(provider->baseURL()->absoluteString(), *expected);
            EXPECT_EQ(provider->type(), "WebDAV");
        } else {
            EXPECT_EQ(provider, nullptr);
        }
    }
}

TEST_F(Bridge, FTPProviderBaseURLs) {
    const std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::optional<std::string>>> table = {
        {"192.168.1.5", 2121, "ftp://192.168.1.5:2121/"},
        {"nas.local", std::nullopt, "ftp://nas.local:21/"},
        {"ftp.example.org", std::nullopt, "ftp://ftp.example.org:21/"},
        {"ftp-box", 2121, "ftp://ftp-box:2121/"},
        // The provider's meaning of the schemes: "ftps" implicit TLS (port 990), "ftpes" AUTH TLS.
        {"FTPS://nas.local/media", std::nullopt, "ftps://nas.local:990/media/"},
        {"FtpEs://nas.local", std::nullopt, "ftpes://nas.local:21/"},
        {"ftpes://nas.local:2121", 2122, "ftpes://nas.local:2122/"},
        {"::1", 2121, "ftp://[::1]:2121/"},
        {"http://nas.local", std::nullopt, std::nullopt},
        {"nas.local", 70000, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"bad host name", std::nullopt, std::nullopt},
    };
    for (const auto& [host, port, expected] : table) {
        SCOPED_TRACE(host);
        auto info = record(host, port, " anna ", OstraneType::ftp);
        info.setPassword(std::string("pw"));
        auto wrapper = FileProviderWrapper(info);
        EXPECT_EQ(wrapper.setupProvider(), expected.has_value());
        auto provider = wrapper.fileProvider();
        if (expected) {
            ASSERT_NE(provider, nullptr);
            EXPECT_EQ(provider->baseURL()->absoluteString(), *expected);
            EXPECT_EQ(provider->type(), "FTP");
            ASSERT_TRUE(provider->credential());
            EXPECT_EQ(provider->credential()->user(), "anna");
            EXPECT_EQ(provider->credential()->password(), "pw");
            EXPECT_EQ(provider->dispatch_queue()->isSerial(), true);
        } else {
            EXPECT_EQ(provider, nullptr);
        }
        info.cleanup();
    }
}

TEST_F(Bridge, CredentialsFollowTheTrimmedUserAndTheKeychainAtEachSetUp) {
    auto blank = record("nas.local", std::nullopt, "  \t\n");
    FileProviderWrapper blanks(blank);
    ASSERT_TRUE(blanks.setupProvider());
    EXPECT_EQ(blanks.fileProvider()->credential(), std::nullopt);

    auto anna = record("nas.local", std::nullopt, " anna ");
    anna.setPassword(std::nullopt);
    FileProviderWrapper wrapper(anna);
    ASSERT_TRUE(wrapper.setupProvider());
    auto first = wrapper.fileProvider();
    ASSERT_TRUE(first->credential());
    EXPECT_EQ(first->credential()->user(), "anna");
    EXPECT_EQ(first->credential()->password(), "");

    anna.setPassword("changed");
    ASSERT_TRUE(wrapper.setupProvider());
    auto second = wrapper.fileProvider();
    EXPECT_NE(first, second) << "every set-up makes a new provider";
    EXPECT_EQ(second->credential()->password(), "changed");
    EXPECT_EQ(first->credential()->password(), "") << "a request under way keeps its provider";
    EXPECT_EQ(second->dispatch_queue()->isSerial(), true);
    anna.cleanup();
}

TEST_F(Bridge, AddressCarriesEncodedCredentialsAndThePort) {
    const auto of = *platform::URL::parse("calvora-internal://ID/dav/Movies/a%20b%23%3F%25.mkv");
    const std::vector<std::tuple<OstraneInfo, std::optional<std::string>, std::optional<std::string>>> table = {
        {record("nas.local", 8080, "anna"), "pw", "http://anna:pw@nas.local:8080/dav/Movies/a%20b%23%3F%25.mkv"},
        {record("https://nas.local", 8443, "an:na@x"), "p@ss:/w#rd",
         "https://an%3Ana%40x:p%40ss%3A%2Fw%23rd@nas.local:8443/dav/Movies/a%20b%23%3F%25.mkv"},
        {record("httpd-box", std::nullopt, ""), "pw", "http://httpd-box/dav/Movies/a%20b%23%3F%25.mkv"},
        {record("nas.local", std::nullopt, "anna"), std::nullopt, "http://anna@nas.local/dav/Movies/a%20b%23%3F%25.mkv"},
        {record("nas.local", std::nullopt, "", OstraneType::smb), "pw", std::nullopt},
        {record("nas.local", 2121, "anna", OstraneType::ftp), "p@ss", "ftp://anna:p%40ss@nas.local:2121/dav/Movies/a%20b%23%3F%25.mkv"},
        {record("ftp.example.org", std::nullopt, "", OstraneType::ftp), "pw", "ftp://ftp.example.org/dav/Movies/a%20b%23%3F%25.mkv"},
        // The scheme says what the login did: implicit TLS stays "ftps", which players read so too.
        {record("FTPS://nas.local", std::nullopt, "anna", OstraneType::ftp), "pw",
         "ftps://anna:pw@nas.local/dav/Movies/a%20b%23%3F%25.mkv"},
    };
    for (const auto& [info, password, expected] : table) {
        SCOPED_TRACE(info.host);
        const auto address = FileProviderClient::address(info, password, of);
        EXPECT_EQ(address, expected);
        if (address) {
            const auto parsed = platform::URL::parse(*address);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->path(), "/dav/Movies/a b#?%.mkv");
            EXPECT_EQ(parsed->password(), password && !info.username.empty() ? password : std::nullopt);
        }
    }
    // A name that is not UTF-8 keeps its bytes.
    EXPECT_EQ(FileProviderClient::address(record("nas.local", std::nullopt, ""), std::nullopt,
                                          *platform::URL::parse("calvora-internal://ID/dav/x%E9t%E9.mkv")),
              "http://nas.local/dav/x%E9t%E9.mkv");
    auto client = FileProviderClient::make(record("nas.local", 8080, "anna"));
    EXPECT_EQ(client->userpassword(of), std::nullopt);
}

TEST_F(Bridge, LoginRefusals) {
    struct Case {
        OstraneInfo info;
        std::string error;
    };
    const std::vector<Case> cases = {
        {record("bad host name"), "invalid addresss"},
        {record("nas.local", 0), "invalid addresss"},
        {record("bad host name", std::nullopt, "", OstraneType::ftp), "invalid addresss"},
        {record("http://nas.local", std::nullopt, "", OstraneType::ftp), "invalid addresss"},
        {record("nas.local", std::nullopt, "", OstraneType::sftp), "invalid addresss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info.host);
        auto client = FileProviderClient::make(c.info);
        const auto error = loginError(client);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->description(), c.error);
        EXPECT_FALSE(client->isConnected());
    }
}

TEST_F(Bridge, NoProviderBeforeTheFirstLogin) {
    auto client = FileProviderClient::make(record("nas.local"));
    std::promise<OstraneErrorRef> listed, named, downloaded;
    client->contents(client->baseDirItem(), [&](auto list, auto error) {
        EXPECT_FALSE(list);
        listed.set_value(error);
    });
    client->contents("/", [&](auto names, auto error) {
        EXPECT_FALSE(names);
        named.set_value(error);
    });
    client->download("/a", platform::URL::fileURLWithPath("/tmp/never"),
                     [&](auto error) { downloaded.set_value(error); });
    for (auto* p : {&listed, &named, &downloaded}) {
        auto f = p->get_future();
        ASSERT_TRUE(ostrane_test::becomesReady(f));
        auto error = f.get();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->description(), "file provider not initialized");
    }
    EXPECT_EQ(client->open("/a"), nullptr);
    EXPECT_EQ(client->baseDirItem()->path(), "/");
    EXPECT_EQ(client->baseDir(), "/");
}

TEST_F(Bridge, ConnectionRefusedFailsTheLoginAndResetsTheFlag) {
    const int port = ostrane_test::freeLoopbackPort();
    auto client = FileProviderClient::make(record("127.0.0.1", port, "anna"));
    const auto error = loginError(client);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->description(), "Failed to connect: Could not connect to the server.");
    EXPECT_FALSE(client->isConnected());
}

TEST_F(Bridge, HTMLPagesBecomeText) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>401 Unauthorized</title></head>"
         "<body><h1>Unauthorized</h1><p>This server could not verify\n   that you are authorized.</p><hr>"
         "<address>Apache Server at 127.0.0.1 Port 80</address></body></html>",
         "Unauthorized\nThis server could not verify that you are authorized.\nApache Server at 127.0.0.1 Port 80"},
        {"plain words", "plain words"},
        {"<p>caf&eacute; &amp; &lt;b&gt;</p><script>alert(1)</script>", "café & <b>"},
        {"", "<none>"},
    };
    for (const auto& [html, text] : table)
        EXPECT_EQ(FileProviderClient::plainText(html).value_or("<none>"), text) << html;
}

TEST_F(Bridge, TreeNodesAreNamedByTheResourceNotItsLabel) {
    using namespace RiridOzizevud;
    const std::string body = R"(<D:multistatus xmlns:D="DAV:">
<D:response><D:href>/dav/a.mkv</D:href><D:propstat><D:prop><D:displayname>../../evil</D:displayname>
<D:getcontentlength>7</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/dav/Sub/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/dav/.hidden</D:href></D:response>
</D:multistatus>)";
    const auto responses = DavResponse::parse(body, *platform::URL::parse("http://h/dav/"));
    ASSERT_EQ(responses.size(), 3u);
    auto root = OstraneDirectory::make("/dav/");
    auto file = FileProviderClient::pathComponent(WebDavFileObject(responses[0]), root);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name(), "a.mkv");
    EXPECT_EQ(file->path(), "/dav/a.mkv");
    EXPECT_EQ(std::dynamic_pointer_cast<OstraneFile>(file)->size(), 7);
    auto folder = FileProviderClient::pathComponent(WebDavFileObject(responses[1]), root);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->type(), OstraneFileType::directory);
    EXPECT_FALSE(folder->contents());
    EXPECT_EQ(FileProviderClient::pathComponent(WebDavFileObject(responses[2]), root), nullptr);
}

TEST_F(Bridge, RegistryMakesThisClientForWebDAVRecords) {
    auto client = makeClient(record("nas.local"));
    EXPECT_NE(std::dynamic_pointer_cast<FileProviderClient>(client), nullptr);
    auto ftp = makeClient(record("nas.local", std::nullopt, "", OstraneType::ftp));
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<FileProviderClient>(ftp), nullptr) << "FTP records get their own client";
}

TEST_F(Bridge, TraceLinesCarryNoPassword) {
    std::mutex mutex;
    std::vector<std::string> lines;
    Util::setTraceSink([&](const Util::TraceLine& line) {
        std::lock_guard lock(mutex);
        for (const auto& m : line.messages)
            lines.push_back(line.file + " " + m);
    });
    const int port = ostrane_test::freeLoopbackPort();
    auto info = record("http://anna:Tr4ce-Secret@127.0.0.1", port, "anna");
    info.setPassword(std::string("Key-Secret-9"));
    auto client = FileProviderClient::make(info);
    loginError(client);
    client.reset();
    Util::setTraceSink(nullptr);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("Tr4ce-Secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("Key-Secret-9"), std::string::npos) << line;
    }
    info.cleanup();
}

// A WebDAV stand-in with one folder, /dav/, and one file, /dav/stream.bin, whose size the listing
// states as the test chooses (none, or one whatever the file holds). Its GET serves the file as a
// WebDAV server does: ranges (or not), a strong entity tag per version, the total in Content-Range
// (or one the test makes up), and If-Match and If-Range honoured as the test says. The file can be
// replaced by another version when a request for a given offset comes.
class SizedFileServer {
public:
    using Server = ostrane_test::FakeHTTPServer;
    enum class Conditions { honoured, ifRangeOnly, ignored };

    explicit SizedFileServer(std::string content, const std::string& listedSize = "") : content_(std::move(content)) {
        const auto propfind = [this](const std::string& href, const std::string& props) {
            const std::string body = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
                                     "</D:href><D:propstat><D:prop>" + props +
                                     "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                                     "</D:response></D:multistatus>";
            server.route("PROPFIND", href, [body](const Server::Request&) {
                return Server::answer(207, body, {}, "text/xml; charset=utf-8");
            });
        };
        propfind("/dav/", "<D:resourcetype><D:collection/></D:resourcetype>");
        propfind("/dav/stream.bin", "<D:resourcetype/>" + (listedSize.empty() ? std::string()
                                        : "<D:getcontentlength>" + listedSize + "</D:getcontentlength>"));
        server.route("GET", "/dav/stream.bin", [this](const Server::Request& request) { return get(request); });
    }

    std::shared_ptr<FileProviderClient> loggedInClient() const {
        auto info = record("127.0.0.1", server.port());
        info.baseDir = "/dav/";
        auto client = FileProviderClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        EXPECT_EQ(loginError(client), nullptr);
        return client;
    }

    void ignoreRanges() { std::lock_guard lock(mutex_); ignoreRanges_ = true; }
    /// Entity tags are weak ("W/"), as Apache's for a file younger than a second or dated ahead of
    /// its clock: If-Match with one is refused and If-Range with one gives the whole file.
    void weakTags() { std::lock_guard lock(mutex_); weak_ = true; }
    /// Each answer's Last-Modified is its own Date, a second later than the one before, as Apache
    /// dates a file dated ahead of its clock.
    void dateEachAnswer() { std::lock_guard lock(mutex_); dateEachAnswer_ = true; }
    /// Every ranged answer starts this many seconds after its request (a round trip, or a server
    /// that takes long over each request).
    void delayRanges(double seconds) { std::lock_guard lock(mutex_); delay_ = seconds; }
    void conditions(Conditions conditions) { std::lock_guard lock(mutex_); conditions_ = conditions; }
    /// The total every 206 states ("*" for none) instead of the file's size.
    void stateTotal(std::string total) { std::lock_guard lock(mutex_); total_ = std::move(total); }
    /// Every whole answer breaks off after this many bytes, its whole length announced.
    void breakWholeAnswersAfter(std::size_t bytes) { std::lock_guard lock(mutex_); breakAfter_ = bytes; }
    /// The file becomes `next` (with a new tag) when a request for a range from `offset` arrives.
    void replaceAt(std::int64_t offset, std::string next) {
        std::lock_guard lock(mutex_);
        replaceAt_ = offset;
        next_ = std::move(next);
    }
    /// A request for a range from `offset` is answered with the file's bytes `first`..`last`.
    void misplace(std::int64_t offset, std::int64_t first, std::int64_t last) {
        std::lock_guard lock(mutex_);
        misplaced_[offset] = {first, last};
    }

private:
    Server::Reply get(const Server::Request& request) {
        std::lock_guard lock(mutex_);
        std::optional<std::pair<std::int64_t, std::int64_t>> range;
        if (const auto value = request.header("Range"); value && value->rfind("bytes=", 0) == 0) {
            const auto dash = value->find('-');
            const std::int64_t first = std::stoll(value->substr(6, dash - 6));
            const std::string rest = value->substr(dash + 1);
            range = {first, rest.empty() ? -1 : std::stoll(rest)};
        }
        if (range && replaceAt_ && range->first == *replaceAt_) {
            content_ = std::move(next_);
            tag_ = "\"v" + std::to_string(++version_) + "\"";
            replaceAt_.reset();
        }
        if (ignoreRanges_) range.reset();
        const auto size = static_cast<std::int64_t>(content_.size());
        const std::string tag = (weak_ ? "W/" : "") + tag_;
        Server::Fields fields{{"ETag", tag}};
        if (dateEachAnswer_) {
            const std::string now = "Sun, 13 Dec 2026 05:" + std::to_string(10 + answers_ / 50) + ":" +
                                    std::to_string(10 + answers_ % 50) + " GMT";
            ++answers_;
            fields.emplace_back("Date", now);
            fields.emplace_back("Last-Modified", now);
        }
        // Both compared strongly: a weak tag matches nothing.
        const auto matches = [&](const std::optional<std::string>& sent) { return !weak_ && sent == tag; };
        if (const auto ifMatch = request.header("If-Match");
            ifMatch && !matches(ifMatch) && conditions_ == Conditions::honoured)
            return Server::answer(412, "", fields);
        if (const auto ifRange = request.header("If-Range"); ifRange && !matches(ifRange) && conditions_ != Conditions::ignored)
            range.reset();
        if (!range) {
            auto whole = Server::answer(200, content_, fields, "application/octet-stream");
            if (breakAfter_) whole.dropAfter = breakAfter_;
            return whole;
        }
        if (range->first >= size) {
            fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return Server::answer(416, "", fields);
        }
        auto [first, last] = *range;
        last = last < 0 || last >= size ? size - 1 : last;
        if (const auto it = misplaced_.find(first); it != misplaced_.end()) std::tie(first, last) = it->second;
        fields.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                 (total_.empty() ? std::to_string(size) : total_));
        auto part = Server::answer(206, content_.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1)),
                                   fields, "application/octet-stream");
        part.delay = delay_;
        return part;
    }

    std::mutex mutex_;
    std::string content_;
    std::string tag_ = "\"v1\"";
    int version_ = 1;
    bool ignoreRanges_ = false;
    bool weak_ = false;
    bool dateEachAnswer_ = false;
    int answers_ = 0;
    double delay_ = 0;
    Conditions conditions_ = Conditions::honoured;
    std::string total_;
    std::size_t breakAfter_ = 0;
    std::optional<std::int64_t> replaceAt_;
    std::string next_;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> misplaced_;

public:
    // Declared last so that it goes first: its request threads read the members above.
    mutable ostrane_test::FakeHTTPServer server{ostrane_test::FakeHTTPServer::AnyMethod{}};
};

std::string patterned(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * seed + i / 4093) & 0xFF);
    return content;
}

// What a download to a fresh folder left: its error, and the file when there is one (and nothing
// else: no leftover of the transfer).
struct Downloaded {
    OstraneErrorRef error;
    std::optional<std::string> file;
};

Downloaded download(const std::shared_ptr<FileProviderClient>& client) {
    testsupport::TempFolder folder("ostrane-bridge-download");
    const auto target = folder.path / "film.mkv";
    Downloaded result;
    result.error = *ostrane_test::await<OstraneErrorRef>([&](auto done) {
        client->download("/dav/stream.bin", platform::URL::fileURLWithPath(target.string(), false), done);
    });
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path)) ++entries;
    EXPECT_EQ(entries, std::filesystem::exists(target) ? 1u : 0u) << "a leftover of the transfer";
    if (std::filesystem::exists(target)) {
        std::ifstream in(target, std::ios::binary);
        result.file = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return result;
}

// A server whose GET gives no size for a file (no getcontentlength, no total): a read answers what
// the file has, however much the player asks for, and asking for more than memory could hold is
// no failure.
TEST_F(Bridge, AFileOfUnknownSizeReadsToItsEnd) {
    SizedFileServer dav("0123456789");
    dav.stateTotal("*");
    auto client = dav.loggedInClient();
    auto fd = client->open("/dav/stream.bin");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(client->fileSize(fd), std::nullopt);
    struct Case {
        std::int64_t offset;
        std::ptrdiff_t size;
        std::string bytes;
    };
    const Case cases[] = {
        {0, 4, "0123"},
        {4, 100, "456789"},
        {2, std::numeric_limits<std::ptrdiff_t>::max(), "23456789"},
        {9, std::numeric_limits<std::ptrdiff_t>::max() - 5, "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.size));
        const auto data = client->read(fd, c.offset, c.size);
        ASSERT_TRUE(data);
        EXPECT_EQ(std::string(data->begin(), data->end()), c.bytes);
    }
    client->close(fd);
}

// The size a GET states wins over the listing's (lighttpd lists a link by its own length while
// its GET serves the target): a handle reads the whole file, never a short one as whole.
TEST_F(Bridge, AHandleTakesTheSizeTheGETStates) {
    const std::string content = patterned(3 * (1 << 20) + 5, 11);
    for (const std::string listed : {"10", ""}) {
        SCOPED_TRACE("listed " + listed);
        SizedFileServer dav(content, listed);
        auto client = dav.loggedInClient();
        auto fd = client->open("/dav/stream.bin");
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(client->fileSize(fd), static_cast<std::int64_t>(content.size()));
        const std::string got = ostrane_test::readInSteps(*client, fd, static_cast<std::int64_t>(content.size()) + 10);
        EXPECT_TRUE(got == content) << "got " << got.size() << " bytes";
        client->close(fd);
    }
}

// A server that states a size far beyond what the file holds, in its listing and its answers:
// reads in order fail at once on the short answer, rather than first asking for every chunk up to
// the stated end.
TEST_F(Bridge, AnOverstatedSizeFailsReadsWithoutFloodingTheServer) {
    for (const std::string stated : {"4611686018427387904", "9223372036854775807"}) {
        SCOPED_TRACE(stated);
        SizedFileServer dav("0123456789", stated);
        dav.stateTotal(stated);
        auto client = dav.loggedInClient();
        auto fd = client->open("/dav/stream.bin");
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(client->fileSize(fd), std::stoll(stated));
        dav.server.clearRequests();
        // On a thread of its own, so that a read that never ends fails this test and no other.
        auto read = std::make_shared<std::promise<std::optional<OstraneClient::Bytes>>>();
        std::thread([client, fd, read] {
            read->set_value(client->read(fd, 0, std::numeric_limits<std::ptrdiff_t>::max()));
        }).detach();
        auto answer = read->get_future();
        ASSERT_TRUE(ostrane_test::becomesReady(answer)) << "the read did not end";
        EXPECT_FALSE(answer.get()) << "ten bytes are not the file the server described";
        EXPECT_LE(dav.server.count("GET"), static_cast<std::size_t>(FileProviderReader::chunksAhead + 1));
        client->close(fd);
    }
}

// Large downloads go in windows of ranged requests where the server serves ranges, and in one
// request where it ignores them (a window each would make it send the file again and again). The
// size the listing states only chooses between the two: the answers say how long the file is.
// Either way the file is whole or nothing is placed.
TEST_F(Bridge, LargeDownloadsUseRangesOnlyWhereTheServerServesThem) {
    const std::int64_t chunk = bridge::rangedDownloadWindow;
    const std::string content = patterned(static_cast<std::size_t>(2 * chunk + 12345), 31);
    struct Case {
        const char* what;
        bool ignoreRange;
        std::string listedSize;
        bool broken;
    };
    const std::string exact = std::to_string(content.size());
    const std::string overstated = std::to_string(content.size() + 5 * chunk);
    const Case cases[] = {
        {"ranges served", false, exact, false},
        {"ranges ignored", true, exact, false},
        {"ranges served, listing overstates", false, overstated, false},
        {"ranges ignored, listing overstates", true, overstated, false},
        {"ranges ignored, answer broken off", true, exact, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SizedFileServer dav(content, c.listedSize);
        if (c.ignoreRange) dav.ignoreRanges();
        if (c.broken) dav.breakWholeAnswersAfter(content.size() / 2);
        auto client = dav.loggedInClient();
        dav.server.clearRequests();
        const auto got = download(client);
        if (!c.broken) {
            ASSERT_EQ(got.error, nullptr) << got.error->description();
            EXPECT_TRUE(got.file == content) << "got " << got.file.value_or("").size() << " bytes";
        } else {
            EXPECT_NE(got.error, nullptr);
            EXPECT_FALSE(got.file);
        }
        if (c.ignoreRange) {
            EXPECT_LE(dav.server.count("GET"), 2u) << "the whole file was asked for more than once";
        } else {
            EXPECT_GT(dav.server.count("GET"), 2u) << "no windows";
        }
    }
}

// A server that serves ranges but refuses more than one transfer at a time (503 to every window
// but the first): the download is still had, in one request.
TEST_F(Bridge, ALargeDownloadRefusedInWindowsIsHadInOneRequest) {
    const std::int64_t chunk = bridge::rangedDownloadWindow;
    std::string content = patterned(static_cast<std::size_t>(3 * chunk + 99), 7);
    SizedFileServer dav(content, std::to_string(content.size()));
    using Server = ostrane_test::FakeHTTPServer;
    dav.server.route("GET", "/dav/stream.bin", [&content](const Server::Request& request) {
        const auto range = request.header("Range");
        if (!range) return Server::answer(200, content, {}, "application/octet-stream");
        if (range->rfind("bytes=0-", 0) != 0) return Server::answer(503, "busy");
        const auto last = std::min<std::size_t>(std::stoull(range->substr(8)), content.size() - 1);
        return Server::answer(206, content.substr(0, last + 1),
                              {{"Content-Range", "bytes 0-" + std::to_string(last) + "/" + std::to_string(content.size())},
                               {"ETag", "\"one\""}},
                              "application/octet-stream");
    });
    auto client = dav.loggedInClient();
    const auto got = download(client);
    ASSERT_EQ(got.error, nullptr) << got.error->description();
    EXPECT_TRUE(got.file == content) << "got " << got.file.value_or("").size() << " bytes";
}

// Another client replaces the file, or adds to it, while a download in windows is under way (when
// the fifth window is asked for, after the first is in place): whatever the server makes of the
// conditions the windows carry, the download gives the whole of one version, never a mix.
TEST_F(Bridge, ADownloadGivesOneVersionOfAFileReplacedMeanwhile) {
    const std::int64_t window = bridge::rangedDownloadWindow;
    const auto size = static_cast<std::size_t>(bridge::rangedDownloadWindows * window + 12345);
    const std::string before = patterned(size, 13);
    struct Case {
        const char* what;
        SizedFileServer::Conditions conditions;
        std::string after;
        bool weakTags = false;
        bool wholeAnswers = false;
    };
    const Case cases[] = {
        {"replaced, If-Match honoured", SizedFileServer::Conditions::honoured, patterned(size, 17)},
        {"replaced, If-Range honoured", SizedFileServer::Conditions::ifRangeOnly, patterned(size, 17)},
        {"replaced, conditions ignored", SizedFileServer::Conditions::ignored, patterned(size, 17)},
        {"grown, conditions ignored", SizedFileServer::Conditions::ignored, before + patterned(1 << 20, 19)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SizedFileServer dav(before, std::to_string(size));
        dav.conditions(c.conditions);
        dav.replaceAt(bridge::rangedDownloadWindows * window, c.after);
        auto client = dav.loggedInClient();
        const auto got = download(client);
        ASSERT_EQ(got.error, nullptr) << got.error->description();
        ASSERT_TRUE(got.file);
        EXPECT_TRUE(*got.file == c.after) << "not the new version whole: " << got.file->size() << " bytes, "
                                          << (got.file->compare(0, static_cast<std::size_t>(window), before, 0,
                                                                static_cast<std::size_t>(window)) == 0
                                                  ? "the old version first"
                                                  : "the new version first");
    }
}

// A window answered with another range than asked (the file's start again, or one byte further
// on): its bytes never land at the asked place; the download is had in one request instead.
TEST_F(Bridge, AWindowAnsweredWithAnotherRangeFallsBackToOneRequest) {
    const std::int64_t window = bridge::rangedDownloadWindow;
    const std::string content = patterned(static_cast<std::size_t>(3 * window + 777), 23);
    const std::pair<std::int64_t, std::int64_t> served[] = {{0, window - 1}, {window + 1, 2 * window}};
    for (const auto& [first, last] : served) {
        SCOPED_TRACE("served " + std::to_string(first) + "-" + std::to_string(last));
        SizedFileServer dav(content, std::to_string(content.size()));
        dav.misplace(window, first, last);
        auto client = dav.loggedInClient();
        dav.server.clearRequests();
        const auto got = download(client);
        ASSERT_EQ(got.error, nullptr) << got.error->description();
        EXPECT_TRUE(got.file == content) << "got " << got.file.value_or("").size() << " bytes";
        std::size_t whole = 0;
        for (const auto& request : dav.server.requests())
            if (request.method == "GET" && !request.header("Range")) ++whole;
        EXPECT_EQ(whole, 1u) << "the download was not had in one request";
    }
}

// A full disk under a download in windows reads as it does under any other download.
TEST_F(Bridge, AFullDiskInARangedDownloadIsTheOutOfSpaceError) {
    const std::int64_t window = bridge::rangedDownloadWindow;
    const std::string content = patterned(static_cast<std::size_t>(3 * window), 29);
    std::string texts[2];
    for (const bool ranged : {true, false}) {
        SCOPED_TRACE(ranged ? "in windows" : "in one request");
        SizedFileServer dav(content, std::to_string(content.size()));
        if (!ranged) dav.ignoreRanges();
        auto client = dav.loggedInClient();
        // The process may write no file past 5 MiB: a write beyond fails as on a full disk.
        struct FileSizeLimit {
            rlimit saved{};
            void (*handler)(int) = SIG_DFL;
            FileSizeLimit() {
                ::getrlimit(RLIMIT_FSIZE, &saved);
                handler = std::signal(SIGXFSZ, SIG_IGN);
                rlimit limited = saved;
                limited.rlim_cur = 5 << 20;
                ::setrlimit(RLIMIT_FSIZE, &limited);
            }
            ~FileSizeLimit() {
                ::setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, handler);
            }
        };
        Downloaded got;
        {
            FileSizeLimit limit;
            got = download(client);
        }
        ASSERT_NE(got.error, nullptr);
        EXPECT_FALSE(got.file);
        texts[ranged ? 0 : 1] = got.error->description();
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], platform::CocoaError::make(platform::CocoaError::fileWriteOutOfSpace, "x")->localizedDescription());
}

// A stream read in order runs requests ahead of the reader, none larger than the largest, whether
// the server answers at once or a while after each request; where each answer waits longer than
// the bytes of the requests ahead take, one GET to the end of the file goes on after them. Reads
// here and there ask for exactly their own range.
TEST_F(Bridge, ReadsInOrderRunAheadWithinTheLargestRangeAndRandomReadsAskForTheirOwn) {
    const std::int64_t first = FileProviderReader::chunkSize;
    const std::string content = patterned(static_cast<std::size_t>(10 * first + 99), 37);
    struct Case {
        const char* what;
        double delay;
    };
    // The late server's wait is far longer than the bytes of a window's worth of requests take on a
    // busy machine: that is what turns the stream to one GET, not the machine's speed.
    const Case cases[] = {{"answers at once", 0}, {"each answer a while after its request", 1.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SizedFileServer dav(content, std::to_string(content.size()));
        dav.delayRanges(c.delay);
        auto client = dav.loggedInClient();
        auto fd = client->open("/dav/stream.bin");
        ASSERT_NE(fd, nullptr);
        dav.server.clearRequests();
        EXPECT_TRUE(ostrane_test::readInSteps(*client, fd, static_cast<std::int64_t>(content.size())) == content);
        // The window's requests; where each answer waits longer than the requests ahead take, one GET
        // to the file's end takes over from them.
        std::vector<std::int64_t> lengths;
        std::size_t toTheEnd = 0;
        for (const auto& request : dav.server.requests()) {
            const auto range = request.header("Range");
            ASSERT_TRUE(range);
            const auto dash = range->find('-');
            const std::int64_t last = std::stoll(range->substr(dash + 1));
            const std::int64_t length = last - std::stoll(range->substr(6, dash - 6)) + 1;
            if (last + 1 == static_cast<std::int64_t>(content.size()) && length > FileProviderReader::largestChunkSize)
                ++toTheEnd;
            else
                lengths.push_back(length);
        }
        // Asked for at once, they reach the server in any order.
        std::sort(lengths.begin(), lengths.end());
        ASSERT_FALSE(lengths.empty());
        EXPECT_LE(lengths.back(), FileProviderReader::largestChunkSize);
        // A server answering at once may still be slower over a request than over its bytes.
        EXPECT_LE(toTheEnd, 1u);
        if (c.delay > 0) {
            EXPECT_EQ(toTheEnd, 1u);
        }

        dav.server.clearRequests();
        // None of them inside what the stream's window still holds, nor where the read before ended.
        for (const std::int64_t offset : {std::int64_t{first / 3}, std::int64_t{3 * first + 7}, std::int64_t{5 * first + 1}}) {
            const auto data = client->read(fd, offset, 1000);
            ASSERT_TRUE(data);
            EXPECT_EQ(std::string(data->begin(), data->end()), content.substr(static_cast<std::size_t>(offset), 1000));
        }
        const auto requests = dav.server.requests();
        ASSERT_EQ(requests.size(), 3u) << "one request per read here and there";
        EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(3 * first + 7) + "-" + std::to_string(3 * first + 1006));
        client->close(fd);
    }
}

// A server that answers ranges with the whole file only after the open (another server behind the
// same name, a setting changed): the first whole answer to a range turns the handle to reading on
// from one GET, rather than one whole file per request of its window.
TEST_F(Bridge, AWholeAnswerToARangeTurnsTheHandleToOneRequest) {
    const std::int64_t size = 10 * FileProviderReader::chunkSize + 99;
    const std::string content = patterned(static_cast<std::size_t>(size), 61);
    SizedFileServer dav(content, std::to_string(size));
    auto client = dav.loggedInClient();
    auto fd = client->open("/dav/stream.bin");
    ASSERT_NE(fd, nullptr);
    dav.ignoreRanges();
    dav.server.clearRequests();
    EXPECT_TRUE(ostrane_test::readInSteps(*client, fd, size) == content);
    client->close(fd);
    EXPECT_EQ(dav.server.count("GET"), 2u) << "the first read's own request, then one for the rest";
}

// A player that reads a file's header, or its header and then its index near the end, asks the
// server for about what it reads and holds little afterwards: the read-ahead starts only once
// reads go on in order, and grows only as they do.
TEST_F(Bridge, AHeaderReadAsksForItsOwnRangeAndHoldsLittle) {
    const std::int64_t size = 40 << 20;
    const std::string content = patterned(static_cast<std::size_t>(size), 41);
    constexpr std::int64_t KiB = 1024;
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, std::int64_t>> reads;  // offset, length
        std::int64_t mostHeld;
    };
    const Case cases[] = {
        {"one read of the header", {{0, 64 * KiB}}, 0},
        {"the header, then the index at the end", {{0, 64 * KiB}, {size - 64 * KiB, 64 * KiB}}, 0},
        {"the header in three reads", {{0, 64 * KiB}, {64 * KiB, 64 * KiB}, {128 * KiB, 256 * KiB}}, 16 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SizedFileServer dav(content, std::to_string(size));
        auto client = dav.loggedInClient();
        auto fd = client->open("/dav/stream.bin");
        ASSERT_NE(fd, nullptr);
        dav.server.clearRequests();
        std::int64_t read = 0;
        for (const auto& [offset, length] : c.reads) {
            const auto data = client->read(fd, offset, static_cast<std::ptrdiff_t>(length));
            ASSERT_TRUE(data);
            EXPECT_TRUE(std::string(data->begin(), data->end()) ==
                        content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
            read += length;
        }
        const auto& reader = std::dynamic_pointer_cast<FileProviderFileDescriptor>(fd)->reader;
        EXPECT_LE(reader->heldBytes(), c.mostHeld);
        // What reached the server so far: no more than what was read and what the handle holds.
        std::int64_t asked = 0;
        for (const auto& request : dav.server.requests()) {
            const auto range = request.header("Range");
            ASSERT_TRUE(range);
            const auto dash = range->find('-');
            asked += std::stoll(range->substr(dash + 1)) - std::stoll(range->substr(6, dash - 6)) + 1;
        }
        EXPECT_LE(asked, read + c.mostHeld);
        client->close(fd);
    }
}

// Another program replaces the file between two reads of a handle: whatever the server makes of
// the conditions the reads carry, no read gives a byte of the new file, and the handle's size stays
// the opened file's. A handle opened afterwards reads the new file.
TEST_F(Bridge, AHandleReadsOnlyTheVersionItOpened) {
    const std::int64_t size = 12 << 20;
    const std::string before = patterned(static_cast<std::size_t>(size), 43);
    struct Case {
        const char* what;
        SizedFileServer::Conditions conditions;
        std::string after;
        bool weakTags = false;
        bool wholeAnswers = false;
    };
    const Case cases[] = {
        {"replaced, If-Match honoured", SizedFileServer::Conditions::honoured, patterned(static_cast<std::size_t>(size), 47)},
        {"replaced, If-Range honoured", SizedFileServer::Conditions::ifRangeOnly, patterned(static_cast<std::size_t>(size), 47)},
        {"replaced, conditions ignored", SizedFileServer::Conditions::ignored, patterned(static_cast<std::size_t>(size), 47)},
        {"grown, conditions ignored", SizedFileServer::Conditions::ignored, before + patterned(1 << 20, 53)},
        {"replaced by one of the same size, weak tags", SizedFileServer::Conditions::honoured,
         patterned(static_cast<std::size_t>(size), 47), true},
        {"replaced by one of the same size, weak tags, ranges ignored", SizedFileServer::Conditions::honoured,
         patterned(static_cast<std::size_t>(size), 47), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SizedFileServer dav(before, std::to_string(size));
        dav.conditions(c.conditions);
        if (c.weakTags) dav.weakTags();
        if (c.wholeAnswers) dav.ignoreRanges();
        auto client = dav.loggedInClient();
        auto fd = client->open("/dav/stream.bin");
        ASSERT_NE(fd, nullptr);
        dav.replaceAt(0, c.after);
        // From the start, in order (the read-ahead starts), elsewhere, and back at the start.
        for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{1 << 20}, std::int64_t{9 << 20}, std::int64_t{0}}) {
            const auto data = client->read(fd, offset, 1 << 20);
            if (!data) continue;
            EXPECT_TRUE(std::string(data->begin(), data->end()) == before.substr(static_cast<std::size_t>(offset), 1 << 20))
                << "read at " << offset << " is not the opened file's";
        }
        EXPECT_EQ(client->fileSize(fd), size);
        client->close(fd);

        auto fresh = client->open("/dav/stream.bin");
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(client->fileSize(fresh), static_cast<std::int64_t>(c.after.size()));
        const auto now = client->read(fresh, 1 << 20, 1 << 20);
        ASSERT_TRUE(now);
        EXPECT_TRUE(std::string(now->begin(), now->end()) == c.after.substr(1 << 20, 1 << 20));
        client->close(fresh);
    }
}

namespace {

// A WebDAV stand-in whose folder /dav/ lists `tracks` files, the reply coming one entry every
// `pause` seconds (or, with `stall`, nothing at all for that long before the whole reply).
class TricklingFolderServer {
public:
    using Server = ostrane_test::FakeHTTPServer;

    TricklingFolderServer(int tracks, double pause, double stall = 0) {
        std::string entries;
        for (int i = 1; i <= tracks; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%03d - Track.flac", i);
            entries += "<D:response><D:href>/dav/" + std::string(name) +
                       "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>1</D:getcontentlength>"
                       "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
        }
        const std::size_t entryBytes = entries.size() / static_cast<std::size_t>(tracks);
        const std::string folder = "<D:response><D:href>/dav/</D:href><D:propstat><D:prop><D:resourcetype>"
                                   "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                                   "</D:propstat></D:response>";
        const std::string head = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
        const std::string tail = "</D:multistatus>";
        server.route("PROPFIND", "/dav/", [=](const Server::Request& request) {
            if (request.header("Depth").value_or("") == "0")
                return Server::answer(207, head + folder + tail, {}, "text/xml; charset=utf-8");
            auto reply = Server::answer(207, head + folder + entries + tail, {}, "text/xml; charset=utf-8");
            reply.delay = stall;
            if (pause > 0) {
                reply.dripBytes = entryBytes;
                reply.dripInterval = pause;
            }
            return reply;
        });
    }

    std::shared_ptr<FileProviderClient> loggedInClient(std::chrono::milliseconds limit) const {
        auto info = record("127.0.0.1", server.port());
        info.baseDir = "/dav/";
        auto client = FileProviderClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        EXPECT_EQ(loginError(client), nullptr);
        client->setTimeout(limit);
        return client;
    }

    mutable Server server{Server::AnyMethod{}};
};

using Names = std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>;
using Tree = std::pair<std::optional<std::vector<std::shared_ptr<OstranePathComponent>>>, OstraneErrorRef>;

// Both listings of a folder, as counts of entries, or the error's text.
std::pair<std::string, std::string> bothListings(const std::shared_ptr<FileProviderClient>& client) {
    const auto text = [](const auto& listing) -> std::string {
        if (!listing) return "no answer";
        if (listing->second) return listing->second->localizedDescription();
        return listing->first ? std::to_string(listing->first->size()) + " entries" : "nothing";
    };
    const auto names = ostrane_test::await<Names>([&](auto done) {
        client->contents("/dav/", [done](auto names, auto error) { done({std::move(names), std::move(error)}); });
    });
    const auto tree = ostrane_test::await<Tree>([&](auto done) {
        client->contents(OstraneDirectory::make("/dav/"), [done](auto items, auto error) { done({std::move(items), std::move(error)}); });
    });
    return {text(names), text(tree)};
}

} // namespace

// The time limit bounds a pause of the server, not the whole listing: a folder whose entries keep
// coming is listed whole however long it takes, and a server that sends nothing fails in time.
TEST_F(Bridge, AListingFailsOnlyWhenTheServerStandsStill) {
    struct Case {
        const char* what;
        int tracks;
        double pause;
        double stall;
        std::string expected;
    };
    const Case cases[] = {
        {"entries arriving for three times the limit", 30, 0.1, 0, "30 entries"},
        {"a server silent past the limit", 3, 0, 30, "The request timed out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TricklingFolderServer folder(c.tracks, c.pause, c.stall);
        const auto [names, tree] = bothListings(folder.loggedInClient(std::chrono::seconds(1)));
        EXPECT_EQ(names, c.expected);
        EXPECT_EQ(tree, c.expected);
    }
}

// Ordinary servers the handle reads from, whatever their answers leave out: one that answers every
// range with the whole file (Apache with "MaxRanges none"), one whose tags are weak, one that dates
// each answer with its own time (a file dated ahead of its clock). In order, after seeks, and on
// after them, every read gives the file's bytes.
TEST_F(Bridge, AHandleReadsTheFileFromEveryOrdinaryServer) {
    const std::int64_t size = 9 << 20;
    const std::string content = patterned(static_cast<std::size_t>(size), 59);
    struct Case {
        const char* what;
        bool wholeAnswers, weakTags, dateEachAnswer;
    };
    const Case cases[] = {
        {"ranges answered with the whole file", true, false, false},
        {"weak tags", false, true, false},
        {"weak tags, ranges answered with the whole file", true, true, false},
        {"each answer dated with its own time, weak tags", false, true, true},
        {"each answer dated with its own time, strong tags", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SizedFileServer dav(content, std::to_string(size));
        if (c.wholeAnswers) dav.ignoreRanges();
        if (c.weakTags) dav.weakTags();
        if (c.dateEachAnswer) dav.dateEachAnswer();
        auto client = dav.loggedInClient();
        auto fd = client->open("/dav/stream.bin");
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(client->fileSize(fd), size);
        for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{1 << 20}, std::int64_t{2 << 20}, std::int64_t{3 << 20},
                                          std::int64_t{7 << 20}, std::int64_t{100}, std::int64_t{100 + (1 << 20)},
                                          size - 1000}) {
            const auto data = client->read(fd, offset, 1 << 20);
            ASSERT_TRUE(data) << "read at " << offset;
            EXPECT_TRUE(std::string(data->begin(), data->end()) ==
                        content.substr(static_cast<std::size_t>(offset), 1 << 20))
                << "read at " << offset;
        }
        client->close(fd);
    }
}
