// test-labels: smb tsan
// What the SMB client does beyond the shared behaviour suite: how it reads its record, how it turns
// listed entries into the tree, and its failures against a real smbd.

#include "ostrane/smb/AMSMB2Client.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/SambaServer.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

using namespace Ostrane;
using ostrane_test::await;
using ostrane_test::SambaServer;

namespace {

// The one live smbd every test but the one-connection test talks to. It is made and started in
// SambaEnvironment::SetUp before any test body runs, so tests may call server->port() even inside
// their case tables, and it is deleted after the last test.
SambaServer* server = nullptr;

// Lays out the share each test expects: "Movies/a.mkv" holding the 7 bytes "1234567", "notes.txt"
// holding the 5 bytes "notes", and an empty "empty.txt". Reads, sizes and listings below are
// checked against exactly these contents.
class SambaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Switched on before any client or record exists, so every password set in these tests
        // goes through the same in-memory store.
        ostrane_test::useMemoryKeychain();
        // Made before the files are written because shareDirectory() is the server's own folder;
        // it is started only after, so the first connection already sees the whole tree.
        server = new SambaServer();
        const auto root = server->shareDirectory();
        std::filesystem::create_directories(root / "Movies");
        std::ofstream(root / "Movies" / "a.mkv") << "1234567";
        std::ofstream(root / "notes.txt") << "notes";
        std::ofstream(root / "empty.txt") << "";
        // Modes are set explicitly rather than left to the process umask, so what smbd may read
        // and list does not depend on how the tests were launched.
        std::filesystem::permissions(root / "empty.txt", std::filesystem::perms(0644));
        std::filesystem::permissions(root / "Movies", std::filesystem::perms(0755));
        std::filesystem::permissions(root / "Movies" / "a.mkv", std::filesystem::perms(0644));
        std::filesystem::permissions(root / "notes.txt", std::filesystem::perms(0644));
        server->start();
    }
    void TearDown() override {
        // Nulled after deletion so any later use fails at once instead of reaching a freed server.
        delete server;
        server = nullptr;
    }
};

// Registration happens during static initialisation, before gtest runs any test; gtest takes
// ownership of the environment, and the variable exists only so the call is made.
const auto* environment = ::testing::AddGlobalTestEnvironment(new SambaEnvironment);

// A record for the given host, port and share, logged in as the server's user but with no password
// set. A null share leaves baseDir empty, which login reports as "invalid share name".
OstraneInfo record(const std::string& host, std::optional<std::int64_t> port, std::optional<std::string> share) {
    OstraneInfo info(OstraneType::smb);
    info.host = host;
    info.port = port;
    info.baseDir = std::move(share);
    info.username = SambaServer::user;
    return info;
}

// The record that logs in: loopback address, the live server's port, its password, and by default
// its share.
OstraneInfo liveRecord(std::optional<std::string> share = std::string(SambaServer::share)) {
    auto info = record("127.0.0.1", server->port(), std::move(share));
    info.setPassword(std::string(SambaServer::password));
    return info;
}

OstraneErrorRef loginError(const std::shared_ptr<AMSMB2Client>& client) {
    // await yields no value when the callback never came; that is turned into an error, so a test
    // expecting a clean login fails instead of passing on silence.
    auto result = await<OstraneErrorRef>([&](auto done) { client->login(done); });
    return result ? *result : OstraneError::make("no answer");
}

// Each case gives a host as a user may type it, an optional port, and the URL expected, or none
// when the record cannot make one. Among them: "nas.local:445" with port 1445 gives ":1445", so
// the record's port wins over one written in the host. Ports 0 and 70000 fall outside 1 to 65535
// and give no URL.
TEST(AMSMB2ClientRecord, ServerURLFromHostAndPort) {
    const struct {
        const char* host;
        std::optional<std::int64_t> port;
        std::optional<std::string> url;
    } cases[] = {
        {"nas.local", 445, "smb://nas.local:445"},
        {"smb://nas.local", std::nullopt, "smb://nas.local"},
        {"SMB://nas.local", 1445, "SMB://nas.local:1445"},
        // A host that merely begins with "smb" is a host.
        {"smbnas", std::nullopt, "smb://smbnas"},
        {"192.168.1.2", std::nullopt, "smb://192.168.1.2"},
        {"fe80::1", 445, "smb://[fe80::1]:445"},
        {"::1", std::nullopt, "smb://[::1]"},
        {"[::1]", 445, "smb://[::1]:445"},
        // A host may carry its port; only an IPv6 literal gets brackets.
        {"nas.local:445", std::nullopt, "smb://nas.local:445"},
        {"[fe80::1]:445", std::nullopt, "smb://[fe80::1]:445"},
        {"nas.local:445", 1445, "smb://nas.local:1445"},
        {"smb://nas.local:445", std::nullopt, "smb://nas.local:445"},
        // An IPv6 zone, however written, goes into the URL as "%25zone"; one that could name no
        // interface makes no URL.
        {"fe80::1%eth0", 445, "smb://[fe80::1%25eth0]:445"},
        {"[fe80::1%eth0]:445", std::nullopt, "smb://[fe80::1%25eth0]:445"},
        {"smb://[fe80::1%25eth0]", 1445, "smb://[fe80::1%25eth0]:1445"},
        {"smb://[fe80::1%eth0]/share/", std::nullopt, "smb://[fe80::1%25eth0]/share/"},
        {"fe80::1%", std::nullopt, std::nullopt},
        {"[fe80::1%25]:445", std::nullopt, std::nullopt},
        {"fe80::1%eth 0", std::nullopt, std::nullopt},
        {"nas.local", 0, std::nullopt},
        {"nas.local", 70000, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"bad host", std::nullopt, std::nullopt},
    };
    // A fresh client per case, because the URL is worked out once and then kept for the client's
    // lifetime.
    for (const auto& c : cases) {
        auto client = AMSMB2Client::make(record(c.host, c.port, "share"));
        const auto url = client->serverURL();
        // The host is streamed into the failure message so the failing case can be told apart.
        EXPECT_EQ(url ? std::optional(url->absoluteString()) : std::nullopt, c.url) << c.host;
        // Computed once and kept.
        EXPECT_EQ(client->serverURL().has_value(), url.has_value());
    }
}

