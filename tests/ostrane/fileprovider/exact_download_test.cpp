// test-labels: webdav
// The WebDAV client's downloads and handles against real Apache and lighttpd, where the file on the
// server changes under them or is not what the listing says: one version, whole, of the file the
// server's GET serves.
#include "fileprovider/webdav/ApacheDAV.hpp"
#include "ostrane/fileprovider/FileProviderClient.hpp"
#include "ostrane/fileprovider/LighttpdDAV.hpp"
#include "ostrane/fileprovider/RangedDownload.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/TempFolder.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

using namespace Ostrane;
namespace fs = std::filesystem;

namespace {

std::string patterned(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * seed + i / 65521) & 0xFF);
    return content;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One of the two servers, with the settings a test writes before it starts.
struct DAVServer {
    std::string name;
    std::function<fs::path()> root;
    std::function<fs::path()> confDir;
    std::function<void()> start, stop, handOver;
    std::function<int()> port;
    std::string slowFirstWindow;  // serves the first window slowly, every other request at full speed
};

template <class Server>
DAVServer wrap(const std::string& name, std::shared_ptr<Server> server, std::string slowFirstWindow) {
    return {name,
            [server] { return server->root(); },
            [server] { return server->root().parent_path() / "etc" / "conf.d"; },
            [server] { server->start(); },
            [server] { server->stop(); },
            [server] {
                ostrane_test::runCommand("[ \"$(id -u)\" != 0 ] || chown -R www-data:www-data " +
                                             ostrane_test::shellQuote(server->root().string()),
                                         ostrane_test::commandLimit());
            },
            [server] { return server->port(); },
            std::move(slowFirstWindow)};
}

// The first window ("Range: bytes=0-...") at 2 MiB/s: the test changes the file while it runs.
DAVServer apache() {
    return wrap("Apache", std::make_shared<ostrane_test::ApacheDAV>(),
                "LoadModule setenvif_module /usr/lib/apache2/modules/mod_setenvif.so\n"
                "LoadModule ratelimit_module /usr/lib/apache2/modules/mod_ratelimit.so\n"
                "SetEnvIf Range \"^bytes=0-[0-9]\" rate-limit=2048\n"
                "<Location \"/dav/\">\n  SetOutputFilter RATE_LIMIT\n</Location>\n");
}

DAVServer lighttpd() {
    return wrap("lighttpd", std::make_shared<ostrane_test::LighttpdDAV>(),
                "$REQUEST_HEADER[\"Range\"] =~ \"^bytes=0-[0-9]\" {\n  connection.kbytes-per-second = 2048\n}\n");
}

class ExactDownloads : public ::testing::TestWithParam<DAVServer (*)()> {
protected:
    static void SetUpTestSuite() { ostrane_test::useMemoryKeychain(); }

    void SetUp() override { server_ = GetParam()(); }
    void TearDown() override {
        if (started_) server_.stop();
        info_.cleanup();
    }

    std::shared_ptr<FileProviderClient> start(bool slowFirstWindow) {
        if (slowFirstWindow) {
            fs::create_directories(server_.confDir());
            std::ofstream(server_.confDir() / "slow.conf") << server_.slowFirstWindow;
        }
        server_.handOver();
        server_.start();
        started_ = true;
        info_.host = "127.0.0.1";
        info_.port = server_.port();
        info_.baseDir = "/dav/";
        info_.username = ostrane_test::ApacheDAV::user;
        info_.setPassword(std::string(ostrane_test::ApacheDAV::password));
        auto client = FileProviderClient::make(info_);
        client->setTimeout(ostrane_test::hangLimit);
        EXPECT_EQ(*ostrane_test::await<OstraneErrorRef>([&](auto done) { client->login(done); }), nullptr);
        return client;
    }

    DAVServer server_;
    bool started_ = false;
    OstraneInfo info_{OstraneType::webdav};
};

