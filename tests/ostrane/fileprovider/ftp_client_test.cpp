// test-labels: ftp tsan
// A FileProviderClient made directly for an FTP record drives the FTP provider against pyftpdlib.
#include "fileprovider/core/FileProvider.hpp"
#include "ostrane/curl/FTPTestServer.hpp"
#include "ostrane/fileprovider/FileProviderClient.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

using namespace Ostrane;
using ostrane_test::await;
using ostrane_test::FTPTestServer;
namespace fs = std::filesystem;

namespace {

const std::string trailer = "not a real movie, seventeen and more bytes\n";

// One pyftpdlib server is shared by every test in the suite. Each test gets its own info_ and
// client_ aimed at it, and the client does not log in until a test calls login.
class FTPBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ostrane_test::useMemoryKeychain();
        // The server is created and started once for the suite and deleted in TearDownTestSuite,
        // so its files and port stay the same for every test.
        server_ = new FTPTestServer(FTPTestServer::Kind::pyftpdlib);
        server_->write("README.txt", "read me\n");
        server_->write("Movies/Trailer #1.mkv", trailer);
        server_->write(".hidden", "hidden\n");
        // Writing files cannot make an empty directory, so Empty is created on disk directly; the
        // listing must still report it as a directory.
        fs::create_directories(server_->root() / "Empty");
        server_->start();
    }
    static void TearDownTestSuite() {
        server_->stop();
        delete server_;
    }

    void SetUp() override {
        info_.host = "127.0.0.1";
        info_.port = server_->port();
        info_.username = FTPTestServer::user;
        info_.setPassword(std::string(FTPTestServer::password));
        client_ = makeClient(info_);
    }
    void TearDown() override { info_.cleanup(); }

    // Every client gets ostrane_test::hangLimit as its timeout, so a call that stalls fails with
    // an error instead of blocking the test forever.
    static std::shared_ptr<FileProviderClient> makeClient(const OstraneInfo& info) {
        auto client = FileProviderClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        return client;
    }
    static OstraneErrorRef login(const std::shared_ptr<FileProviderClient>& client) {
        return *await<OstraneErrorRef>([&](auto done) { client->login(done); });
    }
    using Listing = std::pair<std::optional<OstranePathComponent::Contents>, OstraneErrorRef>;
    // Wraps the callback's two arguments into one pair so that await can return them as a single
    // value: optional contents plus an error.
    Listing list(const std::shared_ptr<OstranePathComponent>& dir) {
        return *await<Listing>([&](auto done) {
            client_->contents(dir, [done](auto list, auto error) { done({std::move(list), error}); });
        });
    }
    OstraneErrorRef download(const std::string& file, const fs::path& to) {
        return *await<OstraneErrorRef>([&](auto done) {
            client_->download(file, platform::URL::fileURLWithPath(to.string()), done);
        });
    }

    static FTPTestServer* server_;
    OstraneInfo info_{OstraneType::ftp};
    std::shared_ptr<FileProviderClient> client_;
};