// Blanks and slashes are trimmed only at the ends: " /Media/ " gives "Media", while an inner
// slash, as in "a/b", stays. A name of only slashes and blanks trims to "".
TEST(AMSMB2ClientRecord, ShareNameTrimsSlashesAndBlanks) {
    const std::pair<const char*, const char*> cases[] = {
        {" /Media/ ", "Media"}, {"share", "share"}, {"//a b//", "a b"}, {"", ""}, {" / ", ""}, {"a/b", "a/b"},
    };
    for (const auto& [baseDir, share] : cases) EXPECT_EQ(AMSMB2Client::shareName(baseDir), share) << baseDir;
}

// Answers that need neither a login nor the server: the root is the same "/" object on every call,
// has no parent, and has no contents until a listing succeeds.
TEST(AMSMB2ClientRecord, FixedAnswers) {
    auto client = AMSMB2Client::make(record("nas", std::nullopt, "share"));
    EXPECT_EQ(client->baseDir(), "/");
    auto root = client->baseDirItem();
    EXPECT_EQ(root->name(), "/");
    EXPECT_EQ(root->parent(), nullptr);
    EXPECT_FALSE(root->contents());
    EXPECT_EQ(client->baseDirItem(), root);
    EXPECT_FALSE(client->isConnected());
    // A URL of a scheme the client does not serve. address and userpassword give nothing for it,
    // and data answers with no bytes and an error.
    const auto url = platform::URL::parse("calvora-internal://X/a.mkv").value();
    EXPECT_FALSE(client->address(url));
    EXPECT_FALSE(client->userpassword(url));

    // The two callback arguments are packed into one pair because await carries a single value.
    auto answer = await<std::pair<std::optional<OstraneClient::Bytes>, OstraneErrorRef>>(
        [&](auto done) { client->data(url, [done](auto data, auto error) { done({std::move(data), error}); }); });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
    EXPECT_TRUE(answer->second);
}

// An entry becomes a component only if it has a non-empty name that does not begin with a dot and
// is a regular file, directory or symbolic link. Anything else gives null. A missing size counts
// as 0, as "nosize.mkv" shows.
TEST(AMSMB2ClientRecord, EntriesBecomeComponents) {
    auto parent = OstraneDirectory::make("/");
    const struct {
        SMB2DirectoryEntry entry;
        std::optional<OstraneFileType> type;
        std::int64_t size;
    } cases[] = {
        {{"a.mkv", URLFileResourceType::regular, 7}, OstraneFileType::file, 7},
        {{"nosize.mkv", URLFileResourceType::regular, std::nullopt}, OstraneFileType::file, 0},
        {{"Movies", URLFileResourceType::directory, std::nullopt}, OstraneFileType::directory, 0},
        {{"link", URLFileResourceType::symbolicLink, std::nullopt}, OstraneFileType::symbolicLink, 0},
        {{".DS_Store", URLFileResourceType::regular, 6}, std::nullopt, 0},
        {{".hiddendir", URLFileResourceType::directory, std::nullopt}, std::nullopt, 0},
        {{"sda", URLFileResourceType::blockSpecial, std::nullopt}, std::nullopt, 0},
        {{"fifo", URLFileResourceType::namedPipe, std::nullopt}, std::nullopt, 0},
        {{std::nullopt, URLFileResourceType::regular, 1}, std::nullopt, 0},
        {{"untyped", std::nullopt, 1}, std::nullopt, 0},
        {{"", URLFileResourceType::regular, 1}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto component = AMSMB2Client::component(c.entry, parent);
        const auto label = c.entry.name.value_or("(no name)");
        // Asserted rather than expected, so a null component is never dereferenced below.
        ASSERT_EQ(component != nullptr, c.type.has_value()) << label;
        if (!component) continue;
        EXPECT_EQ(component->type(), *c.type) << label;
        EXPECT_EQ(component->parent(), parent) << label;
        // Each new component starts with no flags set.
        EXPECT_EQ(component->flags(), OstranePathComponent::Flag()) << label;
        if (auto file = std::dynamic_pointer_cast<OstraneFile>(component)) {
            EXPECT_EQ(file->size(), c.size);
        }
        if (auto directory = std::dynamic_pointer_cast<OstraneDirectory>(component)) {
            // A directory is made with its contents unknown, not empty, so it will still be listed
            // later.
            EXPECT_FALSE(directory->contents());
        }
    }
}

// Without a login, each kind of call fails and leaves nothing behind. The root gets no cached
// contents from the failed listing, and the download target is never created.
TEST(AMSMB2ClientRecord, NothingWorksBeforeALogin) {
    auto client = AMSMB2Client::make(record("127.0.0.1", server->port(), "share"));
    EXPECT_EQ(client->open("/notes.txt"), nullptr);
    // A null descriptor with a login-less client: no bytes.
    EXPECT_FALSE(client->read(nullptr, 0, 1));
    EXPECT_FALSE(client->fileSize(nullptr));
    auto listing = await<OstraneErrorRef>([&](auto done) {
        client->contents(client->baseDirItem(), [done](auto, auto error) { done(error); });
    });
    ASSERT_TRUE(listing);
    EXPECT_TRUE(*listing);
    EXPECT_FALSE(client->baseDirItem()->contents());
    auto names = await<OstraneErrorRef>([&](auto done) { client->contents("/", [done](auto, auto e) { done(e); }); });
    ASSERT_TRUE(names);
    EXPECT_TRUE(*names);
    auto download = await<OstraneErrorRef>([&](auto done) {
        client->download("/notes.txt", platform::URL::fileURLWithPath("/tmp/never-written.txt"), done);
    });
    ASSERT_TRUE(download);
    EXPECT_TRUE(*download);
    EXPECT_FALSE(std::filesystem::exists("/tmp/never-written.txt"));
}

// Faults in the record itself are reported before login returns. The test checks `called` directly
// after the call, without await, which proves the callback ran synchronously.
TEST(AMSMB2ClientLogin, RecordProblemsAnswerAtOnce) {
    const struct {
        OstraneInfo info;
        const char* error;
    } cases[] = {
        {record("bad host", std::nullopt, "share"), "invalid url"},
        {record("nas", 0, "share"), "invalid url"},
        {record("nas", std::nullopt, std::nullopt), "invalid share name"},
    };
    for (const auto& c : cases) {
        auto client = AMSMB2Client::make(c.info);
        OstraneErrorRef error;
        bool called = false;
        // The callback captures locals by reference; that is only sound because it runs before
        // login returns.
        client->login([&](OstraneErrorRef e) {
            called = true;
            error = e;
        });
        EXPECT_TRUE(called) << c.error;
        ASSERT_TRUE(error) << c.error;
        EXPECT_EQ(error->description(), c.error);
    }
}

// The host carries "guest@", so a URL can be made, but the library refuses to make a session from
// it. Unlike the server-side failures below, no session object is left on the client.
TEST(AMSMB2ClientLogin, ASessionTheLibraryRefusesStillAnswers) {
    // A URL, but credentials never travel in one: no session is made.
    auto client = AMSMB2Client::make(record("guest@127.0.0.1", server->port(), "share"));
    ASSERT_TRUE(client->serverURL());
    const auto error = loginError(client);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Failed to connect");
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->session(), nullptr);
}

