// test-labels: sftp tsan
// NMSSHClient against a real OpenSSH sshd on 127.0.0.1: links in listings, reads, downloads,
// host keys, and what a login does to a standing or a dead connection.

#include "ostrane/NetworkFileHandle.hpp"
#include "ostrane/NetworkFileManager.hpp"
#include "ostrane/sftp/NMSSHClient.hpp"
#include "ostrane/sftp/SSHKnownHosts.hpp"
#include "SshServer.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/SilentListener.hpp"
#include "support/TcpRelay.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ostrane;
using ostrane_test::await;
using ostrane_test::SshServer;
namespace fs = std::filesystem;

// Runs an SFTP client against a real sshd on the loopback address and checks listings, reads,
// downloads, host keys and login handling. sharedServer builds one served tree once and starts its
// server. The SftpClient fixture gives each test a scratch folder, plus helpers that turn the
// client's callback calls into plain return values through await. Tests that stop, freeze or
// re-key a server start their own SshServer and point the known-hosts path at it with
// KnownHostsFile for their scope. ThrottledRelay and TcpRelay sit between client and server to
// slow, delay or count the server's bytes, and StopServers deletes the shared server after all
// tests.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    // Each byte depends on its offset: byte 0 is 0, byte 1 is 131, byte 2 is 262 & 0xFF = 6. The i
    // * 131 term alone repeats every 256 bytes, since 256 * 131 is a multiple of 256. The i / 4093
    // term adds one at each multiple of 4093, so ranges 256 bytes apart still differ once they
    // straddle such a boundary.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
    return bytes;
}

void writeFile(const fs::path& path, const std::string& content) {
    // The file is truncated first, so rewriting an existing file leaves no tail of its old
    // content; binary mode passes bytes such as '\n' through unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes through its stream buffer; a file that cannot be opened yields
    // an empty string rather than an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 3 MiB plus 12345 is 3158073 bytes, so reads of 1 MiB cover it as three whole pieces and a short
// fourth of 12345 bytes, and the tests always meet a short tail.
const std::size_t dataSize = (3 << 20) + 12345;
// Longer than the pieces a read takes from the server.
const std::size_t longSize = (24 << 20) + 77;
const std::string latin1Name = "x\xE9t\xE9.mkv";

// One server for the tests that only read; the tests that stop or re-key a server make their own.
SshServer& sharedServer() {
    // A static local, so the lambda runs once, on the first call, even when several threads call
    // it. The server is heap-allocated so that StopServers decides when it goes, instead of static
    // destruction at exit. The memory keychain is set up before the server is made.
    static SshServer* server = [] {
        ostrane_test::useMemoryKeychain();
        auto* s = new SshServer();
        const fs::path root = s->root();
        // A dot file: present in the name listing, dropped from the tree listing.
        writeFile(root / ".profile", "hidden\n");
        writeFile(root / "a.mkv", "1234567");
        writeFile(root / "empty.bin", "");
        writeFile(root / "data.bin", patterned(dataSize));
        // A name with a space, non-ASCII letters and URL-special characters, to check that paths
        // reach the server as given in reads and downloads.
        writeFile(root / "sp ace ünï #?%.mkv", "odd name\n");
        fs::create_directories(root / "movies");
        writeFile(root / "movies" / "film.mkv", "film");
        fs::create_directories(root / "sub");
        // The links cover each case the tree listing resolves: a relative link to a file, an
        // absolute one, one to a folder, one through ".." with a trailing "./", one to nothing,
        // and one from a subfolder upward.
        fs::create_symlink("a.mkv", root / "latest");
        fs::create_symlink(root / "a.mkv", root / "absolute");
        fs::create_symlink("movies", root / "moviesLink");
        fs::create_symlink("../root/movies/./", root / "up");
        fs::create_symlink("nowhere.mkv", root / "dangling");
        fs::create_symlink("../a.mkv", root / "sub" / "inner");
        // Names are bytes: one in Latin-1, and a decoy that reads like its percent-encoded form.
        fs::create_directories(root / "bytes");
        writeFile(root / "bytes" / latin1Name, "latin-1 name\n");
        writeFile(root / "bytes" / "x%E9t%E9.mkv", "decoy\n");
        // Adds read for group and others to every file and folder so the server's login account
        // can read them. Symlinks are skipped because fs::permissions follows a link by default
        // and would fail on the dangling one.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_symlink()) {
                fs::permissions(entry.path(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
            }
        }
        // Set before the server starts and before any client exists, so the first login records
        // this server's key in its own file.
        Ostrane::SSHKnownHosts::setPath(s->knownHosts());
        s->start();
        return s;
    }();
    return *server;
}

// Points the clients at another server's known-hosts file for one test.
class KnownHostsFile {
public:
    // Sets the path for the scope of one test; the destructor sets back the shared server's file,
    // so clients in later tests check against the shared server's key again.
    explicit KnownHostsFile(const std::string& file) { Ostrane::SSHKnownHosts::setPath(file); }
    // Calling sharedServer here builds and starts the shared server if no test has touched it yet.
    ~KnownHostsFile() { Ostrane::SSHKnownHosts::setPath(sharedServer().knownHosts()); }
};

class StopServers : public ::testing::Environment {
public:
    // Google Test calls TearDown once after every test has run, so the shared server stops there
    // while the rest of the program is still intact.
    void TearDown() override { delete &sharedServer(); }
};
// Registered during static initialization, before the tests run; Google Test owns the environment
// object from here on.
const auto* stopServers = ::testing::AddGlobalTestEnvironment(new StopServers);

class SftpClient : public ::testing::Test {
protected:
    // Every test gets the shared server and a fresh scratch folder of its own for downloads.
    void SetUp() override {
        server_ = &sharedServer();
        std::string pattern = (fs::temp_directory_path() / "ostrane-sftp-XXXXXX").string();
        // mkdtemp fills the X characters in place, which is why the pattern is passed as writable
        // data; a failure here fails the test before its body runs.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps teardown from throwing when the folder is already gone.
        fs::remove_all(scratch_, ignored);
    }

    // Every client gets the hang limit as its time-out, so a stuck call ends as a failure within
    // the test's bounds; another password can be passed to test refusals.
    static std::shared_ptr<NMSSHClient> clientOf(const SshServer& server,
                                                 const std::string& password = SshServer::password) {
        auto info = server.record();
        info.setPassword(password);
        auto client = NMSSHClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        return client;
    }
    /// A client of the shared server that reaches it through `port` (a relay's).
    std::shared_ptr<NMSSHClient> clientThrough(int port) const {
        auto info = server_->record();
        info.port = port;
        info.setPassword(SshServer::password);
        auto client = NMSSHClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        return client;
    }
    static OstraneErrorRef login(const std::shared_ptr<NMSSHClient>& client) {
        // await gives an empty optional when the callback never came. That case becomes an error
        // of its own, so a missing answer fails the same checks as a refused login instead of
        // passing as no error.
        auto error = await<OstraneErrorRef>([&](auto done) { client->login(done); });
        return error ? *error : OstraneError::make("no answer");
    }
    using Listing = std::pair<std::optional<OstranePathComponent::Contents>, OstraneErrorRef>;
    // The tree listing takes the directory component itself; on success the contents are also
    // stored on that component, which tests check through contents().
    static Listing list(const std::shared_ptr<NMSSHClient>& client, const std::shared_ptr<OstranePathComponent>& dir) {
        auto result = await<Listing>([&](auto done) {
            client->contents(dir, [done](auto contents, auto error) { done({std::move(contents), error}); });
        });
        return result ? *result : Listing{std::nullopt, OstraneError::make("no answer")};
    }
    using Names = std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>;
    // The name listing works from a path string and answers plain names, with no components and no
    // link resolution.
    static Names names(const std::shared_ptr<NMSSHClient>& client, const std::string& path) {
        auto result = await<Names>([&](auto done) {
            client->contents(path, [done](auto list, auto error) { done({std::move(list), error}); });
        });
        return result ? *result : Names{std::nullopt, OstraneError::make("no answer")};
    }
    // A linear search by name, giving nullptr when nothing matches. Tests pass the result to
    // dynamic_pointer_cast, which also gives nullptr for an entry of another kind, and then ASSERT
    // on it.
    static std::shared_ptr<OstranePathComponent> named(const OstranePathComponent::Contents& contents,
                                                       const std::string& name) {
        for (const auto& c : contents) {
            if (c->name() == name) return c;
        }
        return nullptr;
    }
    // Plain concatenation with no normalization, so remote("a.mkv") is exactly the string a
    // resolved link target's path must equal.
    std::string remote(const std::string& relative) const { return server_->root().string() + "/" + relative; }

    // A served folder of the test's own, gone with the returned guard: the other tests list the
    // shared ones.
    struct OwnFolder {
        fs::path path;
        ~OwnFolder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    // Returned by pointer, so the caller holds a single guard whose destructor runs once.
    std::unique_ptr<OwnFolder> ownFolder(const std::string& name) const {
        auto folder = std::make_unique<OwnFolder>(OwnFolder{server_->root() / name});
        fs::create_directories(folder->path);
        return folder;
    }
    // A file the server's user can read: `content`, then zeros (a hole) up to `size` when larger.
    static void writeServed(const fs::path& path, const std::string& content, std::uintmax_t size = 0) {
        writeFile(path, content);
        // resize_file extends the file with zeros without the test writing them: "start" with size
        // 256 << 20 gives 5 bytes, then 268435451 zero bytes.
        if (size > content.size()) fs::resize_file(path, size);
        // Others get read so the server's account can open the file, as in sharedServer.
        fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
    }

    // Set in SetUp; tests that run a server of their own ignore it.
    SshServer* server_ = nullptr;
    fs::path scratch_;
};

TEST_F(SftpClient, TreeListingDropsHiddenNamesAndResolvesLinksOneLevel) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    // The base directory is the server's root path itself, given both as the item's name and as
    // baseDir.
    auto root = client->baseDirItem();
    EXPECT_EQ(root->name(), server_->root().string());
    EXPECT_EQ(client->baseDir(), server_->root().string());

    const auto [contents, error] = list(client, root);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(contents);
    std::vector<std::string> listed;
    for (const auto& c : *contents) listed.push_back(c->name());
    // The expected order is the byte order of the names, and .profile is missing because the tree
    // listing drops names that start with a dot.
    EXPECT_EQ(listed, (std::vector<std::string>{"a.mkv", "absolute", "bytes", "dangling", "data.bin", "empty.bin",
                                                "latest", "movies", "moviesLink", "sp ace ünï #?%.mkv", "sub", "up"}));
    // The listing is also cached on the root component, with the same number of entries.
    ASSERT_TRUE(root->contents());
    EXPECT_EQ(root->contents()->size(), contents->size());

    auto a = std::dynamic_pointer_cast<OstraneFile>(named(*contents, "a.mkv"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size(), 7);
    EXPECT_EQ(named(*contents, "movies")->type(), OstraneFileType::directory);

    // Relative and absolute links to a file: the target is the real file, with its real path.
    for (const char* linkName : {"latest", "absolute"}) {
        SCOPED_TRACE(linkName);
        auto link = std::dynamic_pointer_cast<OstraneSymbolicLink>(named(*contents, linkName));
        ASSERT_NE(link, nullptr);
        // A nullptr here means the link's target came back as another kind of component, or not at
        // all.
        auto target = std::dynamic_pointer_cast<OstraneFile>(link->target());
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(target->name(), "a.mkv");
        EXPECT_EQ(target->size(), 7);
        EXPECT_EQ(target->path(), remote("a.mkv"));
        EXPECT_FALSE(link->isDirectory());
    }
    auto latest = std::dynamic_pointer_cast<OstraneSymbolicLink>(named(*contents, "latest"));
    // Pointer equality: the target's parent is the very root component that was listed, not a new
    // object for the same path.
    EXPECT_EQ(latest->target()->parent(), root) << "a relative target hangs under the link's directory";

    // Links to a directory, one of them through "..": the target is that directory and lists.
    for (const char* linkName : {"moviesLink", "up"}) {
        SCOPED_TRACE(linkName);
        auto link = std::dynamic_pointer_cast<OstraneSymbolicLink>(named(*contents, linkName));
        ASSERT_NE(link, nullptr);
        auto target = std::dynamic_pointer_cast<OstraneDirectory>(link->target());
        ASSERT_NE(target, nullptr);
        // "up" goes through ".." and ends in "./", yet its target path must be the plain movies
        // path.
        EXPECT_EQ(target->path(), remote("movies"));
        EXPECT_TRUE(link->isDirectory());
        const auto [inside, insideError] = list(client, target);
        ASSERT_FALSE(insideError);
        ASSERT_TRUE(inside);
        ASSERT_EQ(inside->size(), 1u);
        EXPECT_EQ((*inside)[0]->path(), remote("movies/film.mkv"));
        // The manager builds a URL for the target through this client; a directory URL must say it
        // is one through hasDirectoryPath.
        auto url = NetworkFileManager::shared()->url(target, client);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->path(), remote("movies"));
        EXPECT_TRUE(url->hasDirectoryPath());
    }

    auto dangling = std::dynamic_pointer_cast<OstraneSymbolicLink>(named(*contents, "dangling"));
    ASSERT_NE(dangling, nullptr);
    // A link whose target does not exist stays in the listing with no target, and the listing as a
    // whole still succeeds.
    EXPECT_EQ(dangling->target(), nullptr);

    // A link in a subfolder pointing up.
    const auto [sub, subError] = list(client, named(*contents, "sub"));
    ASSERT_TRUE(sub);
    ASSERT_EQ(sub->size(), 1u);
    auto inner = std::dynamic_pointer_cast<OstraneSymbolicLink>((*sub)[0]);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(inner->target(), nullptr);
    EXPECT_EQ(inner->target()->path(), remote("a.mkv"));
}

TEST_F(SftpClient, NameListingKeepsEverythingButDirectories) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    // The name listing keeps the dot file and every link, including moviesLink and up, which lead
    // to folders. It drops only the real directories bytes, movies and sub. A set is compared, so
    // order is not checked.
    const auto [list, error] = names(client, server_->root().string());
    ASSERT_FALSE(error);
    ASSERT_TRUE(list);
    std::set<std::string> got(list->begin(), list->end());
    EXPECT_EQ(got, (std::set<std::string>{".profile", "a.mkv", "absolute", "dangling", "data.bin", "empty.bin",
                                          "latest", "moviesLink", "sp ace ünï #?%.mkv", "up"}));
}

