// test-labels: unit tsan
// The relay that stands for a long or failing link in the tests and the bench: it carries bytes
// exactly, never sooner than its delay, stops them on a stall, ends connections with a reset, and
// takes passive FTP data connections through itself.
#include "support/TcpRelay.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ostrane_test::FixtureThread;
using ostrane_test::TcpRelay;
using Clock = std::chrono::steady_clock;

namespace {

int listenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
    }
    return fd;
}

// Waits, within the hang limit, until `fd` is readable; false when it never was.
bool readable(int fd, std::chrono::milliseconds limit = ostrane_test::hangLimit) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

// Takes one connection, within the hang limit.
int acceptOne(int listener) {
    if (!readable(listener)) throw std::runtime_error("no connection came");
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) throw std::runtime_error("accept failed");
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

// Reads `count` bytes (fewer when the peer ends first), each wait within the hang limit.
std::string receive(int fd, std::size_t count) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count && readable(fd)) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Reads up to the end of the stream.
std::string receiveAll(int fd) { return receive(fd, std::string::npos); }

std::string line(int fd) {
    std::string text;
    while (!text.ends_with("\n") && readable(fd)) {
        char c;
        if (::recv(fd, &c, 1, 0) != 1) break;
        text += c;
    }
    return text;
}

std::string randomBytes(std::size_t count) {
    std::mt19937 random(static_cast<unsigned>(count));
    std::string bytes(count, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

// A server that sends back each connection's bytes, one connection after another, and ends its
// side when the client ends its own.
class EchoServer {
public:
    EchoServer() : listener_(listenOnLoopback(port_)), thread_("echo server", [this] { serveAll(); }) {}
    ~EchoServer() {
        stop_.store(true);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // What ended the last connection on the server's side: 0 for an orderly end, else the errno.
    int lastError() const { return lastError_.load(); }

private:
    // Each wait is short so that the server sees its end; the test's own waits bound the whole.
    bool waitFor(int fd) {
        while (!stop_.load()) {
            if (readable(fd, 20ms)) return true;
        }
        return false;
    }
    void serveAll() {
        while (waitFor(listener_)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) serve(fd);
        }
    }
    void serve(int fd) {
        char buffer[65536];
        int error = 0;
        while (waitFor(fd)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                break;
            }
            sendAll(fd, std::string(buffer, static_cast<std::size_t>(n)));
        }
        lastError_.store(error);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    std::uint16_t port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> lastError_{-1};
    FixtureThread thread_;
};

struct PassCase {
    const char* name;
    TcpRelay::Options options;
    std::size_t bytes;
};

class RelayPasses : public ::testing::TestWithParam<PassCase> {};

// Both ways, whole and in order: a small ring wraps many times and makes the sender wait for room,
// and a capped rate hands bytes out in small grants.
TEST_P(RelayPasses, EveryByteBothWays) {
    const auto& param = GetParam();
    EchoServer server;
    TcpRelay relay("127.0.0.1", server.port(), param.options);
    const int client = connectTo(relay.port());
    const std::string sent = randomBytes(param.bytes);
    FixtureThread sender("sender", [&] {
        sendAll(client, sent);
        ::shutdown(client, SHUT_WR);
    });
    const std::string echoed = receiveAll(client);
    sender.join();
    ::close(client);
    EXPECT_EQ(echoed.size(), sent.size());
    EXPECT_TRUE(echoed == sent);
    EXPECT_EQ(relay.bytesToServer(), sent.size());
    EXPECT_EQ(relay.bytesToClients(), sent.size());
}

TcpRelay::Options options(std::chrono::microseconds delay, std::size_t window, std::uint64_t rate = 0) {
    TcpRelay::Options o;
    o.delay = delay;
    o.window = window;
    o.bytesPerSecond = rate;
    return o;
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayPasses,
                         ::testing::Values(PassCase{"NoDelay", options(0us, std::size_t{32} << 20), 8u << 20},
                                           PassCase{"SmallWindowDelayed", options(2ms, 4096), 1u << 20},
                                           PassCase{"Capped", options(1ms, 65536, 16u << 20), 1u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A round trip costs at least twice the delay, however small the message; a capped rate holds a
// transfer to at least its length over the rate (less the one burst the cap lets through).
TEST(Relay, DelayAndCapAreFloors) {
    struct Case {
        std::chrono::milliseconds delay;
        std::uint64_t rate;
        std::size_t bytes;
        Clock::duration floor;
    };
    const Case cases[] = {
        {15ms, 0, 1, 30ms},
        {25ms, 0, 1000, 50ms},
        {0ms, 2u << 20, 1u << 20, 400ms},  // 1 MiB at 2 MiB/s, both ways, less a 20 KiB burst each way
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay.count());
        EchoServer server;
        TcpRelay::Options o;
        o.delay = c.delay;
        o.bytesPerSecond = c.rate;
        TcpRelay relay("127.0.0.1", server.port(), o);
        const int client = connectTo(relay.port());
        const std::string message = randomBytes(c.bytes);
        for (int round = 0; round < 3; ++round) {
            const auto start = Clock::now();
            sendAll(client, message);
            ASSERT_EQ(receive(client, message.size()), message);
            EXPECT_GE(Clock::now() - start, c.floor);
        }
        ::shutdown(client, SHUT_WR);
        EXPECT_EQ(receiveAll(client), "");
        ::close(client);
    }
}

// A reset drops the link under both ends at once, whether bytes pass at once or wait out a delay;
// the next connection passes again.
TEST(Relay, ResetEndsBothEndsWithAReset) {
    for (const auto delay : {0ms, 5ms}) {
        SCOPED_TRACE(delay.count());
        EchoServer server;
        TcpRelay relay("127.0.0.1", server.port(), options(delay, std::size_t{1} << 20));
        const int client = connectTo(relay.port());
        sendAll(client, "before");
        ASSERT_EQ(receive(client, 6), "before");
        relay.reset();
        ASSERT_TRUE(readable(client));
        char c;
        EXPECT_EQ(::recv(client, &c, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
        ::close(client);
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return server.lastError() != -1; }));
        EXPECT_EQ(server.lastError(), ECONNRESET);

        const int again = connectTo(relay.port());
        sendAll(again, "after");
        EXPECT_EQ(receive(again, 5), "after");
        ::close(again);
    }
}

// A stall holds every byte without closing anything; after it the bytes arrive whole.
TEST(Relay, StallHoldsBytesUntilResumed) {
    EchoServer server;
    TcpRelay relay("127.0.0.1", server.port());
    const int client = connectTo(relay.port());
    sendAll(client, "one");
    ASSERT_EQ(receive(client, 3), "one");
    relay.stall();
    sendAll(client, "two");
    EXPECT_FALSE(readable(client, ostrane_test::quietPeriod));
    EXPECT_EQ(relay.bytesToServer(), 3u);
    relay.resume();
    EXPECT_EQ(receive(client, 3), "two");
    ::close(client);
}

struct PassiveCase {
    const char* name;
    const char* reply;  // printf form of the server's reply; its arguments are the data port's two bytes, or the port
    bool extended;
};

class RelayPassive : public ::testing::TestWithParam<PassiveCase> {};

// A scripted FTP server answers one passive request and sends a file over the data connection it
// named. The client, reading the relay's version of the reply, reaches the data through the relay.
TEST_P(RelayPassive, DataConnectionGoesThroughTheRelay) {
    const auto& param = GetParam();
    std::uint16_t controlPort = 0;
    const int control = listenOnLoopback(controlPort);
    std::uint16_t dataPort = 0;
    const int data = listenOnLoopback(dataPort);
    const std::string file = randomBytes(300000);
    FixtureThread server("ftp server", [&] {
        const int session = acceptOne(control);
        sendAll(session, "220 ready\r\n");
        if (line(session) != "EPSV\r\n") throw std::runtime_error("no passive request");
        char reply[200];
        if (param.extended) {
            std::snprintf(reply, sizeof reply, param.reply, dataPort);
        } else {
            std::snprintf(reply, sizeof reply, param.reply, dataPort / 256, dataPort % 256);
        }
        sendAll(session, reply);
        const int transfer = acceptOne(data);
        sendAll(transfer, file);
        ::close(transfer);
        sendAll(session, "226 done\r\n");
        line(session);
        ::close(session);
    });
    TcpRelay::Options o;
    o.delay = 1ms;
    o.ftp = true;
    TcpRelay relay("127.0.0.1", controlPort, o);
    const int client = connectTo(relay.port());
    EXPECT_EQ(line(client), "220 ready\r\n");
    sendAll(client, "EPSV\r\n");
    const std::string rewritten = line(client);
    unsigned port = 0;
    if (param.extended) {
        unsigned p = 0;
        ASSERT_EQ(std::sscanf(rewritten.c_str(), "229 Entering Extended Passive Mode (|||%u|)", &p), 1) << rewritten;
        port = p;
    } else {
        unsigned h[4], p[2];
        ASSERT_EQ(std::sscanf(rewritten.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2],
                              &h[3], &p[0], &p[1]),
                  6)
            << rewritten;
        EXPECT_EQ(h[0] * 16777216 + h[1] * 65536 + h[2] * 256 + h[3], 0x7f000001u);
        port = p[0] * 256 + p[1];
    }
    EXPECT_NE(port, dataPort);
    const int transfer = connectTo(static_cast<std::uint16_t>(port));
    EXPECT_TRUE(receiveAll(transfer) == file);
    ::close(transfer);
    EXPECT_EQ(line(client), "226 done\r\n");
    sendAll(client, "QUIT\r\n");
    server.join();
    ::close(client);
    EXPECT_EQ(relay.accepted(), 2u);
    EXPECT_GE(relay.bytesToClients(), file.size());
    ::close(control);
    ::close(data);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RelayPassive,
    ::testing::Values(PassiveCase{"Passive", "227 Entering Passive Mode (127,0,0,1,%u,%u).\r\n", false},
                      PassiveCase{"AnyAddress", "227 Entering Passive Mode (0,0,0,0,%u,%u).\r\n", false},
                      PassiveCase{"Extended", "229 Entering Extended Passive Mode (|||%u|)\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
