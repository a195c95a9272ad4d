// test-labels: ftp
// test-rows: FTP FTP_LIST FTPES_vsftpd FTPS_vsftpd
// The shared provider behaviour suite against servers whose user may write: pyftpdlib once with
// MLSD/MLST, once with LIST lines only (the Unix listing parser reads every name); vsftpd with
// explicit and with implicit TLS.
#include "fileprovider/ftp/FTPFileProvider.hpp"
#include "ostrane/curl/FTPTestServer.hpp"
#include "support/ProviderBehaviourSuite.hpp"
#include "support/ServerScript.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using ostrane_test::FTPTestServer;

// The copy the server cannot do goes through temporary files: this program keeps its own temporary
// folder, so a file left there is seen.
const std::filesystem::path temporaryFolder = [] {
    auto folder = std::filesystem::temp_directory_path() / ("ftp-behaviour-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
    return folder;
}();

// One FTP server the suite runs against, and how the provider reaches it.
struct FTPServerKind {
    const char* name;
    const char* script;
    const char* scheme;  // "ftp", "ftpes" (AUTH TLS) or "ftps" (TLS from the first byte)
    bool rfc3659;        // whether the provider starts with MLSD/MLST
};

// pyftpdlib lists with MLSD and MLST (and, asked, with LIST); vsftpd knows only LIST, demands TLS
// on both connections and the control connection's TLS session on every data connection.
const FTPServerKind pyftpdlibMLSD{"FTP", "ftp-pyftpdlib-writable.sh", "ftp", true};
const FTPServerKind pyftpdlibLIST{"FTP LIST", "ftp-pyftpdlib-writable.sh", "ftp", false};
const FTPServerKind vsftpdExplicit{"FTPES vsftpd", "ftp-vsftpd-tls.sh", "ftpes", true};
const FTPServerKind vsftpdImplicit{"FTPS vsftpd", "ftp-vsftpd-implicit.sh", "ftps", true};

class FTPTarget : public ostrane_test::ProviderTarget {
public:
    explicit FTPTarget(const FTPServerKind& kind) : kind_(kind), server_(kind.script) {}
    std::string kind() const override { return kind_.name; }
    void start() override { server_.start(); }
    void stop() override { server_.stop(); }
    std::filesystem::path contentRoot() const override { return server_.directory() / "root"; }
    std::string url() const { return std::string(kind_.scheme) + "://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
    std::shared_ptr<RiridOzizevud::FileProvider> makeProvider() override {
        auto url = platform::URL::parse(std::string(kind_.scheme) + "://127.0.0.1:" + std::to_string(server_.port()) + "/");
        auto provider = RiridOzizevud::FTPFileProvider::make(
            *url, RiridOzizevud::FTPFileProvider::Mode::default_,
            platform::URLCredential(FTPTestServer::user, FTPTestServer::password), nullptr);
        platform::URLSessionConfiguration config;
        config.timeoutIntervalForRequest = ostrane_test::hangLimitSeconds;
        config.timeoutIntervalForResource = ostrane_test::hangLimitSeconds;
        // The server's self-signed certificate, made by its script, is the one to trust.
        if (std::string(kind_.scheme) != "ftp") config.tlsCAFile = (server_.directory() / "tls" / "cert.pem").string();
        provider->setSession(platform::URLSession::make(config));
        provider->setSupportsRFC3659(kind_.rfc3659);
        return provider;
    }

private:
    const FTPServerKind kind_;
    ostrane_test::ServerScript server_;
};

std::vector<FTPTarget*>& allTargets() {
    static auto* targets = new std::vector<FTPTarget*>;
    return *targets;
}

FTPTarget* targetFor(const FTPServerKind& kind) {
    static std::map<const FTPServerKind*, FTPTarget*>* made = new std::map<const FTPServerKind*, FTPTarget*>;
    auto& target = (*made)[&kind];
    if (!target) {
        target = new FTPTarget(kind);
        allTargets().push_back(target);
    }
    return target;
}

FTPTarget* mlsdTarget() { return targetFor(pyftpdlibMLSD); }
FTPTarget* listTarget() { return targetFor(pyftpdlibLIST); }
FTPTarget* explicitTLSTarget() { return targetFor(vsftpdExplicit); }
FTPTarget* implicitTLSTarget() { return targetFor(vsftpdImplicit); }

class StopFTPTargets : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto* target : allTargets()) {
            target->stop();
            delete target;
        }
        allTargets().clear();
        std::error_code ignored;
        std::filesystem::remove_all(temporaryFolder, ignored);
    }
};

