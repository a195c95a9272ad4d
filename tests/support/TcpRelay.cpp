#include "support/TcpRelay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>

namespace ostrane_test {

namespace {

using Clock = std::chrono::steady_clock;

// A closed socket whose peer must see a dropped link, not an orderly end.
void closeWithReset(int fd) {
    // A failed descriptor may be passed straight in from a failed call.
    if (fd < 0) return;
    // Linger on with a zero timeout makes close() discard unsent data and send an RST in place of
    // a FIN.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// Adds 1 to the eventfd counter, which makes it readable, so a poll on it returns. Several
// notifies before one drain add up and are consumed together.
void notify(int eventFd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(eventFd, &one, sizeof one);
}

// One 8-byte read resets the counter to zero, so the next poll blocks again. With EFD_NONBLOCK,
// reading an empty counter fails with EAGAIN and leaves it as it is.
void drain(int eventFd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(eventFd, &count, sizeof count);
}

// With `port` 0 the kernel picks a free port, and `bound` receives the real one from
// getsockname(). Returns -1, closing the socket, on any failure. The nonblocking listener makes
// accept4() fail with EAGAIN rather than block when a polled connection is gone.
int listenOnLoopback(std::uint16_t port, std::uint16_t& bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // SO_REUSEADDR lets a fixed `listenPort` be bound again while earlier connections on it linger
    // in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(address.sin_port);
    return fd;
}

bool resolve(const std::string& host, std::uint16_t port, sockaddr_storage& address, socklen_t& length) {
    addrinfo hints{};
    // Both flags forbid lookups, so a host name or service name fails here and never reaches DNS.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the first result is used, and it is copied out before freeaddrinfo() releases the list.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return false;
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

// A blocking connect that runs on the acceptor thread, so no other client is accepted until it
// returns. Returns -1 on a failed resolve, socket() or connect().
int connectTo(const std::string& host, std::uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!resolve(host, port, address, length)) return -1;
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Relayed bytes leave as soon as they are due: Nagle's wait would add a delay of its own.
void prepare(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// These errors mean "nothing now", so the caller goes on to wait instead of breaking the link.
bool transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

timespec toTimespec(Clock::duration wait) {
    // A deadline already past gives a negative duration. It is clamped to zero so ppoll() returns
    // at once; for example 1.5 s becomes {1, 500000000}.
    const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Longest FTP reply line held back whole; a longer one passes as it comes.
constexpr std::size_t maxReplyLine = 4096;
// Marks of arrival times kept per direction; beyond it the newest mark covers the newest bytes, which
// then leave a little later, never earlier.
constexpr std::size_t maxMarks = 4096;
// The most one read takes in.
constexpr std::size_t maxRead = std::size_t{256} << 10;
// One read of FTP replies.
constexpr std::size_t replyRead = 4096;
// Passive listeners one control connection keeps waiting for their client.
constexpr std::size_t maxDataListeners = 4;

// Where a 227 reply's six numbers "h1,h2,h3,h4,p1,p2" stand (each 0-255), and their values.
struct PassiveAddress {
    // `begin` indexes the first digit and `end` is one past the last digit of the sixth number.
    std::size_t begin;
    std::size_t end;
    std::array<unsigned, 6> numbers;
};
// Takes each candidate start from index 4, past "227 ", and tries to read six comma-separated
// numbers of 1 to 3 digits each, none above 255. For "227 Entering Passive Mode (10,0,0,5,4,1)",
// `begin` is the '1' of 10, `end` is the ')', and the numbers are 10, 0, 0, 5, 4, 1.
std::optional<PassiveAddress> passiveAddress(const std::string& line) {
    const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    for (std::size_t start = 4; start < line.size(); ++start) {
        // A start must not follow a digit, so "1234,..." is never read as "234,...". Because start
        // is at least 4, start - 1 is always a valid index.
        if (!digit(start) || digit(start - 1)) continue;
        PassiveAddress found{start, start, {}};
        std::size_t i = start;
        bool whole = true;
        for (std::size_t n = 0; n < 6 && whole; ++n) {
            if (n > 0 && (i >= line.size() || line[i++] != ',')) whole = false;
            unsigned value = 0;
            std::size_t length = 0;
            // At most 4 digits are read, so a run of four digits is caught by the length check
            // below rather than read as a new number.
            for (; whole && digit(i) && length < 4; ++i, ++length) value = value * 10 + static_cast<unsigned>(line[i] - '0');
            if (length == 0 || length > 3 || value > 255) whole = false;
            found.numbers[n] = value;
        }
        // A failed candidate does not end the search; the next start position is tried.
        if (!whole) continue;
        found.end = i;
        return found;
    }
    return std::nullopt;
}

// Where a 229 reply's port stands in "(|||port|)" (any delimiter in place of '|'), and its value.
struct ExtendedPassivePort {
    std::size_t begin;
    std::size_t end;
    std::uint16_t port;
};
// For each '(' in a line starting with "229", checks for three equal printable delimiters, then 1
// to 5 digits, then the delimiter and ')'. For "229 Extended Passive Mode (|||50000|)", `begin` is
// the '5', `end` is the closing '|', and the port is 50000.
std::optional<ExtendedPassivePort> extendedPassivePort(const std::string& line) {
    if (!line.starts_with("229")) return std::nullopt;
    for (std::size_t open = line.find('('); open != std::string::npos; open = line.find('(', open + 1)) {
        // At least one character must follow the three delimiters before they can be read.
        if (open + 4 >= line.size()) break;
        const char d = line[open + 1];
        if (d < '!' || d > '~' || line[open + 2] != d || line[open + 3] != d) continue;
        std::size_t i = open + 4;
        unsigned value = 0;
        // Reading stops after 5 digits, so a 6-digit number leaves a digit where the delimiter
        // must be, and that candidate is skipped.
        for (; i < line.size() && i < open + 9 && line[i] >= '0' && line[i] <= '9'; ++i) {
            value = value * 10 + static_cast<unsigned>(line[i] - '0');
        }
        // Port 0 and values above 65535 are rejected, as is any candidate without the closing
        // delimiter and ')'.
        if (i == open + 4 || value == 0 || value > 65535 || i + 1 >= line.size() || line[i] != d || line[i + 1] != ')') continue;
        return ExtendedPassivePort{open + 4, i, static_cast<std::uint16_t>(value)};
    }
    return std::nullopt;
}

}  // namespace

// A token bucket: a shared cap on one direction of every connection.
struct TcpRelay::Bucket {
    // The burst is 10 ms of the rate, but never below 16384 bytes, and the bucket starts full. At
    // 1,000,000 B/s the burst is 16384; at 10,000,000 B/s it is 100,000.
    explicit Bucket(std::uint64_t bytesPerSecond)
        : rate(static_cast<double>(bytesPerSecond)), burst(std::max(16384.0, rate / 100)), tokens(burst) {}

    // Bytes that may leave now, at most `want`; when none, `wait` says for how long none will.
    std::size_t take(std::size_t want, Clock::duration& wait) {
        std::lock_guard guard(mutex);
        const auto now = Clock::now();
        // Refills by the time elapsed since the last call, capped at the burst, so idle time never
        // builds more than one burst.
        tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
        last = now;
        if (tokens < 1) {
            // The time until one whole token exists: with 0.25 tokens at 1000 B/s this is 0.75 ms.
            wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - tokens) / rate));
            return 0;
        }
        // The fraction of a token is truncated; it stays in `tokens` for the next call.
        const auto granted = std::min(want, static_cast<std::size_t>(tokens));
        tokens -= static_cast<double>(granted);
        return granted;
    }
    // Tokens granted for bytes that the socket did not accept come back, still capped at the
    // burst.
    void giveBack(std::size_t unused) {
        std::lock_guard guard(mutex);
        tokens = std::min(burst, tokens + static_cast<double>(unused));
    }

    // One bucket is shared by every connection's pump threads for that direction, hence the mutex.
    const double rate;
    const double burst;
    std::mutex mutex;
    double tokens;
    Clock::time_point last = Clock::now();
};

// One way of one connection; only its own thread touches it once started.
struct TcpRelay::Direction {
    struct Mark {
        std::uint64_t end;          // bytes received up to this mark
        Clock::time_point due;      // when they may leave
    };

