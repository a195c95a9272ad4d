// test-labels: webdav
// The shared client behaviour suite against both WebDAV dialects: Apache mod_dav and lighttpd
// mod_webdav, each with Digest authentication.
#include "fileprovider/webdav/ApacheDAV.hpp"
#include "ostrane/fileprovider/LighttpdDAV.hpp"
#include "support/ClientBehaviourSuite.hpp"

namespace {

using ostrane_test::ApacheDAV;
using ostrane_test::LighttpdDAV;

template <class Server>
class WebDAVBehaviourServer : public ostrane_test::BehaviourServer {
public:
    explicit WebDAVBehaviourServer(std::string kind) : kind_(std::move(kind)) {
        info_.host = "127.0.0.1";
        info_.baseDir = "/dav/";
        info_.username = Server::user;
        info_.title = "behaviour suite";
    }

    std::string kind() const override { return kind_; }
    void start() override { server_.start(); }
    void stop() override { server_.stop(); }
    std::filesystem::path contentRoot() const override { return server_.root(); }
    std::string remoteRoot() const override { return "/dav/"; }
    Ostrane::OstraneInfo record() const override {
        auto info = info_;
        info.port = server_.port();
        return info;
    }
    std::string password() const override { return Server::password; }
    // The registry leaves WebDAV media to their address; the client serves ranged reads all the
    // same, with requests running ahead of a reader that goes on in order.
    bool streams() const override { return false; }
    bool readsAhead() const override { return true; }
    std::int64_t largeFileSize() const override { return 64LL << 20; }
    // The name listing keeps every regular file, dot names too; the tree keeps the server's order.
    bool namesShowHidden() const override { return true; }
    bool listsInServerOrder() const override { return true; }

private:
    const std::string kind_;
    Server server_;
    Ostrane::OstraneInfo info_{Ostrane::OstraneType::webdav};
};

// Made once per program, stopped by the environment below.
std::vector<ostrane_test::BehaviourServer*>& webdavServers() {
    static std::vector<ostrane_test::BehaviourServer*> servers;
    ostrane_test::useMemoryKeychain();
    if (servers.empty()) {
        servers.push_back(new WebDAVBehaviourServer<ApacheDAV>("WebDAV"));
        servers.push_back(new WebDAVBehaviourServer<LighttpdDAV>("WebDAVLighttpd"));
    }
    return servers;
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
