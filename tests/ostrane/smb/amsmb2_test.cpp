// test-labels: smb tsan
// The libsmbclient session against a real smbd on 127.0.0.1. SMB names cannot hold ? " * : < > | \\,
// so the hostile names here stop short of those.

#include "ostrane/smb/AMSMB2.hpp"
#include "ostrane/smb/SMBWorkerProtocol.hpp"
#include "support/SambaServer.hpp"
#include "support/TcpRelay.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <signal.h>

using namespace Ostrane;
using ostrane_test::SambaServer;

namespace {

SambaServer* server = nullptr;

constexpr std::int64_t bigSize = 5LL * 1024 * 1024 * 1024 + 12345;  // past 4 GiB, not step-aligned
// Longer than the worker's read-ahead ring, so that a stream goes round it.
constexpr std::int64_t streamSize = static_cast<std::int64_t>(smbworker::sharedBufferSize) + (9 << 20) + 4321;

// The byte at `offset` of the patterned regions written into the sparse file.
std::uint8_t pattern(std::int64_t offset) {
    return static_cast<std::uint8_t>((offset * 7 + offset / 251) & 0xFF);
}

const std::int64_t patternedRegions[][2] = {
    {0, 3 << 20},
    {(4LL << 30) - (1 << 20), 2 << 20},  // across the 4 GiB line
    {bigSize - (2 << 20), 2 << 20},
};

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class SambaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        server = new SambaServer();
        const auto root = server->shareDirectory();
        writeFile(root / "Movies" / "a.mkv", "1234567");
        writeFile(root / ".hidden", "h");
        writeFile(root / "notes.txt", "hello, world\n");
        std::filesystem::create_directories(root / "Empty");
        writeFile(root / "sp ace" / "it's #%& é ~!.mkv", "hostile");
        {
            std::ofstream big(root / "big.bin", std::ios::binary);
            for (const auto& region : patternedRegions) {
                std::string bytes(static_cast<std::size_t>(region[1]), '\0');
                for (std::int64_t i = 0; i < region[1]; ++i) {
                    bytes[static_cast<std::size_t>(i)] = static_cast<char>(pattern(region[0] + i));
                }
                big.seekp(region[0]);
                big.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
        }
        std::filesystem::resize_file(root / "big.bin", static_cast<std::uintmax_t>(bigSize));
        {
            std::string bytes(static_cast<std::size_t>(streamSize), '\0');
            for (std::int64_t i = 0; i < streamSize; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(pattern(i));
            writeFile(root / "stream.bin", bytes);
        }
        server->start();
    }
    void TearDown() override {
        delete server;
        server = nullptr;
    }
};

const auto* environment = ::testing::AddGlobalTestEnvironment(new SambaEnvironment);

std::optional<AMSMB2Error> waitFor(std::future<std::optional<AMSMB2Error>>& future) {
    if (!ostrane_test::becomesReady(future)) {
        ADD_FAILURE() << "no completion within " << ostrane_test::hangLimit.count() << " s";
        return AMSMB2Error(ETIMEDOUT, "timed out");
    }
    return future.get();
}

std::optional<AMSMB2Error> connect(const std::shared_ptr<AMSMB2>& session, const std::string& share) {
    std::promise<std::optional<AMSMB2Error>> done;
    auto future = done.get_future();
    session->connectShare(share, false, [&done](std::optional<AMSMB2Error> error) { done.set_value(std::move(error)); });
    return waitFor(future);
}

std::shared_ptr<AMSMB2> connected(std::chrono::milliseconds timeout = ostrane_test::hangLimit) {
    auto session = AMSMB2::make(server->url(), "", {SambaServer::user, SambaServer::password}, timeout);
    if (session == nullptr) {
        ADD_FAILURE() << "no session";
        return nullptr;
    }
    const auto error = connect(session, SambaServer::share);
    EXPECT_FALSE(error) << error->localizedDescription();
    return session;
}

// A session connected to the share through `relay`; none where it could not connect.
std::shared_ptr<AMSMB2> connectedThrough(const ostrane_test::TcpRelay& relay,
                                         std::chrono::milliseconds timeout = ostrane_test::hangLimit) {
    auto session = AMSMB2::make("smb://127.0.0.1:" + std::to_string(relay.port()), "",
                                {SambaServer::user, SambaServer::password}, timeout);
    if (session == nullptr) {
        ADD_FAILURE() << "no session";
        return nullptr;
    }
    const auto error = connect(session, SambaServer::share);
    EXPECT_FALSE(error) << error->localizedDescription();
    return error ? nullptr : session;
}

bool matchesPattern(const std::vector<std::uint8_t>& data, std::int64_t offset) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != pattern(offset + static_cast<std::int64_t>(i))) {
            return false;
        }
    }
    return true;
}

// big.bin's bytes: its patterned regions, zeros elsewhere.
bool matchesBig(const std::vector<std::uint8_t>& data, std::int64_t offset) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto at = offset + static_cast<std::int64_t>(i);
        std::uint8_t expected = 0;
        for (const auto& region : patternedRegions) {
            if (at >= region[0] && at < region[0] + region[1]) expected = pattern(at);
        }
        if (data[i] != expected) return false;
    }
    return true;
}

