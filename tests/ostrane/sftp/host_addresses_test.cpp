// test-labels: sftp
// A host name with several addresses, the first of which leads to no server: the login goes on to
// the next within the client's limit. The test runs in a child process with a mount namespace of
// its own, whose /etc/hosts gives the name a dead IPv6 address first (the resolver orders it
// before 127.0.0.1), and a network namespace of its own, whose loopback interface holds that
// address; the server listens on 127.0.0.1 and ::1 only.
#include "ostrane/sftp/NMSSHClient.hpp"
#include "ostrane/sftp/SSHKnownHosts.hpp"
#include "SshServer.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/SilentListener.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

using namespace Ostrane;
using ostrane_test::await;

namespace {

constexpr const char* name = "nas.ostrane.test";
// A documentation address: it leads nowhere outside the test's own network namespace.
constexpr const char* deadAddress = "2001:db8::5";

// The kernel's in6_ifreq, which <linux/ipv6.h> declares against <netinet/in.h>.
struct IPv6InterfaceAddress {
    in6_addr address;
    std::uint32_t prefixLength;
    int interfaceIndex;
};

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Namespaces of this process's own: /etc/hosts gives `name` the dead address first, then
// 127.0.0.1; the loopback interface is up and holds the dead address beside ::1.
std::string enterNamespaces(const std::filesystem::path& hosts) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failure("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("mount --make-rprivate /");
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n"
                         << deadAddress << " " << name << "\n127.0.0.1 " << name << "\n";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return failure("mount --bind hosts");
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket");
    ifreq flags{};
    std::strcpy(flags.ifr_name, "lo");
    std::string failed;
    if (::ioctl(fd, SIOCGIFFLAGS, &flags) != 0) failed = failure("SIOCGIFFLAGS");
    flags.ifr_flags |= IFF_UP;
    if (failed.empty() && ::ioctl(fd, SIOCSIFFLAGS, &flags) != 0) failed = failure("SIOCSIFFLAGS");
    IPv6InterfaceAddress address{};
    ::inet_pton(AF_INET6, deadAddress, &address.address);
    address.prefixLength = 128;
    address.interfaceIndex = static_cast<int>(::if_nametoindex("lo"));
    if (failed.empty() && ::ioctl(fd, SIOCSIFADDR, &address) != 0) failed = failure("SIOCSIFADDR");
    ::close(fd);
    return failed;
}

// What the child checks; the first failure, or nothing.
std::string loginPassesADeadFirstAddress() {
    const auto folder = std::filesystem::temp_directory_path() / ("ostrane-hosts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto failed = enterNamespaces(folder / "hosts");
    if (!failed.empty()) return failed;
    ostrane_test::useMemoryKeychain();
    ostrane_test::SshServer server;
    server.start();
    SSHKnownHosts::setPath(server.knownHosts());
    std::ofstream(server.root() / "here.mkv") << "here\n";

    struct Row {
        const char* what;
        bool dropsConnections;  // else it takes them and never says a word
    };
    const Row rows[] = {{"a first address that drops each connection", true},
                        {"a first address that never answers", false}};
    for (const auto& row : rows) {
        ostrane_test::SilentListener dead(deadAddress, server.port());
        std::thread dropper;
        if (row.dropsConnections) {
            dropper = std::thread([&dead] {
                if (dead.waitForConnection(ostrane_test::hangLimit)) dead.close();
            });
        }
        auto info = server.record();
        info.host = name;
        info.setPassword(std::string(ostrane_test::SshServer::password));
        auto client = NMSSHClient::make(info);
        // The dead address has a share of it, the live one the rest: long enough for a key
        // exchange on a loaded machine.
        client->setTimeout(std::chrono::seconds(20));
        auto error = await<OstraneErrorRef>([&](auto done) { client->login(done); });
        if (dropper.joinable()) dropper.join();
        const std::string what = row.what;
        if (!error) return what + ": no answer";
        if (*error) return what + ": login failed: " + (*error)->description();
        if (dead.accepted() == 0) return what + ": the dead address was not tried first";
        const auto listed = await<std::optional<std::vector<std::string>>>([&](auto done) {
            client->contents(server.root().string(), [done](auto names, auto) { done(std::move(names)); });
        });
        if (!listed || *listed != std::optional<std::vector<std::string>>({"here.mkv"})) {
            return what + ": the listing differs";
        }
        info.cleanup();
    }
    server.stop();
    std::filesystem::remove_all(folder);
    return {};
}

TEST(SftpHostAddresses, ALoginGoesOnToTheNextAddressWithinItsLimit) {
    EXPECT_EXIT(
        {
            const auto failed = loginPassesADeadFirstAddress();
            std::cerr << (failed.empty() ? "the live address was reached" : failed) << std::endl;
            std::_Exit(failed.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "the live address was reached");
}

}  // namespace
