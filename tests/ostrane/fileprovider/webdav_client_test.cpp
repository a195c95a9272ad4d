// test-labels: webdav tsan
// The registry's WebDAV client against Apache mod_dav: what the behaviour suite does not cover.
#include "fileprovider/webdav/ApacheDAV.hpp"
#include "ostrane/NetworkFileHandle.hpp"
#include "ostrane/NetworkFileManager.hpp"
#include "ostrane/fileprovider/FileProviderClient.hpp"
#include "ostrane/fileprovider/FileProviderReader.hpp"
#include "ostrane/fileprovider/InOrderTransfer.hpp"
#include "ostrane/fileprovider/RangedDownload.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/TcpRelay.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <ctime>

using namespace Ostrane;
using ostrane_test::ApacheDAV;
using ostrane_test::await;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Reads `fd` from `from` to `to` in reads of `step` bytes, each checked against `content`, and the
// bytes its reader holds meanwhile against `mostHeld`.
void expectReadsMatch(OstraneClient& client, const std::shared_ptr<NetworkFileDescriptor>& fd,
                      const std::string& content, std::int64_t mostHeld, std::int64_t from, std::int64_t to,
                      std::int64_t step) {
    const auto& reader = std::dynamic_pointer_cast<FileProviderFileDescriptor>(fd)->reader;
    for (std::int64_t offset = from; offset < to; offset += step) {
        const auto data = client.read(fd, offset, static_cast<std::ptrdiff_t>(step));
        ASSERT_TRUE(data) << "read at " << offset;
        const auto expected = content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(step));
        ASSERT_EQ(data->size(), expected.size()) << "read at " << offset;
        ASSERT_TRUE(std::string(data->begin(), data->end()) == expected) << "read at " << offset;
        EXPECT_LE(reader->heldBytes(), mostHeld);
    }
}

// Has `dav` log the range of each GET, into the file returned.
fs::path logRanges(const ApacheDAV& dav) {
    const fs::path log = dav.root().parent_path() / "log" / "ranges.log";
    dav.configure("ranges", "LogFormat \"%m %U %>s %{Range}i\" ranged\nCustomLog \"" + log.string() + "\" ranged");
    return log;
}

// The ranges of `path` answered with 206 in `log`, first and last byte, logged once sent or cut off
// by the client.
std::vector<std::pair<std::int64_t, std::int64_t>> rangesServed(const fs::path& log, const std::string& path) {
    std::vector<std::pair<std::int64_t, std::int64_t>> served;
    std::ifstream in(log);
    const std::string head = "GET " + path + " 206 bytes=";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) != 0) continue;
        const auto dash = line.find('-', head.size());
        served.emplace_back(std::stoll(line.substr(head.size(), dash - head.size())), std::stoll(line.substr(dash + 1)));
    }
    return served;
}

class WebDAVClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ostrane_test::useMemoryKeychain();
        server_ = new ApacheDAV();
        writeFile(server_->root() / "Music" / "Sóng #1?.mp3", "sóng bytes");
        writeFile(server_->root() / "Music" / ".secret", "hidden bytes");
        fs::create_directories(server_->root() / "Music" / "Albums");
        server_->start();
    }
    static void TearDownTestSuite() {
        server_->stop();
        delete server_;
    }

    void SetUp() override {
        info_.host = "127.0.0.1";
        info_.port = server_->port();
        info_.baseDir = "/dav/";
        info_.username = ApacheDAV::user;
        info_.setPassword(std::string(ApacheDAV::password));
        client_ = FileProviderClient::make(info_);
        client_->setTimeout(ostrane_test::hangLimit);
    }
    void TearDown() override { info_.cleanup(); }

    OstraneErrorRef login() {
        return *await<OstraneErrorRef>([&](auto done) { client_->login(done); });
    }
    // A client of the record that reaches the server at `port` (a relay in front of it, or a server
    // of the test's own), logged in; none where the login failed.
    std::shared_ptr<FileProviderClient> loggedInAt(int port) const {
        auto info = info_;
        info.port = port;
        auto client = FileProviderClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        const auto error = *await<OstraneErrorRef>([&](auto done) { client->login(done); });
        EXPECT_EQ(error, nullptr) << error->description();
        return error ? nullptr : client;
    }
    using Listing = std::pair<std::optional<OstranePathComponent::Contents>, OstraneErrorRef>;
    Listing list(const std::shared_ptr<OstranePathComponent>& dir) {
        return *await<Listing>([&](auto done) {
            client_->contents(dir, [done](auto list, auto error) { done({std::move(list), error}); });
        });
    }

    static ApacheDAV* server_;
    OstraneInfo info_{OstraneType::webdav};
    std::shared_ptr<FileProviderClient> client_;
};

ApacheDAV* WebDAVClient::server_ = nullptr;

}  // namespace

TEST_F(WebDAVClient, AWrongPasswordFailsWithThePagesTextAndDisconnects) {
    ASSERT_EQ(login(), nullptr);
    EXPECT_TRUE(client_->isConnected());

    info_.setPassword(std::string("Not-The-Pass-7Q"));
    const auto error = login();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->description().rfind("Unauthorized\n", 0), 0u) << error->description();
    EXPECT_EQ(error->description().find('<'), std::string::npos) << "text, not markup";
    EXPECT_EQ(error->description().find("Not-The-Pass-7Q"), std::string::npos);
    EXPECT_FALSE(client_->isConnected()) << "a failed login leaves the client disconnected";

    info_.setPassword(std::string(ApacheDAV::password));
    EXPECT_EQ(login(), nullptr) << "the password is read again at each login";
}