TEST_F(SftpClient, FailedListingsAnswerAnErrorAndStayUnlisted) {
    auto client = clientOf(*server_);
    // Before any login.
    const auto [early, earlyError] = list(client, client->baseDirItem());
    EXPECT_FALSE(early);
    ASSERT_TRUE(earlyError);
    const auto [earlyNames, earlyNamesError] = names(client, server_->root().string());
    EXPECT_FALSE(earlyNames);
    EXPECT_TRUE(earlyNamesError);

    ASSERT_FALSE(login(client));
    auto missing = OstraneDirectory::make(remote("no such folder"));
    const auto [contents, error] = list(client, missing);
    EXPECT_FALSE(contents);
    ASSERT_TRUE(error);
    // The error names the missing path, so the user can tell which folder failed.
    EXPECT_NE(error->description().find("no such folder"), std::string::npos) << error->description();
    // The directory component was made here, so its contents stay unset after the failure instead
    // of becoming an empty list.
    EXPECT_FALSE(missing->contents()) << "a failed listing is not cached as empty";
    // a.mkv is a file, so asking for its names fails too.
    const auto [missingNames, missingNamesError] = names(client, remote("a.mkv"));
    EXPECT_FALSE(missingNames);
    EXPECT_TRUE(missingNamesError);

    // A file given as a component: no list and no error, at once.
    bool called = false;
    // A file component has nothing to list. The callback runs before contents returns, which is
    // why called is checked right after the call with no waiting.
    client->contents(OstraneFile::make("a.mkv", nullptr, 7), [&](auto list, auto err) {
        called = true;
        EXPECT_FALSE(list);
        EXPECT_FALSE(err);
    });
    EXPECT_TRUE(called);
}

