// test-labels: smb
// The ports test servers run on: none that a client socket of the parallel suite can take meanwhile,
// on either loopback address, and a start script that fails when a listener it promises is not up.

#include "support/ServerScript.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using ostrane_test::freeLoopbackPort;

// A listening socket on [::1]:port, or -1 with errno set.
int listenOnIPv6Loopback(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool bindsIPv4Loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(TestServerPorts, AreOutsideTheClientRangeAndFreeOnBothLoopbackAddresses) {
    int low = 0;
    int high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(high, low);
    std::set<int> handed;
    for (int i = 0; i < 20; ++i) {
        const int port = freeLoopbackPort();
        EXPECT_TRUE(port < low || port > high) << port << " is in the client range " << low << "-" << high;
        EXPECT_TRUE(handed.insert(port).second) << port << " handed twice";
        EXPECT_TRUE(bindsIPv4Loopback(port)) << port;
        const int v6 = listenOnIPv6Loopback(port);
        EXPECT_TRUE(v6 >= 0 || errno == EADDRNOTAVAIL) << port << " is taken on ::1";
        if (v6 >= 0) ::close(v6);
    }
}

// Test programs run side by side, each starting servers: no two get the same port.
TEST(TestServerPorts, AreNeverHandedToTwoProcessesAtOnce) {
    constexpr int processes = 4;
    constexpr int each = 40;
    // Every child keeps its claims until the parent has read them all: a claim ends with its process,
    // and a child done early would let a later one take its ports again.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < processes; ++i) {
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipe[0]);
            ::close(release[1]);
            int ports[each];
            for (int& port : ports) port = freeLoopbackPort();
            const bool written = ::write(pipe[1], ports, sizeof ports) == static_cast<ssize_t>(sizeof ports);
            char end;
            while (::read(release[0], &end, 1) > 0) {
            }
            ::_exit(written ? 0 : 1);
        }
        ::close(pipe[1]);
        children.emplace_back(pid, pipe[0]);
    }
    ::close(release[0]);
    std::vector<std::vector<int>> claimed;
    std::set<int> handed;
    for (const auto& [pid, out] : children) {
        int ports[each];
        std::size_t got = 0;
        while (got < sizeof ports) {
            const auto n = ::read(out, reinterpret_cast<char*>(ports) + got, sizeof ports - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(out);
        EXPECT_EQ(got, sizeof ports);
        if (got == sizeof ports) claimed.emplace_back(ports, ports + each);
    }
    ::close(release[1]);
    for (const auto& [pid, out] : children) ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(claimed.size(), std::size_t{processes});
    for (const auto& ports : claimed)
        for (const int port : ports) EXPECT_TRUE(handed.insert(port).second) << port << " handed to two processes";
}

// smbd serves 127.0.0.1 alone when another socket holds the port on ::1: the start fails instead,
// and the next attempt takes another port.
TEST(SambaScript, FailsWhenAListenerItPromisesIsNotUp) {
    const int port = freeLoopbackPort();
    const int taken = listenOnIPv6Loopback(port);
    if (taken < 0 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "this machine has no ::1";
    ASSERT_GE(taken, 0);
    testsupport::TempFolder folder("ostrane-samba-ports");
    const std::string script = ostrane_test::shellQuote(std::string(OSTRANE_SOURCE_DIR) + "/tests/servers/samba.sh");
    const std::string dir = ostrane_test::shellQuote(folder.path.string());
    const auto start = [&] {
        std::string output;
        const int status = ostrane_test::runCommand(script + " start " + dir + " " + std::to_string(port),
                                                    ostrane_test::serverStartLimit(), &output);
        return std::pair(status, output);
    };
    const auto [refused, said] = start();
    EXPECT_NE(refused, 0) << said;
    EXPECT_NE(said.find("does not listen on ::1 port " + std::to_string(port)), std::string::npos) << said;
    EXPECT_TRUE(bindsIPv4Loopback(port)) << "the server that could not serve as promised is stopped";
    ::close(taken);

    const auto [started, output] = start();
    EXPECT_EQ(started, 0) << output;
    EXPECT_EQ(ostrane_test::runCommand(script + " stop " + dir, ostrane_test::commandLimit()), 0);
}

}  // namespace