TEST_F(WebDAVClient, TreeDropsDotNamesWhileFileNamesKeepThem) {
    ASSERT_EQ(login(), nullptr);
    auto music = OstraneDirectory::make("Music", client_->baseDirItem());
    const auto [contents, error] = list(music);
    ASSERT_EQ(error, nullptr);
    ASSERT_TRUE(contents);
    std::set<std::string> tree;
    for (const auto& c : *contents) tree.insert(c->name());
    EXPECT_EQ(tree, (std::set<std::string>{"Sóng #1?.mp3", "Albums"}));

    const auto names = *await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
        client_->contents("/dav/Music/", [done](auto names, auto error) { done({std::move(names), error}); });
    });
    ASSERT_EQ(names.second, nullptr);
    ASSERT_TRUE(names.first);
    EXPECT_EQ(std::set<std::string>(names.first->begin(), names.first->end()),
              (std::set<std::string>{"Sóng #1?.mp3", ".secret"}));
}

TEST_F(WebDAVClient, AFailedListingIsAskedAgain) {
    ASSERT_EQ(login(), nullptr);
    auto later = OstraneDirectory::make("Later", client_->baseDirItem());
    auto [contents, error] = list(later);
    EXPECT_FALSE(contents);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->description(), "Status 404: Not Found");
    EXPECT_FALSE(later->contents()) << "a failed listing is not cached as empty";

    writeFile(server_->root() / "Later" / "x.mkv", "x");
    std::tie(contents, error) = list(later);
    ASSERT_EQ(error, nullptr);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->size(), 1u);
}

// A path holding NUL names nothing, whatever comes before the NUL: nothing is opened, listed or
// downloaded, and the server is not asked.
TEST_F(WebDAVClient, APathHoldingNULNamesNothing) {
    writeFile(server_->root() / "notes.txt", "notes");
    writeFile(server_->root() / "Subs" / "a.srt", "subtitles");
    ASSERT_EQ(login(), nullptr);
    const std::string notes("/dav/notes.txt\0.srt", 19);
    const std::string subs("/dav/Subs\0/x/", 13);
    EXPECT_EQ(client_->open(notes), nullptr);

    const auto [contents, listError] = list(OstraneDirectory::make(subs));
    EXPECT_FALSE(contents);
    const auto names = *await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
        client_->contents(subs, [done](auto names, auto error) { done({std::move(names), error}); });
    });
    EXPECT_FALSE(names.first);
    const auto target = fs::temp_directory_path() / ("ostrane-webdav-nul-" + std::to_string(::getpid()));
    fs::remove(target);
    const auto downloadError = *await<OstraneErrorRef>([&](auto done) {
        client_->download(notes, platform::URL::fileURLWithPath(target.string(), false), done);
    });
    EXPECT_FALSE(fs::exists(target));
    for (const auto& error : {listError, names.second, downloadError}) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->description(), "No such file or directory");
    }
    for (const auto& line : server_->requests())
        EXPECT_TRUE(line.find("notes") == std::string::npos && line.find("Subs") == std::string::npos) << line;
}

// A download into a local folder that is not there says so, naming the local path: the fault is
// on the user's side, not the server's.
TEST_F(WebDAVClient, ADownloadIntoAMissingLocalFolderNamesTheFolder) {
    ASSERT_EQ(login(), nullptr);
    const auto target = fs::temp_directory_path() / ("ostrane-webdav-missing-" + std::to_string(::getpid())) / "x.mp3";
    const auto error = *await<OstraneErrorRef>([&](auto done) {
        client_->download("/dav/Music/Sóng #1?.mp3", platform::URL::fileURLWithPath(target.string(), false), done);
    });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->description(), localDestinationError(target.string(), "No such file or directory")->description());
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(WebDAVClient, OpenGivesTheSizeAndReadsRanges) {
    ASSERT_EQ(login(), nullptr);
    auto fd = client_->open("/dav/Music/Sóng #1?.mp3");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(client_->fileSize(fd), static_cast<std::int64_t>(std::string("sóng bytes").size()));
    const auto head = client_->read(fd, 0, 3);
    ASSERT_TRUE(head);
    EXPECT_EQ(std::string(head->begin(), head->end()), "s\xC3\xB3");
    const auto tail = client_->read(fd, 6, 100);
    ASSERT_TRUE(tail);
    EXPECT_EQ(std::string(tail->begin(), tail->end()), "bytes");
    client_->close(fd);
    EXPECT_FALSE(client_->read(fd, 0, 3)) << "a closed file reads nothing";
    EXPECT_EQ(client_->open("/dav/Music/none.mp3"), nullptr);
}

