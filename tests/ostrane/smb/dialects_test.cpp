// test-labels: smb
// Reads at and across the end of a file, on each SMB dialect servers ship. An SMB 2.0.2 server (the
// highest dialect of older NAS boxes) leaves libsmbclient's connection unusable once a read went
// past the end of a file: every later call on it fails, on any handle.

#include "IsolationSupport.hpp"
#include "ostrane/smb/AMSMB2Client.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/SambaServer.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

using namespace Ostrane;
using ostrane_test::await;
using ostrane_test::SambaServer;

namespace {

struct Dialect {
    const char* name;
    const char* script;
    const char* protocol;  // as smbstatus names what a session speaks
};

void PrintTo(const Dialect& dialect, std::ostream* out) { *out << dialect.name; }

const Dialect dialects[] = {
    {"Default", "samba.sh", nullptr},
    {"SMB2_02", "samba-smb2_02.sh", "SMB2_02"},
    {"Encrypted", "samba-encrypt.sh", nullptr},
};

constexpr std::int64_t MiB = 1 << 20;
// One ends where the server's reads of 64 KiB end, one between.
const std::pair<const char*, std::int64_t> files[] = {{"aligned.bin", 4 * MiB}, {"odd.bin", 4 * MiB + 12345}};

std::string patterned(std::int64_t offset, std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(0, size)), '\0');
    for (std::int64_t i = 0; i < size; ++i) {
        const auto at = offset + i;
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((at * 7 + at / 251) & 0xFF);
    }
    return bytes;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

std::map<std::string, SambaServer*>& servers() {
    static std::map<std::string, SambaServer*> started;
    return started;
}

SambaServer& serverFor(const Dialect& dialect) {
    auto& server = servers()[dialect.name];
    if (server == nullptr) {
        ostrane_test::useMemoryKeychain();
        server = new SambaServer(dialect.script);
        for (const auto& [name, size] : files) writeFile(server->shareDirectory() / name, patterned(0, size));
        server->start();
    }
    return *server;
}

class StopServers : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto& [name, server] : servers()) delete server;
        servers().clear();
    }
};

const auto* stopServers = ::testing::AddGlobalTestEnvironment(new StopServers);

class SMBDialect : public ::testing::TestWithParam<Dialect> {
protected:
    SambaServer& server() { return serverFor(GetParam()); }

    std::shared_ptr<AMSMB2Client> loggedIn() {
        OstraneInfo info(OstraneType::smb);
        info.host = "127.0.0.1";
        info.port = server().port();
        info.baseDir = SambaServer::share;
        info.username = SambaServer::user;
        info.setPassword(std::string(SambaServer::password));
        auto client = AMSMB2Client::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        auto error = await<OstraneErrorRef>([&](auto done) { client->login(done); });
        EXPECT_TRUE(error && !*error) << (error && *error ? (*error)->description() : "no answer");
        return client;
    }

    static std::optional<std::string> read(const std::shared_ptr<AMSMB2Client>& client,
                                           const std::shared_ptr<NetworkFileDescriptor>& fd, std::int64_t offset,
                                           std::int64_t size) {
        auto data = client->read(fd, offset, static_cast<std::ptrdiff_t>(size));
        if (!data) return std::nullopt;
        return std::string(data->begin(), data->end());
    }

    // What the server holds of [offset, offset + size) of a file of `fileSize` bytes.
    static std::string expected(std::int64_t offset, std::int64_t size, std::int64_t fileSize) {
        return patterned(offset, std::min(offset + size, fileSize) - offset);
    }
};

