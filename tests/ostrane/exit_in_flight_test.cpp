// test-labels: smb sftp ftp webdav local
// test-split: smb=*/SMB* sftp=*/SFTP* ftp=*/FTP* webdav=*/WebDAV* local=*/Local*
// A program that ends while every kind of work is in flight on one client or file provider: a
// download, a stream read that a thread of its own goes on with, a listing of a crowded folder and a
// login (a reachability check for a provider). Whether it calls exit(0) or returns from main, it ends
// with status 0 and no sanitizer report, its server sees every connection close, and its download
// leaves no temporary. A program that ends while its FTPS connections are still hand-shaking, too.
//
// The parent starts the servers and runs this program again as the child, which runs the disabled
// test below; the child finds what to do in its environment. Each server kind is a test of its own
// (the split line above), holding only its server's lock.

#include "fileprovider/core/FileProvider.hpp"
#include "fileprovider/ftp/FTPFileProvider.hpp"
#include "fileprovider/local/LocalFileProvider.hpp"
#include "fileprovider/webdav/ApacheDAV.hpp"
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "ostrane/ClientFactory.hpp"
#include "ostrane/NetworkFileHandle.hpp"
#include "ostrane/NetworkFileManager.hpp"
#include "ostrane/curl/FTPTestServer.hpp"
#include "ostrane/sftp/SSHKnownHosts.hpp"
#include "ostrane/sftp/SshServer.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/SambaServer.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace Ostrane;
namespace fs = std::filesystem;

// Set for the child: "<kind> <ending> <port> <content root> <trust> <downloads>", where the trust is
// the SFTP server's known-hosts file or the FTPS server's certificate.
constexpr const char* childVariable = "OSTRANE_TEST_EXIT_IN_FLIGHT";
constexpr const char* childTest = "ExitInFlightChild.DISABLED_WorkThenEnd";
// Far more than a child fetches before it ends (sparse on the server).
constexpr std::int64_t bigSize = 2LL << 30;
constexpr std::int64_t filmSize = 64LL << 20;
constexpr int crowdSize = 3000;

enum class Kind { smbClient, sftpClient, ftpClient, webdavClient, ftpProvider, ftpsProvider, webdavProvider, localProvider };
// exitWhileStarting: eight listings are asked for and the program exits 10 ms later, while their
// connections start.
enum class Ending { exitCall, returnFromMain, exitWhileStarting };

// A child's statuses that say its work did not get going (its server or the machine too slow):
// it runs again, and only a hang of every try is a fault.
constexpr int notStarted = 40;

struct Case {
    const char* name;
    Kind kind;
    Ending ending;
};

// ---- the child -------------------------------------------------------------------------------

struct Served {
    Kind kind{};
    Ending ending{};
    int port = 0;
    std::string root, trust, downloads;
};

Served servedOf(const std::string& text) {
    std::istringstream words(text);
    Served served;
    int kind = 0, ending = 0;
    words >> kind >> ending >> served.port >> served.root >> served.trust >> served.downloads;
    served.kind = static_cast<Kind>(kind);
    served.ending = static_cast<Ending>(ending);
    return served;
}

// What every exit does (the crypto library registers its cleanup with atexit), then a moment in
// which the process still lives, as a host application's teardown takes.
void tearDownCryptoAndLinger() {
    OPENSSL_cleanup();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Kept to the end, as a host application's globals are: destroyed after the exit handlers.
std::shared_ptr<NetworkFileHandle> keptStream;
std::shared_ptr<OstraneClient> keptLogin;
std::shared_ptr<RiridOzizevud::FileProvider> keptProvider;
// Trivially destructible, so they outlive every thread.
std::atomic<int> reads{0};
std::atomic<int> listings{0};

// Whether any process has a file in `folder` open with something written to it (an SMB worker
// writes its downloads itself; a temporary may have no name).
bool somethingWrittenIn(const fs::path& folder) {
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const auto pid = process.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            const auto target = fs::read_symlink(fd.path(), linkError).string();
            if (linkError || target.rfind(folder.string() + "/", 0) != 0) continue;
            std::error_code sizeError;
            const auto size = fs::file_size(fd.path(), sizeError);
            if (!sizeError && size > 0) return true;
        }
    }
    return false;
}