    // Bytes that leave at once pass through a pipe, moved in and out by splice() without a copy.
    // Bytes that wait (and replies that are rewritten) wait in a ring of the relay's memory: a pipe
    // holds 1 MiB at most for a process without CAP_SYS_RESOURCE, too little to cover a delay.
    Direction(int from, int to, std::size_t window, bool toClient, bool copy)
        : from(from), to(to), toClient(toClient), wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), size(window) {
        // The throw reaches acceptOn(), which resets both sockets.
        if (wake < 0) throw std::runtime_error("relay has no eventfd");
        // A pipe is tried only when bytes need not pass through memory. If pipe2() fails, or
        // resizing it fails, the ring is used instead. The pipe is asked for the window's size but
        // at most 1 MiB.
        if (!copy && ::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0 &&
            ::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(window, 1u << 20))) < 0) {
            ::close(pipe[0]);
            ::close(pipe[1]);
            pipe[0] = pipe[1] = -1;
        }
        // The ring is allocated only when there is no pipe, so `ring` is null on the splice path.
        if (pipe[0] < 0) ring.reset(new char[window]);
    }
    ~Direction() {
        ::close(wake);
        if (pipe[0] >= 0) {
            ::close(pipe[0]);
            ::close(pipe[1]);
        }
    }
    // Chooses between the splice path and the ring path in step().
    bool spliced() const { return pipe[0] >= 0; }

    // On the splice path the window can exceed the pipe's real capacity, so a pipe may fill while
    // room() is still positive; `pipeFull` covers that case.
    std::size_t room() const { return size - held; }
    // Copies bytes in behind those held (the caller made sure they fit).
    void put(const char* data, std::size_t length) {
        // Writes from the tail up to the end of the ring, then wraps to index 0. With size 8, head
        // 6, held 1 and length 3: the tail is 7, 1 byte goes at 7 and 2 bytes at 0.
        std::size_t tail = (head + held) % size;
        const std::size_t first = std::min(length, size - tail);
        std::memcpy(ring.get() + tail, data, first);
        std::memcpy(ring.get(), data + first, length - first);
        held += length;
        received += length;
    }
    // The marks stay in order of their due times, because each one is the read time plus the same
    // delay.
    void mark(Clock::time_point at) {
        // At the cap, the last mark is moved forward to cover the newest bytes as well.
        if (marks.size() >= maxMarks) {
            marks.back() = Mark{received, at};
        } else {
            marks.push_back(Mark{received, at});
        }
    }

    const int from;
    const int to;
    const bool toClient;
    const int wake;
    int pipe[2] = {-1, -1};
    bool pipeFull = false;  // the socket had bytes that the pipe had no room for
    std::unique_ptr<char[]> ring;
    const std::size_t size;
    std::size_t head = 0;   // first byte not sent yet, in the ring
    std::size_t held = 0;   // bytes in the ring or the pipe
    // `received` counts bytes read from `from` and `sent` counts bytes written to `to`. Both only
    // grow.
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t due = 0;  // bytes received whose time has come
    std::deque<Mark> marks;
    bool ended = false;     // the sender ended its side
    std::string line;       // an FTP reply line not complete yet
};