TEST_P(SMBDialect, APlayerReadsTheIndexAtTheEndThenPlaysFromTheStart) {
    auto client = loggedIn();
    for (const auto& [name, size] : files) {
        auto fd = client->open(std::string("/") + name);
        ASSERT_NE(fd, nullptr) << name;
        ASSERT_EQ(client->fileSize(fd), size) << name;
        // The index: the last 64 KiB, asked for with a whole step.
        const auto index = read(client, fd, size - 65536, MiB);
        ASSERT_TRUE(index) << name;
        EXPECT_EQ(*index, expected(size - 65536, MiB, size)) << name;
        // Then the film from its start, a step at a time, to past its end.
        std::int64_t offset = 0;
        for (int step = 0; step < 8; ++step) {
            const auto data = read(client, fd, offset, MiB);
            ASSERT_TRUE(data) << name << " at " << offset;
            ASSERT_EQ(*data, expected(offset, MiB, size)) << name << " at " << offset;
            if (data->empty()) break;
            offset += static_cast<std::int64_t>(data->size());
        }
        EXPECT_EQ(offset, size) << name;
    }
}

TEST_P(SMBDialect, ReadsAcrossAndBeyondTheEndLeaveTheSessionWhole) {
    auto client = loggedIn();
    for (const auto& [name, size] : files) {
        const std::string path = std::string("/") + name;
        auto fd = client->open(path);
        ASSERT_NE(fd, nullptr) << name;
        for (const std::int64_t offset : {size - 100, size - 3 * 65536, size - 65536, size - 1, size, size + MiB}) {
            const auto across = read(client, fd, offset, MiB);
            ASSERT_TRUE(across) << name << " at " << offset;
            EXPECT_EQ(*across, expected(offset, MiB, size)) << name << " at " << offset;
            // The same handle and a new one read on.
            const auto start = read(client, fd, 1000, 65536);
            ASSERT_TRUE(start) << name << " after " << offset;
            EXPECT_EQ(*start, patterned(1000, 65536)) << name << " after " << offset;
            auto other = client->open(path);
            ASSERT_NE(other, nullptr) << name << " after " << offset;
            const auto middle = read(client, other, 2 * MiB + 7, 65536);
            ASSERT_TRUE(middle) << name << " after " << offset;
            EXPECT_EQ(*middle, patterned(2 * MiB + 7, 65536)) << name << " after " << offset;
        }
        const auto target = server().directory() / (std::string("copy-") + name);
        auto error = await<OstraneErrorRef>([&](auto done) {
            client->download(path, platform::URL::fileURLWithPath(target.string()), done);
        });
        ASSERT_TRUE(error && !*error) << name << ": " << (error && *error ? (*error)->description() : "no answer");
        std::ifstream copy(target, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), patterned(0, size)) << name;
    }
}

// The worker knew a larger size: its read goes past the new end once, and the session reads on.
TEST_P(SMBDialect, AFileThatShrinksIsReadToItsNewEnd) {
    auto client = loggedIn();
    const auto path = server().shareDirectory() / "shrinking.bin";
    writeFile(path, patterned(0, 4 * MiB));
    auto fd = client->open("/shrinking.bin");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(client->fileSize(fd), 4 * MiB);
    std::filesystem::resize_file(path, 1 * MiB);
    for (const std::int64_t offset : {1 * MiB, 2 * MiB, std::int64_t{0}, MiB - 10}) {
        const auto data = read(client, fd, offset, MiB);
        ASSERT_TRUE(data) << offset;
        EXPECT_EQ(*data, expected(offset, MiB, 1 * MiB)) << offset;
    }
    EXPECT_EQ(client->fileSize(fd), 1 * MiB);
}

