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

// A WebDAV stand-in with one folder, /dav/, and one file whose size the test chooses: none, or one
// the server states whatever the file holds.
class SizedFileServer {
public:
    explicit SizedFileServer(const std::string& content, const std::string& statedSize = "") {
        const auto propfind = [this](const std::string& href, const std::string& props) {
            const std::string body = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
                                     "</D:href><D:propstat><D:prop>" + props +
                                     "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                                     "</D:response></D:multistatus>";
            server.route("PROPFIND", href, [body](const ostrane_test::FakeHTTPServer::Request&) {
                return ostrane_test::FakeHTTPServer::answer(207, body, {}, "text/xml; charset=utf-8");
            });
        };
        propfind("/dav/", "<D:resourcetype><D:collection/></D:resourcetype>");
        propfind("/dav/stream.bin", "<D:resourcetype/>" + (statedSize.empty() ? std::string()
                                        : "<D:getcontentlength>" + statedSize + "</D:getcontentlength>"));
        server.putFile("/dav/stream.bin", content);
    }
    std::shared_ptr<FileProviderClient> loggedInClient() const {
        auto info = record("127.0.0.1", server.port());
        info.baseDir = "/dav/";
        auto client = FileProviderClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        EXPECT_EQ(loginError(client), nullptr);
        return client;
    }

    ostrane_test::FakeHTTPServer server{ostrane_test::FakeHTTPServer::AnyMethod{}};
};

// A server that gives no size for a file (no getcontentlength): a read answers what the file has,
// however much the player asks for, and asking for more than memory could hold is no failure.
TEST_F(Bridge, AFileOfUnknownSizeReadsToItsEnd) {
    SizedFileServer dav("0123456789");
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

// A server that states a size far beyond what the file holds: reads in order fail at once on the
// short answer, rather than first asking for every chunk up to the stated end.
TEST_F(Bridge, AnOverstatedSizeFailsReadsWithoutFloodingTheServer) {
    for (const std::string stated : {"4611686018427387904", "9223372036854775807"}) {
        SCOPED_TRACE(stated);
        SizedFileServer dav("0123456789", stated);
        auto client = dav.loggedInClient();
        auto fd = client->open("/dav/stream.bin");
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(client->fileSize(fd), std::stoll(stated));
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
// request where it ignores them (a window each would make it send the file again and again). Either
// way the file is whole or nothing is placed: a size the listing overstates fails the download.
TEST_F(Bridge, LargeDownloadsUseRangesOnlyWhereTheServerServesThem) {
    const std::int64_t chunk = bridge::rangedDownloadWindow;
    std::string content(static_cast<std::size_t>(2 * chunk + 12345), '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
    struct Case {
        const char* what;
        bool ignoreRange;
        std::string statedSize;
        bool succeeds;
    };
    const std::string exact = std::to_string(content.size());
    const std::string overstated = std::to_string(content.size() + 5 * chunk);
    const Case cases[] = {
        {"ranges served", false, exact, true},
        {"ranges ignored", true, exact, true},
        {"ranges served, size overstated", false, overstated, false},
        {"ranges ignored, size overstated", true, overstated, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SizedFileServer dav(content, c.statedSize);
        dav.server.setIgnoreRange(c.ignoreRange);
        auto client = dav.loggedInClient();
        testsupport::TempFolder folder("ostrane-bridge-download");
        const auto target = folder.path / "film.mkv";
        dav.server.clearRequests();
        const auto error = *ostrane_test::await<OstraneErrorRef>([&](auto done) {
            client->download("/dav/stream.bin", platform::URL::fileURLWithPath(target.string(), false), done);
        });
        if (c.succeeds) {
            ASSERT_EQ(error, nullptr) << error->description();
            std::ifstream in(target, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(got == content) << "got " << got.size() << " bytes";
        } else {
            EXPECT_NE(error, nullptr);
        }
        // Nothing but a whole file, and no leftover of the transfer.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path)) ++entries;
        EXPECT_EQ(entries, c.succeeds ? 1u : 0u);
        if (c.ignoreRange) {
            EXPECT_LE(dav.server.count("GET"), 2u) << "the whole file was asked for more than once";
        } else if (c.succeeds) {
            EXPECT_GT(dav.server.count("GET"), 2u) << "no windows";
        }
    }
}

// A server that serves ranges but refuses more than one transfer at a time (503 to every window
// but the first): the download is still had, in one request.
TEST_F(Bridge, ALargeDownloadRefusedInWindowsIsHadInOneRequest) {
    const std::int64_t chunk = bridge::rangedDownloadWindow;
    std::string content(static_cast<std::size_t>(3 * chunk + 99), '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 1021) & 0xFF);
    SizedFileServer dav(content, std::to_string(content.size()));
    using Server = ostrane_test::FakeHTTPServer;
    dav.server.route("GET", "/dav/stream.bin", [&content](const Server::Request& request) {
        const auto range = request.header("Range");
        if (!range) return Server::answer(200, content, {}, "application/octet-stream");
        if (range->rfind("bytes=0-", 0) != 0) return Server::answer(503, "busy");
        const auto last = std::min<std::size_t>(std::stoull(range->substr(8)), content.size() - 1);
        return Server::answer(206, content.substr(0, last + 1),
                              {{"Content-Range", "bytes 0-" + std::to_string(last) + "/" + std::to_string(content.size())}},
                              "application/octet-stream");
    });
    auto client = dav.loggedInClient();
    testsupport::TempFolder folder("ostrane-bridge-download");
    const auto target = folder.path / "film.mkv";
    const auto error = *ostrane_test::await<OstraneErrorRef>([&](auto done) {
        client->download("/dav/stream.bin", platform::URL::fileURLWithPath(target.string(), false), done);
    });
    ASSERT_EQ(error, nullptr) << error->description();
    std::ifstream in(target, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == content) << "got " << got.size() << " bytes";
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path)) ++entries;
    EXPECT_EQ(entries, 1u);
}
