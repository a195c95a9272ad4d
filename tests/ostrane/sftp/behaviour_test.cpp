// test-labels: sftp
// test-rows: SFTP SFTPKeyboardInteractive SFTPDropbear
// The shared client behaviour suite against every SSH server configuration the tests run, one row
// each: OpenSSH taking the password by the "password" method, OpenSSH taking it only by
// keyboard-interactive through PAM (as hardened servers and NAS boxes ship), and dropbear with
// OpenSSH's sftp-server.

#include "SshServer.hpp"
#include "ostrane/sftp/SSHKnownHosts.hpp"
#include "support/ClientBehaviourSuite.hpp"

namespace {

using ostrane_test::SshServer;

// One SSH server configuration: the row's name, the script that starts it and its login.
struct SshDialect {
    const char* name;
    const char* script;
    const char* user = SshServer::user;
    const char* password = SshServer::password;
};

const SshDialect dialects[] = {
    {.name = "SFTP", .script = "sshd.sh"},
    {.name = "SFTPKeyboardInteractive", .script = "sshd-keyboard-interactive.sh"},
    // dropbear takes only users with a login shell: a user of its own (tests/servers/dropbear.sh).
    {.name = "SFTPDropbear", .script = "dropbear.sh", .user = "ostranedropbear", .password = "Ostrane-Dropbear-Test-1"},
};

class SshBehaviourServer : public ostrane_test::BehaviourServer {
public:
    explicit SshBehaviourServer(const SshDialect& dialect) : dialect_(dialect), sshd_(dialect.script) {
        identifier_ = Ostrane::OstraneInfo(Ostrane::OstraneType::sftp).identifier;
    }

    std::string kind() const override { return dialect_.name; }
    void start() override { sshd_.start(); }
    void stop() override { sshd_.stop(); }
    std::filesystem::path contentRoot() const override { return sshd_.root(); }
    std::string remoteRoot() const override { return sshd_.root().string() + "/"; }
    Ostrane::OstraneInfo record() const override {
        auto info = sshd_.record();
        info.identifier = identifier_;
        info.username = dialect_.user;
        info.title = "behaviour suite";
        return info;
    }
    std::string password() const override { return dialect_.password; }
    bool namesShowHidden() const override { return true; }
    bool readsAhead() const override { return true; }
    void loseConnections() override { sshd_.killConnections(); }
    /// Where every row records its host key ([127.0.0.1]:port, a port of its own).
    std::string knownHosts() const { return sshd_.knownHosts(); }

private:
    const SshDialect& dialect_;
    SshServer sshd_;
    std::string identifier_;
};

// Made once per program, stopped by the environment below.
std::vector<ostrane_test::BehaviourServer*>& sshServers() {
    static auto* servers = [] {
        ostrane_test::useMemoryKeychain();
        auto* made = new std::vector<ostrane_test::BehaviourServer*>;
        for (const auto& dialect : dialects) made->push_back(new SshBehaviourServer(dialect));
        Ostrane::SSHKnownHosts::setPath(static_cast<SshBehaviourServer*>(made->front())->knownHosts());
        return made;
    }();
    return *servers;
}

class StopSshd : public ::testing::Environment {
public:
    void TearDown() override {
        // The known-hosts file lives with the first server: it goes last.
        auto& servers = sshServers();
        for (auto it = servers.rbegin(); it != servers.rend(); ++it) delete *it;
        servers.clear();
    }
};

const auto* stopSshd = ::testing::AddGlobalTestEnvironment(new StopSshd);

}  // namespace

namespace ostrane_test {
INSTANTIATE_TEST_SUITE_P(SFTP, ClientBehaviour, ::testing::ValuesIn(sshServers()), behaviourName);
}