// Owns both sockets, which the two directions share crosswise. Its two pump threads are joined,
// and its sockets closed, by reap(), reset() or stop().
struct TcpRelay::Connection {
    // Rewriting needs the bytes in memory, and so do delayed or kept bytes, so any of these forces
    // the ring on both directions.
    Connection(int client, int server, std::size_t window, bool rewrite, bool delayed)
        : client(client), server(server), rewrite(rewrite), up(client, server, window, false, rewrite || delayed),
          down(server, client, window, true, rewrite || delayed) {}

    const int client;
    const int server;
    const bool rewrite;      // an FTP control connection: passive replies are rewritten
    // Index into `kept_`, set only when client bytes are kept.
    std::size_t number = 0;  // in the order accepted
    std::atomic<bool> broken{false};  // ends with an RST to both ends
    // Counts pump threads still running; the last one to exit sets `done`.
    std::atomic<int> running{2};
    // Read by reap() on the acceptor thread to decide which connections to join.
    std::atomic<bool> done{false};
    Direction up;    // client to server
    Direction down;  // server to client
    std::thread threads[2];
};

namespace {
// Room for one more read. Replies taken in may grow when rewritten, never to twice their size.
bool canTake(const TcpRelay::Direction& direction, const TcpRelay::Connection& connection) {
    // Needs room for twice the unfinished line plus one whole read. With 100 bytes pending, the
    // room must be at least 2 × (100 + 4096) = 8392.
    if (connection.rewrite && direction.toClient) {
        return direction.room() >= 2 * (direction.line.size() + replyRead);
    }
    return direction.room() > 0;
}
}  // namespace

