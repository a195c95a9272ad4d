// test-labels: smb sftp ftp webdav
// The library as a guest in its host's process: a host that forks children which end with exit
// while its own reads go on, and a host that starts other programs while it holds connections.
#include "ostrane/NetworkFileHandle.hpp"
#include "ostrane/NetworkFileManager.hpp"
#include "ostrane/curl/FTPTestServer.hpp"
#include "ostrane/sftp/SSHKnownHosts.hpp"
#include "ostrane/sftp/SshServer.hpp"
#include "fileprovider/webdav/ApacheDAV.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/SambaServer.hpp"
#include "support/TempFolder.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// A forked child sees none of its parent's threads: leak checking there would take everything they
// hold for lost. (Read by the sanitizer's leak check when the child exits.)
std::atomic<bool> forkedChild{false};

} // namespace

extern "C" int __lsan_is_turned_off() { return forkedChild.load() ? 1 : 0; }

namespace {

using namespace Ostrane;
namespace fs = std::filesystem;

constexpr std::int64_t filmSize = 8LL << 20;

enum class Kind { smb, sftp, ftp, webdav };

const char* nameOf(Kind kind) {
    switch (kind) {
    case Kind::smb: return "SMB";
    case Kind::sftp: return "SFTP";
    case Kind::ftp: return "FTP";
    default: return "WebDAV";
    }
}

void fillContent(const fs::path& root) {
    fs::create_directories(root);
    std::ofstream(root / "film.mkv", std::ios::binary) << "film";
    fs::resize_file(root / "film.mkv", static_cast<std::uintmax_t>(filmSize));
    std::ofstream(root / "small.txt", std::ios::binary) << "small file";
    for (const auto& entry : fs::recursive_directory_iterator(root))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(root, fs::perms(0755));
}

// One server of each kind for the program, stopped when it ends.
struct Servers {
    std::unique_ptr<ostrane_test::SambaServer> samba;
    std::unique_ptr<ostrane_test::SshServer> sshd;
    std::unique_ptr<ostrane_test::FTPTestServer> ftp;
    std::unique_ptr<ostrane_test::ApacheDAV> dav;
};

// Never destroyed by exit: a forked child that exits must not stop the servers. The test program
// stops them when its tests are done.
Servers& servers() {
    static auto* made = new Servers;
    return *made;
}

class StopServers : public ::testing::Environment {
public:
    void TearDown() override { servers() = Servers(); }
};

const auto* stopServers = ::testing::AddGlobalTestEnvironment(new StopServers);

// The record of `kind`'s server, started if it is not running, and the folder that shows its
// content root, ending in "/".
std::pair<OstraneInfo, std::string> serverFor(Kind kind) {
    auto& all = servers();
    switch (kind) {
    case Kind::smb: {
        if (!all.samba) {
            all.samba = std::make_unique<ostrane_test::SambaServer>();
            fillContent(all.samba->shareDirectory());
            all.samba->start();
        }
        OstraneInfo info(OstraneType::smb);
        info.port = all.samba->port();
        info.baseDir = ostrane_test::SambaServer::share;
        info.username = ostrane_test::SambaServer::user;
        info.setPassword(std::string(ostrane_test::SambaServer::password));
        info.host = "127.0.0.1";
        return {info, "/"};
    }
    case Kind::sftp: {
        if (!all.sshd) {
            all.sshd = std::make_unique<ostrane_test::SshServer>();
            fillContent(all.sshd->root());
            all.sshd->start();
            SSHKnownHosts::setPath(all.sshd->knownHosts());
        }
        OstraneInfo info(OstraneType::sftp);
        info.port = all.sshd->port();
        info.baseDir = all.sshd->root().string();
        info.username = ostrane_test::SshServer::user;
        info.setPassword(std::string(ostrane_test::SshServer::password));
        info.host = "127.0.0.1";
        return {info, all.sshd->root().string() + "/"};
    }
    case Kind::ftp: {
        if (!all.ftp) {
            all.ftp = std::make_unique<ostrane_test::FTPTestServer>(ostrane_test::FTPTestServer::Kind::pyftpdlib);
            fillContent(all.ftp->root());
            all.ftp->start();
        }
        OstraneInfo info(OstraneType::ftp);
        info.port = all.ftp->port();
        info.username = ostrane_test::FTPTestServer::user;
        info.setPassword(std::string(ostrane_test::FTPTestServer::password));
        info.host = "127.0.0.1";
        return {info, "/"};
    }
    default: {
        if (!all.dav) {
            all.dav = std::make_unique<ostrane_test::ApacheDAV>();
            fillContent(all.dav->root());
            all.dav->handOver();
            all.dav->start();
        }
        OstraneInfo info(OstraneType::webdav);
        info.port = all.dav->port();
        info.baseDir = "/dav/";
        info.username = ostrane_test::ApacheDAV::user;
        info.setPassword(std::string(ostrane_test::ApacheDAV::password));
        info.host = "127.0.0.1";
        return {info, "/dav/"};
    }
    }
}

// Registers the servers of `kinds` with the manager; the internal URL of `relative` on each.
std::map<Kind, std::function<platform::URL(const std::string&)>> register_(const std::vector<Kind>& kinds) {
    ostrane_test::useMemoryKeychain();
    std::vector<OstraneInfo> infos;
    std::map<Kind, std::function<platform::URL(const std::string&)>> urls;
    for (const Kind kind : kinds) {
        auto [info, root] = serverFor(kind);
        infos.push_back(info);
        urls[kind] = [id = info.identifier, root = root](const std::string& relative) {
            return *platform::URL::parse(std::string(NetworkFileManager::scheme) + "://" + id + root + relative);
        };
    }
    NetworkFileManager::shared()->setServerInfos(infos);
    return urls;
}

// ---- a host that forks -----------------------------------------------------------------------

// Reads a file over and over on a thread of its own, counting what worked and what failed.
class Reader {
public:
    explicit Reader(const platform::URL& url) : handle_(NetworkFileHandle::make(url)) {
        if (handle_ && handle_->open()) thread_ = std::thread([this] { run(); });
        else opened_ = false;
    }
    ~Reader() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool opened() const { return opened_; }
    int good() const { return good_.load(); }
    int failed() const { return failed_.load(); }

private:
    void run() {
        for (std::int64_t offset = 0; !stop_; offset = (offset + (256 << 10)) % filmSize) {
            const auto bytes = handle_->read(offset, 64 << 10);
            if (bytes && bytes->size() == 64u << 10) ++good_;
            else ++failed_;
        }
    }

