#include "support/ServerScript.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrane_test {

namespace {

// The ports the kernel hands client sockets that bind none: a server on one of them could lose it
// to any connection made meanwhile, on either family.
std::pair<int, int> clientPortRange() {
    int low = 32768;
    int high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return {low, high};
}

// Whether a TCP socket of `family` can bind the loopback address at `port` now. A family the machine
// lacks (no ::1) takes nothing from anyone.
bool bindsLoopback(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return family == AF_INET6 && errno == EAFNOSUPPORT;
    int bound = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const int error = errno;
    ::close(fd);
    return bound == 0 || (family == AF_INET6 && error == EADDRNOTAVAIL);
}

// Claims `port` for this process until it ends, against every other process that claims ports here
// at the same time (a lock on a file of its own under $TMPDIR/ostrane-server-ports, let go by the kernel when the process
// goes, however it ends). False when another process, or this one already, holds it.
bool claim(int port) {
    static const std::string folder = [] {
        const auto path = std::filesystem::temp_directory_path() / "ostrane-server-ports";
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
        std::filesystem::permissions(path, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ignored);
        return path.string();
    }();
    const int fd = ::open((folder + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the claim lasts as long as the process
}

}  // namespace

int freeLoopbackPort() {
    const auto [low, high] = clientPortRange();
    // Above the well-known and registered ports most services take, and outside the clients' range.
    std::vector<int> candidates;
    for (int port = 10000; port <= 65535; ++port) {
        if (port < low || port > high) candidates.push_back(port);
    }
    if (candidates.empty()) throw std::runtime_error("no port outside the client port range");
    std::random_device seed;
    std::mt19937 pick(seed());
    const auto start = std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(pick);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const int port = candidates[(start + i) % candidates.size()];
        if (bindsLoopback(AF_INET, port) && bindsLoopback(AF_INET6, port) && claim(port)) {
            // Checked again once claimed: another process may have taken it just before.
            if (bindsLoopback(AF_INET, port) && bindsLoopback(AF_INET6, port)) return port;
        }
    }
    throw std::runtime_error("no free loopback port outside the client port range");
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

int runCommand(const std::string& command, int timeoutSeconds, std::string* output) {
    const std::string line = "timeout -k 5 " + std::to_string(timeoutSeconds) + " /bin/sh -c " + shellQuote(command) + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::array<char, 4096> buffer{};
    std::string text;
    std::size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        text.append(buffer.data(), count);
    }
    const int status = ::pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int watchUntilTestEnds(const std::string& stopCommand) {
    // A background job of a non-interactive shell leads no process group, so setsid needs no
    // fork and $! is the watcher's own pid, which is then its group's too.
    const std::string watcher = "tail --pid=" + std::to_string(::getpid()) + " -f /dev/null; " + stopCommand;
    std::string output;
    if (runCommand("setsid /bin/sh -c " + shellQuote(watcher) + " </dev/null >/dev/null 2>&1 & echo $!",
                   commandLimit(), &output) != 0) {
        return 0;
    }
    return std::atoi(output.c_str());
}

void endWatch(int group) {
    if (group > 0) {
        ::kill(-group, SIGTERM);
    }
}

ServerScript::ServerScript(std::string script, bool samePortOnRestart)
    : script_(std::move(script)), samePortOnRestart_(samePortOnRestart) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrane-server-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    directory_ = pattern;
}

ServerScript::~ServerScript() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void ServerScript::start() {
    if (running_) {
        return;
    }
    const std::string path = std::string(OSTRANE_SOURCE_DIR) + "/tests/servers/" + script_;
    std::string output;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (port_ == 0 || attempt > 0 || !samePortOnRestart_) port_ = freeLoopbackPort();
        const int status = runCommand(shellQuote(path) + " start " + shellQuote(directory_.string()) + " " +
                                          std::to_string(port_),
                                      serverStartLimit(), &output);
        if (status == 0) {
            running_ = true;
            watch_ = watchUntilTestEnds(shellQuote(path) + " stop " + shellQuote(directory_.string()) + "; rm -rf " +
                                        shellQuote(directory_.string()));
            return;
        }
    }
    throw std::runtime_error(script_ + " did not start: " + output);
}

void ServerScript::stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    endWatch(watch_);
    watch_ = 0;
    const std::string path = std::string(OSTRANE_SOURCE_DIR) + "/tests/servers/" + script_;
    runCommand(shellQuote(path) + " stop " + shellQuote(directory_.string()), commandLimit());
}

}  // namespace ostrane_test

// libsamba keeps the log file name of every libsmbclient context it made for good; that is its
// own bookkeeping, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    // Its allocator has no frame pointers, so the stack ends in libtalloc; we never call it ourselves.
    return "leak:libtalloc.so\n";
}