// Checks the target once up front, so a bad address fails here rather than at each connection.
TcpRelay::TcpRelay(std::string targetHost, std::uint16_t targetPort, Options options)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort), options_(options) {
    sockaddr_storage unused{};
    socklen_t length = 0;
    if (!resolve(targetHost_, targetPort_, unused, length)) {
        throw std::runtime_error("relay target is no numeric address: " + targetHost_);
    }
    // A zero window is refused because the ring's index arithmetic takes it modulo the window
    // size.
    if (options_.window == 0) throw std::runtime_error("relay window of 0 bytes");
    const int fd = listenOnLoopback(options_.listenPort, port_);
    if (fd < 0) throw std::runtime_error("relay cannot listen on 127.0.0.1");
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        ::close(fd);
        throw std::runtime_error("relay has no eventfd");
    }
    // Index 0 caps client-to-server traffic and index 1 server-to-client traffic. With a rate of
    // 0, neither bucket exists and there is no cap.
    if (options_.bytesPerSecond > 0) {
        buckets_[0] = std::make_unique<Bucket>(options_.bytesPerSecond);
        buckets_[1] = std::make_unique<Bucket>(options_.bytesPerSecond);
    }
    // The main listener has no owner, so reap() and reset() never close it.
    listeners_.push_back(Listener{fd, targetHost_, targetPort_, options_.ftp, nullptr});
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// stop() joins every thread before `wake_` closes, since pump threads wake the acceptor through
// it.
TcpRelay::~TcpRelay() {
    stop();
    ::close(wake_);
}

void TcpRelay::wakeAcceptor() { notify(wake_); }

// Pumps check the flag at the top of each turn; a pump already waiting in ppoll() finishes that
// turn first.
void TcpRelay::stall() { stalled_.store(true); }

void TcpRelay::resume() {
    // The flag is cleared before the notify, so a woken pump sees it false. A notify that comes
    // before a pump polls leaves the eventfd readable, so the pump does not sleep.
    stalled_.store(false);
    std::lock_guard guard(mutex_);
    for (const auto& connection : connections_) {
        notify(connection->up.wake);
        notify(connection->down.wake);
    }
}

// Drops every current link with an RST while the relay stays up and the main listener keeps
// accepting.
void TcpRelay::reset() {
    std::list<std::shared_ptr<Connection>> taken;
    {
        std::lock_guard guard(mutex_);
        // Removing the connections from `connections_` keeps reap() from joining them as well.
        taken.swap(connections_);
        // A passive reply's listener belongs to the link that went down with it.
        std::erase_if(listeners_, [](const Listener& listener) {
            if (!listener.owner) return false;
            ::close(listener.fd);
            return true;
        });
    }
    // `broken` makes each pump's loop end, and the notify pulls it out of a blocking poll.
    for (const auto& connection : taken) {
        connection->broken.store(true);
        notify(connection->up.wake);
        notify(connection->down.wake);
    }
    // Threads are joined before the sockets close, so no pump uses a descriptor that is closed or
    // reused.
    for (const auto& connection : taken) {
        for (auto& thread : connection->threads) thread.join();
        closeWithReset(connection->client);
        closeWithReset(connection->server);
    }
    // The acceptor rebuilds its poll set without the closed listeners.
    wakeAcceptor();
}

void TcpRelay::stop() {
    {
        std::lock_guard guard(mutex_);
        // A second call does nothing, including the one made from the destructor.
        if (stopped_) return;
        stopped_ = true;
    }
    // The acceptor is joined first, so no connection is added to `connections_` after the swap
    // below.
    stopping_.store(true);
    wakeAcceptor();
    acceptor_.join();
    std::list<std::shared_ptr<Connection>> taken;
    {
        std::lock_guard guard(mutex_);
        taken.swap(connections_);
        // `stopped_` is already set, so openDataListener() adds no listener after this clear.
        for (const auto& listener : listeners_) ::close(listener.fd);
        listeners_.clear();
    }
    for (const auto& connection : taken) {
        notify(connection->up.wake);
        notify(connection->down.wake);
    }
    // The link goes away under whatever is still open on it.
    for (const auto& connection : taken) {
        for (auto& thread : connection->threads) thread.join();
        closeWithReset(connection->client);
        closeWithReset(connection->server);
    }
}

// A copy, one string per connection in accept order; it stays empty unless client bytes are kept.
std::vector<std::string> TcpRelay::clientBytes() const {
    std::lock_guard kept(keptMutex_);
    return kept_;
}