TEST_F(SftpClient, ReadsEqualTheFileSequentiallyAndAtRandom) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    const std::string expected = patterned(dataSize);
    auto fd = client->open(remote("data.bin"));
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(client->fileSize(fd), static_cast<std::int64_t>(dataSize));

    std::string sequential;
    // Reads at the end give empty bytes, not no value, so the loop does not break there. The guard
    // of 100 rounds ends it after the first four reads have filled all 3158073 bytes.
    for (int guard = 0; guard < 100; ++guard) {
        auto data = client->read(fd, static_cast<std::int64_t>(sequential.size()), 1 << 20);
        if (!data) break;
        sequential.append(data->begin(), data->end());
    }
    EXPECT_EQ(sequential.size(), dataSize);
    EXPECT_TRUE(sequential == expected);

    // Each case asks for size bytes at offset and expects got bytes back. At dataSize - 100 only
    // 100 bytes are left, and a 1 << 40 request is capped and then cut at the file's end.
    const struct {
        std::int64_t offset;
        std::ptrdiff_t size;
        std::size_t got;
    } cases[] = {
        {0, 65536, 65536},
        {static_cast<std::int64_t>(dataSize) - 100, 65536, 100},  // short at the end
        {1 << 20, 1, 1},
        {12345, (2 << 20) + 7, (2 << 20) + 7},                      // many packets in one read
        {0, 65536, 65536},                                          // back again
        {static_cast<std::int64_t>(dataSize) - 1, 1, 1},
        {0, std::ptrdiff_t(1) << 40, dataSize},                     // capped, then the file ends
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        auto data = client->read(fd, c.offset, c.size);
        ASSERT_TRUE(data);
        ASSERT_EQ(data->size(), c.got);
        EXPECT_TRUE(std::string(data->begin(), data->end()) == expected.substr(c.offset, c.got));
    }
    // Reads at the end, or 99 bytes past it, give an empty buffer, which differs from the no value
    // of a failed read.
    for (const std::int64_t end : {static_cast<std::int64_t>(dataSize), static_cast<std::int64_t>(dataSize) + 99}) {
        const auto data = client->read(fd, end, 10);
        ASSERT_TRUE(data) << "at or past the end: empty bytes, not a failure";
        EXPECT_TRUE(data->empty());
    }
    // A zero-length read is 0 bytes anywhere, also at and past the end; only a negative range is no value.
    ASSERT_TRUE(client->read(fd, 0, 1 << 20));  // read-ahead in flight across the zero-length reads
    for (const std::int64_t at : {std::int64_t(0), std::int64_t(1) << 20, static_cast<std::int64_t>(dataSize),
                                  static_cast<std::int64_t>(dataSize) + 99}) {
        SCOPED_TRACE("0 bytes at " + std::to_string(at));
        const auto data = client->read(fd, at, 0);
        ASSERT_TRUE(data);
        EXPECT_TRUE(data->empty());
    }
    {
        // After the zero-length reads a real read must still return the right bytes, so they left
        // the outstanding read-ahead usable.
        const auto data = client->read(fd, 1 << 20, 65536);
        ASSERT_TRUE(data);
        EXPECT_TRUE(std::string(data->begin(), data->end()) == expected.substr(1 << 20, 65536));
    }
    // A negative offset or size gives no value, even when the size is zero.
    EXPECT_FALSE(client->read(fd, -1, 10));
    EXPECT_FALSE(client->read(fd, -1, 0));
    EXPECT_FALSE(client->read(fd, 0, -1));
    client->close(fd);
    // After close the descriptor reads nothing, even zero bytes.
    EXPECT_FALSE(client->read(fd, 0, 10)) << "a closed handle reads nothing";
    EXPECT_FALSE(client->read(fd, 0, 0)) << "a closed handle reads nothing";

    // An empty file opens with size 0, and reading it gives an empty buffer rather than a failure.
    auto empty = client->open(remote("empty.bin"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(client->fileSize(empty), 0);
    const auto nothing = client->read(empty, 0, 100);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
    client->close(empty);

    auto odd = client->open(remote("sp ace ünï #?%.mkv"));
    ASSERT_NE(odd, nullptr);
    auto data = client->read(odd, 0, 100);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "odd name\n");

    EXPECT_EQ(client->open(remote("no such file")), nullptr);
    // A descriptor type the client did not make: reads and sizes give no value, and close must
    // return without failing the test.
    class Foreign : public NetworkFileDescriptor {};
    EXPECT_FALSE(client->read(std::make_shared<Foreign>(), 0, 10));
    EXPECT_FALSE(client->fileSize(std::make_shared<Foreign>()));
    client->close(std::make_shared<Foreign>());
}

TEST_F(SftpClient, AReadGivesTheWholeRangeHoweverLarge) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    const std::string expected = patterned(longSize);
    const auto folder = ownFolder("long");
    writeServed(folder->path / "long.bin", expected);
    auto fd = client->open(remote("long/long.bin"));
    ASSERT_NE(fd, nullptr);
    // The third case asks for 32 MiB from 4 MiB + 1 and gets what is left: 25165901 - 4194304 - 1
    // = 20971596 bytes.
    const struct {
        std::int64_t offset;
        std::ptrdiff_t size;
        std::size_t got;
    } cases[] = {
        {1000, 20 << 20, 20 << 20},
        {0, static_cast<std::ptrdiff_t>(longSize), longSize},
        {(4 << 20) + 1, 32 << 20, longSize - (4 << 20) - 1},  // cut where the file ends
        {0, std::ptrdiff_t(1) << 40, longSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        const auto data = client->read(fd, c.offset, c.size);
        ASSERT_TRUE(data);
        ASSERT_EQ(data->size(), c.got);
        EXPECT_TRUE(std::string(data->begin(), data->end()) == expected.substr(c.offset, c.got));
    }
    client->close(fd);
}

TEST_F(SftpClient, RequestsKeepToWhatTheServerServesPerRequest) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    const std::string expected = patterned(dataSize);
    // More than OpenSSH serves per request: its shorter replies in the middle of the file show
    // what it serves, and the reads go on from there, whole.
    const std::uint32_t asked = 1 << 20;
    // The client is told to ask for 1 MiB per request; the server answers less, and the reads must
    // still come back whole.
    client->sftp()->setRequestSize(asked);
    auto fd = client->open(remote("data.bin"));
    ASSERT_NE(fd, nullptr);
    std::string sequential;
    std::uint32_t served = 0;
    for (int guard = 0; guard < 100 && sequential.size() < dataSize; ++guard) {
        auto data = client->read(fd, static_cast<std::int64_t>(sequential.size()), 1 << 20);
        ASSERT_TRUE(data);
        ASSERT_FALSE(data->empty());
        sequential.append(data->begin(), data->end());
        // By the end of the first read the server's limit has been met, so the request size is
        // taken then and kept for the checks below.
        if (served == 0) served = client->sftp()->requestSize();
    }
    EXPECT_TRUE(sequential == expected);
    EXPECT_LT(served, asked);
    EXPECT_GE(served, NMSFTPHandle::minimumRequestSize);
    // Reads of 2 MiB + 7 from 12345, from just below one request size and from 0 each cross many
    // request boundaries, and must still come back whole.
    for (const std::int64_t offset : {std::int64_t(12345), std::int64_t(served) - 1, std::int64_t(0)}) {
        SCOPED_TRACE(offset);
        const auto data = client->read(fd, offset, (2 << 20) + 7);
        ASSERT_TRUE(data);
        ASSERT_EQ(data->size(), std::size_t(2 << 20) + 7);
        EXPECT_TRUE(std::string(data->begin(), data->end()) == expected.substr(offset, data->size()));
    }
    // The short reply at the file's end must not lower the request size any further.
    EXPECT_EQ(client->sftp()->requestSize(), served) << "a file's end is no limit of the server";
    client->close(fd);
}

TEST_F(SftpClient, StreamsThroughTheRegistryAndTheHandle) {
    auto info = server_->record();
    info.setPassword(std::string(SshServer::password));
    auto manager = NetworkFileManager::shared();
    auto infos = manager->serverInfos();
    infos.push_back(info);
    // The record joins the manager's list, so a URL carrying its identifier resolves to this
    // server.
    manager->setServerInfos(infos);
    // The URL's host part is the record's identifier, followed by the absolute served path.
    const auto url = platform::URL::parse(std::string("calvora-internal://") + info.identifier + server_->root().string() +
                                          "/data.bin");
    ASSERT_TRUE(url);
    EXPECT_TRUE(manager->isResponsibleForStreaming(*url));
    auto handle = NetworkFileHandle::make(*url);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(handle->open());
    EXPECT_EQ(handle->size(), static_cast<std::int64_t>(dataSize));
    auto data = handle->read(1000, 5000);
    ASSERT_TRUE(data);
    const std::string expected = patterned(dataSize);
    EXPECT_TRUE(std::string(data->begin(), data->end()) == expected.substr(1000, 5000));
    // Closing the handle and the record, then emptying the list, undoes the registration for later
    // tests; the record's cleanup runs last.
    handle->close();
    manager->close(info);
    manager->setServerInfos({});
    info.cleanup();
}

// The sockets this process has open.
std::size_t openSockets() {
    // Each entry in /proc/self/fd is a link, and a socket's link text starts with "socket:". A
    // descriptor that closes between listing and reading gives an error and is skipped.
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
}

TEST_F(SftpClient, AReleasedClientEndsItsConnection) {
    // Counted before this test makes any client, so sockets still open from earlier tests are part
    // of the baseline.
    const std::size_t before = openSockets();
    auto manager = NetworkFileManager::shared();
    // Opens a.mkv through the registry and a handle, reads its 7 bytes, and closes the handle.
    const auto readThrough = [&](const OstraneInfo& info) {
        const auto url = platform::URL::parse(std::string(NetworkFileManager::scheme) + "://" + info.identifier +
                                              server_->root().string() + "/a.mkv");
        ASSERT_TRUE(url);
        auto handle = NetworkFileHandle::make(*url);
        ASSERT_NE(handle, nullptr);
        handle->setLoginTimeout(ostrane_test::hangLimit);
        ASSERT_TRUE(handle->open());
        ASSERT_TRUE(handle->read(0, 7));
        handle->close();
    };
    const struct {
        const char* how;
        std::function<void()> useAndDrop;
    } ways[] = {
        {"the last owner lets go",
         [&] {
             auto client = clientOf(*server_);
             ASSERT_FALSE(login(client));
             auto fd = client->open(remote("a.mkv"));
             ASSERT_NE(fd, nullptr);
             ASSERT_TRUE(client->read(fd, 0, 7));
             client->close(fd);
         }},
        {"the registry closes the record",
         [&] {
             auto info = server_->record();
             info.setPassword(std::string(SshServer::password));
             manager->setServerInfos({info});
             readThrough(info);
             manager->close(info);
             manager->setServerInfos({});
             info.cleanup();
         }},
    };
    // The 25 rounds alternate the two ways, 13 of the first and 12 of the second. An ASSERT inside
    // a lambda returns only from the lambda, so HasFatalFailure is what stops the loop.
    for (int round = 0; round < 25; ++round) {
        const auto& way = ways[round % 2];
        SCOPED_TRACE(std::string(way.how) + ", round " + std::to_string(round));
        way.useAndDrop();
        if (HasFatalFailure()) return;
    }
    // The connections end as their clients go; a bound only guards a hang.
    EXPECT_TRUE(ostrane_test::waitUntil([&] { return openSockets() <= before; }, ostrane_test::hangLimit))
        << openSockets() - before << " connections outlived their clients";
}