    std::shared_ptr<NetworkFileHandle> handle_;
    bool opened_ = true;
    std::atomic<bool> stop_{false};
    std::atomic<int> good_{0};
    std::atomic<int> failed_{0};
    std::thread thread_;
};

// Handles a host keeps in a static object: a child's exit destroys its copy of them.
std::vector<std::shared_ptr<NetworkFileHandle>>& keptHandles() {
    static std::vector<std::shared_ptr<NetworkFileHandle>> kept;
    return kept;
}

// Ends a child as a host's helper does when its work is done.
[[noreturn]] void endChild() {
    forkedChild = true;
    std::exit(0);
}

TEST(ForkingHost, ChildrenThatExitLeaveTheParentsWorkAlone) {
#ifdef __SANITIZE_ADDRESS__
    // This toolchain's AddressSanitizer allocator takes no lock around fork: a child made while
    // another thread allocates can wait for ever on the allocator's lock when its exit frees
    // memory, whatever the library does. The optimized build runs this test.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe here";
#endif
    const auto urls = register_({Kind::sftp, Kind::ftp, Kind::webdav});
    std::vector<std::unique_ptr<Reader>> readers;
    for (const Kind kind : {Kind::sftp, Kind::ftp, Kind::webdav}) {
        readers.push_back(std::make_unique<Reader>(urls.at(kind)("film.mkv")));
        ASSERT_TRUE(readers.back()->opened()) << nameOf(kind);
        auto kept = NetworkFileHandle::make(urls.at(kind)("film.mkv"));
        ASSERT_TRUE(kept && kept->open() && kept->read(0, 4096)) << nameOf(kind);
        keptHandles().push_back(std::move(kept));
    }
    // A download of the parent's own, still under way: its temporary has a name beside the file.
    testsupport::TempFolder folder("forking-host");
    platform::detail::useNamedTemporaries(true);
    platform::PlacementFile download((folder.path / "download.bin").string());
    platform::detail::useNamedTemporaries(false);
    download.write("part", 4);

    for (int child = 0; child < 4; ++child) {
        SCOPED_TRACE("child " + std::to_string(child));
        // Every reader is inside its work when the child is made.
        const auto before = [&] {
            std::vector<int> counts;
            for (const auto& reader : readers) counts.push_back(reader->good() + reader->failed());
            return counts;
        }();
        ASSERT_TRUE(ostrane_test::waitUntil([&] {
            for (size_t i = 0; i < readers.size(); ++i)
                if (readers[i]->good() + readers[i]->failed() < before[i] + 2) return false;
            return true;
        }));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) endChild();
        int status = 0;
        const bool ended = ostrane_test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "the child hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The parent's reads go on as before, on every connection.
    std::vector<int> after;
    for (const auto& reader : readers) after.push_back(reader->good() + reader->failed());
    EXPECT_TRUE(ostrane_test::waitUntil([&] {
        for (size_t i = 0; i < readers.size(); ++i)
            if (readers[i]->good() + readers[i]->failed() < after[i] + 8) return false;
        return true;
    }));
    const Kind kinds[] = {Kind::sftp, Kind::ftp, Kind::webdav};
    for (size_t i = 0; i < readers.size(); ++i) EXPECT_EQ(readers[i]->failed(), 0) << nameOf(kinds[i]);
    readers.clear();
    // The handles the children's exits let go of are still the parent's.
    for (size_t i = 0; i < keptHandles().size(); ++i) {
        const auto bytes = keptHandles()[i]->read(filmSize - 4096, 4096);
        EXPECT_TRUE(bytes && bytes->size() == 4096u) << nameOf(kinds[i]);
    }
    keptHandles().clear();
    // And the child's exit left the parent's download alone.
    EXPECT_NO_THROW(download.place(false));
    std::error_code error;
    EXPECT_EQ(fs::file_size(folder.path / "download.bin", error), 4u);
}

// ---- a host that starts programs -----------------------------------------------------------------

// What a descriptor's link names; for a socket, its line in the kernel's tables (the peer shows
// whose connection it is).
std::string describe(const std::string& target) {
    if (target.rfind("socket:[", 0) != 0) return target;
    const auto inode = target.substr(8, target.size() - 9);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/unix"}) {
        std::ifstream in(table);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            for (std::string field; fields >> field;)
                if (field == inode) return target + " " + table + ": " + line;
        }
    }
    return target;
}