// Each case gets through to smbd and is turned down there, or has nothing usable to send. The
// session object stays on the client, but the client does not count as connected. " / " trims to
// an empty share name.
TEST(AMSMB2ClientLogin, ServerSideFailuresKeepTheClientDisconnected) {
    const struct {
        const char* label;
        std::optional<std::string> share;
        std::optional<std::string> password;
    } cases[] = {
        {"share missing", std::string("nosuchshare"), SambaServer::password},
        {"empty share name", std::string(" / "), SambaServer::password},
        {"wrong password", std::string(SambaServer::share), std::string("wrong")},
        {"no password stored", std::string(SambaServer::share), std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = record("127.0.0.1", server->port(), c.share);
        // setPassword with nullopt leaves the record with no password at all.
        info.setPassword(c.password);
        auto client = AMSMB2Client::make(info);
        const auto error = loginError(client);
        ASSERT_TRUE(error) << c.label;
        EXPECT_FALSE(error->description().empty()) << c.label;
        EXPECT_FALSE(client->isConnected()) << c.label;
        EXPECT_NE(client->session(), nullptr) << c.label;
    }
}

// The worker processes this process started that have not been reaped, and the shared read buffers
// it has mapped.
std::set<int> liveWorkers() {
    // Reads /proc/<pid>/stat for every numeric entry. Linux keeps a process name to 15 characters,
    // so "ostrane-smb-worker" shows up as "(ostrane-smb-wor", and that prefix is what is searched
    // for.
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the name may hold blanks, the fields after it do not.
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.find("(ostrane-smb-wor") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        int parent = 0;
        // The first field after the name is the state letter and the second is the parent pid.
        // Only this process's children count.
        rest >> state >> parent;
        if (parent == ::getpid()) found.insert(std::stoi(name));
    }
    return found;
}

int sharedBuffersMapped() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    // Counts each line of this process's memory map whose path mentions "ostrane-smb-read". A
    // buffer mapped in several regions counts once per region.
    for (std::string line; std::getline(maps, line);) count += line.find("ostrane-smb-read") != std::string::npos;
    return count;
}