// A player's reads: in order (served by requests running ahead), in pieces that do not line up with
// those requests, with seeks, and over the end of the file; every answer is the file's own bytes.
TEST_F(WebDAVClient, ReadsInOrderAndAfterSeeksGiveTheFilesBytes) {
    const std::int64_t size = 9 * (1 << 20) + 777;
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) content[static_cast<std::size_t>(i)] = static_cast<char>((i * 13 + i / 4093) & 0xFF);
    writeFile(server_->root() / "film.mkv", content);
    server_->handOver();
    ASSERT_EQ(login(), nullptr);
    auto fd = client_->open("/dav/film.mkv");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(client_->fileSize(fd), size);

    auto expectBytes = [&](std::int64_t offset, std::int64_t length) {
        SCOPED_TRACE("read at " + std::to_string(offset) + " of " + std::to_string(length));
        const auto data = client_->read(fd, offset, static_cast<std::ptrdiff_t>(length));
        ASSERT_TRUE(data);
        const auto end = std::min(size, offset + length);
        const auto expected = offset >= size ? std::string() : content.substr(static_cast<std::size_t>(offset),
                                                                               static_cast<std::size_t>(end - offset));
        ASSERT_EQ(data->size(), expected.size());
        EXPECT_TRUE(std::string(data->begin(), data->end()) == expected);
    };
    for (std::int64_t offset = 0; offset < 3 * (1 << 20); offset += 1 << 20) expectBytes(offset, 1 << 20);
    for (std::int64_t offset = 3 * (1 << 20); offset < size; offset += 1536 * 1024 + 1) expectBytes(offset, 1536 * 1024 + 1);
    expectBytes(size - 10, 1 << 20);
    expectBytes(size, 10);
    // Seeks, back and forth, and reading on in order after them.
    for (std::int64_t offset : {std::int64_t{5000}, std::int64_t{7 << 20}, std::int64_t{100}, std::int64_t{100} + (1 << 20),
                                std::int64_t{100} + (2 << 20), std::int64_t{3}})
        expectBytes(offset, 1 << 20);
    client_->close(fd);
}

// Once the server took the login, the handle's new connections (a window's requests at once, a
// request of its own after a seek) send it ahead: Apache challenges none of them.
TEST_F(WebDAVClient, NewConnectionsOfATakenLoginAreNotChallenged) {
    const std::int64_t size = 6 * FileProviderReader::chunkSize + 99;
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) content[static_cast<std::size_t>(i)] = static_cast<char>((i * 7 + i / 8191) & 0xFF);
    writeFile(server_->root() / "ahead.mkv", content);
    server_->handOver();
    ASSERT_EQ(login(), nullptr);
    const std::size_t before = server_->requests().size();
    auto fd = client_->open("/dav/ahead.mkv");
    ASSERT_NE(fd, nullptr);
    expectReadsMatch(*client_, fd, content, FileProviderReader::mostHeld, 0, size, 1 << 20);
    expectReadsMatch(*client_, fd, content, FileProviderReader::mostHeld, 100, 100 + 3 * (1 << 20), 1 << 20);
    expectReadsMatch(*client_, fd, content, FileProviderReader::mostHeld, size - (2 << 20) - 5, size, 1 << 20);
    client_->close(fd);
    const auto lines = server_->requests();
    std::size_t gets = 0;
    std::size_t challenged = 0;
    for (std::size_t i = before; i < lines.size(); ++i) {
        if (lines[i].rfind("GET /dav/ahead.mkv ", 0) != 0) continue;
        ++gets;
        if (lines[i].size() >= 4 && lines[i].compare(lines[i].size() - 4, 4, " 401") == 0) ++challenged;
    }
    EXPECT_GE(gets, 3u);
    EXPECT_EQ(challenged, 0u);
}