TEST_F(SftpClient, LoginOnAStandingChannelKeepsOpenFilesUsable) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    auto channel = client->sftp();
    auto fd = client->open(remote("a.mkv"));
    ASSERT_NE(fd, nullptr);
    // The second login meets a live channel and keeps it, so the descriptor opened on it still
    // reads a.mkv's 7 bytes.
    ASSERT_FALSE(login(client));
    EXPECT_EQ(client->sftp(), channel) << "the standing channel is kept";
    auto data = client->read(fd, 0, 100);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "1234567");
}

TEST_F(SftpClient, ThreadsReadLoginAndLetDescriptorsGoAtOnce) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    const std::string expected = patterned(dataSize);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Four readers each open data.bin five times and read four 64 KiB ranges per open, while a
    // fifth thread logs in ten times on the same client.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // Each descriptor goes on this thread, not on the client's queue: its handle closes here.
                auto fd = client->open(remote("data.bin"));
                if (!fd) {
                    ++mismatches;
                    continue;
                }
                for (int i = 0; i < 4; ++i) {
                    // Offsets stay below dataSize - 70000 = 3088073, so offset + 65536 never
                    // passes the end. For t = 1, round 2, i = 3 the offset is 7919 + 209458 +
                    // 196611 = 413988.
                    const std::int64_t offset = (t * 7919 + round * 104729 + i * 65537) % (dataSize - 70000);
                    auto data = client->read(fd, offset, 65536);
                    if (!data || std::string(data->begin(), data->end()) != expected.substr(offset, 65536)) ++mismatches;
                }
                // Odd rounds let the descriptor go out of scope unclosed, so both dropping and
                // closing happen while other threads read.
                if (round % 2 == 0) client->close(fd);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            // Each login must succeed and leave the client connected, even with reads under way.
            if (login(client) || !client->isConnected()) ++mismatches;
            client->baseDirItem();
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(SftpClient, DownloadsIntoPlaceOrLeavesNothing) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    // The same await pattern as login, with a "no answer" error when the callback never came.
    const auto download = [&](const std::string& path, const fs::path& to) {
        auto error = await<OstraneErrorRef>([&](auto done) {
            client->download(path, platform::URL::fileURLWithPath(to.string()), done);
        });
        return error ? *error : OstraneError::make("no answer");
    };

    const auto target = scratch_ / "data copy.bin";
    writeFile(target, "old content");
    // A file already at the destination is overwritten by the download.
    EXPECT_FALSE(download(remote("data.bin"), target));
    EXPECT_TRUE(readFile(target) == patterned(dataSize)) << "the old file is replaced";
    EXPECT_FALSE(download(remote("sp ace ünï #?%.mkv"), scratch_ / "odd"));
    EXPECT_EQ(readFile(scratch_ / "odd"), "odd name\n");
    // An empty remote file still leaves a file at the destination.
    EXPECT_FALSE(download(remote("empty.bin"), scratch_ / "empty"));
    EXPECT_TRUE(fs::exists(scratch_ / "empty"));

    // A destination that cannot be written answers at once, on the caller's thread.
    std::atomic<bool> answered{false};
    OstraneErrorRef unwritable;
    client->download(remote("a.mkv"), platform::URL::fileURLWithPath((scratch_ / "no folder" / "a.mkv").string()),
                     [&](OstraneErrorRef error) {
                         unwritable = error;
                         answered = true;
                     });
    // answered is read at once, with no wait, so a callback that came later would fail this check.
    ASSERT_TRUE(answered.load());
    ASSERT_TRUE(unwritable);
    // The error must be exactly the one localDestinationError builds from the path and the
    // system's message.
    EXPECT_EQ(unwritable->description(),
              localDestinationError((scratch_ / "no folder" / "a.mkv").string(), "No such file or directory")
                  ->description());
    // The scratch folder itself, as destination, must fail.
    const auto intoFolder = download(remote("a.mkv"), scratch_);
    EXPECT_TRUE(intoFolder) << "a folder is no file destination";

    // A remote failure leaves neither the file nor a temporary one.
    const auto error = download(remote("no such.mkv"), scratch_ / "missing.mkv");
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("no such.mkv"), std::string::npos) << error->description();
    EXPECT_FALSE(fs::exists(scratch_ / "missing.mkv"));
    // Only the three earlier downloads remain: the failed one left neither a partial file nor a
    // temporary one.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch_)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"data copy.bin", "odd", "empty"}));

    // Before any login.
    auto fresh = clientOf(*server_);
    auto early = await<OstraneErrorRef>([&](auto done) {
        fresh->download(remote("a.mkv"), platform::URL::fileURLWithPath((scratch_ / "early").string()), done);
    });
    ASSERT_TRUE(early);
    // early is an optional holding the error; the error itself must be set.
    EXPECT_TRUE(*early);
    EXPECT_FALSE(fs::exists(scratch_ / "early"));
}

TEST_F(SftpClient, APathHoldingNulNamesNothing) {
    // The part before the NUL names a file, and a folder: neither is reached.
    const std::string file = remote("a.mkv") + std::string(1, '\0') + ".srt";
    const std::string folder = remote("movies") + std::string(1, '\0');
    // Checked both before and after a login, and the errors must read the same in both cases.
    for (const bool loggedIn : {false, true}) {
        SCOPED_TRACE(loggedIn ? "logged in" : "before a login");
        auto client = clientOf(*server_);
        if (loggedIn) {
            ASSERT_FALSE(login(client));
        }
        EXPECT_EQ(client->open(file), nullptr);
        const auto [tree, treeError] = list(client, OstraneDirectory::make(folder));
        EXPECT_FALSE(tree);
        const auto [list, namesError] = names(client, folder);
        EXPECT_FALSE(list);
        const auto to = scratch_ / "a.srt";
        auto downloaded = await<OstraneErrorRef>([&](auto done) {
            client->download(file, platform::URL::fileURLWithPath(to.string()), done);
        });
        ASSERT_TRUE(downloaded);
        for (const auto& error : {treeError, namesError, *downloaded}) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->description(), "No such file or directory");
        }
        // Nothing was written to the scratch folder, not even a partial download.
        EXPECT_TRUE(fs::is_empty(scratch_));
    }
}

TEST_F(SftpClient, CallersThatMeetALoginInProgressJoinIt) {
    ostrane_test::SilentListener silent;
    auto info = server_->record();
    // The record's port is the silent listener's, so the login connects but gets no answer.
    info.port = silent.port();
    auto client = NMSSHClient::make(info);
    // A 2 second time-out, so the joined logins fail quickly.
    client->setTimeout(std::chrono::seconds(2));
    std::vector<std::future<OstraneErrorRef>> answers;
    const auto login = [&] {
        // Each call has a promise of its own, shared with the callback so it outlives the call.
        auto answer = std::make_shared<std::promise<OstraneErrorRef>>();
        answers.push_back(answer->get_future());
        client->login([answer](OstraneErrorRef error) { answer->set_value(std::move(error)); });
    };
    login();
    // The first login must have reached the listener before the next three calls, so they meet a
    // login already in progress.
    ASSERT_TRUE(ostrane_test::waitUntil([&] { return silent.accepted() > 0; }));
    for (int caller = 0; caller < 3; ++caller) login();
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(ostrane_test::hangLimit), std::future_status::ready);
        const auto error = answer.get();
        ASSERT_TRUE(error);
        EXPECT_NE(error->description().find("No answer"), std::string::npos) << error->description();
    }
    // Only one connection was accepted, so the three later calls took the first login's result.
    EXPECT_EQ(silent.accepted(), 1u) << "each caller waited for a login of its own";
}