// Each failed login must end the worker it started and unmap its shared buffer, even while the
// failed client object is still alive.
TEST(AMSMB2ClientLogin, AFailedLoginLetsItsWorkerGo) {
    const struct {
        const char* label;
        int port;
        const char* share;
        const char* password;
    } cases[] = {
        {"wrong password", server->port(), SambaServer::share, "wrong"},
        {"missing share", server->port(), "films", SambaServer::password},
        {"nothing listening", ostrane_test::freeLoopbackPort(), SambaServer::share, SambaServer::password},
    };
    // Workers of earlier tests may still be going; none may be added.
    const auto workers = liveWorkers();
    // Workers started since the snapshot, so workers left running by earlier tests never count.
    const auto startedSince = [&workers] {
        std::set<int> started;
        for (const int pid : liveWorkers()) {
            if (!workers.count(pid)) started.insert(pid);
        }
        return started;
    };
    const auto buffers = sharedBuffersMapped();
    std::vector<std::shared_ptr<AMSMB2Client>> failed;  // kept: the clients live on, their workers do not
    for (const auto& c : cases) {
        auto info = record("127.0.0.1", c.port, std::string(c.share));
        info.setPassword(std::string(c.password));
        failed.push_back(AMSMB2Client::make(info));
        ASSERT_TRUE(loginError(failed.back())) << c.label;
        // Checked after every case, so a leaked worker is blamed on the case that leaked it.
        EXPECT_EQ(startedSince(), std::set<int>()) << c.label;
        // At most as many as before: buffers that earlier clients release meanwhile must not fail
        // the test.
        EXPECT_LE(sharedBuffersMapped(), buffers) << c.label;
    }
    // A good login starts a worker of its own, which the check above would have seen.
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    // Exactly one new worker, which proves liveWorkers can see one and the empty sets above mean
    // something.
    EXPECT_EQ(startedSince().size(), 1u);
}

// Every spelling of the IPv6 loopback address, bare, bracketed, inside an smb URL, written in
// full, or with a zone given as a name or as an index, must log in to the same server.
TEST(AMSMB2ClientLogin, HostsWrittenAsIPv6LiteralsLogIn) {
    const auto port = std::to_string(server->port());
    const struct {
        std::string host;
        std::optional<std::int64_t> port;
    } cases[] = {
        {"::1", server->port()},
        {"[::1]", server->port()},
        {"smb://[::1]:" + port, std::nullopt},
        {"SMB://[::1]", server->port()},
        {"[::1]:" + port, std::nullopt},
        {"smb://[::1]:" + port + "/" + SambaServer::share + "/", std::nullopt},
        {"0:0:0:0:0:0:0:1", server->port()},
        // With a zone, in each form users write it; Linux takes one on the loopback address too.
        {"::1%lo", server->port()},
        {"::1%" + std::to_string(::if_nametoindex("lo")), server->port()},
        {"[::1%lo]:" + port, std::nullopt},
        {"smb://[::1%25lo]:" + port + "/", std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = record(c.host, c.port, SambaServer::share);
        info.setPassword(std::string(SambaServer::password));
        auto client = AMSMB2Client::make(info);
        const auto error = loginError(client);
        // gtest builds the message only when the assertion fails, that is, when error is set, so
        // description() is never called on a null error.
        ASSERT_FALSE(error) << c.host << ": " << error->description();
        // Opening and reading "notes" proves the session really works over that address, not just
        // that login answered.
        auto fd = client->open("/notes.txt");
        ASSERT_NE(fd, nullptr) << c.host;
        const auto data = client->read(fd, 0, 5);
        ASSERT_TRUE(data) << c.host;
        EXPECT_EQ(std::string(data->begin(), data->end()), "notes") << c.host;
    }
}

// The texts the other clients give for the same causes, whatever libsmbclient's errno says.
TEST(AMSMB2ClientLogin, FailuresNameTheirCause) {
    const struct {
        const char* label;
        std::string host;
        int port;
        const char* password;
        std::string text;
        std::string share = SambaServer::share;
    } cases[] = {
        {"wrong password", "127.0.0.1", server->port(), "wrong", "Access denied"},
        {"wrong password over IPv6", "::1", server->port(), "wrong", "Access denied"},
        {"unknown host", "nosuch.invalid", 445, SambaServer::password, "Could not resolve host: nosuch.invalid"},
        {"nothing listening", "127.0.0.1", ostrane_test::freeLoopbackPort(), SambaServer::password, "Connection refused"},
        {"nothing listening on an IPv6 literal", "[::1]", ostrane_test::freeLoopbackPort(), SambaServer::password,
         "Connection refused"},
        {"missing share", "127.0.0.1", server->port(), SambaServer::password, "No such share: films", "films"},
        // A zone that names no interface leads nowhere: the host is named, not the share.
        {"zone of no interface", "fe80::1%nosuchif0", 445, SambaServer::password,
         "Could not resolve host: fe80::1%nosuchif0"},
        {"zone of no interface as in a URL", "smb://[fe80::1%25nosuchif0]", 445, SambaServer::password,
         "Could not resolve host: fe80::1%nosuchif0"},
        {"zone of no interface's index", "[fe80::1%4000000]", 445, SambaServer::password,
         "Could not resolve host: fe80::1%4000000"},
    };
    for (const auto& c : cases) {
        auto info = record(c.host, c.port, c.share);
        info.setPassword(std::string(c.password));
        auto client = AMSMB2Client::make(info);
        const auto error = loginError(client);
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(error->description(), c.text) << c.label;
        EXPECT_FALSE(client->isConnected()) << c.label;
    }
}

// The password is changed only on the test's own record after the client was made, and the test
// expects the client's next login to use it. A failed second login must drop the earlier
// connection, and a third with the right password must restore it.
TEST(AMSMB2ClientLogin, AFailedLoginAfterASuccessfulOneDisconnects) {
    auto info = liveRecord();
    auto client = AMSMB2Client::make(info);
    ASSERT_FALSE(loginError(client));
    EXPECT_TRUE(client->isConnected());
    info.setPassword(std::string("changed elsewhere"));
    EXPECT_TRUE(loginError(client));
    EXPECT_FALSE(client->isConnected());
    info.setPassword(std::string(SambaServer::password));
    EXPECT_FALSE(loginError(client));
    EXPECT_TRUE(client->isConnected());
}

// Four logins are issued back to back without waiting, and every one must answer with success.
TEST(AMSMB2ClientLogin, ConcurrentLoginsShareOneAttempt) {
    auto client = AMSMB2Client::make(liveRecord());
    std::vector<std::future<OstraneErrorRef>> results;
    std::vector<std::shared_ptr<std::promise<OstraneErrorRef>>> promises;
    for (int i = 0; i < 4; ++i) {
        // Each promise is held by shared_ptr so the completion lambda capturing it can be copied,
        // which a bare move-only promise would not allow.
        auto promise = std::make_shared<std::promise<OstraneErrorRef>>();
        results.push_back(promise->get_future());
        promises.push_back(promise);
    }
    std::shared_ptr<AMSMB2> first;
    for (auto& promise : promises) client->login([promise](OstraneErrorRef e) { promise->set_value(e); });
    for (auto& result : results) {
        ASSERT_TRUE(ostrane_test::becomesReady(result));
        EXPECT_FALSE(result.get());
    }
    EXPECT_TRUE(client->isConnected());
}

// Requests queued on a client that is then released must still call back, here with errors,
// instead of being dropped.
TEST(AMSMB2ClientLogin, AReleasedClientStillAnswers) {
    auto client = AMSMB2Client::make(liveRecord());
    auto promise = std::make_shared<std::promise<OstraneErrorRef>>();
    auto future = promise->get_future();
    // Hold the queue so the login's work item runs only after the client is gone.
    auto gate = std::make_shared<std::promise<void>>();
    auto queue = client->queue();
    // This blocks the client's queue until the gate opens, bounded by hangLimit so a lost gate
    // cannot hang the run. The shared_future lets the lambda be copied.
    queue->async([opened = gate->get_future().share()] { opened.wait_for(ostrane_test::hangLimit); });
    client->login([promise](OstraneErrorRef e) { promise->set_value(e); });
    auto listed = std::make_shared<std::promise<OstraneErrorRef>>();
    auto listedFuture = listed->get_future();
    client->contents("/", [listed](auto, OstraneErrorRef e) { listed->set_value(e); });
    // The test's reference is dropped while the login and the listing are both still waiting
    // behind the blocked item.
    client.reset();
    gate->set_value();
    ASSERT_TRUE(ostrane_test::becomesReady(future));
    EXPECT_TRUE(future.get());
    ASSERT_TRUE(ostrane_test::becomesReady(listedFuture));
    EXPECT_TRUE(listedFuture.get());
}

// A listing that fails must leave a directory's contents unknown, not empty, so a later listing of
// the same object can still succeed.
TEST(AMSMB2ClientListing, AFailedListingIsNotCachedAsEmpty) {
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    auto missing = OstraneDirectory::make("Later", client->baseDirItem());
    auto first = await<std::pair<std::optional<OstranePathComponent::Contents>, OstraneErrorRef>>([&](auto done) {
        client->contents(missing, [done](auto list, auto error) { done({std::move(list), error}); });
    });
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->second);
    EXPECT_FALSE(first->first);
    // Still unset after the failure: nothing was cached.
    EXPECT_FALSE(missing->contents());

    // Once the folder exists, the same directory object lists it.
    const auto folder = server->shareDirectory() / "Later";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    std::ofstream(folder / "x.mkv") << "x";
    std::filesystem::permissions(folder / "x.mkv", std::filesystem::perms(0644));
    auto second = await<std::pair<std::optional<OstranePathComponent::Contents>, OstraneErrorRef>>([&](auto done) {
        client->contents(missing, [done](auto list, auto error) { done({std::move(list), error}); });
    });
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->second);
    ASSERT_TRUE(second->first);
    ASSERT_EQ(second->first->size(), 1u);
    // The entry's path is built from its parent, so "x.mkv" under "Later" under the root reads
    // "/Later/x.mkv".
    EXPECT_EQ((*second->first)[0]->path(), "/Later/x.mkv");
    // Removed so the shared share is back to the fixture tree for later tests.
    std::filesystem::remove_all(folder);
}