// Ordinary Apache settings and files a handle reads on: a file dated ahead of the server's clock
// (Apache then dates each answer with its own time and gives a weak tag), ranges answered with the
// whole file ("MaxRanges none", same strong tag); and a file replaced by another of the same size
// within its first second (weak tags, one date) is never read as the one opened.
TEST_F(WebDAVClient, AHandleReadsOnlyTheFileItOpenedOnEveryApacheSetting) {
    const std::int64_t size = 6 << 20;
    const auto patterned = [&](int seed) {
        std::string content(static_cast<std::size_t>(size), '\0');
        for (std::int64_t i = 0; i < size; ++i)
            content[static_cast<std::size_t>(i)] = static_cast<char>((i * seed + i / 4093) & 0xFF);
        return content;
    };
    const std::string opened = patterned(29), other = patterned(31);
    // The server's clock as its answers show it moves on a second: a date Apache took from the
    // answer's own time is another one now.
    const auto nextSecond = [] {
        const auto now = std::time(nullptr);
        const auto deadline = std::chrono::steady_clock::now() + ostrane_test::hangLimit;
        while (std::time(nullptr) <= now && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    ApacheDAV wholeAnswers;
    wholeAnswers.configure("ranges", "MaxRanges none");
    wholeAnswers.start();
    struct Case {
        const char* what;
        ApacheDAV* server;
        bool datedAhead;
        bool replaced;  // by `other`, after the first read
    };
    const Case cases[] = {
        {"a file dated a day ahead of the server's clock", server_, true, false},
        {"ranges answered with the whole file", &wholeAnswers, false, false},
        {"ranges answered with the whole file, a file dated ahead", &wholeAnswers, true, false},
        {"replaced by a file of the same size within its first second", server_, false, true},
        {"ranges answered with the whole file, replaced within its first second", &wholeAnswers, false, true},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "version" + std::to_string(++made) + ".bin";
        const auto place = c.server->root() / name;
        // Within one second from here: the file, its open and its replacement.
        nextSecond();
        writeFile(place, opened);
        if (c.datedAhead) fs::last_write_time(place, fs::last_write_time(place) + std::chrono::hours(24));
        c.server->handOver();
        auto client = loggedInAt(c.server->port());
        ASSERT_NE(client, nullptr);
        auto fd = client->open("/dav/" + name);
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(client->fileSize(fd), size);
        const auto first = client->read(fd, 0, 64 << 10);
        ASSERT_TRUE(first);
        EXPECT_TRUE(std::string(first->begin(), first->end()) == opened.substr(0, 64 << 10));
        if (c.replaced) {
            writeFile(c.server->root() / ".next.bin", other);
            fs::rename(c.server->root() / ".next.bin", place);
        } else {
            nextSecond();
        }
        for (const std::int64_t offset : {std::int64_t{64 << 10}, std::int64_t{3 << 20}, std::int64_t{(3 << 20) + (1 << 20)},
                                          std::int64_t{1 << 20}, size - 100}) {
            const auto data = client->read(fd, offset, 1 << 20);
            if (c.replaced && !data) continue;
            ASSERT_TRUE(data) << "read at " << offset;
            EXPECT_TRUE(std::string(data->begin(), data->end()) == opened.substr(static_cast<std::size_t>(offset), 1 << 20))
                << "read at " << offset << " is not the opened file's";
        }
        EXPECT_EQ(client->fileSize(fd), size);
        client->close(fd);
    }
    wholeAnswers.stop();
}

// A server that answers every range with the whole file ("MaxRanges none") is streamed from one
// GET: the handle skips to where it reads once and reads on from the same transfer, held while the
// reader is behind and within the handle's room, rather than fetching the file from its start
// again for every request of a window. A read further on skips ahead in the same transfer; only a
// seek back asks again, and a connection dropped while the transfer was held (a server's time-out
// during a long pause) is asked again from where the reader is.
TEST_F(WebDAVClient, AServerThatAnswersRangesWithTheWholeFileIsStreamedFromOneRequest) {
    const std::int64_t size = 8 * FileProviderReader::chunkSize + 1234;
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) content[static_cast<std::size_t>(i)] = static_cast<char>((i * 37 + i / 65213) & 0xFF);
    ApacheDAV wholeAnswers;
    wholeAnswers.configure("ranges", "MaxRanges none");
    writeFile(wholeAnswers.root() / "whole.mkv", content);
    wholeAnswers.start();
    // Apache logs a request once it has ended: sent whole, or cut off by the client.
    const auto wholeFiles = [&] {
        std::size_t count = 0;
        for (const auto& line : wholeAnswers.requests()) count += line == "GET /dav/whole.mkv 200";
        return count;
    };
    ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(wholeAnswers.port()));
    auto client = loggedInAt(relay.port());
    ASSERT_NE(client, nullptr);
    auto fd = client->open("/dav/whole.mkv");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(client->fileSize(fd), size);
    auto readsMatch = [&](std::int64_t from, std::int64_t to, std::int64_t step) {
        expectReadsMatch(*client, fd, content, InOrderTransfer::roomPieces * FileProviderReader::pieceSize, from, to,
                         step);
    };
    readsMatch(0, size / 2, (1 << 20) + 17);
    readsMatch(3 * size / 4, size, (1 << 20) + 3);
    const std::int64_t back = 100;
    readsMatch(back, back + (3 << 20), 1 << 20);
    // The room and the connection hold far less than the rest of the file: it is asked again.
    relay.reset();
    readsMatch(back + (3 << 20), size, (1 << 20) + 5);
    client->close(fd);
    // The open's byte, the stream, the seek back and the dropped connection.
    const std::size_t asked = 4;
    ASSERT_TRUE(ostrane_test::waitUntil([&] { return wholeFiles() >= asked; }));
    std::string log;
    for (const auto& line : wholeAnswers.requests()) log += line + "\n";
    EXPECT_EQ(wholeFiles(), asked) << log;
    wholeAnswers.stop();
}

// A stream several windows long: the buffers of chunks already read are gathered into again, and
// none of their old bytes shows through, in order or after a seek back.
TEST_F(WebDAVClient, AStreamLongerThanItsWindowGivesEveryByte) {
    const std::int64_t chunk = FileProviderReader::chunkSize;
    const std::int64_t size = (2 * FileProviderReader::chunksAhead + 3) * chunk + 4321;
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) content[static_cast<std::size_t>(i)] = static_cast<char>((i * 29 + i / 65521) & 0xFF);
    writeFile(server_->root() / "long.mkv", content);
    server_->handOver();
    ASSERT_EQ(login(), nullptr);
    auto fd = client_->open("/dav/long.mkv");
    ASSERT_NE(fd, nullptr);
    auto readsMatch = [&](std::int64_t from, std::int64_t to, std::int64_t step) {
        for (std::int64_t offset = from; offset < to; offset += step) {
            const auto data = client_->read(fd, offset, static_cast<std::ptrdiff_t>(step));
            ASSERT_TRUE(data) << "read at " << offset;
            const auto expected = content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(step));
            ASSERT_EQ(data->size(), expected.size()) << "read at " << offset;
            ASSERT_TRUE(std::string(data->begin(), data->end()) == expected) << "read at " << offset;
        }
    };
    readsMatch(0, size, (1 << 20) + 17);
    readsMatch(chunk / 3, 3 * chunk, 1 << 20);
    client_->close(fd);
}

