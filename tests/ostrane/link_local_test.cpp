// test-labels: ftp sftp
// A link-local address is reached only through its zone: without one the system cannot tell which
// link the address is on. The test runs in a child process with a network namespace of its own,
// whose loopback interface also has the link-local address fe80::1, and servers that listen there.
// The FTP client lists through curl and reads through sockets of its own; the SFTP client connects
// its own socket and hands it to libssh.
#include "ostrane/curl/CURLClient.hpp"
#include "ostrane/sftp/NMSSHClient.hpp"
#include "ostrane/sftp/SshServer.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/ServerScript.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace Ostrane;
using ostrane_test::await;

namespace {

// The FTP login used for every host form below; the SFTP half takes its login from SshServer
// instead.
constexpr const char* user = "ostraneftp";
constexpr const char* password = "Ostrane-Ftp-Test-1";

// The kernel's in6_ifreq, which <linux/ipv6.h> declares against <netinet/in.h>.
struct IPv6InterfaceAddress {
    // SIOCSIFADDR on an AF_INET6 socket reads this struct as raw bytes, so the field order and
    // types here must match the kernel's layout exactly.
    in6_addr address;
    std::uint32_t prefixLength;
    int interfaceIndex;
};

// A network namespace of this process's own, its loopback interface up with fe80::1 beside ::1.
std::string enterNamespaceWithLinkLocalLoopback() {
    // The calling process stays in the new namespace for good, which is why the test runs all of
    // this in a child process. Without the right to make a namespace this fails, and its text
    // becomes the test's failure.
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    // The socket only serves as a handle for the interface ioctls. It must be IPv6 so that
    // SIOCSIFADDR takes an in6 address.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq flags{};
    std::strcpy(flags.ifr_name, "lo");
    std::string failure;
    // Failures are recorded rather than returned, so the socket is closed at one place. Each later
    // ioctl runs only while no earlier one has failed.
    if (::ioctl(fd, SIOCGIFFLAGS, &flags) != 0) failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    // The loopback interface of a fresh namespace starts down. This is set even after a failed
    // read, but the set below is then skipped.
    flags.ifr_flags |= IFF_UP;
    if (failure.empty() && ::ioctl(fd, SIOCSIFFLAGS, &flags) != 0)
        failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    IPv6InterfaceAddress linkLocal{};
    ::inet_pton(AF_INET6, "fe80::1", &linkLocal.address);
    // A /64 prefix, the usual one for link-local addresses.
    linkLocal.prefixLength = 64;
    // if_nametoindex gives 0 when no "lo" exists. The ioctl below then fails and reports it.
    linkLocal.interfaceIndex = static_cast<int>(::if_nametoindex("lo"));
    if (failure.empty() && ::ioctl(fd, SIOCSIFADDR, &linkLocal) != 0)
        failure = std::string("SIOCSIFADDR fe80::1: ") + std::strerror(errno);
    ::close(fd);
    // An empty string means the interface is up and has fe80::1.
    return failure;
}

OstraneErrorRef login(const std::shared_ptr<OstraneClient>& client) {
    auto error = await<OstraneErrorRef>([&](auto done) { client->login(done); });
    // An empty result from await becomes an error, so a login that never answers is not read as a
    // success.
    return error ? *error : OstraneError::make("no answer");
}

std::string reachTheFTPServer() {
    ::setenv("OSTRANE_FTP_IPV6_ADDRESS", "fe80::1%lo", 1);
    ostrane_test::ServerScript server("ftp-pyftpdlib-ipv6.sh");
    server.start();
    // 70000 bytes, far more than the 5000-byte read below, so the read covers only a middle window
    // of the file.
    const std::string content(70000, 'z');
    std::ofstream(server.directory() / "root" / "link local.bin", std::ios::binary) << content;

    OstraneInfo info(OstraneType::ftp);
    info.port = server.port();
    info.username = user;
    info.setPassword(std::string(password));
    const std::string port = std::to_string(server.port());
    // The same server in three host forms: a bare zoned address, a bracketed one with its zone
    // percent-encoded as %25 and a port, and an ftp URL with a raw % zone. Each must log in, list
    // and read.
    const std::vector<std::string> hosts{"fe80::1%lo", "[fe80::1%25lo]:" + port, "ftp://[fe80::1%lo]"};
    for (const std::string& host : hosts) {
        info.host = host;
        auto client = CURLClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        if (auto error = login(client)) return host + ": login failed: " + error->description();
        const auto address = client->address(*platform::URL::parse("calvora-internal://ID/link%20local.bin"));
        if (address != "ftp://[fe80::1%25lo]:" + port + "/link%20local.bin")
            return host + ": address " + address.value_or("(none)");
        auto listed = await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
            client->contents(std::string("/"), [done](auto names, auto error) { done({std::move(names), error}); });
        });
        // The listing must hold the name exactly once, with its blank decoded.
        if (!listed || !listed->first || std::count(listed->first->begin(), listed->first->end(), "link local.bin") != 1)
            return host + ": the listing lacks the file";
        auto file = client->open("/link local.bin");
        if (!file) return host + ": open failed";
        // Compared with content.substr(1000, 5000): the 5000 bytes from byte 1000 on.
        const auto data = client->read(file, 1000, 5000);
        client->close(file);
        if (!data || std::string(data->begin(), data->end()) != content.substr(1000, 5000))
            return host + ": the read gave other bytes";
    }

    // Without its zone, or with a zone of no interface, the address leads nowhere.
    for (const char* host : {"fe80::1", "fe80::1%nosuchif0"}) {
        // With no zone, or with a zone naming no interface, the kernel cannot pick a link.
        info.host = host;
        auto client = CURLClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        // A successful login here is the failure.
        if (!login(client)) return std::string(host) + ": logged in";
        if (client->open("/link local.bin")) return std::string(host) + ": opened";
    }
    info.cleanup();
    server.stop();
    return {};
}