// A relay to the real server that holds what the server sends to a rate, each connection on its own,
// as a slow link does; once released it passes everything at once.
class ThrottledRelay {
public:
    // Binds to port 0 on loopback so the system picks a free port, then reads it back with
    // getsockname. Any failed step throws, and the listener's Socket closes the descriptor.
    ThrottledRelay(int serverPort, std::size_t bytesPerSecond) : serverPort_(serverPort), rate_(bytesPerSecond) {
        listener_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_.fd < 0 || ::bind(listener_.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.fd, 16) != 0 ||
            ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { acceptLoop(); });
    }
    // Order matters. Joining the accept thread first means no pump is added after the swap.
    // shutdown wakes pumps blocked in read. The descriptors are closed only after the pumps are
    // joined, so no pump uses a number the system has already reused.
    ~ThrottledRelay() {
        stop_.store(true);
        accepting_.join();
        std::vector<std::thread> pumps;
        {
            std::lock_guard guard(mutex_);
            for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
            pumps.swap(pumps_);
        }
        for (auto& pump : pumps) pump.join();
        for (int fd : sockets_) ::close(fd);
    }
    int port() const { return port_; }
    void release() { released_.store(true); }
    // Each relayed connection adds two descriptors, the client's and the server's, hence the
    // halving.
    std::size_t connections() {
        std::lock_guard guard(mutex_);
        return sockets_.size() / 2;
    }
    /// Bytes passed from the server to the clients.
    std::int64_t delivered() const { return delivered_.load(); }

private:
    // Closes the listener when the relay goes; -1 marks no descriptor.
    struct Socket {
        int fd = -1;
        ~Socket() {
            if (fd >= 0) ::close(fd);
        }
    };
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return address;
    }
    // Polling with a 50 ms limit lets the loop see stop_ between connections instead of blocking
    // in accept.
    void acceptLoop() {
        while (!stop_.load()) {
            pollfd ready{listener_.fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(serverPort_);
            std::lock_guard guard(mutex_);
            // The client descriptor is recorded before the server socket is checked, so the
            // destructor closes it even when relaying fails.
            sockets_.push_back(client);
            if (server < 0) continue;
            sockets_.push_back(server);
            if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::shutdown(client, SHUT_RDWR);
                continue;
            }
            // Two pumps per connection; only the server-to-client one is slowed and counted.
            pumps_.emplace_back([this, client, server] { pump(client, server, false); });
            pumps_.emplace_back([this, client, server] { pump(server, client, true); });
        }
    }
    // While held, each read takes at most 4096 bytes and is followed by a sleep of got * 1000000 /
    // rate microseconds: 3906 µs at 1 MiB/s, 62500 µs at 64 KiB/s. Once released, reads take up to
    // 64 KiB with no sleep.
    void pump(int from, int to, bool slow) {
        std::vector<char> buffer(64 << 10);
        while (!stop_.load()) {
            const bool held = slow && !released_.load();
            const ssize_t got = ::read(from, buffer.data(), held ? 4096 : buffer.size());
            // End of file or an error ends the pump, and the shutdown below passes that end on to
            // the other side.
            if (got <= 0) break;
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t n = ::write(to, buffer.data() + sent, static_cast<std::size_t>(got - sent));
                if (n <= 0) return;
                sent += n;
            }
            // Server bytes are counted after release too, which lets tests measure traffic through
            // a released relay.
            if (slow) delivered_ += got;
            if (held) std::this_thread::sleep_for(std::chrono::microseconds(got * 1'000'000LL / rate_));
        }
        ::shutdown(to, SHUT_WR);
    }

    const int serverPort_;
    // Bytes per second; it is the divisor of the sleep time.
    const std::int64_t rate_;
    Socket listener_;
    int port_ = 0;
    // Atomics, because the pump threads read these flags while the test or the destructor sets
    // them.
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::atomic<std::int64_t> delivered_{0};
    // Guards sockets_ and pumps_, which both the accept thread and the destructor touch.
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
    std::thread accepting_;
};

TEST_F(SftpClient, RequestsAnswerWhileADownloadRuns) {
    // Every connection reaches the server through a slow link; a large download takes minutes on it.
    ThrottledRelay relay(server_->port(), 1 << 20);
    auto client = clientThrough(relay.port());
    ASSERT_FALSE(login(client));
    const std::string expected = patterned(dataSize);
    auto fd = client->open(remote("data.bin"));
    ASSERT_NE(fd, nullptr);

    const auto folder = ownFolder("slow");
    writeServed(folder->path / "large.bin", "start", 256 << 20);

    const auto to = scratch_ / "large.bin";
    auto downloaded = std::make_shared<std::promise<OstraneErrorRef>>();
    auto download = downloaded->get_future();
    client->download(remote("slow/large.bin"), platform::URL::fileURLWithPath(to.string()),
                     [downloaded](OstraneErrorRef error) { downloaded->set_value(std::move(error)); });

    // A read of an open file, an open and a listing, each on a thread of its own.
    const std::function<bool()> requests[] = {
        [&] {
            const auto data = client->read(fd, 1 << 20, 65536);
            return data && std::string(data->begin(), data->end()) == expected.substr(1 << 20, 65536);
        },
        [&] {
            auto other = client->open(remote("a.mkv"));
            if (!other) return false;
            const auto data = client->read(other, 0, 100);
            client->close(other);
            return data && std::string(data->begin(), data->end()) == "1234567";
        },
        [&] { return names(client, remote("movies")).first == std::vector<std::string>{"film.mkv"}; },
    };
    std::vector<std::future<bool>> answers;
    for (const auto& request : requests) answers.push_back(std::async(std::launch::async, request));
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(ostrane_test::hangLimit), std::future_status::ready);
        EXPECT_TRUE(answer.get());
    }
    // The download must still be pending when all three requests have answered.
    EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the requests were answered only once the download had ended";

    // Releasing lets the remaining bytes through at full speed; the size and the first five bytes
    // then confirm the copy.
    relay.release();
    ASSERT_EQ(download.wait_for(ostrane_test::hangLimit), std::future_status::ready);
    const auto error = download.get();
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(fs::file_size(to), 256u << 20);
    std::ifstream in(to, std::ios::binary);
    std::string head(5, '\0');
    in.read(head.data(), 5);
    EXPECT_EQ(head, "start");
}

TEST_F(SftpClient, AReadAnswersWhileALongListingRuns) {
    const auto folder = ownFolder("many");
    constexpr int count = 20000;
    // Twenty thousand empty files, so the folder's listing reply is long.
    for (int i = 0; i < count; ++i) std::ofstream(folder->path / ("track-" + std::to_string(100000 + i) + ".flac"));
    // The listing of that folder takes half a minute through the slow link, the read a second.
    ThrottledRelay relay(server_->port(), 64 << 10);
    auto client = clientThrough(relay.port());
    ASSERT_FALSE(login(client));
    auto fd = client->open(remote("data.bin"));
    ASSERT_NE(fd, nullptr);

    const auto before = relay.delivered();
    auto listed = std::make_shared<std::promise<std::size_t>>();
    auto listing = listed->get_future();
    client->contents(folder->path.string(), [listed](auto names, auto) { listed->set_value(names ? names->size() : 0); });
    // Waits until more than 24 KiB have come through after the listing began, so the listing is
    // under way when the read starts.
    ASSERT_TRUE(ostrane_test::waitUntil([&] { return relay.delivered() > before + (24 << 10); }));

    auto read = std::async(std::launch::async, [&] { return client->read(fd, 1 << 20, 65536); });
    const bool answered = read.wait_for(ostrane_test::hangLimit) == std::future_status::ready;
    // The listing must still be pending when the read has answered.
    EXPECT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the read was answered only once the listing had ended";
    // Released before the checks below, so the listing can finish at full speed whatever they
    // find.
    relay.release();
    ASSERT_TRUE(answered) << "the read waited for the listing";
    const auto data = read.get();
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), patterned(dataSize).substr(1 << 20, 65536));
    ASSERT_EQ(listing.wait_for(ostrane_test::hangLimit), std::future_status::ready);
    // Every one of the names must arrive.
    EXPECT_EQ(listing.get(), std::size_t(count));
}

TEST_F(SftpClient, APlayersStartReadsOnlyWhatItAsks) {
    // The relay counts what the server sends.
    ThrottledRelay relay(server_->port(), 1 << 20);
    relay.release();
    auto client = clientThrough(relay.port());
    ASSERT_FALSE(login(client));
    const std::string expected = patterned(dataSize);
    auto fd = client->open(remote("data.bin"));
    ASSERT_NE(fd, nullptr);

    // A header, then the index at the end: no read-ahead of the first read stands in the way.
    const auto before = relay.delivered();
    // A 64 KiB read at the start, then one over the file's last 64 KiB, as a player reads a header
    // and then an index.
    const std::pair<std::int64_t, std::ptrdiff_t> reads[] = {{0, 65536}, {std::int64_t(dataSize) - 65536, 65536}};
    for (const auto& [offset, size] : reads) {
        const auto data = client->read(fd, offset, size);
        ASSERT_TRUE(data);
        EXPECT_EQ(std::string(data->begin(), data->end()), expected.substr(std::size_t(offset), std::size_t(size)));
    }
    // Both reads together must bring less than 512 KiB from the server, so the first read set off
    // no large read-ahead.
    EXPECT_LT(relay.delivered() - before, 512 << 10);

    // Reads in a row from there, their read-ahead growing, give the file as it is.
    for (std::int64_t offset = 65536; offset < std::int64_t(dataSize); offset += 65536) {
        const auto data = client->read(fd, offset, 65536);
        ASSERT_TRUE(data);
        ASSERT_EQ(std::string(data->begin(), data->end()), expected.substr(std::size_t(offset), 65536));
    }
    client->close(fd);
}