const auto* stopTargets = ::testing::AddGlobalTestEnvironment(new StopFTPTargets);

}  // namespace

namespace ostrane_test {
INSTANTIATE_TEST_SUITE_P(FTP, ProviderBehaviour,
                         ::testing::Values(mlsdTarget(), listTarget(), explicitTLSTarget(), implicitTLSTarget()),
                         providerBehaviourName);
}

namespace ostrane_test {

// The copy through local files (pyftpdlib has no "SITE CPFR"): every way it can fail reaches the
// caller and leaves no temporary file and no half-made copy.
class FTPCopyFallback : public ProviderBehaviour {
protected:
    static std::vector<std::string> temporaryFiles() {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(temporaryFolder))
            // The suite's scratch folders and the servers' own folders aside.
            if (const std::string name = entry.path().filename().string();
                name.rfind("provider-behaviour-", 0) != 0 && name.rfind("ostrane-server-", 0) != 0)
                out.push_back(name);
        return out;
    }
};

TEST_P(FTPCopyFallback, FailuresReachTheCallerAndLeaveNothing) {
    ASSERT_EQ(write(work() + "/a.txt", "alpha", false), nullptr);
    ASSERT_EQ(create("folder", work()), nullptr);
    ASSERT_EQ(write(work() + "/folder/x.txt", "x", false), nullptr);
    struct Case {
        const char* name;
        std::string from, to;
        bool overwrite;
        std::string absent;  // what must not be there afterwards ("" for nothing to check)
    };
    const std::string w = work();
    const Case cases[] = {
        {"a missing source", w + "/absent.txt", w + "/b.txt", false, w + "/b.txt"},
        {"a missing source folder", w + "/absent", w + "/copied", false, w + "/copied"},
        {"into a missing folder", w + "/a.txt", w + "/no such folder/b.txt", true, w + "/no such folder"},
        {"a folder into a missing folder", w + "/folder", w + "/no such folder/copied", true, w + "/no such folder"},
        {"onto an existing file unasked", w + "/folder/x.txt", w + "/a.txt", false, ""},
        {"a folder onto an existing folder", w + "/folder", w + "/folder", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(copy(c.from, c.to, c.overwrite), nullptr);
        if (!c.absent.empty()) {
            EXPECT_EQ(attributes(c.absent).first, nullptr);
        }
        EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
    }
    // What was there is unchanged.
    EXPECT_EQ(read(w + "/a.txt").first, "alpha");
    EXPECT_EQ(names(w + "/folder"), std::vector<std::string>{"x.txt"});
    // And the way that works: a file replaced when asked, a folder copied whole.
    EXPECT_EQ(copy(w + "/folder/x.txt", w + "/a.txt", true), nullptr);
    EXPECT_EQ(read(w + "/a.txt").first, "x");
    EXPECT_EQ(copy(w + "/folder", w + "/copied", false), nullptr);
    EXPECT_EQ(names(w + "/copied"), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(FTP, FTPCopyFallback, ::testing::Values(mlsdTarget(), explicitTLSTarget()), providerBehaviourName);

// The copy's stop on this machine holds the server's data: no other user may read it, and it is
// gone when the copy ends, or the process (a program of its own that exits in the middle of a copy).
class FTPCopyStop : public FTPCopyFallback {};

constexpr const char* copyChildVariable = "OSTRANE_TEST_FTP_COPY_EXIT";
constexpr std::uintmax_t stopSize = 32u << 20;

// The files this process has open right in `folder`, named or not: the descriptors' paths.
std::vector<std::string> openIn(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), error);
        if (!error && target.parent_path() == folder) out.push_back(fd.path().string());
    }
    return out;
}