std::string reachTheSFTPServer() {
    ::setenv("OSTRANE_SFTP_IPV6_ADDRESS", "fe80::1%lo", 1);
    ostrane_test::SshServer server;
    server.start();
    // The host key is recorded in this server's own known-hosts file, so the first connection can
    // be checked against it.
    SSHKnownHosts::setPath(server.knownHosts());
    const std::string content(70000, 's');
    const auto file = server.root() / "link local.bin";
    std::ofstream(file, std::ios::binary) << content;
    // The file is written by the test's user, while the SFTP login is another user. That user can
    // read the file only through the others bit.
    std::filesystem::permissions(file, std::filesystem::perms::others_read, std::filesystem::perm_options::add);

    auto info = server.record();
    info.setPassword(std::string(ostrane_test::SshServer::password));
    const std::string port = std::to_string(server.port());
    // Only two host forms are tried for SFTP: the bare zoned address, and an sftp URL with the
    // zone encoded as %25 and a port.
    for (const std::string& host : std::vector<std::string>{"fe80::1%lo", "sftp://[fe80::1%25lo]:" + port}) {
        info.host = host;
        auto client = NMSSHClient::make(info);
        client->setTimeout(ostrane_test::hangLimit);
        if (auto error = login(client)) return host + ": login failed: " + error->description();
        // The server shows the real file system, so the file's absolute local path is also its
        // remote path.
        auto handle = client->open(file.string());
        if (!handle) return host + ": open failed";
        const auto data = client->read(handle, 1000, 5000);
        client->close(handle);
        if (!data || std::string(data->begin(), data->end()) != content.substr(1000, 5000))
            return host + ": the read gave other bytes";
    }
    info.host = "fe80::1";
    // Without a zone the SSH connect must fail; a login that succeeds fails the test.
    if (!login(NMSSHClient::make(info))) return "fe80::1: logged in";
    info.cleanup();
    server.stop();
    return {};
}

// What the child checks; the first failure, or nothing.
std::string reachTheLinkLocalServers() {
    // The namespace must exist first: both servers listen on fe80::1, which exists only inside it.
    if (auto failure = enterNamespaceWithLinkLocalLoopback(); !failure.empty()) return failure;
    ostrane_test::useMemoryKeychain();
    if (auto failure = reachTheFTPServer(); !failure.empty()) return "FTP " + failure;
    if (auto failure = reachTheSFTPServer(); !failure.empty()) return "SFTP " + failure;
    return {};
}

TEST(LinkLocalServers, AreReachedThroughTheirZone) {
    // EXPECT_EXIT runs the block in a child process, so the namespace never touches the test
    // runner. _Exit leaves the child without running exit handlers. The check passes only if the
    // child exits with code 0 and "link-local servers reached" appears on its stderr.
    EXPECT_EXIT(
        {
            const auto failure = reachTheLinkLocalServers();
            std::cerr << (failure.empty() ? "link-local servers reached" : failure) << std::endl;
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "link-local servers reached");
}

}  // namespace