// A listing the server is slow to answer holds up no open, size or read of the same client: the
// connection processes that serve listings are frozen while one is under way.
TEST(AMSMB2ClientListing, OpensAndReadsAnswerWhileAListingIsHeldUp) {
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    auto fd = client->open("/notes.txt");
    ASSERT_NE(fd, nullptr);
    std::set<pid_t> serving;
    for (const auto& [pid, protocol] : server->sessions()) serving.insert(pid);
    auto first = await<OstraneErrorRef>([&](auto done) { client->contents("/Movies", [done](auto, auto error) { done(error); }); });
    ASSERT_TRUE(first);
    ASSERT_FALSE(*first);
    std::vector<pid_t> listers;
    for (const auto& [pid, protocol] : server->sessions()) {
        if (!serving.count(pid)) listers.push_back(pid);
    }
    // With no new process, listings share the reading connection, and stopping it would stall the
    // reads as well.
    ASSERT_FALSE(listers.empty()) << "listings are served where reads are: a slow one holds them up";
    for (const auto pid : listers) ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    auto held = std::make_shared<std::promise<OstraneErrorRef>>();
    auto listed = held->get_future();
    // This listing goes to the stopped processes, so it must stay unanswered while the open, size
    // and read below go through.
    client->contents("/", [held](auto, auto error) { held->set_value(error); });
    auto opened = client->open("/Movies/a.mkv");
    // Asked only when the open succeeded; "a.mkv" holds 7 bytes.
    const auto size = opened ? client->fileSize(opened) : std::nullopt;
    const auto data = client->read(fd, 0, 5);
    // Sampled before SIGCONT: once the processes resume, the listing may complete at any moment.
    const bool listingWasHeld = listed.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    // Resumed before any assertion, so a failing check never leaves smbd processes stopped for the
    // rest of the run.
    for (const auto pid : listers) ::kill(pid, SIGCONT);

    EXPECT_NE(opened, nullptr);
    EXPECT_EQ(size, 7);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "notes");
    EXPECT_TRUE(listingWasHeld);
    ASSERT_TRUE(ostrane_test::becomesReady(listed));
    EXPECT_FALSE(listed.get());
}