OstraneInfo recordOf(const Served& served) {
    switch (served.kind) {
    case Kind::smbClient: {
        OstraneInfo info(OstraneType::smb);
        info.port = served.port;
        info.baseDir = ostrane_test::SambaServer::share;
        info.username = ostrane_test::SambaServer::user;
        info.setPassword(std::string(ostrane_test::SambaServer::password));
        info.host = "127.0.0.1";
        return info;
    }
    case Kind::sftpClient: {
        OstraneInfo info(OstraneType::sftp);
        info.port = served.port;
        info.baseDir = served.root;
        info.username = ostrane_test::SshServer::user;
        info.setPassword(std::string(ostrane_test::SshServer::password));
        info.host = "127.0.0.1";
        return info;
    }
    case Kind::ftpClient: {
        OstraneInfo info(OstraneType::ftp);
        info.port = served.port;
        info.username = ostrane_test::FTPTestServer::user;
        info.setPassword(std::string(ostrane_test::FTPTestServer::password));
        info.host = "127.0.0.1";
        return info;
    }
    default: {
        OstraneInfo info(OstraneType::webdav);
        info.port = served.port;
        info.baseDir = "/dav/";
        info.username = ostrane_test::ApacheDAV::user;
        info.setPassword(std::string(ostrane_test::ApacheDAV::password));
        info.host = "127.0.0.1";
        return info;
    }
    }
}

std::string passwordOf(Kind kind) {
    switch (kind) {
    case Kind::smbClient: return ostrane_test::SambaServer::password;
    case Kind::sftpClient: return ostrane_test::SshServer::password;
    case Kind::ftpClient: return ostrane_test::FTPTestServer::password;
    default: return ostrane_test::ApacheDAV::password;
    }
}

// The remote folder that shows the content root, ending in "/".
std::string remoteRootOf(const Served& served) {
    switch (served.kind) {
    case Kind::sftpClient: return served.root + "/";
    case Kind::webdavClient: return "/dav/";
    default: return "/";
    }
}

void startClientWork(const Served& served) {
    if (served.kind == Kind::sftpClient) SSHKnownHosts::setPath(served.trust);
    const auto info = recordOf(served);
    auto manager = NetworkFileManager::shared();
    manager->setServerInfos({info});
    const auto root = remoteRootOf(served);
    const auto url = [&](const std::string& relative) {
        const auto parsed = platform::URL::parse(std::string(NetworkFileManager::scheme) + "://" + info.identifier +
                                                 root + relative);
        if (!parsed) std::exit(20);
        return *parsed;
    };
    keptStream = NetworkFileHandle::make(url("film.mkv"));
    if (!keptStream || !keptStream->open() || !keptStream->read(0, 1 << 20)) std::exit(notStarted);
    std::thread([stream = std::weak_ptr<NetworkFileHandle>(keptStream)] {
        for (std::int64_t offset = 1 << 20;; offset += 1 << 20) {
            const auto reading = stream.lock();
            if (!reading) return;
            reading->read(offset % filmSize, 1 << 20);
            ++reads;
        }
    }).detach();
    manager->contentsOfDirectory(url("crowd/"), [](auto&&...) { ++listings; });
    manager->downloadFile(url("big.bin"), platform::URL::fileURLWithPath(served.downloads + "/big.bin", false),
                          [](OstraneErrorRef) {});
    // A client of its own, as a host that adds a server does.
    auto fresh = info;
    fresh.identifier = OstraneInfo(info.type).identifier;
    fresh.setPassword(passwordOf(served.kind));
    keptLogin = makeClient(fresh);
    keptLogin->login([](OstraneErrorRef) {});
}