FTPTestServer* FTPBridge::server_ = nullptr;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(FTPBridge, LogsInListsAndDownloads) {
    ASSERT_EQ(login(client_), nullptr);
    EXPECT_TRUE(client_->isConnected());
    const auto base = client_->provider()->fileProvider()->baseURL();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->absoluteString(), "ftp://127.0.0.1:" + std::to_string(server_->port()) + "/");

    // Listing the base item returns directory nodes, which are indexed by name below so each check
    // can look one up.
    const auto [root, error] = list(client_->baseDirItem());
    ASSERT_EQ(error, nullptr);
    ASSERT_TRUE(root);
    std::map<std::string, std::shared_ptr<OstranePathComponent>> tree;
    for (const auto& node : *root)
        tree[node->name()] = node;
    // Three names are expected: README.txt, Movies and Empty. .hidden is dropped from this
    // listing, although the names-only listing further down keeps it.
    EXPECT_EQ(tree.size(), 3u) << "the dot name is left out";
    ASSERT_TRUE(tree.count("README.txt") && tree.count("Movies") && tree.count("Empty"));
    EXPECT_EQ(tree["README.txt"]->type(), OstraneFileType::file);
    // "read me\n" is 8 bytes, so the size comes from the server's listing of the file.
    EXPECT_EQ(std::dynamic_pointer_cast<OstraneFile>(tree["README.txt"])->size(), 8);
    EXPECT_EQ(tree["Movies"]->type(), OstraneFileType::directory);
    EXPECT_TRUE(client_->baseDirItem()->contents()) << "a listing is kept on its directory";

    const auto [movies, moviesError] = list(tree["Movies"]);
    ASSERT_EQ(moviesError, nullptr);
    ASSERT_TRUE(movies);
    ASSERT_EQ(movies->size(), 1u);
    EXPECT_EQ(movies->front()->name(), "Trailer #1.mkv");
    // The path is the parent's path followed by the name, keeping the space and the '#' unescaped.
    EXPECT_EQ(movies->front()->path(), "/Movies/Trailer #1.mkv");
    EXPECT_EQ(std::dynamic_pointer_cast<OstraneFile>(movies->front())->size(),
              static_cast<std::int64_t>(trailer.size()));

    // The string overload returns only the names of regular files, so Movies and Empty are absent
    // while .hidden is present.
    const auto names = *await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
        client_->contents("/", [done](auto names, auto error) { done({std::move(names), error}); });
    });
    ASSERT_EQ(names.second, nullptr);
    ASSERT_TRUE(names.first);
    EXPECT_EQ(std::set<std::string>(names.first->begin(), names.first->end()),
              (std::set<std::string>{"README.txt", ".hidden"}))
        << "regular files only, dot names kept";

    // The process id in the name keeps concurrent test processes apart. The file is removed first
    // so that a leftover copy cannot satisfy the content check.
    const auto target = fs::temp_directory_path() / ("ostrane-ftp-bridge-" + std::to_string(::getpid()) + ".mkv");
    fs::remove(target);
    ASSERT_EQ(download(tree["Movies"]->path() + "/Trailer #1.mkv", target), nullptr);
    EXPECT_EQ(contentOf(target), trailer);

    // A file that is not there leaves the earlier download in place.
    const auto missing = download("/Movies/none.mkv", target);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(contentOf(target), trailer);
    fs::remove(target);

    // open returns a handle only for a file that exists; the missing name below yields nullptr.
    auto fd = client_->open("/Movies/Trailer #1.mkv");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(client_->fileSize(fd), static_cast<std::int64_t>(trailer.size()));
    EXPECT_EQ(client_->open("/Movies/none.mkv"), nullptr);

    const auto address = client_->address(*platform::URL::parse("calvora-internal://ID/Movies/Trailer%20%231.mkv"));
    EXPECT_EQ(address, "ftp://" + std::string(FTPTestServer::user) + ":" + FTPTestServer::password +
                           "@127.0.0.1:" + std::to_string(server_->port()) + "/Movies/Trailer%20%231.mkv");
}

TEST_F(FTPBridge, AWrongPasswordFailsTheLoginAndTheListing) {
    info_.setPassword(std::string("Not-The-Ftp-Pass-3"));
    auto client = makeClient(info_);
    const auto error = login(client);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->description(), "Failed to connect: Authentication failed.");
    EXPECT_FALSE(client->isConnected());

    // client_ is swapped for the failed client so that list() goes through it.
    client_ = client;
    // No listing ran, so the Movies node is built by hand under the base item.
    auto movies = OstraneDirectory::make("Movies", client_->baseDirItem());
    const auto [contents, listError] = list(movies);
    EXPECT_FALSE(contents);
    ASSERT_NE(listError, nullptr);
    // The listing error's text must not contain the wrong password.
    EXPECT_EQ(listError->description().find("Not-The-Ftp-Pass-3"), std::string::npos) << listError->description();
    EXPECT_FALSE(movies->contents()) << "a failed listing is not cached as empty";

    // The password is changed on info_ after the client was made, and the next login uses the new
    // value.
    info_.setPassword(std::string(FTPTestServer::password));
    EXPECT_EQ(login(client), nullptr) << "the password is read again at each login";
    EXPECT_TRUE(client->isConnected());
    const auto [again, againError] = list(movies);
    EXPECT_EQ(againError, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
}

TEST_F(FTPBridge, UnusableHostsFailTheLogin) {
    struct Case {
        std::string host;
        std::optional<std::int64_t> port;
        std::string error;
    };
    // The first three cases are rejected before any connection: a name with spaces, port 0, and a
    // host that carries a scheme. The last case reaches a loopback port with nothing listening.
    const std::vector<Case> cases = {
        {"bad host name", std::nullopt, "invalid addresss"},
        {"127.0.0.1", 0, "invalid addresss"},
        {"http://127.0.0.1", server_->port(), "invalid addresss"},
        {"127.0.0.1", ostrane_test::freeLoopbackPort(), "Failed to connect: Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Each case edits a copy, so the fixture's info_ keeps the working host and port.
        auto info = info_;
        info.host = c.host;
        info.port = c.port;
        auto client = makeClient(info);
        const auto started = std::chrono::steady_clock::now();
        const auto error = login(client);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->description(), c.error);
        EXPECT_FALSE(client->isConnected());
        // Every failure has to arrive within half of hangLimit, which shows it was detected
        // directly rather than by the client's timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, ostrane_test::hangLimit / 2);
    }
}