TEST(AMSMB2Session, AcceptsOnlySmbServerURLs) {
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"smb://127.0.0.1:445", true},   {"SMB://nas.local", true},       {"smb://nas.local/ignored/path", true},
        {"smb://[::1]:445", true},       {"smb://[::1]", true},           {"smbnas", false},
        {"smb://", false},               {"smb://:445", false},           {"smb://user@nas", false},
        {"smb://nas:0", false},          {"smb://nas:65536", false},      {"smb://nas:44x", false},
        {"smb://[::1", false},           {"http://nas", false},           {"smb://na s", false},
        {"smb://[fe80::1%25eth0]:445", true}, {"smb://nas%25eth0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AMSMB2::make(c.url, "", {"u", "p"}) != nullptr, c.accepted) << c.url;
    }
}

TEST(AMSMB2Session, ServersAreWrittenAsLibsmbclientReadsThem) {
    const struct {
        const char* server;
        std::optional<std::string> written;
    } cases[] = {
        {"nas.local", "nas.local"},
        {"192.168.1.2", "192.168.1.2"},
        {"[::1]", "0--1.ipv6-literal.net"},
        {"[fe80::1]", "fe80--1.ipv6-literal.net"},
        {"[2001:db8::]", "2001-db8--0.ipv6-literal.net"},
        {"[2001:db8:0:0:1:0:0:1]", "2001-db8-0-0-1-0-0-1.ipv6-literal.net"},
        {"[::ffff:192.0.2.1]", "0--ffff-192.0.2.1.ipv6-literal.net"},
        {"[fe80::1%25eth0]", "fe80--1seth0.ipv6-literal.net"},
        {"[fe80::1%eth0]", "fe80--1seth0.ipv6-literal.net"},
        {"[fe80::1%25]", std::nullopt},
        {"[fe80::1%25a/b]", std::nullopt},
        {"[fe80::1%25br-lan.10]", "fe80--1sbr-lan.10.ipv6-literal.net"},
        {"[fe80::1%25abcdefghijklmnop]", std::nullopt},
        {"[nas.local]", std::nullopt},
        {"[1.2.3.4]", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(smbworker::serverForURL(c.server), c.written) << c.server;
    // libsmbclient finds a zone by its name alone.
    EXPECT_EQ(smbworker::serverForURL("[fe80::1%25" + std::to_string(::if_nametoindex("lo")) + "]"),
              "fe80--1slo.ipv6-literal.net");
    // A NUL inside is not where the address ends.
    EXPECT_FALSE(smbworker::serverForURL(std::string("[fe80::1\0[x]", 12)));
}

TEST(AMSMB2Session, FailuresAreSaidInTheWordsOfTheOtherClients) {
    const std::pair<int, const char*> cases[] = {
        {EACCES, "Access denied"},
        {EPERM, "Access denied"},
        {ECONNREFUSED, "Connection refused"},
        {ETIMEDOUT, "Connection timed out"},
        {ENOENT, "No such file or directory"},
        {0, "Input/output error"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(smbworker::failureText(code), text) << code;
}

TEST(AMSMB2Session, LogsInToAServerWrittenAsAnIPv6Literal) {
    for (const auto& url : {"smb://[::1]:" + std::to_string(server->port()), "SMB://[0:0::1]:" + std::to_string(server->port())}) {
        auto session = AMSMB2::make(url, "", {SambaServer::user, SambaServer::password}, ostrane_test::hangLimit);
        ASSERT_NE(session, nullptr) << url;
        const auto error = connect(session, SambaServer::share);
        ASSERT_FALSE(error) << url << ": " << error->localizedDescription();
        auto file = session->openFile("notes.txt");
        ASSERT_NE(file, nullptr) << url;
        const auto data = session->read(*file, 0, 5);
        ASSERT_TRUE(data) << url;
        EXPECT_EQ(std::string(data->begin(), data->end()), "hello") << url;
    }
    // A bracketed text that is no address is refused by name, and no connection is tried.
    auto notAnAddress = AMSMB2::make("smb://[nas]:1", "", {SambaServer::user, SambaServer::password});
    ASSERT_NE(notAnAddress, nullptr);
    const auto error = connect(notAnAddress, SambaServer::share);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Not a server address: [nas]");
}

// What crosses the socket pair is decoded whole or refused: a worker cannot make the host read
// outside the shared buffer or take more bytes than it asked for, nor the host make the worker step
// past its limits.
TEST(AMSMB2WorkerFrames, BrokenFramesAreRefused) {
    using namespace smbworker;
    const auto body = [](FrameWriter& writer) {
        auto frame = writer.frame();
        return std::vector<std::uint8_t>(frame.begin() + 4, frame.end());
    };
    const auto readAnswer = [&](std::uint32_t count, std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces) {
        FrameWriter writer;
        writer.u32(count).u8(static_cast<std::uint8_t>(pieces.size()));
        for (const auto& [at, length] : pieces) writer.u32(at).u32(length);
        return body(writer);
    };
    constexpr auto end = static_cast<std::uint32_t>(sharedBufferSize);
    const struct {
        const char* what;
        std::vector<std::uint8_t> answer;
        bool accepted;
    } reads[] = {
        {"one piece", readAnswer(100, {{0, 100}}), true},
        {"round the ring", readAnswer(300, {{end - 100, 100}, {0, 200}}), true},
        {"nothing", readAnswer(0, {}), true},
        {"past the buffer", readAnswer(200, {{end - 100, 200}}), false},
        {"beyond the buffer", readAnswer(1, {{end, 1}}), false},
        {"wrapping the length", readAnswer(2, {{end - 1, 0xFFFFFFFF}}), false},
        {"more than asked", readAnswer(1001, {{0, 1001}}), false},
        {"pieces short of the count", readAnswer(100, {{0, 50}}), false},
        {"an empty piece", readAnswer(0, {{0, 0}}), false},
        {"three pieces", readAnswer(3, {{0, 1}, {1, 1}, {2, 1}}), false},
    };
    for (const auto& read : reads) EXPECT_EQ(decodeReadAnswer(read.answer, 1000).has_value(), read.accepted) << read.what;

    const auto request = [&](Operation operation, std::int64_t offset, std::uint32_t size) {
        FrameWriter writer(operation);
        writer.u32(1).i64(offset).u32(size);
        return body(writer);
    };
    auto trailing = request(Operation::readFile, 0, 10);
    trailing.push_back(0);
    std::vector<std::uint8_t> unknown = {9, 1, 0, 0, 0};
    const struct {
        const char* what;
        std::vector<std::uint8_t> request;
        bool accepted;
    } requests[] = {
        {"a read", request(Operation::readFile, 5, largestReadStep), true},
        {"a copy", request(Operation::copyToDestination, 5, largestCopyStep), true},
        {"a read of more than a step", request(Operation::readFile, 5, largestReadStep + 1), false},
        {"a copy of more than a step", request(Operation::copyToDestination, 5, largestCopyStep + 1), false},
        {"a negative offset", request(Operation::readFile, -1, 10), false},
        {"a byte too many", trailing, false},
        {"an unknown operation", unknown, false},
        {"nothing", {}, false},
    };
    for (const auto& c : requests) {
        EXPECT_EQ(decodeRequest(c.request.data(), c.request.size()).has_value(), c.accepted) << c.what;
    }

    FrameWriter lying;
    lying.u32(1000000);
    EXPECT_FALSE(decodeListing(body(lying))) << "a count of entries that are not there";
    const std::vector<std::uint8_t> badStatus = {2};
    EXPECT_FALSE(decodeAnswer(badStatus.data(), badStatus.size()));
}

TEST(AMSMB2Session, ConnectFailuresAreReported) {
    const struct {
        const char* password;
        const char* share;
    } cases[] = {{"wrong password", SambaServer::share}, {SambaServer::password, "nosuchshare"}, {SambaServer::password, ""}};
    for (const auto& c : cases) {
        auto session = AMSMB2::make(server->url(), "", {SambaServer::user, c.password}, ostrane_test::hangLimit);
        ASSERT_NE(session, nullptr);
        const auto error = connect(session, c.share);
        ASSERT_TRUE(error) << c.share;
        EXPECT_FALSE(error->localizedDescription().empty());
        EXPECT_EQ(error->localizedDescription().find(SambaServer::password), std::string::npos);
        EXPECT_THROW(session->contentsOfDirectory("/"), AMSMB2Error);
        EXPECT_EQ(session->openFile("notes.txt"), nullptr);
    }
}

TEST(AMSMB2Session, NothingWorksBeforeTheShareIsConnected) {
    auto session = AMSMB2::make(server->url(), "", {SambaServer::user, SambaServer::password});
    ASSERT_NE(session, nullptr);
    EXPECT_THROW(session->contentsOfDirectory("/"), AMSMB2Error);
    EXPECT_EQ(session->openFile("/notes.txt"), nullptr);
    std::promise<std::optional<AMSMB2Error>> done;
    auto future = done.get_future();
    const auto target = server->directory() / "early.txt";
    session->downloadItem("/notes.txt", target.string(), [&done](auto error) { done.set_value(std::move(error)); });
    EXPECT_TRUE(waitFor(future));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(AMSMB2Session, ListsEntriesWithTypesAndSizes) {
    auto session = connected();
    ASSERT_NE(session, nullptr);
    std::map<std::string, SMB2DirectoryEntry> byName;
    for (auto& entry : session->contentsOfDirectory("/")) {
        ASSERT_TRUE(entry.name);
        byName[*entry.name] = entry;
    }
    EXPECT_FALSE(byName.count("."));
    EXPECT_FALSE(byName.count(".."));
    ASSERT_TRUE(byName.count(".hidden"));
    ASSERT_TRUE(byName.count("Movies"));
    EXPECT_EQ(byName["Movies"].type, URLFileResourceType::directory);
    EXPECT_EQ(byName["notes.txt"].type, URLFileResourceType::regular);
    EXPECT_EQ(byName["notes.txt"].size, 13);
    EXPECT_EQ(byName["big.bin"].size, bigSize);

    const auto movies = session->contentsOfDirectory("/Movies/");
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_EQ(movies[0].name, "a.mkv");
    EXPECT_TRUE(session->contentsOfDirectory("Empty").empty());
    EXPECT_THROW(session->contentsOfDirectory("/nosuchdir"), AMSMB2Error);
    EXPECT_THROW(session->contentsOfDirectory("/notes.txt"), AMSMB2Error);
}

TEST(AMSMB2Session, HostileNamesRoundTrip) {
    auto session = connected();
    ASSERT_NE(session, nullptr);
    const auto entries = session->contentsOfDirectory("/sp ace");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "it's #%& é ~!.mkv");
    auto file = session->openFile("/sp ace/" + *entries[0].name);
    ASSERT_NE(file, nullptr);
    const auto data = session->read(*file, 0, 100);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "hostile");
}

TEST(AMSMB2Session, RangedReadsOfAFileLargerThan4GiB) {
    auto session = connected();
    ASSERT_NE(session, nullptr);
    auto file = session->openFile("big.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(session->sizeOfFile(*file), bigSize);

    const struct {
        const char* where;
        std::int64_t offset;
        std::int64_t size;
        std::int64_t expected;
    } cases[] = {
        {"start", 0, 4096, 4096},
        {"several steps", 100, (2 << 20) + 17, (2 << 20) + 17},
        {"across 4 GiB", (4LL << 30) - 1000, 3000, 3000},
        {"end", bigSize - 100, 100, 100},
        {"short at end", bigSize - 10, 4096, 10},
        {"at end", bigSize, 10, 0},
        {"past end", bigSize + (1LL << 30), 10, 0},
        {"empty", 5, 0, 0},
    };
    for (const auto& c : cases) {
        const auto data = session->read(*file, c.offset, c.size);
        ASSERT_TRUE(data) << c.where;
        EXPECT_EQ(static_cast<std::int64_t>(data->size()), c.expected) << c.where;
        EXPECT_TRUE(matchesPattern(*data, c.offset)) << c.where;
    }
    // The middle of the sparse hole reads as zeros.
    const auto hole = session->read(*file, 2LL << 30, 64);
    ASSERT_TRUE(hole);
    EXPECT_EQ(*hole, std::vector<std::uint8_t>(64, 0));
    EXPECT_FALSE(session->read(*file, -1, 10));
    EXPECT_FALSE(session->read(*file, 0, -1));
}

// Reads in order go through the worker's read-ahead ring: whatever the sizes, wherever the ring wraps,
// every answer holds the file's own bytes.
TEST(AMSMB2Session, StreamedReadsHoldTheFilesBytesRoundTheRing) {
    auto session = connected();
    ASSERT_NE(session, nullptr);
    const struct {
        const char* how;
        std::int64_t from;
        std::int64_t step;
    } streams[] = {
        {"1 MiB steps", 0, 1 << 20},
        {"small odd steps", 12345, 65536 + 7},
        {"largest steps", 0, AMSMB2::transferStep},
        {"steps larger than one turn", 100, 3 * AMSMB2::transferStep + 11},
        {"from the middle", 20 << 20, (1 << 20) + 3},
    };
    for (const auto& stream : streams) {
        auto file = session->openFile("stream.bin");
        ASSERT_NE(file, nullptr);
        std::int64_t offset = stream.from;
        for (;;) {
            const auto data = session->read(*file, offset, stream.step);
            ASSERT_TRUE(data) << stream.how << " at " << offset;
            const auto expected = std::min(stream.step, std::max<std::int64_t>(0, streamSize - offset));
            ASSERT_EQ(static_cast<std::int64_t>(data->size()), expected) << stream.how << " at " << offset;
            ASSERT_TRUE(matchesPattern(*data, offset)) << stream.how << " at " << offset;
            if (data->empty()) break;
            offset += static_cast<std::int64_t>(data->size());
        }
        EXPECT_EQ(offset, streamSize) << stream.how;
    }
}

TEST(AMSMB2Session, JumpsAndOtherFilesBetweenStreamedReads) {
    auto session = connected();
    ASSERT_NE(session, nullptr);
    auto file = session->openFile("stream.bin");
    auto other = session->openFile("big.bin");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(other, nullptr);
    const struct {
        bool otherFile;
        std::int64_t offset;
        std::int64_t size;
    } reads[] = {
        {false, 0, 1 << 20},          {false, 1 << 20, 1 << 20},      {false, 2 << 20, 1 << 20},  // a stream begins
        {false, 100, 200},            // back into what was read
        {false, 3 << 20, 1 << 20},    // on where it was
        {true, 1 << 20, 1 << 20},     // another file between
        {false, 4 << 20, 1 << 20},    {false, 5 << 20, 1 << 20},
        {false, 30 << 20, 1 << 20},   // far ahead
        {false, 6 << 20, 1 << 20},    // back behind it
        {false, streamSize - 10, 1 << 20},  // the end
        {false, streamSize, 1 << 20},
        {false, 7 << 20, 0},
    };
    for (const auto& read : reads) {
        auto& reader = read.otherFile ? *other : *file;
        const auto size = read.otherFile ? bigSize : streamSize;
        const auto data = session->read(reader, read.offset, read.size);
        ASSERT_TRUE(data) << read.offset;
        EXPECT_EQ(static_cast<std::int64_t>(data->size()), std::min(read.size, size - read.offset)) << read.offset;
        EXPECT_TRUE(matchesPattern(*data, read.offset)) << read.offset;
    }
}

// What the read-ahead found to be the end is asked again: a file that grows is read on.
TEST(AMSMB2Session, AFileThatGrowsIsReadPastItsFormerEnd) {
    auto session = connected();
    ASSERT_NE(session, nullptr);
    const auto path = server->shareDirectory() / "growing.bin";
    writeFile(path, std::string(3 << 20, 'a'));
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    auto file = session->openFile("growing.bin");
    ASSERT_NE(file, nullptr);
    for (std::int64_t offset = 0; offset < (3 << 20); offset += 1 << 20) ASSERT_TRUE(session->read(*file, offset, 1 << 20));
    const auto atEnd = session->read(*file, 3 << 20, 1 << 20);
    ASSERT_TRUE(atEnd);
    EXPECT_TRUE(atEnd->empty());
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1000, 'b');
    const auto grown = session->read(*file, 3 << 20, 1 << 20);
    ASSERT_TRUE(grown);
    EXPECT_EQ(std::string(grown->begin(), grown->end()), std::string(1000, 'b'));
    std::filesystem::remove(path);
}

TEST(AMSMB2Session, OpenRefusesMissingFilesAndDirectories) {
    auto session = connected();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->openFile("/nosuch.mkv"), nullptr);
    EXPECT_EQ(session->openFile("/Movies"), nullptr);
    EXPECT_EQ(session->openFile("/"), nullptr);
    EXPECT_NE(session->openFile("/Movies/a.mkv"), nullptr);
}

TEST(AMSMB2Session, AHandleOfAnotherSessionIsRefused) {
    auto one = connected();
    auto two = connected();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    auto file = one->openFile("notes.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(two->read(*file, 0, 5));
    EXPECT_FALSE(two->sizeOfFile(*file));
    // The handle keeps its own session's context alive.
    one.reset();
    two.reset();
}

std::optional<AMSMB2Error> download(const std::shared_ptr<AMSMB2>& session, const std::string& from,
                                    const std::filesystem::path& to) {
    std::promise<std::optional<AMSMB2Error>> done;
    auto future = done.get_future();
    session->downloadItem(from, to.string(), [&done](auto error) { done.set_value(std::move(error)); });
    return waitFor(future);
}

std::size_t filesIn(const std::filesystem::path& directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

TEST(AMSMB2Session, DownloadWritesTheFileOrNothing) {
    auto session = connected();
    ASSERT_NE(session, nullptr);
    const auto target = server->directory() / "downloads";
    std::filesystem::create_directories(target);

    EXPECT_FALSE(download(session, "/sp ace/it's #%& é ~!.mkv", target / "copy.mkv"));
    std::ifstream copy(target / "copy.mkv", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "hostile");
    EXPECT_EQ(filesIn(target), 1u);

    // A failed download replaces nothing and leaves no partial file behind.
    writeFile(target / "keep.txt", "mine");
    EXPECT_TRUE(download(session, "/nosuch", target / "keep.txt"));
    std::ifstream keep(target / "keep.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keep), {}), "mine");
    EXPECT_TRUE(download(session, "/Movies", target / "dir.bin"));
    EXPECT_TRUE(download(session, "/notes.txt", target / "missing-folder" / "x.txt"));
    EXPECT_EQ(filesIn(target), 2u);

    // Longer than one turn of the worker: every step lands where it belongs.
    EXPECT_FALSE(download(session, "/stream.bin", target / "stream.bin"));
    std::ifstream stream(target / "stream.bin", std::ios::binary);
    const std::string streamed(std::istreambuf_iterator<char>(stream), {});
    EXPECT_EQ(static_cast<std::int64_t>(streamed.size()), streamSize);
    EXPECT_TRUE(matchesPattern(std::vector<std::uint8_t>(streamed.begin(), streamed.end()), 0));
    // Over a file already there.
    EXPECT_FALSE(download(session, "/notes.txt", target / "keep.txt"));
    std::ifstream replaced(target / "keep.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(replaced), {}), "hello, world\n");
}

TEST(AMSMB2Session, ConcurrentReadsAndADownloadInterleave) {
    auto session = connected();
    ASSERT_NE(session, nullptr);
    auto file = session->openFile("big.bin");
    ASSERT_NE(file, nullptr);
    const auto target = server->directory() / "concurrent-download.txt";
    std::promise<std::optional<AMSMB2Error>> done;
    auto future = done.get_future();
    session->downloadItem("Movies/a.mkv", target.string(), [&done](auto error) { done.set_value(std::move(error)); });

    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            auto own = connected();  // a second session in the same process
            for (int i = 0; i < 8; ++i) {
                const std::int64_t offset = (i * 131071 + t * 7) % (3 << 20);
                auto& reader = (t == 0 || own == nullptr) ? session : own;
                auto handle = (t == 0 || own == nullptr) ? file : own->openFile("big.bin");
                if (handle == nullptr) {
                    continue;
                }
                const auto data = reader->read(*handle, offset, 65536);
                if (data && data->size() == 65536 && matchesPattern(*data, offset)) {
                    ++good;
                }
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(good.load(), 24);
    EXPECT_FALSE(waitFor(future));
}

// The SMB2 commands in what a client sent on one connection, by name.
std::vector<std::string> smb2Commands(const std::string& bytes) {
    static const char* const names[] = {"NEGOTIATE", "SESSION_SETUP", "LOGOFF", "TREE_CONNECT", "TREE_DISCONNECT",
                                        "CREATE", "CLOSE", "FLUSH", "READ", "WRITE", "LOCK", "IOCTL", "CANCEL", "ECHO",
                                        "QUERY_DIRECTORY", "CHANGE_NOTIFY", "QUERY_INFO", "SET_INFO", "OPLOCK_BREAK"};
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    const auto little = [&](std::size_t at, int count) {
        std::uint32_t value = 0;
        for (int i = count - 1; i >= 0; --i) value = (value << 8) | byte(at + static_cast<std::size_t>(i));
        return value;
    };
    std::vector<std::string> commands;
    // Each message behind the 4-byte length of its session frame; compounded ones chained by offset.
    for (std::size_t frame = 0; frame + 4 <= bytes.size();) {
        const std::size_t length = (std::size_t{byte(frame + 1)} << 16) | (std::size_t{byte(frame + 2)} << 8) | byte(frame + 3);
        const std::size_t end = frame + 4 + length;
        if (end > bytes.size()) break;
        for (std::size_t at = frame + 4; at + 64 <= end && bytes.compare(at, 4, "\xFESMB") == 0;) {
            const auto command = little(at + 12, 2);
            commands.push_back(command < std::size(names) ? names[command] : std::to_string(command));
            const auto next = little(at + 20, 4);
            if (next == 0) break;
            at += next;
        }
        frame = end;
    }
    return commands;
}

// What a login and a player's start of a film ask of the server: on a far server each request is
// a round trip of its own. A login looks at the share's root in one request past libsmbclient's
// own connection (the first ten: the DFS proxy check on IPC$, then the share and its file system
// attributes). A connection that has just answered is not asked whether it is still there; the
// size comes with the open, and only a size asked again asks again (a file that grows shows it).
TEST(AMSMB2SessionRoundTrips, ALoginAndAPlayersStartAskOnlyWhatTheyNeed) {
    const std::string grownName = "grows-between-sizes.bin";
    const auto grownPath = server->shareDirectory() / grownName;
    const struct {
        const char* what;
        bool login;  // the steps log in: what the login asks counts too
        std::function<void(AMSMB2&)> steps;
        std::vector<std::string> asked;
    } cases[] = {
        {"a login",
         true,
         [](AMSMB2& session) { ASSERT_FALSE(connect(session.shared_from_this(), SambaServer::share)); },
         {"NEGOTIATE", "SESSION_SETUP", "SESSION_SETUP", "TREE_CONNECT", "IOCTL", "TREE_DISCONNECT", "TREE_CONNECT",
          "CREATE", "QUERY_INFO", "CLOSE", "CREATE"}},
        {"a player's start: 64 KiB at 0, then near the end",
         false,
         [](AMSMB2& session) {
             auto file = session.openFile("stream.bin");
             ASSERT_NE(file, nullptr);
             EXPECT_EQ(session.sizeOfFile(*file), streamSize);
             const auto head = session.read(*file, 0, 64 << 10);
             ASSERT_TRUE(head);
             EXPECT_TRUE(matchesPattern(*head, 0));
             const auto tail = session.read(*file, streamSize - (1 << 20), 64 << 10);
             ASSERT_TRUE(tail);
             EXPECT_TRUE(matchesPattern(*tail, streamSize - (1 << 20)));
         },
         {"CREATE", "QUERY_INFO", "READ", "READ"}},
        {"a size asked again, of a file grown since",
         false,
         [&](AMSMB2& session) {
             auto file = session.openFile(grownName);
             ASSERT_NE(file, nullptr);
             EXPECT_EQ(session.sizeOfFile(*file), 100);
             std::ofstream(grownPath, std::ios::binary | std::ios::app) << std::string(23, 'b');
             EXPECT_EQ(session.sizeOfFile(*file), 123);
         },
         {"CREATE", "QUERY_INFO", "QUERY_INFO"}},
    };
    for (const auto& c : cases) {
        writeFile(grownPath, std::string(100, 'a'));
        std::filesystem::permissions(grownPath, std::filesystem::perms(0644));
        ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server->port()), {.keepClientBytes = true});
        auto session = AMSMB2::make("smb://127.0.0.1:" + std::to_string(relay.port()), "",
                                    {SambaServer::user, SambaServer::password}, ostrane_test::hangLimit);
        ASSERT_NE(session, nullptr);
        std::size_t loggedIn = 0;
        if (!c.login) {
            ASSERT_FALSE(connect(session, SambaServer::share)) << c.what;
            loggedIn = smb2Commands(relay.clientBytes().at(0)).size();
        }
        c.steps(*session);
        const auto sent = relay.clientBytes();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        const auto all = smb2Commands(sent[0]);
        std::vector<std::string> asked(all.begin() + static_cast<std::ptrdiff_t>(loggedIn), all.end());
        // A file the steps opened closes once they let it go, on its own time: a busy machine sends
        // that before the count is taken or after it.
        if (!asked.empty() && asked.back() == "CLOSE") asked.pop_back();
        EXPECT_EQ(asked, c.asked) << c.what;
    }
    std::filesystem::remove(grownPath);
}

// The link between the session and its server fails under a stream: a reset (RST, as a dropped
// Wi-Fi link or a NAS that restarts its service) or a stall. Each read answers within the session's
// bound: a read that needs the server fails at most once, and the stream reads on, the same file,
// once the link carries bytes again.
TEST(AMSMB2SessionLinkFaults, AStreamReadsOnAfterAResetOrAStall) {
    const struct {
        const char* fault;
        std::chrono::milliseconds timeout;
        bool reset;
        std::chrono::milliseconds delay;  // each way: from 5 ms on, a far server, read on two connections
    } faults[] = {
        // Far shorter than twice it: the read that meets the reset must not wait for a silent worker.
        {"reset", std::chrono::seconds(40), true, {}},
        {"stall", std::chrono::seconds(2), false, {}},
        {"reset of a far link", std::chrono::seconds(40), true, std::chrono::milliseconds(5)},
        {"stall of a far link", std::chrono::seconds(2), false, std::chrono::milliseconds(5)},
    };
    for (const auto& fault : faults) {
        ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server->port()), {.delay = fault.delay});
        auto session = AMSMB2::make("smb://127.0.0.1:" + std::to_string(relay.port()), "",
                                    {SambaServer::user, SambaServer::password}, fault.timeout);
        ASSERT_NE(session, nullptr);
        ASSERT_FALSE(connect(session, SambaServer::share)) << fault.fault;
        auto file = session->openFile("stream.bin");
        ASSERT_NE(file, nullptr) << fault.fault;
        constexpr std::int64_t step = 1 << 20;
        std::int64_t offset = 0;
        for (; offset < 4 * step; offset += step) ASSERT_TRUE(session->read(*file, offset, step)) << fault.fault;
        if (fault.reset) {
            relay.reset();
        } else {
            relay.stall();
        }
        // Past what the worker's ring holds: the server has to answer before the end.
        int failures = 0;
        while (offset < streamSize) {
            const auto started = std::chrono::steady_clock::now();
            const auto data = session->read(*file, offset, step);
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_LT(took, fault.reset ? fault.timeout : ostrane_test::hangLimit / 2) << fault.fault << " at " << offset;
            if (!data) {
                ++failures;
                ASSERT_LE(failures, 1) << fault.fault << ": a read after the first failure failed too, at " << offset;
                relay.resume();
                continue;
            }
            ASSERT_EQ(static_cast<std::int64_t>(data->size()), std::min(step, streamSize - offset)) << fault.fault;
            ASSERT_TRUE(matchesPattern(*data, offset)) << fault.fault << " at " << offset;
            offset += step;
        }
        if (!fault.reset) {
            EXPECT_EQ(failures, 1) << "a read of a stalled link answered";
        }
        EXPECT_GE(relay.accepted(), fault.reset ? 2u : 1u) << fault.fault;
    }
}

// A far server (a round trip of 10 ms here): a stream reads on a second connection too, each taking
// the next piece as soon as it is free. Every byte read is the file's, in order, after reads back into
// what was read, a jump far ahead, odd steps and reads elsewhere.
TEST(AMSMB2SessionFarStreams, AFarStreamReadsOnTwoConnectionsAndEveryByteIsTheFiles) {
    ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server->port()),
                                 {.delay = std::chrono::milliseconds(5), .keepClientBytes = true});
    auto session = connectedThrough(relay);
    ASSERT_NE(session, nullptr);
    auto file = session->openFile("big.bin");
    ASSERT_NE(file, nullptr);
    const auto readsOnTheSecond = [&] {
        const auto sent = relay.clientBytes();
        if (sent.size() < 2) return false;
        const auto commands = smb2Commands(sent[1]);
        return std::find(commands.begin(), commands.end(), "READ") != commands.end();
    };
    constexpr std::int64_t step = (1 << 20) + 3;
    std::int64_t offset = 0;
    // The second connection logs in while the first reads on alone: bounded, as it would read on to
    // the bound without one.
    for (int reads = 0; !readsOnTheSecond(); ++reads, offset += step) {
        ASSERT_LT(offset, std::int64_t{1} << 30) << "no read on a second connection";
        const auto data = session->read(*file, offset, step);
        ASSERT_TRUE(data) << offset;
        ASSERT_EQ(static_cast<std::int64_t>(data->size()), step) << offset;
        ASSERT_TRUE(matchesBig(*data, offset)) << offset;
    }
    const struct {
        const char* what;
        std::int64_t offset;
        std::int64_t size;
        int count;  // reads in a row, each where the last ended
    } reads[] = {
        {"on in order", offset, step, 48},
        {"back into what was read", offset + 40 * step, 4097, 1},
        {"far ahead, across the 4 GiB line", (4LL << 30) - (1 << 20) - 17, (1 << 20) + 1, 40},
        {"elsewhere", (3 << 20) - 999, 12345, 1},
        {"on in order again", 4LL << 30, (1 << 20) - 1, 40},
        {"the end", bigSize - (3 << 20) - 5, 1 << 20, 4},
    };
    for (const auto& read : reads) {
        std::int64_t at = read.offset;
        for (int i = 0; i < read.count; ++i) {
            const auto data = session->read(*file, at, read.size);
            ASSERT_TRUE(data) << read.what << " at " << at;
            ASSERT_EQ(static_cast<std::int64_t>(data->size()), std::min(read.size, bigSize - at)) << read.what << " at " << at;
            ASSERT_TRUE(matchesBig(*data, at)) << read.what << " at " << at;
            at += static_cast<std::int64_t>(data->size());
        }
    }
    EXPECT_EQ(relay.accepted(), 2u) << "a connection was made again";
}

// A file replaced at its path under a far stream (written beside it and renamed into place) is never
// read as the one opened, on either connection: the second opens it by its path, and reads only
// where it finds the file the first opened.
TEST(AMSMB2SessionFarStreams, AFileReplacedUnderAFarStreamIsReadAsOpened) {
    const auto path = server->shareDirectory() / "replaced-far.bin";
    constexpr std::int64_t size = 48 << 20;
    std::string original(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) original[static_cast<std::size_t>(i)] = static_cast<char>(pattern(i));
    writeFile(path, original);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server->port()),
                                 {.delay = std::chrono::milliseconds(5), .keepClientBytes = true});
    auto session = connectedThrough(relay);
    ASSERT_NE(session, nullptr);
    auto file = session->openFile("replaced-far.bin");
    ASSERT_NE(file, nullptr);
    const auto replacement = server->shareDirectory() / "replaced-far.bin.new";
    writeFile(replacement, std::string(static_cast<std::size_t>(size), 'x'));
    std::filesystem::permissions(replacement, std::filesystem::perms(0644));
    std::filesystem::rename(replacement, path);
    // The second connection's opens: the share's root at its login, then the file by its path.
    const auto secondOpens = [&] {
        const auto sent = relay.clientBytes();
        if (sent.size() < 2) return std::ptrdiff_t{0};
        const auto commands = smb2Commands(sent[1]);
        return std::count(commands.begin(), commands.end(), "CREATE");
    };
    constexpr std::int64_t step = 1 << 20;
    // Streamed again from the start until the second connection has looked at the file: bounded, as a
    // worker without one would stream on to the bound.
    for (int pass = 0; secondOpens() < 2; ++pass) {
        ASSERT_LT(pass, 20) << "the second connection never opened the file";
        for (std::int64_t offset = 0; offset < size; offset += step) {
            const auto data = session->read(*file, offset, step);
            ASSERT_TRUE(data) << offset;
            ASSERT_EQ(static_cast<std::int64_t>(data->size()), step) << offset;
            ASSERT_TRUE(matchesPattern(*data, offset)) << "bytes of another file at " << offset;
        }
    }
    std::filesystem::remove(path);
}

