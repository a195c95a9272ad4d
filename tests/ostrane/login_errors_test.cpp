// test-labels: unit
// What the registry hands the host when a login reaches no server, for every kind of client: the
// cause (nothing listening, a name nobody knows, a certificate nobody trusts), never only the
// "Failed to connect" of a server that is down. A TLS peer on loopback, with a self-signed
// certificate, plays the HTTPS and FTPS servers: the handshake is as far as a client may go.
#include "ostrane/NetworkFileManager.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/FakeHTTPServer.hpp"
#include "support/ServerScript.hpp"
#include "support/TempFolder.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace Ostrane;

namespace {

// The error the registry gives for a listing of the record's root, which logs in first.
std::string loginFailure(const OstraneInfo& info) {
    auto manager = NetworkFileManager::shared();
    manager->setServerInfos({info});
    const auto url = platform::URL::parse(std::string(NetworkFileManager::scheme) + "://" + info.identifier + "/");
    EXPECT_TRUE(url);
    if (!url) return "";
    auto error = ostrane_test::await<OstraneErrorRef>([&](auto done) {
        manager->contentsOfDirectory(*url, [done](auto, OstraneErrorRef error) { done(error); });
    });
    manager->close(info);
    manager->setServerInfos({});
    if (!error || !*error) return "<no error>";
    return (*error)->description();
}

}  // namespace

TEST(LoginErrors, TheCauseReachesTheHost) {
    ostrane_test::useMemoryKeychain();
    testsupport::TempFolder scratch("ostrane-login-errors");
    std::string made;
    ASSERT_EQ(ostrane_test::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                       "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                           ostrane_test::shellQuote((scratch.path / "key.pem").string()) + " -out " +
                                           ostrane_test::shellQuote((scratch.path / "cert.pem").string()),
                                       ostrane_test::commandLimit(), &made),
              0)
        << made;
    ostrane_test::FakeHTTPServer untrusted((scratch.path / "cert.pem").string(), (scratch.path / "key.pem").string());
    const int refused = ostrane_test::freeLoopbackPort();

    struct Case {
        const char* what;
        OstraneType type;
        std::string host;
        std::optional<std::int64_t> port;
        std::string said;  // within what the host is told
    };
    const Case cases[] = {
        {"nothing listening", OstraneType::smb, "127.0.0.1", refused, "Connection refused"},
        {"nothing listening", OstraneType::sftp, "127.0.0.1", refused, "Connection refused"},
        {"nothing listening", OstraneType::ftp, "127.0.0.1", refused, "Couldn't connect to server"},
        {"nothing listening", OstraneType::webdav, "127.0.0.1", refused,
         "Failed to connect: Could not connect to the server."},
        {"unknown name", OstraneType::smb, "nosuch.invalid", std::nullopt, "Could not resolve host: nosuch.invalid"},
        {"unknown name", OstraneType::sftp, "nosuch.invalid", std::nullopt, "Cannot resolve nosuch.invalid"},
        {"unknown name", OstraneType::ftp, "nosuch.invalid", std::nullopt, "Could not resolve host: nosuch.invalid"},
        {"unknown name", OstraneType::webdav, "nosuch.invalid", std::nullopt,
         "Failed to connect: A server with the specified host name could not be found."},
        {"certificate nobody trusts", OstraneType::ftp, "ftps://127.0.0.1", untrusted.port(),
         "SSL certificate problem"},
        {"certificate nobody trusts", OstraneType::webdav, "https://127.0.0.1", untrusted.port(),
         "Failed to connect: The server's certificate is not trusted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::string(rawValue(c.type)));
        OstraneInfo info(c.type);
        info.host = c.host;
        info.port = c.port;
        info.username = "anna";
        info.baseDir = c.type == OstraneType::smb ? "share" : "/";
        info.setPassword(std::string("pw"));
        const std::string said = loginFailure(info);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    // The certificate was refused in the handshake: no request reached the peer.
    EXPECT_TRUE(untrusted.requests().empty());
}