// A stream read in order, the server reached directly or across a round trip (a relay that delays
// each direction). Where the server answers at once, a window of ranged requests runs ahead of the
// reader, each of the first size. Where each answer waits longer than the requests ahead carry
// their bytes, the stream goes on from one GET to the end after the window's first requests. Either way, a read the stream
// cannot reach (behind it, far ahead) asks for its own range, the stream starts again once reads
// go on in order, and every byte is the file's.
TEST_F(WebDAVClient, AStreamAcrossALongRoundTripGoesOnFromOneRequest) {
    const std::int64_t chunk = FileProviderReader::chunkSize;
    // Long enough for a window's worth of requests to be weighed before the window reaches the end.
    const std::int64_t size = 24 * chunk + 99;
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) content[static_cast<std::size_t>(i)] = static_cast<char>((i * 31 + i / 65519) & 0xFF);
    // A server of its own, which logs the range of each GET.
    ApacheDAV dav;
    const fs::path rangeLog = logRanges(dav);
    writeFile(dav.root() / "far.mkv", content);
    // Older than a second: Apache tags it strongly, and a range is answered with the range.
    fs::last_write_time(dav.root() / "far.mkv", fs::last_write_time(dav.root() / "far.mkv") - std::chrono::hours(1));
    dav.start();
    const auto ranges = [&] { return rangesServed(rangeLog, "/dav/far.mkv"); };
    struct Case {
        const char* what;
        std::chrono::milliseconds delay;  // each way
        bool oneRequest;
    };
    const Case cases[] = {{"the server answers at once", std::chrono::milliseconds(0), false},
                          {"a round trip of 500 ms", std::chrono::milliseconds(250), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(dav.port()), {.delay = c.delay});
        auto client = loggedInAt(relay.port());
        ASSERT_NE(client, nullptr);
        const std::size_t before = ranges().size() + 1;  // the open asks for a byte
        auto fd = client->open("/dav/far.mkv");
        ASSERT_NE(fd, nullptr);
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return ranges().size() >= before; }));
        auto readsMatch = [&](std::int64_t from, std::int64_t to, std::int64_t step) {
            expectReadsMatch(*client, fd, content, FileProviderReader::mostHeld, from, to, step);
        };
        readsMatch(0, size, 1 << 20);
        // Requests of the first size alone take one per chunk: the window's. One GET to the end
        // of the file takes the rest after the first read and the window's first requests. A server
        // that answers at once keeps the window, unless a busy machine held an answer as long as a
        // far server's: then the stream turns as well. Either way no other request is larger than a
        // chunk.
        const std::size_t fixed = static_cast<std::size_t>((size + chunk - 1) / chunk);
        const auto toTheEnd = [&](const std::vector<std::pair<std::int64_t, std::int64_t>>& served) {
            std::size_t count = 0;
            for (std::size_t i = before; i < served.size(); ++i) {
                const auto [first, last] = served[i];
                if (last + 1 == size && last + 1 - first > FileProviderReader::largestChunkSize) ++count;
            }
            return count;
        };
        // Each request is logged once its answer is sent.
        EXPECT_TRUE(ostrane_test::waitUntil([&] {
            const auto served = ranges();
            return served.size() - before >= fixed || toTheEnd(served) > 0;
        }));
        const auto served = ranges();
        for (std::size_t i = before; i < served.size(); ++i) {
            const auto [first, last] = served[i];
            if (last + 1 != size || last + 1 - first <= FileProviderReader::largestChunkSize) {
                EXPECT_LE(last + 1 - first, chunk) << first << "-" << last;
            }
        }
        if (c.oneRequest || toTheEnd(served) > 0) {
            EXPECT_EQ(toTheEnd(served), 1u);
            EXPECT_LT(served.size() - before, fixed);
        } else {
            EXPECT_EQ(served.size() - before, fixed);
        }
        // Back behind the stream, and on in order from there; ahead within what a stream's room
        // holds, and far ahead.
        readsMatch(chunk / 3, chunk / 3 + 3 * (1 << 20), 1 << 20);
        readsMatch(chunk / 3 + 5 * (1 << 20) + 7, chunk / 3 + 8 * (1 << 20) + 7, 1 << 20);
        readsMatch(size - 3 * (1 << 20) - 11, size, 1 << 20);
        // A player's start: a header, then its index near the end, each one range of its own.
        const std::size_t seeks = ranges().size();
        readsMatch(0, 64 << 10, 64 << 10);
        readsMatch(size - (64 << 10), size, 64 << 10);
        EXPECT_TRUE(ostrane_test::waitUntil([&] { return ranges().size() >= seeks + 2; }));
        client->close(fd);
    }
    dav.stop();
}

// A file replaced on the server (same size, new content) while a far stream goes on from one GET:
// every read answers the opened file's bytes or fails, never the new file's, and once one fails as
// another version, a seek back fails too rather than read the new file.
TEST_F(WebDAVClient, AFileReplacedUnderAFarStreamIsNeverReadAsTheOpenedOne) {
    const std::int64_t chunk = FileProviderReader::chunkSize;
    const std::int64_t size = 24 * chunk + 99;
    std::string before(static_cast<std::size_t>(size), '\0');
    std::string after(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) {
        before[static_cast<std::size_t>(i)] = static_cast<char>((i * 31 + i / 65519) & 0xFF);
        after[static_cast<std::size_t>(i)] = static_cast<char>((i * 17 + 5) & 0xFF);
    }
    ApacheDAV dav;
    const auto path = dav.root() / "replaced.mkv";
    // Older than a second: Apache tags each version strongly.
    const auto written = [&](const std::string& content, std::chrono::hours age) {
        const auto scratch = dav.root().parent_path() / "replacement.tmp";
        fs::create_directories(dav.root());
        writeFile(scratch, content);
        fs::last_write_time(scratch, fs::file_time_type::clock::now() - age);
        fs::rename(scratch, path);
    };
    written(before, std::chrono::hours(2));
    dav.start();
    ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(dav.port()),
                                 {.delay = std::chrono::milliseconds(250)});
    auto client = loggedInAt(relay.port());
    ASSERT_NE(client, nullptr);
    auto fd = client->open("/dav/replaced.mkv");
    ASSERT_NE(fd, nullptr);
    bool failed = false;
    const auto readAt = [&](std::int64_t offset) {
        const auto data = client->read(fd, offset, 1 << 20);
        if (!data) {
            failed = true;
            return;
        }
        ASSERT_FALSE(failed) << "a read after a failure answered, at " << offset;
        const auto expected = before.substr(static_cast<std::size_t>(offset), 1 << 20);
        ASSERT_TRUE(std::string(data->begin(), data->end()) == expected) << "not the opened file's bytes at " << offset;
    };
    std::int64_t offset = 0;
    for (; offset < 8 * chunk; offset += 1 << 20) readAt(offset);
    written(after, std::chrono::hours(1));
    for (; offset < size; offset += 1 << 20) readAt(offset);
    readAt(0);
    EXPECT_TRUE(failed) << "the seek back read the replaced file as the opened one";
    client->close(fd);
    dav.stop();
}

