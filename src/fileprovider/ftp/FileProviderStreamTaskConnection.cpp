// FileProviderStreamTask: connecting, accepting the caller of a listening service, and the
// connection's thread that reads whatever arrives.
#include "fileprovider/ftp/FileProviderStreamTaskConnection.hpp"

#include "platform/net/IPv6Zone.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace RiridOzizevud {

using platform::Data;
using platform::DispatchTime;
using platform::ErrorRef;
using platform::URLError;

namespace {

// The numeric text of a socket address ("" for another family).
std::string addressText(const sockaddr_storage& storage) {
    // The buffer is zero-filled and sized for the longer IPv6 text, so it fits either family and
    // stays "" for any other family.
    char text[INET6_ADDRSTRLEN] = {0};
    if (storage.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    else if (storage.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
    return text;
}

} // namespace

// Tries each resolved address in turn with a non-blocking connect, polling in slices of at most
// 100 ms so a stop is noticed quickly. The first address that connects becomes fd and the result
// is nullptr. Otherwise the error of the last address tried is returned. All addresses share one
// deadline, so a slow first address leaves less time for the rest.
ErrorRef FileProviderStreamTask::Connection::connectTo(const std::string& host, int port, DispatchTime deadline) {
    // A port outside 0 to 65535 cannot be put into the service string, so it fails before any
    // lookup.
    if (port < 0 || port > 65535) return URLError::make(URLError::badURL);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (host.empty() || ::getaddrinfo(platform::resolverHost(host).c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return URLError::make(URLError::cannotFindHost);
    // Stays cannotConnectToHost only when no socket could be made for any address; each failed
    // connect replaces it.
    ErrorRef last = URLError::make(URLError::cannotConnectToHost);
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) continue;
        int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        // A non-blocking connect normally answers EINPROGRESS, and the socket turning writable
        // signals that the attempt is over, whatever its outcome.
        if (rc != 0 && errno == EINPROGRESS) {
            for (;;) {
                if (isStopping()) {
                    ::close(s);
                    ::freeaddrinfo(found);
                    return URLError::make(URLError::cancelled);
                }
                // A slice of 0 is treated as the deadline having passed: the socket gets one last
                // check, and with no answer the attempt ends as timedOut.
                const int slice = pollSlice(deadline, 100);
                const int revents = waitSocket(s, POLLOUT, slice);
                if (revents) {
                    // SO_ERROR carries the outcome of the pending connect. It is copied into errno
                    // so that a failure here is reported the same way as a connect that failed at
                    // once.
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                    rc = err == 0 ? 0 : -1;
                    errno = err;
                    break;
                }
                if (slice == 0) {
                    ::close(s);
                    ::freeaddrinfo(found);
                    return URLError::make(URLError::timedOut);
                }
            }
        }
        if (rc == 0) {
            // Disabling Nagle's algorithm sends short commands at once instead of holding them to
            // join later bytes.
            const int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // fd is published under ioMutex, the lock the read loop holds while it uses the
            // socket.
            std::lock_guard io(ioMutex);
            fd = s;
            ::freeaddrinfo(found);
            return nullptr;
        }
        // Falls back to ECONNREFUSED when errno is 0, so a failed address never yields an empty
        // error.
        last = platform::POSIXError::make(errno ? errno : ECONNREFUSED);
        ::close(s);
    }
    ::freeaddrinfo(found);
    return last;
}

// Waits until a caller reaches the listening socket, accepts one caller from expectedPeer (any
// caller when it is empty), then closes the listening socket. Only that one connection is served
// per listening socket. The listening socket is also stored in listenFd under ioMutex while the
// wait runs.
ErrorRef FileProviderStreamTask::Connection::acceptFrom(int listening, const std::string& expectedPeer, DispatchTime deadline) {
    if (listening < 0) return URLError::make(URLError::cannotConnectToHost);
    {
        std::lock_guard io(ioMutex);
        listenFd = listening;
    }
    for (;;) {
        if (isStopping()) return URLError::make(URLError::cancelled);
        const int slice = pollSlice(deadline, 100);
        if (waitSocket(listening, POLLIN, slice) & POLLIN) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int s = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (s >= 0 && !expectedPeer.empty() && addressText(peer) != expectedPeer) {
                // Only the server may deliver the data; anyone else who finds the port is turned away.
                ::close(s);
                // Checked here as well because continue skips the check at the loop's end; without
                // it, a stream of rejected callers could keep the wait past the deadline.
                if (slice == 0) return URLError::make(URLError::timedOut);
                continue;
            }
            if (s >= 0) {
                std::lock_guard io(ioMutex);
                fd = s;
                ::close(listenFd);
                listenFd = -1;
                return nullptr;
            }
            // These errors mean no caller is ready right now, for example one that left before
            // accept, so the loop keeps waiting; any other error ends it.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return platform::POSIXError::fromErrno();
        }
        if (slice == 0) return URLError::make(URLError::timedOut);
    }
}

void FileProviderStreamTask::Connection::recordLocalAddress() {
    sockaddr_storage local{}, peer{};
    socklen_t length = sizeof local;
    // A failed getsockname or getpeername leaves that address "", the same as before the
    // connection is up.
    const std::string localText = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? addressText(local) : "";
    length = sizeof peer;
    const std::string peerText = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? addressText(peer) : "";
    std::lock_guard lock(m);
    localAddress = localText;
    peerAddress = peerText;
}

// The connection's thread: connects (or accepts), runs the first handshake when asked, then reads.
namespace {

void serve(std::shared_ptr<FileProviderStreamTask::Connection> c, std::weak_ptr<FileProviderStreamTask> weakTask,
           std::optional<std::pair<std::string, int>> host, int listening, std::string expectedPeer, double timeout,
           std::optional<TLSConfig> tls,
           std::function<void(const std::shared_ptr<FileProviderStreamTask>&, size_t)> received,
           std::function<void(const std::shared_ptr<FileProviderStreamTask>&, ErrorRef)> failed) {
    using Connection = FileProviderStreamTask::Connection;
    // One deadline covers connecting and the TLS handshake together. With a 60 s time-out and 45 s
    // spent connecting, the handshake gets 15 s.
    const DispatchTime deadline = DispatchTime::now() + timeout;
    ErrorRef error = host ? c->connectTo(host->first, host->second, deadline) : c->acceptFrom(listening, expectedPeer, deadline);
    if (!error) {
        c->recordLocalAddress();
        if (tls) {
            {
                std::lock_guard lock(c->m);
                c->tlsPending = true;
            }
            error = c->handshake(*tls, deadline);
            {
                std::lock_guard lock(c->m);
                c->tlsPending = false;
            }
        }
    }
    // The connection records the error even when the task is gone; the failed callback runs only
    // while the task still exists.
    if (error) {
        c->fail(error);
        if (auto task = weakTask.lock()) failed(task, error);
        return;
    }
    {
        std::lock_guard lock(c->m);
        // Only connecting moves to ready, so a phase set meanwhile by another thread is not
        // overwritten.
        if (c->phase == Connection::Phase::connecting) c->phase = Connection::Phase::ready;
    }
    // Wakes the writes that wait for the connection to be ready.
    c->changed.notify_all();

    uint8_t buffer[2048];
    for (;;) {
        {
            std::unique_lock lock(c->m);
            // The thread ends once stopping is asked for or the read side is no longer open (at
            // its end or failed).
            if (c->stopping || c->input != Connection::InputStatus::open) return;
            // A reader that falls behind holds the connection back instead of the buffer growing
            // without end: what the peer sends waits in the socket.
            if (c->received.size() >= FileProviderStreamTask::receiveBufferLimit) {
                // The wait is capped at 100 ms, so a missed notification only delays the next
                // check. continue then tests the limit again before reading.
                c->changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
                    return c->received.size() < FileProviderStreamTask::receiveBufferLimit || c->stopping ||
                           c->input != Connection::InputStatus::open;
                });
                continue;
            }
        }
        // Its result is not needed: the non-blocking reads below stop at once when nothing is
        // there, and the 100 ms cap bounds how long a stop goes unnoticed.
        c->waitSocket(c->fd, POLLIN, 100);
        Data chunk;
        bool atEnd = false;
        ErrorRef readError;
        {
            std::lock_guard io(c->ioMutex);
            std::optional<TLSLibraryUse> library;
            // When the TLS library use cannot be obtained, the read is ended as cancelled instead
            // of calling into SSL.
            if (c->ssl && !library.emplace()) readError = URLError::make(URLError::cancelled);
            // Drains what is available until the socket would block, the stream ends, an error
            // occurs or the batch reaches the buffer limit.
            while (!readError) {
                ssize_t n;
                if (c->ssl) {
                    ERR_clear_error();
                    const int rc = SSL_read(c->ssl, buffer, sizeof buffer);
                    if (rc > 0) {
                        n = rc;
                    } else {
                        const int err = SSL_get_error(c->ssl, rc);
                        // No decrypted bytes are available yet, or TLS needs the socket first; the
                        // loop waits for the next poll.
                        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
                        if (err == SSL_ERROR_ZERO_RETURN) {
                            // The peer's close_notify is answered with ours at once: a server
                            // (vsftpd) sends its final reply only once the client has ended TLS.
                            ERR_clear_error();
                            SSL_shutdown(c->ssl);
                            atEnd = true;
                        } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) {
                            atEnd = true;
                        } else {
                            readError = URLError::make(URLError::secureConnectionFailed);
                        }
                        // Clears this thread's OpenSSL error queue so that a stale entry is not
                        // read by the next SSL call.
                        ERR_clear_error();
                        break;
                    }
                } else {
                    n = ::recv(c->fd, buffer, sizeof buffer, 0);
                    if (n == 0) {
                        atEnd = true;
                        break;
                    }
                    if (n < 0) {
                        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                        readError = platform::POSIXError::fromErrno();
                        break;
                    }
                }
                chunk.insert(chunk.end(), buffer, buffer + n);
                // The batch stops once it reaches the limit, so one batch holds less than the
                // limit plus the 2048-byte buffer.
                if (chunk.size() >= FileProviderStreamTask::receiveBufferLimit) break;
            }
        }
        if (!chunk.empty() || atEnd || readError) {
            // Counted before a reader can take the bytes, so a reader never sees them uncounted.
            auto task = weakTask.lock();
            if (task && !chunk.empty()) received(task, chunk.size());
            {
                std::lock_guard lock(c->m);
                c->received.insert(c->received.end(), chunk.begin(), chunk.end());
                if (readError) {
                    c->input = Connection::InputStatus::error;
                    // Only the first error is kept; a later one does not replace it.
                    if (!c->inputError) c->inputError = readError;
                } else if (atEnd) {
                    c->input = Connection::InputStatus::atEnd;
                    c->endEncountered = true;
                }
            }
            c->changed.notify_all();
            // Runs after the buffer update and the wake-up, with no lock held.
            if (task && readError) failed(task, readError);
        }
        // After the end of the stream or an error, nothing more can arrive, so the thread stops
        // reading.
        if (atEnd || readError) return;
    }
}

} // namespace

// Runs serve and then marks the thread as ended under threadEnd's own lock, waking whoever waits
// for the thread to finish.
void serveConnection(std::shared_ptr<FileProviderStreamTask::Connection> c,
                     std::weak_ptr<FileProviderStreamTask> weakTask, std::optional<std::pair<std::string, int>> host,
                     int listening, std::string expectedPeer, double timeout, std::optional<TLSConfig> tls,
                     std::function<void(const std::shared_ptr<FileProviderStreamTask>&, size_t)> received,
                     std::function<void(const std::shared_ptr<FileProviderStreamTask>&, ErrorRef)> failed) {
    // threadEnd is copied before c is moved into serve, so it can still be reached after serve
    // returns.
    const auto end = c->threadEnd;
    // The connection (its SSL object) and the TLS settings (a saved session) go when serve returns,
    // before the end is told, not with this function's own arguments after it.
    serve(std::move(c), std::move(weakTask), std::move(host), listening, std::move(expectedPeer), timeout,
          std::exchange(tls, std::nullopt), std::move(received), std::move(failed));
    {
        std::lock_guard lock(end->m);
        end->ended = true;
    }
    end->changed.notify_all();
}

} // namespace RiridOzizevud