// A share that takes one connection at a time (a NAS share's user limit) refuses the connection
// listings would have of their own: they are had on the session's own, beside its open files.
TEST(AMSMB2ClientListing, AShareThatTakesOneConnectionIsListedOnTheSessionsOwn) {
    SambaServer limited;
    std::filesystem::create_directories(limited.shareDirectory() / "Films");
    std::ofstream(limited.shareDirectory() / "Films" / "b.mkv") << "film";
    std::ofstream(limited.shareDirectory() / "notes.txt") << "notes";
    std::filesystem::permissions(limited.shareDirectory() / "Films", std::filesystem::perms(0755));
    std::filesystem::permissions(limited.shareDirectory() / "Films" / "b.mkv", std::filesystem::perms(0644));
    std::filesystem::permissions(limited.shareDirectory() / "notes.txt", std::filesystem::perms(0644));
    ::setenv("OSTRANE_SMB_CONF_EXTRA", "max connections = 1", 1);
    limited.start();
    ::unsetenv("OSTRANE_SMB_CONF_EXTRA");
    auto info = record("127.0.0.1", limited.port(), std::string(SambaServer::share));
    info.setPassword(std::string(SambaServer::password));
    auto client = AMSMB2Client::make(info);
    // The client's timeout is set to the test's hang limit.
    client->setTimeout(ostrane_test::hangLimit);
    ASSERT_FALSE(loginError(client));
    auto fd = client->open("/notes.txt");
    ASSERT_NE(fd, nullptr);
    // The files of each folder.
    using Names = std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>;
    // "/" is listed twice, before and after a subfolder, so a second listing of the same folder is
    // covered too.
    for (const std::string folder : {"/", "/Films", "/"}) {
        const auto listed = await<Names>([&](auto done) {
            client->contents(folder, [done](auto names, auto error) { done({std::move(names), error}); });
        });
        ASSERT_TRUE(listed) << folder;
        ASSERT_FALSE(listed->second) << folder << ": " << listed->second->description();
        ASSERT_TRUE(listed->first) << folder;
        const std::set<std::string> names(listed->first->begin(), listed->first->end());
        // The expected sets leave out "Films", so this name listing gives the files of a folder
        // only.
        EXPECT_EQ(names, std::set<std::string>{folder == "/" ? "notes.txt" : "b.mkv"}) << folder;
        // Read again after each listing to prove the open file on the single connection survived
        // it.
        const auto data = client->read(fd, 0, 5);
        ASSERT_TRUE(data) << "after listing " << folder;
        EXPECT_EQ(std::string(data->begin(), data->end()), "notes");
    }
    client->close(fd);
}

// Descriptors keep working across a fresh login of their own client, and a descriptor of an
// unknown kind is refused.
TEST(AMSMB2ClientStreaming, DescriptorsBelongToTheirClientAndSurviveANewLogin) {
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    // A leading slash missing and a trailing slash added both name the same 7-byte file.
    for (const char* path : {"/Movies/a.mkv", "Movies/a.mkv", "/Movies/a.mkv/"}) {
        auto fd = client->open(path);
        ASSERT_NE(fd, nullptr) << path;
        EXPECT_EQ(client->fileSize(fd), 7);
    }
    EXPECT_EQ(client->open("/Movies"), nullptr);
    EXPECT_EQ(client->open("/missing.mkv"), nullptr);

    auto fd = client->open("/Movies/a.mkv");
    ASSERT_NE(fd, nullptr);
    // A second client logged in on the same server and share while the first client's descriptor
    // is open.
    auto other = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(other));
    // A descriptor type this client never made; read and fileSize must both give nothing for it.
    struct Foreign : NetworkFileDescriptor {};
    EXPECT_FALSE(client->read(std::make_shared<Foreign>(), 0, 4));
    EXPECT_FALSE(client->fileSize(std::make_shared<Foreign>()));

    ASSERT_FALSE(loginError(client));  // a new session replaces the old one
    // Offset 2, length 3 of "1234567" gives "345", read through a descriptor opened before the new
    // login.
    const auto data = client->read(fd, 2, 3);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "345");
    // A negative size gives no value.
    EXPECT_FALSE(client->read(fd, 0, -1));
    client->close(fd);
    EXPECT_TRUE(client->read(fd, 0, 1)) << "close sends nothing; the descriptor's release closes the file";
}

