// test-labels: webdav
// test-rows: WebDAV WebDAVLighttpd WebDAVNginx
// The shared client behaviour suite against every WebDAV dialect the tests run, one row each:
// Apache mod_dav and lighttpd mod_webdav with Digest authentication, nginx's WebDAV module (with
// dav-ext) with Basic.
#include "support/ClientBehaviourSuite.hpp"
#include "support/ServerScript.hpp"

namespace {

// One WebDAV server configuration: the row's name and the script that starts it. Each serves
// <its folder>/dav at /dav/ for the same login.
struct DAVDialect {
    const char* name;
    const char* script;
    // Apache tags by the time in microseconds, lighttpd by the file's inode too; nginx by size and
    // time in seconds.
    bool tagsFinerThanSeconds;
};

const DAVDialect dialects[] = {
    {.name = "WebDAV", .script = "apache-dav-webdav.sh", .tagsFinerThanSeconds = true},
    {.name = "WebDAVLighttpd", .script = "lighttpd-webdav.sh", .tagsFinerThanSeconds = true},
    {.name = "WebDAVNginx", .script = "nginx-webdav.sh", .tagsFinerThanSeconds = false},
};

class WebDAVBehaviourServer : public ostrane_test::BehaviourServer {
public:
    explicit WebDAVBehaviourServer(const DAVDialect& dialect) : dialect_(dialect), server_(dialect.script) {
        info_.host = "127.0.0.1";
        info_.baseDir = "/dav/";
        info_.username = "ostranedav";
        info_.title = "behaviour suite";
    }

    std::string kind() const override { return dialect_.name; }
    void start() override { server_.start(); }
    void stop() override { server_.stop(); }
    std::filesystem::path contentRoot() const override { return server_.directory() / "dav"; }
    std::string remoteRoot() const override { return "/dav/"; }
    Ostrane::OstraneInfo record() const override {
        auto info = info_;
        info.port = server_.port();
        return info;
    }
    std::string password() const override { return "Ostrane-Dav-Test-1"; }
    // The registry leaves WebDAV media to their address; the client serves ranged reads all the
    // same, with requests running ahead of a reader that goes on in order.
    bool streams() const override { return false; }
    bool readsAhead() const override { return true; }
    std::int64_t largeFileSize() const override { return 64LL << 20; }
    // The name listing keeps every regular file, dot names too; the tree keeps the server's order.
    bool namesShowHidden() const override { return true; }
    bool listsInServerOrder() const override { return true; }
    bool tellsSameSecondVersionsApart() const override { return dialect_.tagsFinerThanSeconds; }
    // HTTP holds no session that a read depends on: every read is a request of its own, which the
    // server answers afresh on any connection, so a lost connection changes nothing a read could
    // meet. Nothing is done; the case is what the next request after the file is replaced meets.
    void loseConnections() override {}

private:
    const DAVDialect& dialect_;
    ostrane_test::ServerScript server_;
    Ostrane::OstraneInfo info_{Ostrane::OstraneType::webdav};
};

// Made once per program, stopped by the environment below.
std::vector<ostrane_test::BehaviourServer*>& webdavServers() {
    static auto* servers = [] {
        ostrane_test::useMemoryKeychain();
        auto* made = new std::vector<ostrane_test::BehaviourServer*>;
        for (const auto& dialect : dialects) made->push_back(new WebDAVBehaviourServer(dialect));
        return made;
    }();
    return *servers;
}

class StopWebDAVServers : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto* server : webdavServers()) delete server;
        webdavServers().clear();
    }
};

const auto* stopWebDAV = ::testing::AddGlobalTestEnvironment(new StopWebDAVServers);

}  // namespace

namespace ostrane_test {
INSTANTIATE_TEST_SUITE_P(WebDAV, ClientBehaviour, ::testing::ValuesIn(webdavServers()), behaviourName);
}