// A download larger than a few windows goes in ranged requests on several connections: every
// byte lands at its place. Across a long round trip the windows under way would hold less than the
// link carries while a request travels: later windows ask for more.
TEST_F(WebDAVClient, ALargeDownloadGivesEveryByteInPlace) {
    const std::int64_t window = bridge::rangedDownloadWindow;
    const std::int64_t size = (bridge::rangedDownloadWindows + 3) * window + 777;
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) content[static_cast<std::size_t>(i)] = static_cast<char>((i * 13 + i / 65537) & 0xFF);
    ApacheDAV dav;
    const fs::path rangeLog = logRanges(dav);
    writeFile(dav.root() / "large.mkv", content);
    // Older than a second: Apache tags it strongly, so that windows can be tied to it.
    fs::last_write_time(dav.root() / "large.mkv", fs::last_write_time(dav.root() / "large.mkv") - std::chrono::hours(1));
    dav.start();
    const auto target = fs::temp_directory_path() / ("ostrane-webdav-large-" + std::to_string(::getpid()) + ".mkv");
    struct Case {
        const char* what;
        std::chrono::milliseconds delay;  // each way
    };
    const Case cases[] = {{"the server answers at once", std::chrono::milliseconds(0)},
                          {"a round trip of 1 s", std::chrono::milliseconds(500)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(dav.port()), {.delay = c.delay});
        auto client = loggedInAt(relay.port());
        ASSERT_NE(client, nullptr);
        writeFile(target, "what was there before");
        const std::size_t before = rangesServed(rangeLog, "/dav/large.mkv").size();
        const auto error = *await<OstraneErrorRef>([&](auto done) {
            client->download("/dav/large.mkv", platform::URL::fileURLWithPath(target.string(), false), done);
        });
        ASSERT_EQ(error, nullptr) << error->description();
        std::ifstream in(target, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == content) << "got " << got.size() << " of " << size << " bytes";
        const auto served = rangesServed(rangeLog, "/dav/large.mkv");
        std::int64_t largest = 0;
        for (std::size_t i = before; i < served.size(); ++i) largest = std::max(largest, served[i].second + 1 - served[i].first);
        EXPECT_GT(served.size() - before, 2u) << "no windows";
        if (c.delay.count() > 0) {
            EXPECT_GT(largest, window) << "no window grew across the round trip";
        }
    }
    fs::remove(target);
    dav.stop();
}

// The server's file shrinks after open: a read inside the size given at open fails, rather than
// passing a short answer off as the file; what is left is read through a handle opened again.
TEST_F(WebDAVClient, AShortAnswerInsideTheFileIsAFailure) {
    writeFile(server_->root() / "shrinking.mkv", std::string(4 << 20, 'x'));
    server_->handOver();
    ASSERT_EQ(login(), nullptr);
    auto fd = client_->open("/dav/shrinking.mkv");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(client_->fileSize(fd), 4 << 20);
    fs::resize_file(server_->root() / "shrinking.mkv", 1 << 20);
    EXPECT_FALSE(client_->read(fd, 512 * 1024, 1 << 20)) << "half the range arrived";
    EXPECT_FALSE(client_->read(fd, 2 << 20, 1 << 20)) << "nothing is there any more";
    client_->close(fd);
    fd = client_->open("/dav/shrinking.mkv");
    ASSERT_NE(fd, nullptr);
    const auto whole = client_->read(fd, 1000, 1000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 1000u);
    client_->close(fd);
}

// A server that redirects a GET of a folder to its index page (while WebDAV sees the folder): the
// page is not the folder, and nothing is written for it.
TEST_F(WebDAVClient, FoldersAreNeitherOpenedNorDownloadedWhereTheServerShowsAnIndexPage) {
    ApacheDAV indexing;
    fs::create_directories(indexing.root().parent_path() / "etc" / "conf.d");
    std::ofstream(indexing.root().parent_path() / "etc" / "conf.d" / "index.conf")
        << "LoadModule rewrite_module /usr/lib/apache2/modules/mod_rewrite.so\n"
           "RewriteEngine On\n"
           "RewriteCond %{REQUEST_METHOD} =GET\n"
           "RewriteRule ^/dav/Shows/?$ /dav/Shows/index.html [R=302,L]\n";
    writeFile(indexing.root() / "Shows" / "index.html", "<html><body>Index of Shows</body></html>");
    writeFile(indexing.root() / "Shows" / "pilot.mkv", "pilot");
    indexing.start();

    OstraneInfo info = info_;
    info.identifier = OstraneInfo(OstraneType::webdav).identifier;
    info.port = indexing.port();
    info.setPassword(std::string(ApacheDAV::password));
    auto client = FileProviderClient::make(info);
    ASSERT_EQ(*await<OstraneErrorRef>([&](auto done) { client->login(done); }), nullptr);

    EXPECT_EQ(client->open("/dav/Shows"), nullptr);
    const auto target = fs::temp_directory_path() / ("ostrane-webdav-index-" + std::to_string(::getpid()));
    fs::remove(target);
    const auto error = *await<OstraneErrorRef>([&](auto done) {
        client->download("/dav/Shows", platform::URL::fileURLWithPath(target.string(), false), done);
    });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->description(), "Is a directory");
    EXPECT_FALSE(fs::exists(target));

    const auto names = *await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
        client->contents("/dav/Shows/pilot.mkv", [done](auto names, auto error) { done({std::move(names), error}); });
    });
    EXPECT_FALSE(names.first);
    ASSERT_NE(names.second, nullptr);
    EXPECT_EQ(names.second->description(), "Not a directory");
    info.cleanup();
    indexing.stop();
}