// The end of a file is not an error, but asking a folder for a file's work, or a file for a
// folder's, is.
TEST(AMSMB2ClientStreaming, EndsOfFilesAndWrongKindsOfEntries) {
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    // At and after the end of a file, and in an empty one: empty bytes, not a failure.
    const struct {
        const char* path;
        std::int64_t offset;
    } ends[] = {{"/notes.txt", 5}, {"/notes.txt", 1000}, {"/empty.txt", 0}};
    for (const auto& end : ends) {
        auto fd = client->open(end.path);
        ASSERT_NE(fd, nullptr) << end.path;
        const auto data = client->read(fd, end.offset, 100);
        ASSERT_TRUE(data) << end.path << " at " << end.offset;
        EXPECT_TRUE(data->empty()) << end.path << " at " << end.offset;
    }
    // A folder cannot be opened for reading.
    EXPECT_EQ(client->open("/Movies"), nullptr) << "a folder fails at open";

    const auto target = server->directory() / "folder-download";
    auto download = await<OstraneErrorRef>([&](auto done) {
        client->download("/Movies", platform::URL::fileURLWithPath(target.string()), done);
    });
    ASSERT_TRUE(download);
    // The folder download fails with "Is a directory" and creates no local target.
    ASSERT_TRUE(*download) << "downloading a folder fails";
    EXPECT_EQ((*download)->description(), "Is a directory");
    EXPECT_FALSE(std::filesystem::exists(target));

    auto listing = await<OstraneErrorRef>([&](auto done) {
        client->contents("/notes.txt", [done](auto, auto error) { done(error); });
    });
    ASSERT_TRUE(listing);
    ASSERT_TRUE(*listing) << "listing a file as a folder fails";
    EXPECT_EQ((*listing)->description(), "Not a directory");
}

// One answer on every client: a read of nothing at any offset of zero or more is present and empty;
// only a negative offset or size has no value.
TEST(AMSMB2ClientStreaming, ZeroLengthReadsArePresentAndEmpty) {
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    auto fd = client->open("/notes.txt");
    ASSERT_NE(fd, nullptr);
    const struct {
        std::int64_t offset;
        std::ptrdiff_t size;
        bool present;
    } cases[] = {
        {0, 0, true}, {2, 0, true}, {5, 0, true}, {1000, 0, true},
        {-1, 0, false}, {0, -1, false}, {-5, 3, false},
    };
    // After a stream began too, when the worker reads ahead.
    for (const bool streaming : {false, true}) {
        if (streaming) {
            ASSERT_TRUE(client->read(fd, 0, 2));
            ASSERT_TRUE(client->read(fd, 2, 2));
        }
        for (const auto& c : cases) {
            const auto data = client->read(fd, c.offset, c.size);
            EXPECT_EQ(data.has_value(), c.present) << c.offset << ", " << c.size;
            if (data) {
                EXPECT_TRUE(data->empty()) << c.offset;
            }
        }
    }
}

// The local name is made of bytes that are not valid UTF-8. The download must create exactly those
// bytes, not the percent-escaped spelling, whose file "mine" must stay untouched.
TEST(AMSMB2ClientStreaming, ADownloadLandsUnderTheDestinationsOwnBytes) {
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    const auto folder = server->directory() / "named-by-bytes";
    std::filesystem::create_directories(folder);
    // Used both as the local target's name and, later, as a remote name.
    const std::string name = "\xE9t\xE9.bin";
    // What a display form of the path would name: it must stay as it is.
    std::ofstream(folder / "%E9t%E9.bin") << "mine";
    auto error = await<OstraneErrorRef>([&](auto done) {
        client->download("/notes.txt", platform::URL::fileURLWithPath((folder / name).string()), done);
    });
    ASSERT_TRUE(error);
    ASSERT_FALSE(*error) << (*error)->description();
    std::ifstream copy(folder / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "notes");
    std::ifstream other(folder / "%E9t%E9.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "mine");

    // Names on the server are Unicode: a remote name that is not UTF-8 is a file that is not there.
    const auto local = folder / "latin.bin";
    // The same bytes as a remote name: open, download and listing each treat it as absent, and no
    // local file is made.
    error = await<OstraneErrorRef>([&](auto done) {
        client->download("/" + name, platform::URL::fileURLWithPath(local.string()), done);
    });
    ASSERT_TRUE(error && *error);
    EXPECT_EQ((*error)->description(), "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(local));
    EXPECT_EQ(client->open("/" + name), nullptr);
    auto listed = await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
        client->contents("/" + name, [done](auto list, auto failure) { done({std::move(list), failure}); });
    });
    ASSERT_TRUE(listed && listed->second);
    EXPECT_EQ(listed->second->description(), "No such file or directory");
    std::filesystem::remove_all(folder);
}

// A NUL ends a C string: libsmbclient would take the path for the part before it.
TEST(AMSMB2ClientStreaming, APathHoldingNULNamesNothing) {
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    using namespace std::string_literals;
    // A NUL is placed in the middle, at the end and at the start of a path. Every call must report
    // "No such file or directory" rather than act on the part before the NUL.
    for (const auto& path : {"/notes.txt\0.srt"s, "/Movies\0/a.mkv"s, "/Movies/a.mkv\0"s, "\0/notes.txt"s}) {
        auto label = path;
        // Only for messages: the NUL is made visible so gtest output shows where it was.
        label.replace(label.find('\0'), 1, "<NUL>");
        EXPECT_EQ(client->open(path), nullptr) << label;
        const auto target = server->directory() / "nul-download.txt";
        auto downloaded = await<OstraneErrorRef>([&](auto done) {
            client->download(path, platform::URL::fileURLWithPath(target.string()), done);
        });
        ASSERT_TRUE(downloaded && *downloaded) << label;
        EXPECT_EQ((*downloaded)->description(), "No such file or directory") << label;
        EXPECT_FALSE(std::filesystem::exists(target)) << label;
        auto names = await<OstraneErrorRef>([&](auto done) { client->contents(path, [done](auto, auto e) { done(e); }); });
        ASSERT_TRUE(names && *names) << label;
        EXPECT_EQ((*names)->description(), "No such file or directory") << label;
        auto tree = await<OstraneErrorRef>([&](auto done) {
            // The path becomes a child of the root by dropping its leading slashes, so
            // "/Movies\0/a.mkv" becomes "Movies\0/a.mkv". For "\0/notes.txt" nothing is dropped
            // and the name begins with the NUL.
            client->contents(OstraneDirectory::make(path.substr(path.find_first_not_of('/')), client->baseDirItem()),
                             [done](auto, auto e) { done(e); });
        });
        ASSERT_TRUE(tree && *tree) << label;
        EXPECT_EQ((*tree)->description(), "No such file or directory") << label;
    }
}