// A failed connection is not the session's end: the next read makes a new one, and the handles
// open on the old one read on.
TEST_P(SMBDialect, ReadsGoOnAfterTheConnectionFails) {
    auto client = loggedIn();
    auto fd = client->open("/odd.bin");
    ASSERT_NE(fd, nullptr);
    ASSERT_TRUE(read(client, fd, 0, 65536));
    const auto served = server().sessions();
    ASSERT_FALSE(served.empty());
    for (const auto& [pid, protocol] : served) {
        if (GetParam().protocol != nullptr) {
            EXPECT_EQ(protocol, GetParam().protocol);
        }
        ::kill(pid, SIGKILL);
    }
    // The first read after it may fail; the next ones do not.
    (void)read(client, fd, MiB, 65536);
    for (const std::int64_t offset : {2 * MiB, 3 * MiB + 5}) {
        const auto data = read(client, fd, offset, MiB);
        ASSERT_TRUE(data) << offset;
        EXPECT_EQ(*data, expected(offset, MiB, 4 * MiB + 12345)) << offset;
    }
    auto listed = await<std::optional<std::vector<std::string>>>([&](auto done) {
        client->contents(std::string("/"), [done](auto names, auto) { done(std::move(names)); });
    });
    ASSERT_TRUE(listed && *listed);
    EXPECT_NE(std::find((*listed)->begin(), (*listed)->end(), "odd.bin"), (*listed)->end());
}

// Another program replaces a file (written beside it, renamed into place) while the connection that
// opened it is lost: to a killed server process, or ended by the worker itself after a short read of
// another file of the session (one that shrank). The handle never reads the new file as the one it
// opened, nor gives its size, also when the new file keeps the old one's time; a file left as it
// was reads on.
TEST_P(SMBDialect, AHandleOpenedAgainOnANewConnectionIsTheFileItOpened) {
    enum class Loss { killed, shortReadOfAnother };
    enum class Change { none, replaced, replacedKeepingItsTime };
    const struct {
        const char* label;
        Loss loss;
        Change change;
    } cases[] = {
        {"killed, unchanged", Loss::killed, Change::none},
        {"killed, replaced", Loss::killed, Change::replaced},
        {"killed, replaced keeping its time", Loss::killed, Change::replacedKeepingItsTime},
        {"short read, unchanged", Loss::shortReadOfAnother, Change::none},
        {"short read, replaced", Loss::shortReadOfAnother, Change::replaced},
        {"short read, replaced keeping its time", Loss::shortReadOfAnother, Change::replacedKeepingItsTime},
    };
    auto client = loggedIn();
    const auto place = server().shareDirectory() / "kept.bin";
    const auto next = server().shareDirectory() / ".kept.bin";
    const auto shrinking = server().shareDirectory() / "shrinks.bin";
    const std::string old(4 * MiB, 'A');
    const std::string replacement(5 * MiB, 'B');
    for (const auto& c : cases) {
        writeFile(place, old);
        const auto oldTime = std::filesystem::last_write_time(place) - std::chrono::hours(1);
        std::filesystem::last_write_time(place, oldTime);
        writeFile(shrinking, patterned(0, 4 * MiB));
        auto fd = client->open("/kept.bin");
        ASSERT_NE(fd, nullptr) << c.label;
        ASSERT_EQ(read(client, fd, 0, 65536), old.substr(0, 65536)) << c.label;
        auto other = client->open("/shrinks.bin");
        ASSERT_NE(other, nullptr) << c.label;
        ASSERT_EQ(client->fileSize(other), 4 * MiB) << c.label;

        if (c.change != Change::none) {
            writeFile(next, replacement);
            if (c.change == Change::replacedKeepingItsTime) std::filesystem::last_write_time(next, oldTime);
            std::filesystem::rename(next, place);
        }
        if (c.loss == Loss::killed) {
            server().loseConnections();
            // The first call after it meets the lost connection and may fail.
            const auto first = read(client, fd, 65536, 65536);
            if (first) {
                EXPECT_EQ(*first, old.substr(65536, 65536)) << c.label;
            }
        } else {
            std::filesystem::resize_file(shrinking, MiB);
            EXPECT_EQ(read(client, other, MiB - 10, MiB), patterned(MiB - 10, 10)) << c.label;
        }
        for (const std::int64_t offset : {2 * MiB, 3 * MiB + 7, std::int64_t{0}}) {
            const auto data = read(client, fd, offset, 256 << 10);
            const auto expected = old.substr(static_cast<std::size_t>(offset), 256 << 10);
            if (c.change == Change::none) {
                EXPECT_EQ(data, expected) << c.label << " at " << offset;
            } else if (data) {
                EXPECT_EQ(*data, expected) << c.label << ": the new file's bytes at " << offset;
            }
        }
        const auto size = client->fileSize(fd);
        if (c.change == Change::none || size) {
            EXPECT_EQ(size, 4 * MiB) << c.label;
        }

        // Opened now, the path names the file that is there now.
        auto fresh = client->open("/kept.bin");
        ASSERT_NE(fresh, nullptr) << c.label;
        EXPECT_EQ(read(client, fresh, MiB, 100), (c.change == Change::none ? old : replacement).substr(MiB, 100))
            << c.label;
    }
}