// How many of the files named right in `folder` the user nobody can open for reading.
int openableByNobody(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) names.push_back(entry.path().string());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        int opened = 0;
        for (const auto& name : names)
            if (::open(name.c_str(), O_RDONLY) >= 0) ++opened;
        ::_exit(opened);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(FTPCopyStop, IsTheOwnersAloneAndOutlivesNothing) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root, to try the file as another user";
    const auto folder = target().contentRoot() / work().substr(1);
    std::ofstream(folder / "big.bin", std::ios::binary) << "big";
    std::filesystem::resize_file(folder / "big.bin", stopSize);
    std::filesystem::permissions(folder / "big.bin", std::filesystem::perms(0644));
    // Other users may enter the folder, as they may enter /tmp.
    std::filesystem::permissions(temporaryFolder, std::filesystem::perms(01777));
    const mode_t umaskBefore = ::umask(022);

    // Looked at from inside the download, while the stop is being filled.
    std::atomic<bool> looked{false};
    std::vector<std::string> held;
    std::vector<unsigned> modes;
    int byNobody = -1;
    auto copied = std::make_shared<std::promise<RiridOzizevud::ErrorRef>>();
    auto progress = provider().copyItem(work() + "/big.bin", work() + "/copy.bin", false,
                                        [copied](RiridOzizevud::ErrorRef error) { copied->set_value(error); });
    ASSERT_TRUE(progress);
    const auto observer = progress->addObserver([&](platform::Progress& p, platform::Progress::Property) {
        const double done = p.fractionCompleted();
        if (done <= 0 || done >= 0.5 || looked.exchange(true)) return;
        held = openIn(temporaryFolder);
        for (const auto& fd : held) {
            struct stat st {};
            if (::stat(fd.c_str(), &st) == 0) modes.push_back(st.st_mode & 0777);
        }
        byNobody = openableByNobody(temporaryFolder);
    });
    auto result = copied->get_future();
    EXPECT_EQ(ostrane_test::awaitValue(result), nullptr);
    progress->removeObserver(observer);
    ::umask(umaskBefore);
    ASSERT_TRUE(looked.load()) << "the copy was not seen under way";
    EXPECT_FALSE(held.empty()) << "no stop on this machine";
    for (const unsigned mode : modes) EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
    EXPECT_EQ(byNobody, 0);
    EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
    EXPECT_TRUE(openIn(temporaryFolder).empty());

    // A program that exits in the middle of such a copy leaves nothing in its temporary folder.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(copyChildVariable) + "=" +
                          static_cast<const FTPTarget&>(target()).url() + " " + work() + "/big.bin " + work() + "/exit.bin");
    environment.push_back("LSAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=FTPCopyStopChild.DISABLED_ExitInTheMiddle";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    const bool ended = ostrane_test::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto childFolder = temporaryFolder / ("ftp-behaviour-" + std::to_string(child));
    std::vector<std::string> left;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(childFolder, error)) {
        // The folders its server targets made as it started.
        if (const auto name = entry.path().filename().string(); name.rfind("ostrane-server-", 0) != 0) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    std::filesystem::remove_all(childFolder, error);
}

INSTANTIATE_TEST_SUITE_P(FTP, FTPCopyStop, ::testing::Values(mlsdTarget()), providerBehaviourName);

// A LIST line names a link "name -> target": the entry is the link, by its own name (entries have no
// field for the target).
class FTPLinks : public ProviderBehaviour {};

TEST_P(FTPLinks, ALinkIsListedByItsOwnName) {
    const auto folder = target().contentRoot() / work().substr(1);
    ASSERT_EQ(write(work() + "/a -> b.txt", "arrow", false), nullptr);
    std::filesystem::create_symlink("a -> b.txt", folder / "link to it");
    std::filesystem::create_symlink("/nowhere at all", folder / "dangling");
    auto [files, error] = list(work());
    ASSERT_EQ(error, nullptr);
    std::map<std::string, bool> links;
    for (const auto& f : files) links[f->name()] = f->isSymLink();
    EXPECT_EQ(links, (std::map<std::string, bool>{{"a -> b.txt", false}, {"dangling", true}, {"link to it", true}}));
}

INSTANTIATE_TEST_SUITE_P(FTP, FTPLinks, ::testing::Values(listTarget()), providerBehaviourName);

}  // namespace ostrane_test

