#pragma once
// A network between a client and a server, made on loopback: a TCP relay that listens on
// 127.0.0.1 and carries every connection it accepts to one target, adding a fixed delay to each
// direction (each byte leaves that long after it came, whatever the rate, so a round trip costs
// twice the delay and a stream is not slowed beyond what its window allows), optionally a
// bandwidth cap per direction shared by all connections, and faults on command: stall() stops every
// byte without closing anything until resume(); reset() ends every open connection with an RST to
// both of its ends, as a dropped link does, and later connections pass again.
//
// With Options::ftp the relay understands an FTP control connection: passive replies (227, 229)
// are rewritten so that the client's data connection goes to a listener of the relay's, which
// carries it to the server's data port with the same delay, cap, stall and reset.
//
// Each direction of a connection keeps at most Options::window bytes in the relay, the bytes a
// long link holds in flight; a sender that fills it waits. Threads: one accepts, two carry each
// connection (one per direction). stop() (or the destructor) ends and joins them all.
//
//   ostrane_test::TcpRelay relay("127.0.0.1", serverPort, {.delay = std::chrono::milliseconds(10)});
//   connect to 127.0.0.1:relay.port() ... relay.reset(); ...

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrane_test {

class TcpRelay {
public:
    struct Options {
        /// Added to each direction: a round trip through the relay costs twice this.
        std::chrono::microseconds delay{0};
        /// Bytes per second in each direction, shared by all connections; 0 for no cap.
        std::uint64_t bytesPerSecond = 0;
        /// Bytes each direction of a connection holds in the relay at most.
        std::size_t window = std::size_t{32} << 20;
        /// Carries passive FTP data connections too.
        bool ftp = false;
        /// The port to listen on (127.0.0.1); 0 for any free one.
        std::uint16_t listenPort = 0;
        /// Keeps every byte the clients send, for tests that look at what a client asked.
        bool keepClientBytes = false;
    };

    /// Listens at once; throws std::runtime_error when it cannot listen or `targetHost` is no
    /// numeric address.
    TcpRelay(std::string targetHost, std::uint16_t targetPort, Options options);
    TcpRelay(std::string targetHost, std::uint16_t targetPort) : TcpRelay(std::move(targetHost), targetPort, Options{}) {}
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    /// Where clients connect (127.0.0.1).
    std::uint16_t port() const { return port_; }

    /// Stops every byte in both directions, on open connections and on new ones, closing nothing.
    void stall();
    /// Lets bytes flow again; bytes that waited longer than the delay leave at once.
    void resume();
    /// Ends every open connection (FTP data connections too) with an RST to both ends and returns
    /// once they are closed. New connections pass as before.
    void reset();
    /// Closes the listeners and every connection, and joins every thread. Idempotent.
    void stop();

    /// Connections accepted so far (FTP data connections included).
    std::size_t accepted() const { return accepted_.load(); }
    /// Bytes handed to clients so far, and to the server.
    std::uint64_t bytesToClients() const { return toClients_.load(); }
    std::uint64_t bytesToServer() const { return toServer_.load(); }
    /// Bytes taken from the server so far, whether or not they reached the clients yet: what the
    /// server sent, however slowly the clients take it in.
    std::uint64_t bytesFromServer() const { return fromServer_.load(); }
    /// What the clients sent so far, one string per connection in the order accepted (empty unless
    /// Options::keepClientBytes).
    std::vector<std::string> clientBytes() const;
    /// True once accepted() reaches `count`; false when `limit` passed first.
    bool waitForAccepted(std::size_t count, std::chrono::steady_clock::duration limit);
    /// True once bytesToClients() reaches `count`; false when `limit` passed first.
    bool waitForBytesToClients(std::uint64_t count, std::chrono::steady_clock::duration limit);
    /// True once bytesFromServer() reaches `count`; false when `limit` passed first.
    bool waitForBytesFromServer(std::uint64_t count, std::chrono::steady_clock::duration limit);

    struct Bucket;
    struct Connection;
    struct Direction;

private:
    struct Listener {
        int fd = -1;
        std::string targetHost;
        std::uint16_t targetPort = 0;
        bool ftp = false;                    // control connections get their replies rewritten
        std::shared_ptr<Connection> owner;   // the control connection of a data listener
    };

    void acceptLoop();
    void acceptOn(const Listener& listener);
    void reap();
    void wakeAcceptor();
    void pump(const std::shared_ptr<Connection>& connection, bool toClient);
    bool step(Direction& direction, const std::shared_ptr<Connection>& connection);
    // Opens a listener for a passive data connection to host:port; its port, or 0 when none opened.
    std::uint16_t openDataListener(const std::shared_ptr<Connection>& owner, const std::string& host,
                                   std::uint16_t port);
    std::string rewritePassive(const std::shared_ptr<Connection>& owner, const std::string& line);

    const std::string targetHost_;
    const std::uint16_t targetPort_;
    const Options options_;
    std::uint16_t port_ = 0;
    int wake_ = -1;  // eventfd that wakes the acceptor
    std::unique_ptr<Bucket> buckets_[2];

    std::atomic<bool> stalled_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::uint64_t> toClients_{0};
    std::atomic<std::uint64_t> toServer_{0};
    std::atomic<std::uint64_t> fromServer_{0};

    mutable std::mutex keptMutex_;  // guards kept_
    std::vector<std::string> kept_;

    std::mutex mutex_;  // guards what follows
    std::vector<Listener> listeners_;
    std::list<std::shared_ptr<Connection>> connections_;
    std::thread acceptor_;
    bool stopped_ = false;
};

}  // namespace ostrane_test