// Another client replaces the file (a new one renamed over it) while a download in windows runs:
// once bytes have arrived, and while the first window is still coming, so that windows asked for
// later find another file. The download gives one version whole (the new one, unless the first
// window ended before the file was replaced), never the old one's start with the new one's end.
TEST_P(ExactDownloads, AFileReplacedDuringADownloadArrivesAsOneVersion) {
    const std::int64_t window = bridge::rangedDownloadWindow;
    const auto size = static_cast<std::size_t>(bridge::rangedDownloadWindows * window + 4321);
    const std::string before = patterned(size, 13);
    const std::string after = patterned(size, 17);
    fs::create_directories(server_.root());
    const fs::path served = server_.root() / "replaced.bin";
    std::ofstream(served, std::ios::binary) << before;
    // Written a while ago: a file changed within the last second gets only a weak tag from Apache,
    // which ties no range (the download then goes in one request at once).
    fs::last_write_time(served, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto client = start(true);
    platform::detail::useNamedTemporaries(true);
    testsupport::TempFolder folder("ostrane-exact-download");
    const auto target = folder.path / "film.mkv";
    auto finished = std::make_shared<std::promise<OstraneErrorRef>>();
    client->download("/dav/replaced.bin", platform::URL::fileURLWithPath(target.string(), false),
                     [finished](OstraneErrorRef error) { finished->set_value(error); });
    // The transfer's file fills beside the destination.
    const bool arriving = ostrane_test::waitUntil([&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder.path, ec))
            if (entry.path().extension() == ".ostrane-part" && fs::file_size(entry.path(), ec) > 0 && !ec) return true;
        return false;
    });
    platform::detail::useNamedTemporaries(false);
    ASSERT_TRUE(arriving) << "no byte arrived";
    const fs::path fresh = server_.root() / ".fresh";
    std::ofstream(fresh, std::ios::binary) << after;
    fs::rename(fresh, served);
    auto outcome = finished->get_future();
    ASSERT_TRUE(ostrane_test::becomesReady(outcome));
    const auto error = outcome.get();
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string got = readFile(target);
    EXPECT_TRUE(got == after || got == before)
        << got.size() << " bytes, "
        << (got.compare(0, static_cast<std::size_t>(window), before, 0, static_cast<std::size_t>(window)) == 0
                ? "the old version's start with another end"
                : "not the old version's start");
}

// Apache serves no link here (Options None); lighttpd follows them.
class LinkDownloads : public ExactDownloads {};

TEST_P(LinkDownloads, ALinkReadsAndDownloadsAsTheFileItReaches) {
    const std::string content = patterned((1 << 20) + 3, 5);
    fs::create_directories(server_.root());
    std::ofstream(server_.root() / "target.bin", std::ios::binary) << content;
    fs::create_symlink("target.bin", server_.root() / "link.bin");
    auto client = start(false);

    auto fd = client->open("/dav/link.bin");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(client->fileSize(fd), static_cast<std::int64_t>(content.size()));
    std::string read;
    for (std::int64_t offset = 0;; offset += 256 * 1024) {
        const auto data = client->read(fd, offset, 256 * 1024);
        ASSERT_TRUE(data) << "read at " << offset;
        if (data->empty()) break;
        read.append(data->begin(), data->end());
    }
    EXPECT_TRUE(read == content) << read.size() << " bytes read";
    client->close(fd);

    testsupport::TempFolder folder("ostrane-exact-download");
    const auto target = folder.path / "link.bin";
    const auto error = *ostrane_test::await<OstraneErrorRef>([&](auto done) {
        client->download("/dav/link.bin", platform::URL::fileURLWithPath(target.string(), false), done);
    });
    ASSERT_EQ(error, nullptr) << error->description();
    EXPECT_TRUE(readFile(target) == content);
}

INSTANTIATE_TEST_SUITE_P(Servers, ExactDownloads, ::testing::Values(&apache, &lighttpd),
                         [](const auto& info) { return info.index == 0 ? std::string("Apache") : std::string("lighttpd"); });
INSTANTIATE_TEST_SUITE_P(Servers, LinkDownloads, ::testing::Values(&lighttpd),
                         [](const auto&) { return std::string("lighttpd"); });

}  // namespace