// A file opened after the link was reset (a NAS that restarted its service while the player showed
// its menu) opens on a new connection at once: an open asks nothing of a file opened before, so it
// need not fail first, however recently the old connection answered.
TEST(AMSMB2SessionLinkFaults, AnOpenAfterAResetOpensOnANewConnection) {
    ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server->port()));
    auto session = connectedThrough(relay);
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->openFile("stream.bin"), nullptr);
    relay.reset();
    auto file = session->openFile("stream.bin");
    ASSERT_NE(file, nullptr) << "the open after the reset failed";
    const auto data = session->read(*file, 0, 1 << 20);
    ASSERT_TRUE(data);
    EXPECT_TRUE(matchesPattern(*data, 0));
    EXPECT_EQ(relay.accepted(), 2u);
}

// A download over a slow link whose bytes keep coming is never cut off: the time-out bounds a pause,
// not a turn of 32 MiB that takes longer than twice the time-out and more.
TEST(AMSMB2SessionLinkFaults, ASlowDownloadThatKeepsMovingFinishes) {
    constexpr auto timeout = std::chrono::seconds(6);
    // 1.25 MiB/s: a 4 MiB read of libsmbclient takes 3.2 s, well within the time-out, and the first
    // turn of the download 26 s.
    ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server->port()),
                                 {.bytesPerSecond = (5 << 20) / 4});
    auto session = connectedThrough(relay, timeout);
    ASSERT_NE(session, nullptr);
    const auto target = server->directory() / "slow-download.bin";
    std::promise<std::optional<AMSMB2Error>> done;
    auto future = done.get_future();
    session->downloadItem("stream.bin", target.string(), [&done](auto error) { done.set_value(std::move(error)); });
    const auto error = waitFor(future);
    ASSERT_FALSE(error) << error->localizedDescription();
    EXPECT_EQ(std::filesystem::file_size(target), static_cast<std::uintmax_t>(streamSize));
    std::filesystem::remove(target);
}