TEST_F(WebDAVClient, TheRegistryAddressPlaysWithItsCredentials) {
    auto manager = NetworkFileManager::shared();
    manager->setServerInfos({info_});
    const auto url = *platform::URL::parse(std::string("calvora-internal://") + info_.identifier +
                                           "/dav/Music/S%C3%B3ng%20%231%3F.mp3");
    EXPECT_FALSE(manager->isResponsibleForStreaming(url));
    auto client = manager->serverClient(url);
    ASSERT_NE(client, nullptr);
    const auto address = client->address(url);
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, "http://ostranedav:Ostrane-Dav-Test-1@127.0.0.1:" + std::to_string(server_->port()) +
                            "/dav/Music/S%C3%B3ng%20%231%3F.mp3");
    std::string fetched;
    ASSERT_EQ(ostrane_test::runCommand("curl -sf --digest " + ostrane_test::shellQuote(*address), ostrane_test::commandLimit(), &fetched), 0);
    EXPECT_EQ(fetched, "sóng bytes");

    // Listing and download through the registry log in first.
    const auto folder = *platform::URL::parse(std::string("calvora-internal://") + info_.identifier + "/dav/Music/");
    auto listing = await<std::pair<std::optional<std::vector<platform::URL>>, OstraneErrorRef>>([&](auto done) {
        manager->contentsOfDirectory(folder, [done](auto urls, auto error) { done({std::move(urls), error}); });
    });
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->second, nullptr);
    ASSERT_TRUE(listing->first);
    std::set<std::string> paths;
    for (const auto& u : *listing->first) paths.insert(u.path());
    EXPECT_TRUE(paths.count("/dav/Music/Sóng #1?.mp3"));

    const auto target = fs::temp_directory_path() / ("ostrane-webdav-registry-" + std::to_string(::getpid()));
    fs::remove(target);
    auto error = await<OstraneErrorRef>([&](auto done) {
        manager->downloadFile(url, platform::URL::fileURLWithPath(target.string()), done);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, nullptr);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "sóng bytes");
    fs::remove(target);
    manager->close(info_);
    manager->setServerInfos({});
}

// A link-local server is reached through its zone, written in each form users write it; Linux takes
// a zone on the loopback address too, where Apache also listens.
TEST_F(WebDAVClient, AHostWithAnIPv6ZoneIsReachedByEveryPath) {
    const std::string port = std::to_string(server_->port());
    const struct {
        std::string host;
        std::optional<std::int64_t> port;
    } cases[] = {
        {"::1%lo", server_->port()},
        {"[::1%lo]:" + port, std::nullopt},
        {"http://[::1%25lo]:" + port + "/", std::nullopt},
    };
    auto manager = NetworkFileManager::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        OstraneInfo info = info_;  // the same identifier: the keychain's password
        info.host = c.host;
        info.port = c.port;
        manager->setServerInfos({info});
        const auto url = *platform::URL::parse(std::string("calvora-internal://") + info.identifier +
                                               "/dav/Music/S%C3%B3ng%20%231%3F.mp3");
        auto client = manager->serverClient(url);
        ASSERT_NE(client, nullptr);
        const auto address = client->address(url);
        ASSERT_TRUE(address);
        EXPECT_EQ(*address, "http://ostranedav:Ostrane-Dav-Test-1@[::1%25lo]:" + port +
                                "/dav/Music/S%C3%B3ng%20%231%3F.mp3");
        std::string fetched;
        ASSERT_EQ(ostrane_test::runCommand("curl -sfg --digest " + ostrane_test::shellQuote(*address),
                                           ostrane_test::commandLimit(), &fetched),
                  0);
        EXPECT_EQ(fetched, "sóng bytes");

        const auto folder = *platform::URL::parse(std::string("calvora-internal://") + info.identifier + "/dav/Music/");
        auto listing = await<std::pair<std::optional<std::vector<platform::URL>>, OstraneErrorRef>>([&](auto done) {
            manager->contentsOfDirectory(folder, [done](auto urls, auto error) { done({std::move(urls), error}); });
        });
        ASSERT_TRUE(listing);
        ASSERT_EQ(listing->second, nullptr) << listing->second->description();
        ASSERT_TRUE(listing->first);
        std::set<std::string> paths;
        for (const auto& u : *listing->first) paths.insert(u.path());
        EXPECT_TRUE(paths.count("/dav/Music/Sóng #1?.mp3"));

        auto handle = NetworkFileHandle::make(url);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(handle->open());
        const auto data = handle->read(0, 5);
        ASSERT_TRUE(data);
        EXPECT_EQ(std::string(data->begin(), data->end()), std::string("sóng bytes").substr(0, 5));
        handle->close();
        manager->close(info);
    }
    manager->setServerInfos({});

    // A zone that could name no interface makes no address and no login.
    for (const char* host : {"fe80::1%", "[fe80::1%25]", "[fe80::1%eth 0]"}) {
        SCOPED_TRACE(host);
        OstraneInfo info = info_;
        info.host = host;
        auto client = FileProviderClient::make(info);
        EXPECT_FALSE(client->address(*platform::URL::parse("calvora-internal://ID/dav/x.mkv")));
        EXPECT_TRUE(*await<OstraneErrorRef>([&](auto done) { client->login(done); }));
    }
}