namespace ostrane_test {

// A removal or a copy stays inside the tree it was given: a link to a folder is removed as a link,
// whatever the server lists it as (pyftpdlib's MLSD follows it and says "type=dir"), and a folder
// that holds a link to itself is not copied into itself without end.
class FTPFolderLinks : public ProviderBehaviour {};

TEST_P(FTPFolderLinks, RemovalAndCopyStayInsideTheTree) {
    const auto folder = target().contentRoot() / work().substr(1);
    ASSERT_EQ(create("keep", work()), nullptr);
    ASSERT_EQ(write(work() + "/keep/precious.txt", "precious", false), nullptr);
    ASSERT_EQ(create("tree", work()), nullptr);
    ASSERT_EQ(write(work() + "/tree/own.txt", "own", false), nullptr);
    std::filesystem::create_symlink("../keep", folder / "tree" / "link");
    // A copy does not reach through the link (none of these servers can make one): it fails, and
    // leaves nothing of itself behind.
    EXPECT_NE(copy(work() + "/tree", work() + "/tree copy", false), nullptr);
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "tree copy", ec)));
    EXPECT_EQ(remove(work() + "/tree"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "tree", ec)));
    EXPECT_EQ(read(work() + "/keep/precious.txt").first, "precious");
    EXPECT_EQ(names(work() + "/keep"), std::vector<std::string>{"precious.txt"});

    ASSERT_EQ(create("loop", work()), nullptr);
    ASSERT_EQ(write(work() + "/loop/a.txt", "a", false), nullptr);
    std::filesystem::create_symlink(".", folder / "loop" / "self");
    EXPECT_NE(copy(work() + "/loop", work() + "/copy", false), nullptr);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "copy", ec)));
}

INSTANTIATE_TEST_SUITE_P(FTP, FTPFolderLinks,
                         ::testing::Values(mlsdTarget(), listTarget(), explicitTLSTarget(), implicitTLSTarget()),
                         providerBehaviourName);

}  // namespace ostrane_test

namespace ostrane_test {

// Operations that open several data connections on one control connection: the removal of a tree
// lists each folder on the operation's connection, and an upload by REST stores each piece on it.
// vsftpd demanding session reuse over TLS 1.3 lets each session ticket be resumed once.
class FTPOneConnectionManyTransfers : public ProviderBehaviour {};

TEST_P(FTPOneConnectionManyTransfers, ANestedTreeGoesAndARestUploadArrivesWhole) {
    std::string folder = work();
    for (const char* level : {"a", "b", "c"}) {
        ASSERT_EQ(create(level, folder), nullptr);
        folder += std::string("/") + level;
        ASSERT_EQ(write(folder + "/file.txt", level, false), nullptr);
    }
    EXPECT_EQ(remove(work() + "/a"), nullptr);
    EXPECT_EQ(names(work()), std::vector<std::string>{});

    auto& ftp = dynamic_cast<RiridOzizevud::FTPFileProvider&>(provider());
    ftp.setUploadByREST(true);
    // Several pieces of the smallest size.
    std::string content(3 * RiridOzizevud::FTPSession::restChunkSize(1) + 123, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    const auto local = scratch_ / "pieces.txt";
    {
        std::ofstream out(local, std::ios::binary);
        out << content;
    }
    const auto error = upload(local, work() + "/pieces.txt", false);
    EXPECT_EQ(error, nullptr) << error->localizedDescription();
    const auto got = read(work() + "/pieces.txt").first;
    EXPECT_TRUE(got && *got == content) << (got ? got->size() : 0) << " bytes read back of " << content.size();
}

INSTANTIATE_TEST_SUITE_P(FTP, FTPOneConnectionManyTransfers,
                         ::testing::Values(mlsdTarget(), explicitTLSTarget(), implicitTLSTarget()), providerBehaviourName);

}  // namespace ostrane_test

namespace {

// Run by FTPCopyStop as a program of its own: copies the file it is given and exits once the copy's
// download is under way.
TEST(FTPCopyStopChild, DISABLED_ExitInTheMiddle) {
    const char* text = std::getenv(ostrane_test::copyChildVariable);
    if (!text) GTEST_SKIP() << "runs only as the child of FTPCopyStop";
    std::istringstream words(text);
    std::string url, from, to;
    words >> url >> from >> to;
    auto provider = RiridOzizevud::FTPFileProvider::make(*platform::URL::parse(url), RiridOzizevud::FTPFileProvider::Mode::default_,
                                                         platform::URLCredential(FTPTestServer::user, FTPTestServer::password), nullptr);
    ASSERT_TRUE(provider);
    auto progress = provider->copyItem(from, to, false, [](RiridOzizevud::ErrorRef) { std::_Exit(3); });
    ASSERT_TRUE(progress);
    progress->addObserver([](platform::Progress& p, platform::Progress::Property) {
        if (p.fractionCompleted() > 0) std::exit(0);
    });
    std::this_thread::sleep_for(ostrane_test::hangLimit);
    std::_Exit(4);
}

}  // namespace