TEST_F(SftpClient, AFarServerSendsWhatReadsInARowAskWithoutWaitingForTheClient) {
    // A link of 50 ms round trips.
    ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server_->port()),
                                 {.delay = std::chrono::milliseconds(25)});
    auto client = clientThrough(relay.port());
    ASSERT_FALSE(login(client));
    const std::string expected = patterned(longSize);
    const auto folder = ownFolder("far");
    writeServed(folder->path / "far.bin", expected);
    auto fd = client->open(remote("far/far.bin"));
    ASSERT_NE(fd, nullptr);

    const std::uint64_t before = relay.bytesFromServer();
    const std::int64_t piece = 1 << 20;
    std::int64_t offset = 0;
    // Four reads of 1 MiB in a row, so 4 MiB have been taken in.
    for (; offset < 4 * piece; offset += piece) {
        const auto data = client->read(fd, offset, piece);
        ASSERT_TRUE(data);
        ASSERT_TRUE(std::string(data->begin(), data->end()) == expected.substr(std::size_t(offset), std::size_t(piece)));
    }
    // The reads keep more coming than a fixed window of 32 requests would (4 MiB), enough for the
    // round trip, and the server sends all of it while the client takes none of it in.
    const std::uint64_t beyond = 6 << 20;
    // The server must send more than 6 MiB beyond those 4 MiB while the client reads no further,
    // which happens only when the client keeps requests outstanding past what was asked.
    EXPECT_TRUE(relay.waitForBytesFromServer(before + std::uint64_t(offset) + beyond, ostrane_test::hangLimit))
        << relay.bytesFromServer() - before - std::uint64_t(offset) << " bytes came beyond the reads";
    // Yet never more than the handle's bound (a 32nd more for the framing).
    ASSERT_TRUE(client->fileSize(fd));
    EXPECT_LE(relay.bytesFromServer() - before - std::uint64_t(offset),
              NMSFTPHandle::inFlightBound + NMSFTPHandle::inFlightBound / 32);

    // The rest of the file, whole, to its short end.
    for (; offset < std::int64_t(longSize); offset += piece) {
        const auto data = client->read(fd, offset, piece);
        ASSERT_TRUE(data);
        ASSERT_TRUE(std::string(data->begin(), data->end()) == expected.substr(std::size_t(offset), std::size_t(piece)));
    }
    client->close(fd);
}

// The logins the server has accepted so far.
std::size_t acceptedLogins(const SshServer& server) {
    // Counts each occurrence of the phrase in the server's log; searching again from at + 1 moves
    // past each match.
    const std::string log = readFile(server.log());
    std::size_t count = 0;
    for (auto at = log.find("Accepted password for"); at != std::string::npos; at = log.find("Accepted password for", at + 1)) {
        ++count;
    }
    return count;
}

// A download of a client that does nothing else logs in no more: it takes the client's connection,
// which then serves the client again. A request that comes while the download holds it logs in
// anew and answers beside the download.
TEST_F(SftpClient, ADownloadOfAnIdleClientTakesItsConnection) {
    // Returns a future, so the test can wait with a bound or check that the download is still
    // pending.
    const auto download = [&](const std::shared_ptr<NMSSHClient>& client, const std::string& file, const fs::path& to) {
        auto done = std::make_shared<std::promise<OstraneErrorRef>>();
        auto answer = done->get_future();
        client->download(remote(file), platform::URL::fileURLWithPath(to.string()),
                         [done](OstraneErrorRef error) { done->set_value(std::move(error)); });
        return answer;
    };
    // Both a read and a listing on the client must succeed.
    const auto readsBack = [&](const std::shared_ptr<NMSSHClient>& client) {
        auto fd = client->open(remote("a.mkv"));
        if (!fd) return false;
        const auto data = client->read(fd, 0, 100);
        client->close(fd);
        return data && std::string(data->begin(), data->end()) == "1234567" &&
               names(client, remote("movies")).first == std::vector<std::string>{"film.mkv"};
    };
    {
        // After one login and a finished download, the client is still connected and answers
        // without another login, so the server has accepted exactly one.
        SCOPED_TRACE("login, then one download");
        const auto before = acceptedLogins(*server_);
        auto client = clientOf(*server_);
        ASSERT_FALSE(login(client));
        auto answer = download(client, "data.bin", scratch_ / "data.bin");
        ASSERT_EQ(answer.wait_for(ostrane_test::hangLimit), std::future_status::ready);
        const auto error = answer.get();
        ASSERT_FALSE(error) << error->description();
        EXPECT_EQ(readFile(scratch_ / "data.bin"), patterned(dataSize));
        EXPECT_TRUE(client->isConnected());
        EXPECT_TRUE(readsBack(client));
        EXPECT_EQ(acceptedLogins(*server_) - before, 1u);
    }
    {
        SCOPED_TRACE("a request while the download holds the connection");
        ThrottledRelay relay(server_->port(), 1 << 20);
        auto client = clientThrough(relay.port());
        const auto folder = ownFolder("slow");
        writeServed(folder->path / "large.bin", "start", 256 << 20);

        const auto before = acceptedLogins(*server_);
        ASSERT_FALSE(login(client));
        const auto delivered = relay.delivered();
        auto answer = download(client, "slow/large.bin", scratch_ / "large.bin");
        // More than 1 MiB through the relay means the download holds the connection.
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return relay.delivered() > delivered + (1 << 20); }));
        // At this point the relay has seen only one connection, the one the download took.
        EXPECT_EQ(relay.connections(), 1u) << "the download logged in on a connection of its own";
        EXPECT_TRUE(client->isConnected());
        // readsBack now needs a connection and logs in again through the relay, answering while
        // the download crawls.
        EXPECT_TRUE(readsBack(client));
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the request was answered only once the download had ended";
        relay.release();
        ASSERT_EQ(answer.wait_for(ostrane_test::hangLimit), std::future_status::ready);
        const auto error = answer.get();
        ASSERT_FALSE(error) << error->description();
        EXPECT_EQ(fs::file_size(scratch_ / "large.bin"), 256u << 20);
        EXPECT_TRUE(readsBack(client));
        // Two logins: the one the download took and the one readsBack made; the readsBack after
        // the download adds none.
        EXPECT_EQ(acceptedLogins(*server_) - before, 2u);
    }
}

TEST_F(SftpClient, AWrongPasswordIsRefused) {
    auto client = clientOf(*server_, "not the password");
    const auto error = login(client);
    ASSERT_TRUE(error);
    // The password must not appear in the error.
    EXPECT_EQ(error->description().find("not the password"), std::string::npos);
    // "uthenticat" matches both authentication and authenticate, whatever the case of their first
    // letter.
    EXPECT_NE(error->description().find("uthenticat"), std::string::npos) << error->description();
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->open(remote("a.mkv")), nullptr);
}

// Servers that take no "password" method: the password goes as the answer to keyboard-interactive's
// hidden prompt (PAM checks it against the system account), and where no method takes a password
// the error says so instead of blaming the password.
TEST_F(SftpClient, APasswordGoesWhereTheServerTakesIt) {
    struct Case {
        const char* script;
        const char* password;
        const char* expected;   // in the error; none: the login succeeds
        const char* serverLog;  // what the server's log shows of the attempt
    };
    const Case cases[] = {
        {"sshd-keyboard-interactive.sh", SshServer::password, nullptr, "Accepted keyboard-interactive/pam for"},
        {"sshd-keyboard-interactive.sh", "not the password", "the password was refused",
         "Failed keyboard-interactive/pam for"},
        {"sshd-keys.sh", SshServer::password, "the server does not accept passwords (it offers publickey)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " with " + (c.expected ? c.expected : "success"));
        // A server of its own for each case; its key file is current for the case and restored
        // when knownHosts goes.
        SshServer server(c.script);
        KnownHostsFile knownHosts(server.knownHosts());
        server.start();
        auto client = clientOf(server, c.password);
        const auto error = login(client);
        if (!c.expected) {
            ASSERT_FALSE(error) << error->description();
            // This server runs on the same machine, so the shared tree's absolute path is readable
            // through it.
            auto fd = client->open((sharedServer().root() / "a.mkv").string());
            ASSERT_NE(fd, nullptr);
            const auto bytes = client->read(fd, 0, 100);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "1234567");
            client->close(fd);
        } else {
            ASSERT_TRUE(error);
            EXPECT_NE(error->description().find(c.expected), std::string::npos) << error->description();
            // The error names the user but never the password.
            EXPECT_NE(error->description().find(SshServer::user), std::string::npos) << error->description();
            EXPECT_EQ(error->description().find(c.password), std::string::npos) << error->description();
            EXPECT_FALSE(client->isConnected());
        }
        // Only the keyboard-interactive cases leave a line to wait for in the server's log.
        if (c.serverLog) {
            // sshd may write the line just after its answer.
            EXPECT_TRUE(ostrane_test::waitUntil(
                [&] { return readFile(server.log()).find(c.serverLog) != std::string::npos; }))
                << readFile(server.log());
        }
        server.stop();
    }
}