// A download from a server that sends slowly (held to a low rate by its own settings) holds up no
// other request of the same client: an open, both listings and a read of an open file answer while
// it runs.
TEST_F(WebDAVClient, ADownloadHoldsUpNoOtherRequest) {
    ApacheDAV slow;
    fs::create_directories(slow.root().parent_path() / "etc" / "conf.d");
    std::ofstream(slow.root().parent_path() / "etc" / "conf.d" / "slow.conf")
        << "LoadModule ratelimit_module /usr/lib/apache2/modules/mod_ratelimit.so\n"
           "LoadModule env_module /usr/lib/apache2/modules/mod_env.so\n"
           "<Location \"/dav/slow.bin\">\n"
           "  SetOutputFilter RATE_LIMIT\n"
           "  SetEnv rate-limit 32\n"
           "</Location>\n";
    // Far longer at that rate than any wait below.
    writeFile(slow.root() / "slow.bin", std::string(7 << 20, 's'));
    writeFile(slow.root() / "quick.bin", "quick bytes");
    slow.start();
    OstraneInfo info = info_;
    info.identifier = OstraneInfo(OstraneType::webdav).identifier;
    info.port = slow.port();
    info.setPassword(std::string(ApacheDAV::password));
    auto client = FileProviderClient::make(info);
    client->setTimeout(ostrane_test::hangLimit);
    ASSERT_EQ(*await<OstraneErrorRef>([&](auto done) { client->login(done); }), nullptr);
    auto opened = client->open("/dav/quick.bin");
    ASSERT_NE(opened, nullptr);

    const auto target = fs::temp_directory_path() / ("ostrane-webdav-slow-" + std::to_string(::getpid()));
    fs::remove(target);
    auto downloaded = std::make_shared<std::promise<OstraneErrorRef>>();
    client->download("/dav/slow.bin", platform::URL::fileURLWithPath(target.string(), false),
                     [downloaded](OstraneErrorRef error) { downloaded->set_value(error); });
    auto download = downloaded->get_future();

    // Open and read on threads of their own, so that one held up fails alone.
    auto open = std::async(std::launch::async, [&] { return client->open("/dav/quick.bin") != nullptr; });
    auto read = std::async(std::launch::async, [&] {
        const auto bytes = client->read(opened, 0, 5);
        return bytes && std::string(bytes->begin(), bytes->end()) == "quick";
    });
    auto listed = std::make_shared<std::promise<bool>>();
    client->contents(client->baseDirItem(), [listed](auto list, auto error) { listed->set_value(list && !error); });
    auto tree = listed->get_future();
    auto named = std::make_shared<std::promise<bool>>();
    client->contents("/dav/", [named](auto names, auto error) { named->set_value(names && !error); });
    auto names = named->get_future();
    const std::pair<const char*, std::future<bool>*> requests[] = {
        {"open", &open}, {"read", &read}, {"tree", &tree}, {"names", &names}};
    for (const auto& [what, answer] : requests) {
        ASSERT_TRUE(ostrane_test::becomesReady(*answer)) << what << " waited behind the download";
        EXPECT_TRUE(answer->get()) << what;
    }
    EXPECT_FALSE(ostrane_test::becomesReady(download, std::chrono::seconds(0))) << "the download was not under way";

    // The server goes: the download fails, and leaves nothing.
    slow.stop();
    ASSERT_TRUE(ostrane_test::becomesReady(download));
    EXPECT_NE(download.get(), nullptr);
    EXPECT_FALSE(fs::exists(target));
    info.cleanup();
}

TEST_F(WebDAVClient, ANewLoginDoesNotStrandQueuedRequests) {
    ASSERT_EQ(login(), nullptr);
    std::vector<std::future<Listing>> pending;
    for (int i = 0; i < 5; ++i) {
        auto promise = std::make_shared<std::promise<Listing>>();
        pending.push_back(promise->get_future());
        client_->contents(OstraneDirectory::make("Music", client_->baseDirItem()),
                          [promise](auto list, auto error) { promise->set_value({std::move(list), error}); });
        client_->login([](OstraneErrorRef) {});
    }
    for (auto& f : pending) {
        ASSERT_TRUE(ostrane_test::becomesReady(f));
        const auto [contents, error] = f.get();
        EXPECT_EQ(error, nullptr);
        EXPECT_TRUE(contents);
    }
}

TEST_F(WebDAVClient, ASilentServerCostsTheTimeoutNotForever) {
    // Accepts connections (the kernel's backlog does) and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    OstraneInfo silent(OstraneType::webdav);
    silent.host = "127.0.0.1";
    silent.port = ntohs(address.sin_port);
    client_ = FileProviderClient::make(silent);
    client_->setTimeout(std::chrono::seconds(2));
    const auto started = std::chrono::steady_clock::now();
    const auto error = login();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->description(), "The request timed out.") << "the login's own limit ends it";
    EXPECT_FALSE(client_->isConnected());
    const auto [contents, listError] = list(OstraneDirectory::make("/"));
    EXPECT_FALSE(contents);
    ASSERT_NE(listError, nullptr);
    EXPECT_EQ(listError->description(), "The request timed out.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, ostrane_test::hangLimit / 2);
    ::close(listener);
}
