// test-labels: smb tsan
// test-rows: SMB SMB2_02 SMBEncrypted
// The shared client behaviour suite against every Samba dialect the tests run, one row each: its
// default (SMB 3.1.1), the highest dialect of older NAS boxes (SMB 2.0.2) and encryption required.

#include "support/ClientBehaviourSuite.hpp"
#include "support/SambaServer.hpp"

namespace {

using ostrane_test::SambaServer;

// One smbd configuration: the row's name and the script that starts it.
struct SambaDialect {
    const char* name;
    const char* script;
};

const SambaDialect dialects[] = {
    {"SMB", "samba.sh"},
    {"SMB2_02", "samba-smb2_02.sh"},
    {"SMBEncrypted", "samba-encrypt.sh"},
};

class SambaBehaviourServer : public ostrane_test::BehaviourServer {
public:
    explicit SambaBehaviourServer(const SambaDialect& dialect) : dialect_(dialect), samba_(dialect.script) {
        info_.host = "127.0.0.1";
        info_.baseDir = SambaServer::share;
        info_.username = SambaServer::user;
        info_.title = "behaviour suite";
    }

    std::string kind() const override { return dialect_.name; }
    void start() override { samba_.start(); }
    void stop() override { samba_.stop(); }
    std::filesystem::path contentRoot() const override { return samba_.shareDirectory(); }
    std::string remoteRoot() const override { return "/"; }
    Ostrane::OstraneInfo record() const override {
        auto info = info_;
        info.port = samba_.port();
        return info;
    }
    std::string password() const override { return SambaServer::password; }
    std::string forbiddenNameCharacters() const override { return "?\"*:<>|\\"; }
    bool carriesNamesThatAreNotUTF8() const override { return false; }
    bool carriesTrailingBlanks() const override { return false; }
    void loseConnections() override { samba_.loseConnections(); }

private:
    const SambaDialect& dialect_;
    SambaServer samba_;
    Ostrane::OstraneInfo info_{Ostrane::OstraneType::smb};
};

// Made once per program, stopped by the environment below.
std::vector<ostrane_test::BehaviourServer*>& sambaServers() {
    static auto* servers = [] {
        ostrane_test::useMemoryKeychain();
        auto* made = new std::vector<ostrane_test::BehaviourServer*>;
        for (const auto& dialect : dialects) made->push_back(new SambaBehaviourServer(dialect));
        return made;
    }();
    return *servers;
}

class StopSamba : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto* server : sambaServers()) delete server;
        sambaServers().clear();
    }
};

const auto* stopSamba = ::testing::AddGlobalTestEnvironment(new StopSamba);

}  // namespace

namespace ostrane_test {
INSTANTIATE_TEST_SUITE_P(SMB, ClientBehaviour, ::testing::ValuesIn(sambaServers()), behaviourName);
}