// A listing whose server stops answering fails in words the user can act on, and the next listing
// works once the link carries bytes again.
TEST(AMSMB2SessionLinkFaults, AListingOfAStalledLinkTimesOut) {
    ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server->port()));
    auto session = connectedThrough(relay, std::chrono::seconds(2));
    ASSERT_NE(session, nullptr);
    ASSERT_NO_THROW(session->contentsOfDirectory("Movies"));
    relay.stall();
    try {
        session->contentsOfDirectory("/");
        ADD_FAILURE() << "a stalled listing answered";
    } catch (const AMSMB2Error& error) {
        EXPECT_EQ(error.code(), ETIMEDOUT);
        EXPECT_EQ(error.localizedDescription(), "The request timed out.");
    }
    relay.resume();
    const auto entries = session->contentsOfDirectory("Movies");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.mkv");
}

// A server that stops answering (but keeps its connection) costs a read its timeout, not a hang.
TEST(AMSMB2SessionServerGone, ReadsFromAFrozenServerTimeOut) {
    auto session = connected(std::chrono::seconds(2));
    ASSERT_NE(session, nullptr);
    auto file = session->openFile("notes.txt");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(session->read(*file, 0, 5));
    const int group = server->processGroup();
    ASSERT_GT(group, 1);
    ASSERT_EQ(::kill(-group, SIGSTOP), 0);
    // Bytes not read before: the worker's ring cannot answer them, only the server can.
    const auto started = std::chrono::steady_clock::now();
    const auto data = session->read(*file, 5, 5);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ::kill(-group, SIGCONT);
    EXPECT_FALSE(data);
    EXPECT_LT(elapsed, ostrane_test::hangLimit / 2);
    // Once the server answers again, so does the session.
    const auto later = session->read(*file, 5, 5);
    ASSERT_TRUE(later);
    EXPECT_EQ(std::string(later->begin(), later->end()), ", wor");
}

// Last: stops the server under an open file.
TEST(AMSMB2SessionServerGone, ReadsFailCleanlyAfterTheServerStops) {
    // Reads of a stopped server fail without waiting for the time-out, far longer than they may take.
    auto session = connected(ostrane_test::hangLimit);
    ASSERT_NE(session, nullptr);
    auto file = session->openFile("big.bin");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(session->read(*file, 0, 1 << 20));
    server->stop();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->read(*file, 1 << 20, 1 << 20));
    EXPECT_THROW(session->contentsOfDirectory("/"), AMSMB2Error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, ostrane_test::hangLimit / 2);
    server->start();
}

}  // namespace