// A download during which the file is replaced and another request of the session ends the
// connection (a short read of a file that shrank): the download goes on on a new connection, where
// the path names the new file. It fails and leaves nothing, or it is one version whole.
TEST_P(SMBDialect, ADownloadAcrossANewConnectionIsOneVersion) {
    constexpr std::int64_t size = 256 * MiB;
    const auto place = server().shareDirectory() / "film.bin";
    const auto next = server().shareDirectory() / ".film.bin";
    const auto shrinking = server().shareDirectory() / "shrinks-too.bin";
    // Sparse versions told apart by a byte at the start of every MiB.
    const auto writeVersion = [&](const std::filesystem::path& path, char mark) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (std::int64_t at = 0; at < size; at += MiB) out.seekp(at).put(mark);
        }
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
        std::filesystem::permissions(path, std::filesystem::perms(0644));
    };
    const auto folder = server().directory() / "downloads";
    std::filesystem::create_directories(folder);
    const auto target = folder / "film.bin";
    auto client = loggedIn();
    const auto worker = client->session()->workerProcessID();
    ASSERT_TRUE(worker);
    // Until the other request came while the download was under way (a download can win the race).
    bool metMidway = false;
    for (int attempt = 0; attempt < 5 && !metMidway; ++attempt) {
        std::filesystem::remove(target);
        writeVersion(place, 'A');
        writeFile(shrinking, patterned(0, 4 * MiB));
        auto other = client->open("/shrinks-too.bin");
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(client->fileSize(other), 4 * MiB);

        const auto written = ostrane_smb_test::processIO(*worker, "wchar");
        auto done = std::make_shared<std::promise<OstraneErrorRef>>();
        auto finished = done->get_future();
        client->download("/film.bin", platform::URL::fileURLWithPath(target.string()),
                         [done](OstraneErrorRef error) { done->set_value(error); });
        ASSERT_TRUE(ostrane_smb_test::waitForIO(*worker, "wchar", written, 16 * MiB, ostrane_test::hangLimit));
        writeVersion(next, 'B');
        std::filesystem::rename(next, place);
        std::filesystem::resize_file(shrinking, MiB);
        EXPECT_EQ(read(client, other, MiB - 10, MiB), patterned(MiB - 10, 10));
        metMidway = finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready;

        ASSERT_TRUE(ostrane_test::becomesReady(finished));
        if (const auto error = finished.get()) {
            EXPECT_FALSE(std::filesystem::exists(target)) << error->description();
            continue;
        }
        ASSERT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(target)), size);
        std::ifstream in(target, std::ios::binary);
        std::string marks;
        for (std::int64_t at = 0; at < size; at += MiB) marks += static_cast<char>(in.seekg(at).get());
        EXPECT_TRUE(marks == std::string(marks.size(), 'A') || marks == std::string(marks.size(), 'B'))
            << "versions spliced: " << marks;
    }
    EXPECT_TRUE(metMidway) << "the other request never came while the download ran";
    std::filesystem::remove(place);
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Samba, SMBDialect, ::testing::ValuesIn(dialects),
                         [](const ::testing::TestParamInfo<Dialect>& info) { return std::string(info.param.name); });

}  // namespace