std::size_t passwordAttempts(const SshServer& server) {
    // Counts log lines holding " password for ", which matches both accepted and failed password
    // logins.
    std::ifstream log(server.log());
    std::string line;
    std::size_t count = 0;
    while (std::getline(log, line)) {
        if (line.find(" password for ") != std::string::npos) ++count;
    }
    return count;
}

TEST_F(SftpClient, AChangedHostKeyRefusesTheLoginBeforeThePassword) {
    SshServer server;
    server.start();
    const auto file = server.knownHosts();
    KnownHostsFile knownHosts(file);
    auto first = clientOf(server);
    // The first login records the server's key in the file.
    ASSERT_FALSE(login(first)) << "first use records the key";
    const std::string recorded = readFile(file);
    // ^ and $ anchor the whole file, so it must hold exactly one line: bracketed address with
    // port, key type and base64 key.
    EXPECT_TRUE(std::regex_search(recorded, std::regex("^\\[127\\.0\\.0\\.1\\]:" + std::to_string(server.port()) +
                                                       " ssh-ed25519 [A-Za-z0-9+/=]+\n$")))
        << recorded;
    auto second = clientOf(server);
    EXPECT_FALSE(login(second)) << "the recorded key is accepted";
    // A second login with the recorded key must not add a line.
    EXPECT_EQ(readFile(file), recorded) << "nothing recorded twice";

    server.stop();
    server.replaceHostKey();
    server.start();
    // Counted before the third login, so any password that reached the server would raise the
    // count.
    const auto attempts = passwordAttempts(server);
    auto third = clientOf(server);
    const auto error = login(third);
    ASSERT_TRUE(error);
    // The error names host and port and says the key changed, without showing the password.
    EXPECT_NE(error->description().find("[127.0.0.1]:" + std::to_string(server.port())), std::string::npos)
        << error->description();
    EXPECT_NE(error->description().find("changed"), std::string::npos) << error->description();
    EXPECT_EQ(error->description().find(SshServer::password), std::string::npos);
    EXPECT_FALSE(third->isConnected());
    EXPECT_EQ(readFile(file), recorded) << "a changed key is not recorded";
    EXPECT_EQ(passwordAttempts(server), attempts) << "no password reached the server";
}

TEST_F(SftpClient, AStoppedServerFailsReadsAndALaterLoginStartsAfresh) {
    SshServer server;
    // Larger than what is read ahead, so the stop is met before the file ends.
    const auto big = server.root() / "big.bin";
    writeFile(big, "start");
    // Extends the file to 256 MiB with zeros the test never writes.
    fs::resize_file(big, 256 << 20);
    fs::permissions(big, fs::perms::others_read, fs::perm_options::add);
    KnownHostsFile knownHosts(server.knownHosts());
    server.start();
    // Failing reads of a stopped server must not wait for the time-out: it is far longer than they may take.
    auto client = clientOf(server);
    client->setTimeout(ostrane_test::hangLimit);
    ASSERT_FALSE(login(client));
    auto fd = client->open(big.string());
    ASSERT_NE(fd, nullptr);
    ASSERT_TRUE(client->read(fd, 0, 1 << 20));
    auto oldChannel = client->sftp();

    server.stop();
    const auto started = std::chrono::steady_clock::now();
    // What arrived before the stop may still be read; then the reads fail.
    std::int64_t offset = 1 << 20;
    int reads = 0;
    // Each read must be a whole 1 MiB or no value. The loop is capped at 200 reads, and offset
    // must stay below 256 MiB, so it has to end by a failure before the file's end.
    while (reads < 200) {
        ++reads;
        auto data = client->read(fd, offset, 1 << 20);
        if (!data) break;
        ASSERT_EQ(data->size(), 1u << 20) << "a read is whole or fails";
        offset += static_cast<std::int64_t>(data->size());
    }
    EXPECT_LT(reads, 200);
    EXPECT_LT(offset, 256 << 20);
    // The size query fails too, and the client reports itself disconnected.
    EXPECT_FALSE(client->fileSize(fd));
    EXPECT_FALSE(client->isConnected());
    const auto [contents, error] = list(client, OstraneDirectory::make(server.root().string()));
    EXPECT_FALSE(contents);
    EXPECT_TRUE(error);
    // All of this took less than half the hang limit, so the failures were not time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, ostrane_test::hangLimit / 2);

    server.start();
    // Logging in after the restart makes a new channel; the old descriptor stays dead, and a new
    // open works.
    ASSERT_FALSE(login(client));
    EXPECT_TRUE(client->isConnected());
    EXPECT_NE(client->sftp(), oldChannel) << "a dead channel is replaced";
    EXPECT_FALSE(client->read(fd, 0, 10)) << "a descriptor of the dead session stays dead";
    auto again = client->open(big.string());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(client->read(again, 0, 10));
    client->close(fd);
    client->close(again);
}

TEST_F(SftpClient, AFrozenServerCostsAReadItsTimeout) {
    SshServer server;
    const auto big = server.root() / "big.bin";
    writeFile(big, "start");
    fs::resize_file(big, 256 << 20);
    fs::permissions(big, fs::perms::others_read, fs::perm_options::add);
    KnownHostsFile knownHosts(server.knownHosts());
    server.start();
    auto client = clientOf(server);
    // A 5 second time-out, which the reads below must wait out once.
    const auto timeout = std::chrono::seconds(5);
    client->setTimeout(timeout);
    ASSERT_FALSE(login(client));
    auto fd = client->open(big.string());
    ASSERT_NE(fd, nullptr);
    ASSERT_TRUE(client->read(fd, 0, 1 << 20));

    // Only the connection's processes freeze: the listener is not the subject.
    ASSERT_GT(server.signalConnections(SIGSTOP), 0u);
    const auto started = std::chrono::steady_clock::now();
    std::int64_t offset = 1 << 20;
    int reads = 0;
    while (reads < 200) {
        ++reads;
        auto data = client->read(fd, offset, 1 << 20);
        if (!data) break;
        // A short result would mean bytes from before the stall were given as a read's result.
        EXPECT_EQ(data->size(), 1u << 20) << "what arrived before the stall is no success";
        offset += static_cast<std::int64_t>(data->size());
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // The connection resumes before the checks, so the server can end normally.
    server.signalConnections(SIGCONT);
    EXPECT_LT(reads, 200);
    // At least the time-out minus 500 ms, so the read did wait; under half the hang limit, so it
    // waited only once.
    EXPECT_GE(waited, timeout - std::chrono::milliseconds(500)) << "the read waited for its timeout";
    EXPECT_LT(waited, ostrane_test::hangLimit / 2) << "one time-out, not one per read";
    EXPECT_FALSE(client->isConnected()) << "a timed-out connection is not used again";
    // Later calls fail at once instead of waiting again.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->read(fd, 0, 10));
    EXPECT_EQ(client->open(big.string()), nullptr);
    // Later calls fail sooner than one time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - again, timeout);
    client->close(fd);
}

TEST_F(SftpClient, AKilledConnectionFailsTheReadInProgress) {
    SshServer server;
    const auto big = server.root() / "big.bin";
    writeFile(big, "start");
    // 1LL << 32 makes a 4 GiB file. Since 4000 reads of 1 MiB come to less than that, the reads
    // never reach its end.
    fs::resize_file(big, 1LL << 32);
    fs::permissions(big, fs::perms::others_read, fs::perm_options::add);
    KnownHostsFile knownHosts(server.knownHosts());
    server.start();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto client = clientOf(server);
        ASSERT_FALSE(login(client));
        auto fd = client->open(big.string());
        ASSERT_NE(fd, nullptr);
        std::atomic<int> reads{0};
        std::atomic<bool> reading{false};
        std::atomic<bool> failed{false};
        std::vector<std::size_t> shortReads;
        // Reads 1 MiB ranges, sequential and scattered, until they fail.
        std::thread reader([&] {
            std::int64_t offset = 0;
            for (int i = 0; i < 4000 && !failed.load(); ++i) {
                // Every third read jumps: from 2 MiB at i = 2 it goes to (2097152 * 7 + 12345) mod
                // 2^31 = 14692409. The others step on by 1 MiB.
                offset = i % 3 == 2 ? (offset * 7 + 12345) % (1LL << 31) : offset + (1 << 20);
                reading = true;
                const auto data = client->read(fd, offset, 1 << 20);
                reading = false;
                if (!data) {
                    failed = true;
                } else if (data->size() != 1u << 20) {
                    shortReads.push_back(data->size());
                }
                ++reads;
            }
        });
        // Kills the connection while a read is under way, after a few whole ones.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits for at least 5, 12 and then 19 whole reads in rounds 0, 1 and 2, and for a read
        // under way, capped at 60 seconds.
        while ((reads.load() < 5 + round * 7 || !reading.load()) && !failed.load() &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        EXPECT_GT(server.signalConnections(SIGKILL), 0u);
        reader.join();
        EXPECT_TRUE(failed.load()) << "reads go on failing once the connection is gone";
        // The message, with its front(), is streamed only when the check fails, that is when
        // shortReads holds an entry.
        EXPECT_TRUE(shortReads.empty()) << "a read came back short: " << shortReads.front();
        EXPECT_FALSE(client->isConnected());
        client->close(fd);
    }
}

TEST_F(SftpClient, FoldersAreNoFilesAndFilesNoFolders) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    EXPECT_EQ(client->open(remote("movies")), nullptr) << "a folder fails at open";
    // The session's lastError holds the server's text for the failed open.
    EXPECT_NE(client->session()->lastError().value_or("").find("Is a directory"), std::string::npos);

    const auto to = scratch_ / "movies";
    auto error = await<OstraneErrorRef>([&](auto done) {
        client->download(remote("movies"), platform::URL::fileURLWithPath(to.string()), done);
    });
    // error is an optional; both it and the error in it must be set.
    ASSERT_TRUE(error && *error) << "downloading a folder fails";
    EXPECT_NE((*error)->description().find("Is a directory"), std::string::npos) << (*error)->description();
    EXPECT_TRUE(fs::is_empty(scratch_)) << "nothing is left behind";

    // A directory component made for a file's path.
    auto asFolder = OstraneDirectory::make(remote("a.mkv"));
    const auto [contents, listError] = list(client, asFolder);
    EXPECT_FALSE(contents);
    ASSERT_TRUE(listError);
    EXPECT_NE(listError->description().find("Not a directory"), std::string::npos) << listError->description();
    const auto [fileNames, namesError] = names(client, remote("a.mkv"));
    EXPECT_FALSE(fileNames);
    ASSERT_TRUE(namesError);
    EXPECT_NE(namesError->description().find("Not a directory"), std::string::npos) << namesError->description();
}