std::shared_ptr<RiridOzizevud::FileProvider> providerOf(const Served& served) {
    switch (served.kind) {
    case Kind::ftpProvider:
    case Kind::ftpsProvider: {
        const bool tls = served.kind == Kind::ftpsProvider;
        auto provider = RiridOzizevud::FTPFileProvider::make(
            *platform::URL::parse((tls ? "ftpes://127.0.0.1:" : "ftp://127.0.0.1:") + std::to_string(served.port) + "/"),
            RiridOzizevud::FTPFileProvider::Mode::default_,
            platform::URLCredential(ostrane_test::FTPTestServer::user, ostrane_test::FTPTestServer::password), nullptr);
        if (tls && provider) {
            platform::URLSessionConfiguration config;
            config.timeoutIntervalForRequest = ostrane_test::hangLimitSeconds;
            config.timeoutIntervalForResource = ostrane_test::hangLimitSeconds;
            config.tlsCAFile = served.trust;
            provider->setSession(platform::URLSession::make(config));
        }
        return provider;
    }
    case Kind::webdavProvider:
        return RiridOzizevud::WebDAVFileProvider::make(
            *platform::URL::parse("http://127.0.0.1:" + std::to_string(served.port) + "/dav/"),
            platform::URLCredential(ostrane_test::ApacheDAV::user, ostrane_test::ApacheDAV::password));
    default: return RiridOzizevud::LocalFileProvider::make(platform::URL::fileURLWithPath(served.root, true));
    }
}

void startProviderWork(const Served& served) {
    keptProvider = providerOf(served);
    if (!keptProvider) std::exit(30);
    if (served.ending == Ending::exitWhileStarting) {
        for (int i = 0; i < 8; ++i) keptProvider->contentsOfDirectory("/crowd", [](auto&&...) { ++listings; });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::exit(0);
    }
    std::thread([held = std::weak_ptr<RiridOzizevud::FileProvider>(keptProvider)] {
        for (std::int64_t offset = 0;; offset += 1 << 20) {
            auto answered = std::make_shared<ostrane_test::Gate>();
            {
                const auto provider = held.lock();
                if (!provider) return;
                provider->contents("/film.mkv", offset % filmSize, 1 << 20,
                                   [answered](std::optional<RiridOzizevud::Data>, RiridOzizevud::ErrorRef) {
                                       answered->open();
                                   });
            }
            if (!answered->pass()) return;
            ++reads;
        }
    }).detach();
    keptProvider->contentsOfDirectory("/crowd", [](auto&&...) { ++listings; });
    keptProvider->copyItem("/big.bin", platform::URL::fileURLWithPath(served.downloads + "/big.bin", false),
                           [](RiridOzizevud::ErrorRef) {});
    keptProvider->isReachable([](bool, RiridOzizevud::ErrorRef) {});
}

// Runs in the child: starts the work, waits until the stream reads and the download writes, ends.
void workThenEnd(const Served& served) {
    std::atexit(tearDownCryptoAndLinger);
    ostrane_test::useMemoryKeychain();
    const bool client = served.kind == Kind::smbClient || served.kind == Kind::sftpClient ||
                        served.kind == Kind::ftpClient || served.kind == Kind::webdavClient;
    if (client) startClientWork(served);
    else startProviderWork(served);
    // SFTP runs one call at a time per client, so its download may wait behind the reads: queued
    // counts as in flight once the reads have gone on a while.
    const auto limit = std::chrono::steady_clock::now() + ostrane_test::hangLimit;
    while (reads.load() < 2 || (reads.load() < 8 && !somethingWrittenIn(served.downloads))) {
        if (std::chrono::steady_clock::now() > limit) std::exit(notStarted);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (served.ending != Ending::returnFromMain) std::exit(0);
}

TEST(ExitInFlightChild, DISABLED_WorkThenEnd) {
    const char* text = std::getenv(childVariable);
    if (!text) GTEST_SKIP() << "runs only as the child of ExitInFlight";
    workThenEnd(servedOf(text));
}

// ---- the parent ------------------------------------------------------------------------------

// Sockets on 127.0.0.1 whose local port is `port` and whose peer has not been seen to close yet
// (established) or whose peer closed but the server has not (close-wait).
int openServerSockets(int port) {
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
            if (state == "01" || state == "08") ++count;
        }
    }
    return count;
}

void fillContent(const fs::path& root) {
    fs::create_directories(root / "crowd");
    {
        std::ofstream film(root / "film.mkv", std::ios::binary);
        film << "film";
    }
    fs::resize_file(root / "film.mkv", static_cast<std::uintmax_t>(filmSize));
    {
        std::ofstream big(root / "big.bin", std::ios::binary);
        big << "big";
    }
    fs::resize_file(root / "big.bin", static_cast<std::uintmax_t>(bigSize));
    for (int i = 0; i < crowdSize; ++i) std::ofstream(root / "crowd" / ("entry-" + std::to_string(i) + ".txt")) << i;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(root, fs::perms(0755));
}