// Each waitFor* method polls an atomic counter every 1 ms and returns false once `limit` passes.
// `accepted_` counts connections whose threads were started.
bool TcpRelay::waitForAccepted(std::size_t count, std::chrono::steady_clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (accepted_.load() < count) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// `toClients_` counts bytes written to clients on all connections, data connections included.
bool TcpRelay::waitForBytesToClients(std::uint64_t count, std::chrono::steady_clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (toClients_.load() < count) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// `fromServer_` counts bytes read from servers before any rewrite, so a rewritten reply counts at
// its original size.
bool TcpRelay::waitForBytesFromServer(std::uint64_t count, std::chrono::steady_clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (fromServer_.load() < count) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void TcpRelay::acceptLoop() {
    std::vector<pollfd> ready;
    while (!stopping_.load()) {
        // The set is rebuilt every turn because data listeners come and go. Slot 0 is the eventfd
        // that every wakeAcceptor() call targets.
        ready.assign(1, pollfd{wake_, POLLIN, 0});
        {
            std::lock_guard guard(mutex_);
            for (const auto& listener : listeners_) ready.push_back(pollfd{listener.fd, POLLIN, 0});
        }
        // The poll has no timeout, so only a connection or a wake ends it. An error such as EINTR
        // just starts the turn again.
        if (::poll(ready.data(), ready.size(), -1) < 0) continue;
        if (ready[0].revents != 0) {
            drain(wake_);
            // Pump threads wake the acceptor when their connection is done, so reaping happens
            // here.
            reap();
        }
        for (std::size_t i = 1; i < ready.size() && !stopping_.load(); ++i) {
            if (ready[i].revents == 0) continue;
            Listener listener;
            {
                std::lock_guard guard(mutex_);
                const auto found = std::find_if(listeners_.begin(), listeners_.end(),
                                                [&](const Listener& l) { return l.fd == ready[i].fd; });
                // The listener may have been removed since the poll by reap(), reset() or an
                // eviction.
                if (found == listeners_.end()) continue;
                // A copy, so acceptOn() and its blocking connect run without `mutex_` held.
                listener = *found;
            }
            acceptOn(listener);
        }
    }
}

void TcpRelay::acceptOn(const Listener& listener) {
    const int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // A data listener serves one connection only and is closed after its first accept; the main
    // listener stays.
    if (listener.owner) {
        // A passive reply opens the way for one data connection.
        std::lock_guard guard(mutex_);
        std::erase_if(listeners_, [&](const Listener& l) { return l.fd == listener.fd; });
        ::close(listener.fd);
    }
    // The target comes from the listener: the relay's target for the main listener, or the address
    // of a passive reply for a data listener.
    const int server = connectTo(listener.targetHost, listener.targetPort);
    if (server < 0) {
        // A target that cannot be reached shows up at the client as a dropped link.
        closeWithReset(client);
        return;
    }
    prepare(client);
    prepare(server);
    std::shared_ptr<Connection> connection;
    try {
        // Bytes kept pass through the relay's memory, not a pipe.
        connection = std::make_shared<Connection>(client, server, options_.window, listener.ftp,
                                                  options_.delay > std::chrono::microseconds::zero() ||
                                                      options_.keepClientBytes);
    } catch (...) {
        // Setup can fail for lack of an eventfd or memory; both ends then see a reset.
        closeWithReset(client);
        closeWithReset(server);
        return;
    }
    // The slot is added before the threads start, so `kept_[number]` exists once the up direction
    // reads.
    if (options_.keepClientBytes) {
        std::lock_guard kept(keptMutex_);
        connection->number = kept_.size();
        kept_.emplace_back();
    }
    // The threads start and the connection is registered under one lock, so reset() or stop()
    // never swap out a connection whose threads are not yet assigned.
    std::lock_guard guard(mutex_);
    connection->threads[0] = std::thread([this, connection] { pump(connection, false); });
    connection->threads[1] = std::thread([this, connection] { pump(connection, true); });
    connections_.push_back(connection);
    accepted_.fetch_add(1);
}

// Joins and closes the connections whose both directions ended.
void TcpRelay::reap() {
    std::list<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard guard(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Only connections whose both pump threads have exited are moved out; they are joined
            // outside the lock.
            if ((*it)->done.load()) {
                finished.splice(finished.end(), connections_, it++);
            } else {
                ++it;
            }
        }
        // Data listeners of a finished control connection are closed with it.
        std::erase_if(listeners_, [](const Listener& listener) {
            if (!listener.owner || !listener.owner->done.load()) return false;
            ::close(listener.fd);
            return true;
        });
    }
    for (const auto& connection : finished) {
        for (auto& thread : connection->threads) thread.join();
        // A link that broke ends with RSTs; one whose directions both ended orderly ends with
        // FINs.
        if (connection->broken.load()) {
            closeWithReset(connection->client);
            closeWithReset(connection->server);
        } else {
            ::close(connection->client);
            ::close(connection->server);
        }
    }
}

void TcpRelay::pump(const std::shared_ptr<Connection>& connection, bool toClient) {
    Direction& direction = toClient ? connection->down : connection->up;
    Direction& other = toClient ? connection->up : connection->down;
    // A splice into a socket whose peer went away raises SIGPIPE; this thread takes it as an error.
    sigset_t pipeSignal;
    // Signal masks are per thread, so SIGPIPE is blocked only in this pump. A splice to a gone
    // peer then fails with EPIPE.
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    try {
        while (!stopping_.load() && !connection->broken.load()) {
            // A stalled pump blocks on its own eventfd with no timeout until resume(), reset() or
            // stop() notifies it.
            if (stalled_.load()) {
                pollfd wake{direction.wake, POLLIN, 0};
                ::poll(&wake, 1, -1);
                drain(direction.wake);
                continue;
            }
            // False when the direction ended or broke. After an orderly end the other direction
            // keeps running on its own.
            if (!step(direction, connection)) break;
        }
    } catch (...) {
        // Any exception, for example from a failed allocation while rewriting, breaks the whole
        // link.
        connection->broken.store(true);
    }
    // The other direction may be blocked in ppoll(); the notify makes it see `broken` at once.
    if (connection->broken.load()) notify(other.wake);
    // fetch_sub returns the previous value, so 1 means this was the last pump of the connection.
    if (connection->running.fetch_sub(1) == 1) {
        connection->done.store(true);
        wakeAcceptor();
    }
}

// One turn of a direction: takes in what fits, sends what is due, and waits when neither moved.
// False once the direction is over.
bool TcpRelay::step(Direction& direction, const std::shared_ptr<Connection>& connection) {
    // One time stamp per turn: every byte read in this turn gets the same due time, `now` plus the
    // delay.
    auto now = Clock::now();
    const auto due = now + options_.delay;
    bool moved = false;
    if (!direction.ended) {
        ssize_t n = 0;
        // The server side of an FTP control connection: lines are buffered in `line`, rewritten
        // and copied into the ring, so this path never uses the pipe.
        if (connection->rewrite && direction.toClient) {
            // Replies are short: taken in small reads, each line whole once its end came.
            char buffer[replyRead];
            if (canTake(direction, *connection)) {
                n = ::recv(direction.from, buffer, sizeof buffer, 0);
                if (n > 0) {
                    direction.line.append(buffer, static_cast<std::size_t>(n));
                    // Counted before any rewrite, as read from the server.
                    if (direction.toClient) fromServer_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
                }
                // Each complete line up to its '\n' is handled, and `start` ends past the last
                // one.
                std::size_t start = 0;
                for (std::size_t end; (end = direction.line.find('\n', start)) != std::string::npos; start = end + 1) {
                    std::string reply = direction.line.substr(start, end + 1 - start);
                    // Only a final reply with "227 " or "229 " is rewritten; a continuation line
                    // such as "227-" passes unchanged.
                    if (reply.starts_with("227 ") || reply.starts_with("229 ")) reply = rewritePassive(connection, reply);
                    direction.put(reply.data(), reply.size());
                }
                direction.line.erase(0, start);
                // At the server's end the unfinished remainder is flushed. A line of, say, 5000
                // bytes with no newline also passes unrewritten.
                if (n == 0 || direction.line.size() > maxReplyLine) {
                    direction.put(direction.line.data(), direction.line.size());
                    direction.line.clear();
                }
            } else {
                // No room is treated like an empty socket, so the turn goes on to sending.
                n = -1;
                errno = EAGAIN;
            }
        } else if (direction.spliced() && direction.room() > 0) {
            // Moves at most room() and at most maxRead bytes from the socket into the pipe,
            // without copying them.
            n = ::splice(direction.from, nullptr, direction.pipe[1], nullptr, std::min(direction.room(), maxRead),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                direction.held += static_cast<std::size_t>(n);
                direction.received += static_cast<std::uint64_t>(n);
                if (direction.toClient) fromServer_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            } else if (n < 0 && errno == EAGAIN) {
                // Either side may have said so: bytes waiting in the socket mean the pipe is full.
                int waiting = 0;
                // The pipe is full when the socket still has bytes. The wait below then polls the
                // pipe's write end instead of the socket.
                direction.pipeFull = ::ioctl(direction.from, FIONREAD, &waiting) == 0 && waiting > 0;
                // ioctl() may have changed errno; EAGAIN is restored so the error check below sees
                // a transient error.
                errno = EAGAIN;
            }
        } else if (direction.room() > 0) {
            // Reads of a bounded size into a ring that starts over when empty keep a fast stream's
            // bytes in the cache.
            if (direction.held == 0) direction.head = 0;
            // Resetting `head` while nothing is held loses no bytes and lets the next read start
            // at the ring's beginning.
            const std::size_t tail = (direction.head + direction.held) % direction.size;
            const std::size_t want = std::min(direction.room(), maxRead);
            const std::size_t first = std::min(want, direction.size - tail);
            // The read fills from the tail to the end, then wraps. With size 10, head 7 and held
            // 2: the tail is 9, want is 8, 1 byte goes at 9 and 7 bytes at 0.
            iovec parts[2] = {{direction.ring.get() + tail, first}, {direction.ring.get(), want - first}};
            n = ::readv(direction.from, parts, parts[1].iov_len > 0 ? 2 : 1);
            // Only the client-to-server direction is kept, copied from both parts exactly as
            // readv() filled them.
            if (n > 0 && options_.keepClientBytes && !direction.toClient) {
                const auto count = static_cast<std::size_t>(n);
                std::lock_guard kept(keptMutex_);
                auto& bytes = kept_[connection->number];
                bytes.append(static_cast<const char*>(parts[0].iov_base), std::min(count, first));
                if (count > first) bytes.append(static_cast<const char*>(parts[1].iov_base), count - first);
            }
            if (n > 0) {
                direction.held += static_cast<std::size_t>(n);
                direction.received += static_cast<std::uint64_t>(n);
                if (direction.toClient) fromServer_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            }
        } else {
            n = -1;
            errno = EAGAIN;
        }
        // Read bytes get a mark with this turn's due time. End of stream sets `ended`. A hard
        // error breaks the link, so reap() resets both ends.
        if (n > 0) {
            direction.mark(due);
            moved = true;
        } else if (n == 0) {
            direction.ended = true;
            moved = true;
        } else if (!transient(errno)) {
            connection->broken.store(true);
            return false;
        }
    }

    // Each mark whose time has come raises `due` to its byte count, so `due` only grows.
    while (!direction.marks.empty() && direction.marks.front().due <= now) {
        direction.due = direction.marks.front().end;
        direction.marks.pop_front();
    }

    Clock::duration tokenWait{};
    // Only bytes both due and unsent leave; the bucket may grant fewer or none and set
    // `tokenWait`.
    if (direction.due > direction.sent) {
        std::size_t want = static_cast<std::size_t>(direction.due - direction.sent);
        Bucket* bucket = buckets_[direction.toClient ? 1 : 0].get();
        if (bucket) want = bucket->take(want, tokenWait);
        if (want > 0) {
            ssize_t n;
            if (direction.spliced()) {
                // The pipe gives bytes back in arrival order, and `want` never exceeds what it
                // holds, because `due` ≤ `received`. Any bytes leaving free room, so `pipeFull` is
                // cleared.
                n = ::splice(direction.pipe[0], nullptr, direction.to, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n > 0) direction.pipeFull = false;
            } else {
                // Sends from `head` to the end of the ring, then from index 0.
                const std::size_t first = std::min(want, direction.size - direction.head);
                iovec parts[2] = {{direction.ring.get() + direction.head, first}, {direction.ring.get(), want - first}};
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = parts[1].iov_len > 0 ? 2 : 1;
                // MSG_NOSIGNAL keeps a send to a gone peer from raising SIGPIPE; the send then
                // fails with EPIPE.
                n = ::sendmsg(direction.to, &message, MSG_NOSIGNAL);
            }
            const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
            // Tokens for bytes the socket refused go back, so the cap is charged only for bytes
            // that left.
            if (bucket && sent < want) bucket->giveBack(want - sent);
            if (n > 0) {
                // Only the ring has a head; on the splice path the pipe itself keeps the order.
                if (!direction.spliced()) direction.head = (direction.head + sent) % direction.size;
                direction.held -= sent;
                direction.sent += sent;
                (direction.toClient ? toClients_ : toServer_).fetch_add(sent, std::memory_order_relaxed);
                moved = true;
            } else if (!transient(errno)) {
                connection->broken.store(true);
                return false;
            }
        }
    }

    // Once the sender has ended and every held byte has left, the peer gets a FIN on this side
    // only, and this pump exits.
    if (direction.ended && direction.held == 0) {
        ::shutdown(direction.to, SHUT_WR);
        return false;
    }
    // Progress means there may be more to do, so the next turn starts without waiting.
    if (moved) return true;

    // Nothing moved: wait for bytes to come, for room to send, for the next bytes' time, or a wake.
    pollfd ready[3] = {{direction.wake, POLLIN, 0}};
    // The eventfd is always watched, so a stall, resume, reset or stop can end the wait.
    nfds_t count = 1;
    // Reading is awaited only while there is room, on the pipe's write end when it is full or on
    // the source socket otherwise.
    if (!direction.ended && canTake(direction, *connection)) {
        ready[count++] = direction.pipeFull ? pollfd{direction.pipe[1], POLLOUT, 0} : pollfd{direction.from, POLLIN, 0};
    }
    // The target socket is awaited only when due bytes are held back by the socket, not by missing
    // tokens.
    if (direction.due > direction.sent && tokenWait == Clock::duration::zero()) ready[count++] = pollfd{direction.to, POLLOUT, 0};
    std::optional<Clock::duration> wait;
    // The timeout is the sooner of the next mark's due time and the next token. Without either,
    // ppoll() waits for a descriptor alone.
    if (!direction.marks.empty()) wait = direction.marks.front().due - now;
    if (tokenWait > Clock::duration::zero()) wait = wait ? std::min(*wait, tokenWait) : tokenWait;
    timespec timeout{};
    if (wait) timeout = toTimespec(*wait);
    ::ppoll(ready, count, wait ? &timeout : nullptr, nullptr);
    // Draining keeps one wake from ending every later wait.
    if (ready[0].revents != 0) drain(direction.wake);
    return true;
}

std::string TcpRelay::rewritePassive(const std::shared_ptr<Connection>& owner, const std::string& line) {
    // For 227, the host comes from the first four numbers and the port is p1 × 256 + p2. Both are
    // replaced by 127,0,0,1 and the relay port. With a relay port of 40000, the port becomes
    // "156,64", since 156 × 256 + 64 = 40000.
    if (line.starts_with("227")) {
        const auto found = passiveAddress(line);
        if (!found) return line;
        const auto& [begin, end, numbers] = *found;
        std::string host = std::to_string(numbers[0]) + '.' + std::to_string(numbers[1]) + '.' +
                           std::to_string(numbers[2]) + '.' + std::to_string(numbers[3]);
        // An all-zero host is replaced by the relay's target host.
        if (host == "0.0.0.0") host = targetHost_;
        const std::uint16_t port = openDataListener(owner, host, static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]));
        // When no listener opens, the reply passes unchanged and the client connects to the server
        // directly.
        if (port == 0) return line;
        return line.substr(0, begin) + "127,0,0,1," + std::to_string(port / 256) + ',' + std::to_string(port % 256) +
               line.substr(end);
    }
    // For 229 only the port is replaced, and the data connection goes to the relay's target host:
    // "(|||1025|)" becomes "(|||40000|)".
    const auto found = extendedPassivePort(line);
    if (!found) return line;
    const auto& [begin, end, target] = *found;
    const std::uint16_t port = openDataListener(owner, targetHost_, target);
    if (port == 0) return line;
    return line.substr(0, begin) + std::to_string(port) + line.substr(end);
}