TEST_F(SftpClient, NamesAreExactBytes) {
    auto client = clientOf(*server_);
    ASSERT_FALSE(login(client));
    const auto [contents, error] = list(client, OstraneDirectory::make(remote("bytes")));
    ASSERT_TRUE(contents) << error->description();
    std::vector<std::string> listed;
    for (const auto& c : *contents) listed.push_back(c->name());
    // Sorted as bytes, char_traits compares as unsigned char; '%' is 0x25 and the other name's
    // second byte is 0xE9, so the decoy comes first.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"x%E9t%E9.mkv", latin1Name}));
    const auto [list, namesError] = names(client, remote("bytes"));
    ASSERT_TRUE(list);
    EXPECT_EQ(std::set<std::string>(list->begin(), list->end()), (std::set<std::string>{"x%E9t%E9.mkv", latin1Name}));

    // The name goes to the server as its raw bytes.
    auto fd = client->open(remote("bytes/" + latin1Name));
    ASSERT_NE(fd, nullptr);
    auto data = client->read(fd, 0, 100);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "latin-1 name\n");
    client->close(fd);

    const auto to = scratch_ / "latin1.mkv";
    auto downloaded = await<OstraneErrorRef>([&](auto done) {
        client->download(remote("bytes/" + latin1Name), platform::URL::fileURLWithPath(to.string()), done);
    });
    ASSERT_TRUE(downloaded);
    EXPECT_FALSE(*downloaded);
    EXPECT_EQ(readFile(to), "latin-1 name\n");

    // Local destinations are named by their bytes too: never by the percent-encoded form, whose
    // file stays as it was.
    writeFile(scratch_ / "%E9t%E9.bin", "bystander");
    // Three local names of raw bytes, one with a space and URL-special characters; each must be
    // written under exactly that name.
    for (const std::string name : {"\xE9t\xE9.bin", "caf\xC3\xA9 #?%.bin", "\xFF\xFE"}) {
        SCOPED_TRACE(name);
        auto landed = await<OstraneErrorRef>([&](auto done) {
            client->download(remote("a.mkv"), platform::URL::fileURLWithPath((scratch_ / name).string()), done);
        });
        ASSERT_TRUE(landed);
        EXPECT_FALSE(*landed);
        EXPECT_EQ(readFile(scratch_ / name), "1234567");
    }
    // The file named like the percent-encoded form is untouched.
    EXPECT_EQ(readFile(scratch_ / "%E9t%E9.bin"), "bystander");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch_)) left.insert(entry.path().filename().string());
    // Exactly these five files and no others.
    EXPECT_EQ(left, (std::set<std::string>{"latin1.mkv", "%E9t%E9.bin", "\xE9t\xE9.bin", "caf\xC3\xA9 #?%.bin",
                                           "\xFF\xFE"}));
}

TEST_F(SftpClient, HostsWrittenWithSchemeUserOrPortLogIn) {
    const std::string port = std::to_string(server_->port());
    struct Row {
        std::string host;
        // portField keeps the record's port field and userField keeps its username; without them,
        // the port and user must come from the host string.
        bool portField;
        bool userField;
    };
    // Each row writes the host in one form: bare host:port, the sftp scheme in either case with or
    // without a trailing slash, user@ in the URL, or the IPv6 loopback with zone lo. In the URL
    // form, the % before the zone is escaped as %25.
    const Row rows[] = {
        {"127.0.0.1:" + port, false, true},
        {"sftp://127.0.0.1:" + port, false, true},
        {"SFTP://127.0.0.1:" + port + "/", false, true},
        {"sftp://" + std::string(SshServer::user) + "@127.0.0.1:" + port, false, false},
        {"sftp://127.0.0.1", true, true},
        // The record's port field says more than a port written in the host.
        {"127.0.0.1:1", true, true},
        // An IPv6 zone in each form users write it; Linux takes one on the loopback address too.
        {"::1%lo", true, true},
        {"[::1%lo]:" + port, false, true},
        {"sftp://" + std::string(SshServer::user) + "@[::1%25lo]:" + port + "/", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        auto info = server_->record();
        info.host = row.host;
        if (!row.portField) info.port.reset();
        if (!row.userField) info.username.clear();
        info.setPassword(SshServer::password);
        auto client = NMSSHClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        EXPECT_FALSE(login(client));
        const auto [list, error] = names(client, remote("movies"));
        EXPECT_FALSE(error);
        // Every form must reach the same server and list movies.
        EXPECT_EQ(list, std::optional<std::vector<std::string>>({"film.mkv"}));
    }

    // A written port that is no port leaves the host unreadable rather than choosing 22.
    auto info = server_->record();
    info.host = "127.0.0.1:" + port + "x";
    info.port.reset();
    const auto error = login(NMSSHClient::make(info));
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("Invalid host"), std::string::npos) << error->description();

    // A zone that could name no interface is refused before any lookup.
    for (const char* host : {"::1%", "[::1%25]", "[::1%lo 0]", "::1%a%b"}) {
        SCOPED_TRACE(host);
        info.host = host;
        // The port field is set, so only the zone is wrong.
        info.port = server_->port();
        const auto zoneError = login(NMSSHClient::make(info));
        ASSERT_TRUE(zoneError);
        EXPECT_NE(zoneError->description().find("Invalid IPv6 zone"), std::string::npos) << zoneError->description();
    }
}

TEST_F(SftpClient, AHostThatDoesNotReadIsRefusedWithoutRepeatingIt) {
    // A password written into the host; no error may repeat it.
    const std::string secret = "Pw-4fQ9-in-the-host";
    const std::string port = std::to_string(server_->port());
    const std::string credentials = "sftp://ann:" + secret + "@";
    // Hosts that cannot be read: a trailing space, a port out of range, a hex or negative port,
    // letters after the port, no host, only a port, a trailing colon; the last two read but cannot
    // be resolved.
    const std::string hosts[] = {
        credentials + "127.0.0.1:" + port + " ",
        credentials + "127.0.0.1:99999",
        credentials + "127.0.0.1:0x16",
        credentials + "127.0.0.1:-22",
        credentials + "[::1]:" + port + "x",
        credentials,
        credentials + ":" + port,
        "ann:" + secret + "@127.0.0.1:" + port + ":",
        // Read, but leading nowhere: refused by the resolver, still without the password.
        credentials + "127.0.0.1 ",
        credentials + "[::1",
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        // Each host is tried both with and without the record's port field.
        for (const bool portField : {false, true}) {
            auto info = server_->record();
            info.host = host;
            if (!portField) info.port.reset();
            info.setPassword(SshServer::password);
            auto client = NMSSHClient::make(info);
            client->setTimeout(ostrane_test::hangLimit);
            const auto error = login(client);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->description().find(secret), std::string::npos) << error->description();
            EXPECT_FALSE(client->isConnected());
        }
    }
}

TEST_F(SftpClient, ALoginThatCannotConnectSaysWhy) {
    auto info = server_->record();
    // A free loopback port, so the connection is refused; the error must name the address.
    info.port = ostrane_test::freeLoopbackPort();
    auto client = NMSSHClient::make(info);
    const auto error = login(client);
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("127.0.0.1"), std::string::npos) << error->description();
    EXPECT_FALSE(client->isConnected());

    // 70000 does not fit a 16-bit port, so the login must fail.
    info.port = 70000;
    EXPECT_TRUE(login(NMSSHClient::make(info)));
}

}  // namespace
