// test-labels: ftp
// test-rows: FTP_pyftpdlib FTP_vsftpd FTP_pyftpdlibTLS FTP_vsftpdTLS FTP_vsftpdImplicitTLS
// The shared client behaviour suite against pyftpdlib and vsftpd, plain and demanding explicit TLS,
// and vsftpd speaking TLS from the first byte (its writable user sees its root as "/").
#include "FTPTestServer.hpp"
#include "support/ClientBehaviourSuite.hpp"

#include <cstdlib>

namespace {

using ostrane_test::FTPTestServer;

class FTPBehaviourServer : public ostrane_test::BehaviourServer {
public:
    // A restart keeps the port: pyftpdlib loses its sessions that way.
    explicit FTPBehaviourServer(FTPTestServer::Kind kind) : ftp_(kind, true) {
        info_.host = ftp_.recordHost();
        info_.username = FTPTestServer::user;
        info_.title = "behaviour suite";
    }

    std::string kind() const override { return "FTP_" + ftp_.name(); }
    void start() override {
        ftp_.start();
        // The TLS server's own certificate is the one to trust; the plain servers need none.
        if (ftp_.tls()) ::setenv("SSL_CERT_FILE", ftp_.certificate().c_str(), 1);
    }
    void stop() override { ftp_.stop(); }
    std::filesystem::path contentRoot() const override { return ftp_.root(); }
    std::string remoteRoot() const override { return "/"; }
    Ostrane::OstraneInfo record() const override {
        auto info = info_;
        info.port = ftp_.port();
        return info;
    }
    std::string password() const override { return FTPTestServer::password; }
    // FTP media are played from their address, not streamed through the client.
    bool streams() const override { return false; }
    std::int64_t largeFileSize() const override { return 64LL << 20; }
    // An open file's transfer runs ahead of the reads as far as the socket buffers go.
    bool readsAhead() const override { return true; }
    // The tree leaves names that are not UTF-8 out; they open and download by their bytes.
    bool listsNamesThatAreNotUTF8() const override { return false; }
    void loseConnections() override { ftp_.loseSessions(); }

private:
    FTPTestServer ftp_;
    Ostrane::OstraneInfo info_{Ostrane::OstraneType::ftp};
};

FTPBehaviourServer* ftpServer(FTPTestServer::Kind kind) {
    static FTPBehaviourServer* servers[7] = {};
    ostrane_test::useMemoryKeychain();
    auto& s = servers[static_cast<int>(kind)];
    if (!s) s = new FTPBehaviourServer(kind);
    return s;
}

class StopFTPServers : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto kind : {FTPTestServer::Kind::pyftpdlib, FTPTestServer::Kind::vsftpd, FTPTestServer::Kind::pyftpdlibTLS,
                          FTPTestServer::Kind::vsftpdTLS, FTPTestServer::Kind::vsftpdImplicitTLS}) {
            delete ftpServer(kind);
        }
    }
};

const auto* stopFTP = ::testing::AddGlobalTestEnvironment(new StopFTPServers);

}  // namespace

namespace ostrane_test {
INSTANTIATE_TEST_SUITE_P(FTP, ClientBehaviour,
                         ::testing::Values(ftpServer(FTPTestServer::Kind::pyftpdlib),
                                           ftpServer(FTPTestServer::Kind::vsftpd),
                                           ftpServer(FTPTestServer::Kind::pyftpdlibTLS),
                                           ftpServer(FTPTestServer::Kind::vsftpdTLS),
                                           ftpServer(FTPTestServer::Kind::vsftpdImplicitTLS)),
                         behaviourName);
}