// Opens a loopback listener on a free port for one data connection to `host`:`port`. Returns 0
// when none opens or the relay is stopped; 0 never names a bound port, so it signals the failure.
std::uint16_t TcpRelay::openDataListener(const std::shared_ptr<Connection>& owner, const std::string& host,
                                         std::uint16_t port) {
    std::uint16_t bound = 0;
    const int fd = listenOnLoopback(0, bound);
    if (fd < 0) return 0;
    {
        std::lock_guard guard(mutex_);
        // stop() may already have cleared `listeners_`; a listener added now would never be closed
        // by it.
        if (stopped_) {
            ::close(fd);
            return 0;
        }
        // A client that never used its older passive replies leaves their listeners behind.
        const auto mine = std::count_if(listeners_.begin(), listeners_.end(),
                                        [&](const Listener& l) { return l.owner == owner; });
        // At four listeners for this control connection, the oldest is closed. Listeners are
        // appended in order, so the first one found is the oldest.
        if (static_cast<std::size_t>(mine) >= maxDataListeners) {
            const auto oldest = std::find_if(listeners_.begin(), listeners_.end(),
                                             [&](const Listener& l) { return l.owner == owner; });
            ::close(oldest->fd);
            listeners_.erase(oldest);
        }
        // `ftp` is false, so the data connection's bytes are never parsed as replies.
        listeners_.push_back(Listener{fd, host, port, false, owner});
    }
    // The acceptor must rebuild its poll set to include the new listener.
    wakeAcceptor();
    return bound;
}

}  // namespace ostrane_test