// The descriptors a program started now holds, each with what it names.
std::map<int, std::string> descriptorsOfAStartedProgram() {
    const char* argv[] = {"/bin/sleep", "600", nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return {{-1, "not started"}};
    std::map<int, std::string> held;
    // Read once the program sleeps: before, /proc shows this process's copy, and then the files the
    // program's start opens and closes again.
    const auto program = "/proc/" + std::to_string(pid);
    ostrane_test::waitUntil([&] {
        std::ifstream in(program + "/syscall");
        long number = -1;
        return in >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
    });
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(program + "/fd", error)) {
        std::error_code linkError;
        held[std::stoi(fd.path().filename().string())] = describe(fs::read_symlink(fd.path(), linkError).string());
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return held;
}

TEST(StartedPrograms, HoldNoDescriptorOfTheLibrary) {
    const auto before = descriptorsOfAStartedProgram();
    testsupport::TempFolder folder("started-programs");
    for (const Kind kind : {Kind::smb, Kind::sftp, Kind::ftp, Kind::webdav}) {
        SCOPED_TRACE(nameOf(kind));
        const auto urls = register_({kind});
        const auto url = urls.at(kind);
        // A handle that has read and stays open, and a finished download.
        auto handle = NetworkFileHandle::make(url("film.mkv"));
        ASSERT_TRUE(handle && handle->open());
        ASSERT_TRUE(handle->read(0, 1 << 16));
        std::promise<OstraneErrorRef> downloaded;
        auto done = downloaded.get_future();
        const auto to = folder.path / (std::string(nameOf(kind)) + ".txt");
        NetworkFileManager::shared()->downloadFile(url("small.txt"), platform::URL::fileURLWithPath(to.string(), false),
                                                   [&downloaded](OstraneErrorRef error) { downloaded.set_value(error); });
        ASSERT_EQ(ostrane_test::awaitValue(done), nullptr);

        const auto held = descriptorsOfAStartedProgram();
        for (const auto& [fd, target] : held) {
            const auto was = before.find(fd);
            EXPECT_TRUE(was != before.end() && was->second == target) << "descriptor " << fd << ": " << target;
        }
        handle->close();
    }
}

} // namespace
