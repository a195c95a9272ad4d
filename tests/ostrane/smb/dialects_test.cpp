// test-labels: smb
// Reads at and across the end of a file, on each SMB dialect servers ship. An SMB 2.0.2 server (the
// highest dialect of older NAS boxes) leaves libsmbclient's connection unusable once a read went
// past the end of a file: every later call on it fails, on any handle.

#include "ostrane/smb/AMSMB2Client.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/SambaServer.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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

    // The sessions smbd serves: process id and the dialect each speaks.
    std::vector<std::pair<pid_t, std::string>> sessions() {
        std::string out;
        const auto conf = server().directory() / "etc" / "smb.conf";
        EXPECT_EQ(ostrane_test::runCommand("smbstatus -b -s " + ostrane_test::shellQuote(conf.string()),
                                           ostrane_test::commandLimit(), &out),
                  0)
            << out;
        std::vector<std::pair<pid_t, std::string>> found;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string pid, user, group, machine, address, protocol;
            fields >> pid >> user >> group >> machine >> address >> protocol;
            if (!pid.empty() && std::all_of(pid.begin(), pid.end(), ::isdigit) && user == SambaServer::user) {
                found.emplace_back(static_cast<pid_t>(std::stol(pid)), protocol);
            }
        }
        return found;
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
    const auto served = sessions();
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

INSTANTIATE_TEST_SUITE_P(Samba, SMBDialect, ::testing::ValuesIn(dialects),
                         [](const ::testing::TestParamInfo<Dialect>& info) { return std::string(info.param.name); });

}  // namespace