// One server per kind for the whole program, stopped when it ends.
struct Servers {
    std::unique_ptr<ostrane_test::SambaServer> samba;
    std::unique_ptr<ostrane_test::SshServer> sshd;
    std::unique_ptr<ostrane_test::FTPTestServer> ftp;
    std::unique_ptr<ostrane_test::FTPTestServer> ftps;
    std::unique_ptr<ostrane_test::ApacheDAV> dav;
    fs::path local;

    ~Servers() {
        if (!local.empty()) {
            std::error_code ignored;
            fs::remove_all(local, ignored);
        }
    }
};

Servers& servers() {
    static Servers made;
    return made;
}

// Starts the kind's server if it is not running; what the child needs to reach it, without the
// ending and the downloads folder.
Served serverFor(Kind kind) {
    auto& all = servers();
    Served served;
    served.kind = kind;
    served.trust = "-";
    switch (kind) {
    case Kind::smbClient:
        if (!all.samba) {
            all.samba = std::make_unique<ostrane_test::SambaServer>();
            fillContent(all.samba->shareDirectory());
            all.samba->start();
        }
        served.port = all.samba->port();
        served.root = all.samba->shareDirectory().string();
        break;
    case Kind::sftpClient:
        if (!all.sshd) {
            all.sshd = std::make_unique<ostrane_test::SshServer>();
            fillContent(all.sshd->root());
            all.sshd->start();
        }
        served.port = all.sshd->port();
        served.root = all.sshd->root().string();
        served.trust = all.sshd->knownHosts();
        break;
    case Kind::ftpClient:
    case Kind::ftpProvider:
        if (!all.ftp) {
            all.ftp = std::make_unique<ostrane_test::FTPTestServer>(ostrane_test::FTPTestServer::Kind::pyftpdlib);
            fillContent(all.ftp->root());
            all.ftp->start();
        }
        served.port = all.ftp->port();
        served.root = all.ftp->root().string();
        break;
    case Kind::ftpsProvider:
        if (!all.ftps) {
            all.ftps = std::make_unique<ostrane_test::FTPTestServer>(ostrane_test::FTPTestServer::Kind::pyftpdlibTLS);
            fillContent(all.ftps->root());
            all.ftps->start();
        }
        served.port = all.ftps->port();
        served.root = all.ftps->root().string();
        served.trust = all.ftps->certificate().string();
        break;
    case Kind::webdavClient:
    case Kind::webdavProvider:
        if (!all.dav) {
            all.dav = std::make_unique<ostrane_test::ApacheDAV>();
            fillContent(all.dav->root());
            all.dav->handOver();
            all.dav->start();
        }
        served.port = all.dav->port();
        served.root = all.dav->root().string();
        break;
    case Kind::localProvider:
        if (all.local.empty()) {
            std::string pattern = (fs::temp_directory_path() / "ostrane-exit-local-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
            all.local = pattern;
            fillContent(all.local / "root");
        }
        served.root = (all.local / "root").string();
        break;
    }
    return served;
}

struct Ended {
    bool exited = false;
    int status = -1;
    std::string errors;
};

// Runs this program as the child for `served`; kills it if it hangs past the limit.
Ended runChild(const Served& served, const fs::path& errorsFile) {
    const std::string text = std::to_string(static_cast<int>(served.kind)) + " " +
                             std::to_string(static_cast<int>(served.ending)) + " " + std::to_string(served.port) +
                             " " + served.root + " " + served.trust + " " + served.downloads;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=") + childTest;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(childVariable) + "=" + text);
    // Known leaks at exit, each only for the kind that shows it. SFTP: OpenSSL's per-thread random
    // state of a thread still inside a read (its stack ends in the crypto library's allocator). FTP
    // client: requests in flight are still owned by their transfer thread when the process ends.
    const char* suppressed = served.kind == Kind::sftpClient  ? "leak:CRYPTO_zalloc\n"
                             : served.kind == Kind::ftpClient ? "leak:platform::CURLRequest::CURLRequest\n"
                                                              : nullptr;
    if (suppressed) {
        const auto file = errorsFile.parent_path() / "lsan.supp";
        std::ofstream(file) << suppressed;
        environment.push_back("LSAN_OPTIONS=suppressions=" + file.string());
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = {self, filter, "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ended ended;
    if (spawned != 0) return ended;
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + ostrane_test::hangLimit + ostrane_test::hangLimit;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ended.errors = "hung: killed";
            return ended;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended.exited = WIFEXITED(status);
    ended.status = ended.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    std::ifstream in(errorsFile);
    ended.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ended;
}

class ExitInFlight : public ::testing::TestWithParam<Case> {};

TEST_P(ExitInFlight, EndsPromptlyAndCleanlyAndClosesItsConnections) {
    if (std::getenv(childVariable)) GTEST_SKIP();
    auto served = serverFor(GetParam().kind);
    served.ending = GetParam().ending;
    std::string pattern = (fs::temp_directory_path() / "ostrane-exit-in-flight-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path scratch = pattern;
    fs::create_directories(scratch / "downloads");
    served.downloads = (scratch / "downloads").string();
    // Exit-order faults show in some rounds only.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A child whose work did not get going ends nothing in flight: it tries again.
        Ended ended;
        for (int attempt = 0; attempt < 5; ++attempt) {
            ended = runChild(served, scratch / "errors.txt");
            if (!ended.exited || ended.status != notStarted) break;
        }
        EXPECT_TRUE(ended.exited) << "signal " << ended.status << "\n" << ended.errors;
        EXPECT_EQ(ended.status, 0) << ended.errors;
        for (const char* report : {"Sanitizer", "runtime error", "terminate called"}) {
            EXPECT_EQ(ended.errors.find(report), std::string::npos) << ended.errors;
        }
        if (served.port) {
            // Every connection the child (or its worker) had ends on the server's side too.
            EXPECT_TRUE(ostrane_test::waitUntil([&] { return openServerSockets(served.port) == 0; }))
                << openServerSockets(served.port) << " connections left open";
        }
        // The download is whole or leaves nothing, named or not. (An SMB worker may still be
        // ending: its files close when it has.)
        std::vector<std::string> left;
        EXPECT_TRUE(ostrane_test::waitUntil([&] {
            left.clear();
            for (const auto& entry : fs::directory_iterator(served.downloads)) {
                const bool whole = entry.path().filename() == "big.bin" && entry.is_regular_file() &&
                                   entry.file_size() == static_cast<std::uintmax_t>(bigSize);
                if (!whole) left.push_back(entry.path().filename().string());
            }
            return left.empty();
        })) << left.size() << " left, the first " << left.front();
        std::error_code ignored;
        fs::remove(fs::path(served.downloads) / "big.bin", ignored);
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

const Case cases[] = {
    {"SMBClientExits", Kind::smbClient, Ending::exitCall},
    {"SMBClientReturns", Kind::smbClient, Ending::returnFromMain},
    {"SFTPClientExits", Kind::sftpClient, Ending::exitCall},
    {"SFTPClientReturns", Kind::sftpClient, Ending::returnFromMain},
    {"FTPClientExits", Kind::ftpClient, Ending::exitCall},
    {"FTPClientReturns", Kind::ftpClient, Ending::returnFromMain},
    {"WebDAVClientExits", Kind::webdavClient, Ending::exitCall},
    {"WebDAVClientReturns", Kind::webdavClient, Ending::returnFromMain},
    {"FTPProviderExits", Kind::ftpProvider, Ending::exitCall},
    {"FTPProviderReturns", Kind::ftpProvider, Ending::returnFromMain},
    {"FTPSProviderExits", Kind::ftpsProvider, Ending::exitCall},
    {"FTPSProviderExitsWhileConnecting", Kind::ftpsProvider, Ending::exitWhileStarting},
    {"WebDAVProviderExits", Kind::webdavProvider, Ending::exitCall},
    {"WebDAVProviderReturns", Kind::webdavProvider, Ending::returnFromMain},
    {"LocalProviderExits", Kind::localProvider, Ending::exitCall},
    {"LocalProviderReturns", Kind::localProvider, Ending::returnFromMain},
};

INSTANTIATE_TEST_SUITE_P(Everywhere, ExitInFlight, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