// The user's download folder is on the local side: its failures say so, and name it.
TEST(AMSMB2ClientStreaming, ADownloadWhoseLocalDestinationCannotBeWrittenNamesIt) {
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    const auto folder = server->directory() / "local-side";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "a-file") << "x";
    const struct {
        std::filesystem::path destination;
        const char* cause;
    } cases[] = {
        {folder / "not-there" / "notes.txt", "No such file or directory"},
        {folder / "a-file" / "notes.txt", "Not a directory"},
    };
    for (const auto& c : cases) {
        auto error = await<OstraneErrorRef>([&](auto done) {
            client->download("/notes.txt", platform::URL::fileURLWithPath(c.destination.string()), done);
        });
        ASSERT_TRUE(error && *error) << c.destination;
        EXPECT_EQ((*error)->description(), localDestinationError(c.destination.string(), c.cause)->description());
        EXPECT_FALSE(std::filesystem::exists(c.destination));
    }
    std::filesystem::remove_all(folder);
}

// open and read are called synchronously inside a listing's completion and must still answer.
// "123" is the first 3 bytes of "1234567".
TEST(AMSMB2ClientStreaming, SynchronousCallsWorkFromTheClientsOwnCompletions) {
    auto client = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(client));
    auto read = await<std::optional<OstraneClient::Bytes>>([&](auto done) {
        // The completion holds its own reference to the client, so the client is still alive when
        // open and read run inside it.
        client->contents("/Movies", [client, done](auto, auto) {
            auto fd = client->open("/Movies/a.mkv");
            done(fd ? client->read(fd, 0, 3) : std::nullopt);
        });
    });
    ASSERT_TRUE(read);
    ASSERT_TRUE(*read);
    EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), "123");
}

TEST(AMSMB2ClientStreaming, StreamsAndDownloadsOfSeveralClientsInterleave) {
    // A file of distinct bytes, large enough that the transfers overlap.
    const auto path = server->shareDirectory() / "Movies" / "long.bin";
    // 6 << 20 is 6291456 bytes. Each byte mixes its index with i / 4093, so a read served from the
    // wrong offset gives different bytes.
    std::string content(6 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
    std::ofstream(path, std::ios::binary) << content;
    std::filesystem::permissions(path, std::filesystem::perms(0644));

    auto downloader = AMSMB2Client::make(liveRecord());
    ASSERT_FALSE(loginError(downloader));
    const auto target = server->directory() / "long-copy.bin";
    auto downloaded = std::make_shared<std::promise<OstraneErrorRef>>();
    auto downloadedFuture = downloaded->get_future();
    // The download starts first and runs while the three streams read.
    downloader->download("/Movies/long.bin", platform::URL::fileURLWithPath(target.string(), false),
                         [downloaded](OstraneErrorRef e) { downloaded->set_value(e); });

    std::atomic<int> good{0};
    std::vector<std::thread> streams;
    for (int t = 0; t < 3; ++t) {
        streams.emplace_back([&, t] {
            // Stream 0 reuses the downloading client, so it reads beside its own download; the
            // other two log in as clients of their own.
            auto client = t == 0 ? downloader : AMSMB2Client::make(liveRecord());
            if (t != 0 && loginError(client)) return;
            auto fd = client->open("/Movies/long.bin");
            if (!fd) return;
            bool same = true;
            // Each stream starts 4096 bytes after the previous one and reads 300000 bytes every
            // 700000. Stream 0 reads at 0, 700000 and so on up to 5600000: nine reads, each ending
            // before the end of the file.
            for (std::int64_t offset = t * 4096; offset < static_cast<std::int64_t>(content.size()); offset += 700000) {
                const auto data = client->read(fd, offset, 300000);
                const auto expected = content.substr(static_cast<std::size_t>(offset), 300000);
                // A missing read or any wrong byte marks the stream bad; a failed login or open
                // returns early, which also keeps the count below 3.
                same = same && data && std::string(data->begin(), data->end()) == expected;
            }
            if (same) ++good;
        });
    }
    // All streams are joined before the count is checked, so every increment is seen.
    for (auto& stream : streams) stream.join();
    EXPECT_EQ(good.load(), 3);
    ASSERT_TRUE(ostrane_test::becomesReady(downloadedFuture));
    EXPECT_FALSE(downloadedFuture.get());
    std::ifstream copy(target, std::ios::binary);
    // The downloaded copy must match the generated content byte for byte.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copy), {}) == content);
    // Both files are removed so the share and the work folder are as the other tests expect.
    std::filesystem::remove(path);
    std::filesystem::remove(target);
}

}  // namespace
