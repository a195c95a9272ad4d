/*
 * Runs one TCP or TLS stream as a task whose reads, writes and closes are queued on a private
 * serial dispatch queue, created suspended so nothing runs before resume. resume makes the
 * Connection and starts a detached thread (serveConnection) that connects, fills the connection's
 * received buffer and sets its phase and input status. Queued reads wait on the connection's
 * condition variable for those bytes, while writes append to dataToBeSent_ and a queued flush
 * sends them from this side. Every queued handler is completed exactly once, either by its work
 * or, when the item is destroyed unrun, by its drop handler with URLError cancelled.
 */
#include "fileprovider/ftp/FileProviderStreamTask.hpp"
#include "fileprovider/ftp/FileProviderStreamTaskConnection.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace RiridOzizevud {

using platform::Data;
using platform::DispatchTime;
using platform::ErrorRef;
using platform::URLError;

// The delegate hooks do nothing by default.
void FPSStreamDelegate::streamTaskDidBecomeStreams(const SessionRef&, const StreamTaskRef&) {}
void FPSStreamDelegate::readClosedFor(const SessionRef&, const StreamTaskRef&) {}
void FPSStreamDelegate::writeClosedFor(const SessionRef&, const StreamTaskRef&) {}
void FPSStreamDelegate::streamTaskDidCompleteWithError(const SessionRef&, const StreamTaskRef&, const ErrorRef&) {}

namespace {

// Task identifiers come from one process-wide counter guarded by this lock.
std::mutex taskIdentifierLock;
int64_t lastTaskIdentifier = FileProviderStreamTask::firstTaskIdentifierBase;

int64_t nextTaskIdentifier() {
    std::lock_guard lock(taskIdentifierLock);
    // Pre-increment, so the first task made gets firstTaskIdentifierBase + 1, the next + 2.
    return ++lastTaskIdentifier;
}

} // namespace

// --- The task -----------------------------------------------------------------------------------

std::shared_ptr<FileProviderStreamTask> fpstreamTask(const std::shared_ptr<platform::URLSession>& session,
                                                     const std::string& withHostName, int port) {
    return FileProviderStreamTask::make(session, withHostName, port);
}

std::shared_ptr<FileProviderStreamTask> fpstreamTask(const std::shared_ptr<platform::URLSession>& session,
                                                     const std::shared_ptr<NetService>& withNetService) {
    return FileProviderStreamTask::make(session, withNetService);
}

std::shared_ptr<FileProviderStreamTask> FileProviderStreamTask::make(std::shared_ptr<platform::URLSession> session,
                                                                     std::string hostName, int port) {
    // A task for a host and port carries no net service; the other form carries a service and no
    // host.
    return std::shared_ptr<FileProviderStreamTask>(
        new FileProviderStreamTask(std::move(session), std::make_pair(std::move(hostName), port), nullptr));
}

std::shared_ptr<FileProviderStreamTask> FileProviderStreamTask::make(std::shared_ptr<platform::URLSession> session,
                                                                     std::shared_ptr<NetService> service) {
    return std::shared_ptr<FileProviderStreamTask>(
        new FileProviderStreamTask(std::move(session), std::nullopt, std::move(service)));
}

FileProviderStreamTask::FileProviderStreamTask(std::shared_ptr<platform::URLSession> session,
                                               std::optional<std::pair<std::string, int>> host,
                                               std::shared_ptr<NetService> service)
    : session_(std::move(session)),
      host_(std::move(host)),
      service_(std::move(service)),
      taskIdentifier_(nextTaskIdentifier()),
      dispatch_queue_(platform::DispatchQueue::make("FileProviderStreamTask")) {
    // Work queued before resume waits on this queue, so a read or write issued early runs only
    // after the connection exists.
    dispatch_queue_->suspend();
}

FileProviderStreamTask::~FileProviderStreamTask() {
    // The connection is stopped, and its thread is waited for unless the destructor runs on that
    // thread itself, where waiting would never end.
    const auto c = currentConnection();
    if (c) c->stop();
    if (c && runsOtherIOThread()) c->waitForThreadEnd();
    // A queue left suspended is released with its items; their drop handlers complete them.
}

bool FileProviderStreamTask::runsOtherIOThread() const {
    std::lock_guard lock(ioThreadMutex_);
    // True only once a thread has been recorded and the caller is not that thread, so
    // waitForThreadEnd is never called from the thread it waits for.
    return ioThreadId_ != std::thread::id() && ioThreadId_ != std::this_thread::get_id();
}

std::shared_ptr<FileProviderStreamTask::Connection> FileProviderStreamTask::currentConnection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

double FileProviderStreamTask::requestTimeout() const {
    // Without a session, or with a time-out of 0 or less, 60 seconds is used.
    const double t = session_ ? session_->configuration().timeoutIntervalForRequest : 60.0;
    return t > 0 ? t : 60.0;
}

std::shared_ptr<FPSStreamDelegate> FileProviderStreamTask::streamDelegate() const {
    if (!session_) return nullptr;
    // Null when the session's delegate is not an FPSStreamDelegate, so every delegate call below
    // is skipped.
    return std::dynamic_pointer_cast<FPSStreamDelegate>(session_->delegate());
}

std::optional<std::string> FileProviderStreamTask::taskDescription() const {
    std::lock_guard lock(mutex_);
    return taskDescription_;
}

void FileProviderStreamTask::setTaskDescription(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    taskDescription_ = std::move(description);
}

ErrorRef FileProviderStreamTask::error() const {
    const auto c = currentConnection();
    if (!c) return nullptr;
    std::lock_guard lock(c->m);
    // The input error is preferred; the output error shows only when input has none.
    return c->inputError ? c->inputError : c->outputError;
}

std::string FileProviderStreamTask::peerAddress() const {
    const auto c = currentConnection();
    if (!c) return "";
    std::lock_guard lock(c->m);
    return c->peerAddress;
}

std::string FileProviderStreamTask::localAddress() const {
    const auto c = currentConnection();
    if (!c) return "";
    std::lock_guard lock(c->m);
    return c->localAddress;
}

namespace {
// Calls `dropped` when the item it travels with is destroyed without having run.
struct DropGuard {
    // Runs when the item is destroyed with ran still false: the queue was released while
    // suspended, or the task was gone when the item ran.
    std::function<void()> dropped;
    bool ran = false;
    ~DropGuard() {
        if (!ran && dropped) dropped();
    }
};
} // namespace

void FileProviderStreamTask::enqueue(std::function<void(FileProviderStreamTask&)> work, std::function<void()> dropped) {
    auto guard = std::make_shared<DropGuard>();
    guard->dropped = std::move(dropped);
    std::weak_ptr<FileProviderStreamTask> weak = weak_from_this();
    // Only a weak pointer is captured, so queued work does not keep the task alive.
    dispatch_queue_->async([weak, guard, work = std::move(work)] {
        auto self = weak.lock();
        // Returning here leaves ran false, so the drop handler still completes the caller.
        if (!self) return;
        guard->ran = true;
        work(*self);
    });
}

void FileProviderStreamTask::resume() {
    std::shared_ptr<Connection> made;
    bool resumeQueue = false;
    {
        std::lock_guard lock(mutex_);
        const State s = state_.load();
        // A connection is made on the first resume only, and never for a task already canceling or
        // completed; later calls just resume the queue.
        if (!started_ && s != State::canceling && s != State::completed) {
            started_ = true;
            made = std::make_shared<Connection>();
            connection_ = made;
        }
        if (queueSuspended_) {
            queueSuspended_ = false;
            resumeQueue = true;
        }
        if (s == State::suspended) state_.store(State::running);
    }
    if (made) {
        std::optional<TLSConfig> tls;
        // The TLS settings are copied under the mutex, with the default peer name when none was
        // set.
        if (isSecure_.load()) {
            std::lock_guard lock(mutex_);
            tls = TLSConfig{serverTrustPolicy_, peerID_, tlsPeerName_.value_or(defaultTLSPeerName()),
                            session_ ? session_->configuration().tlsCAFile : std::nullopt, tlsSessions_};
        }
        // -1 when there is no net service.
        const int listening = service_ ? service_->takeListeningSocket() : -1;
        std::weak_ptr<FileProviderStreamTask> weak = weak_from_this();
        // Counts received bytes as the connection thread reports them.
        auto onReceived = [](const std::shared_ptr<FileProviderStreamTask>& task, size_t n) {
            task->setCounter(task->countOfBytesReceived_, "countOfBytesReceived",
                             task->countOfBytesReceived_.load() + static_cast<int64_t>(n));
        };
        // A connection failure goes to the delegate as the task's completion.
        auto onFailed = [](const std::shared_ptr<FileProviderStreamTask>& task, ErrorRef error) {
            if (auto d = task->streamDelegate()) d->streamTaskDidCompleteWithError(task->session_, task, error);
        };
        // The delegate hears of the streams before anything can happen on them.
        if (auto d = streamDelegate()) d->streamTaskDidBecomeStreams(session_, shared_from_this());
        {
            // The id is stored while this lock is held, so runsOtherIOThread never sees the thread
            // without its id; the thread is detached and its end is awaited through the
            // connection.
            std::lock_guard lock(ioThreadMutex_);
            std::thread thread(serveConnection, made, weak, host_, listening,
                               service_ ? service_->expectedPeerAddress().value_or("") : std::string(), requestTimeout(),
                               tls, onReceived, onFailed);
            ioThreadId_ = thread.get_id();
            thread.detach();
        }
    }
    // The queue is resumed only after connection_ is set and the thread started, so queued work
    // finds the connection.
    if (resumeQueue) dispatch_queue_->resume();
}

void FileProviderStreamTask::suspend() {
    std::lock_guard lock(mutex_);
    // Only a running task is suspended, and the queue is suspended once however often this is
    // called.
    if (state_.load() != State::running) return;
    state_.store(State::suspended);
    if (!queueSuspended_) {
        queueSuspended_ = true;
        dispatch_queue_->suspend();
    }
}

void FileProviderStreamTask::cancel() {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(mutex_);
        const State s = state_.load();
        // A second cancel does nothing.
        if (s == State::canceling || s == State::completed) return;
        state_.store(State::canceling);
        c = connection_;
    }
    if (c) {
        {
            std::lock_guard lock(c->m);
            // The flag wakes any read or flush waiting on the condition variable at once, so the
            // close queued below can run after them.
            c->cancelled = true;
        }
        c->changed.notify_all();
    }
    enqueue([](FileProviderStreamTask& self) {
        self.closeStreams();
        self.state_.store(State::completed);
        // After closing, the task is completed and both byte counters are reset to 0.
        self.setCounter(self.countOfBytesSent_, "countOfBytesSent", 0);
        self.setCounter(self.countOfBytesReceived_, "countOfBytesReceived", 0);
    });
}

void FileProviderStreamTask::closeStreams() {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(mutex_);
        // peerID_ is cleared, so it is not reused for a later TLS setup.
        peerID_ = {};
        c = connection_;
    }
    if (!c) return;
    c->stop();
    // The thread is stopped and waited for before the SSL object and socket are freed, so it never
    // uses them after release.
    if (runsOtherIOThread()) c->waitForThreadEnd();
    {
        std::lock_guard io(c->ioMutex);
        if (c->ssl) {
            releaseSSL(c->ssl);
            c->ssl = nullptr;
        }
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
    {
        std::lock_guard lock(c->m);
        // An input already in error keeps that status; open or at-end input becomes closed.
        if (c->input == Connection::InputStatus::open || c->input == Connection::InputStatus::atEnd)
            c->input = Connection::InputStatus::closed;
        c->outputClosed = true;
    }
    c->changed.notify_all();
}

void FileProviderStreamTask::readData(int64_t minLength, int64_t maxLength, double timeout,
                                      ReadCompletionHandler completionHandler) {
    // The expiry is fixed at the call, so time spent waiting in the queue counts against the
    // time-out.
    const DispatchTime expiry = DispatchTime::now() + timeout;
    // Shared, so both the queued work and the drop handler can reach the one handler.
    auto shared = std::make_shared<ReadCompletionHandler>(std::move(completionHandler));
    enqueue([=](FileProviderStreamTask& self) { self.performRead(minLength, maxLength, expiry, *shared); },
            [shared] {
                if (*shared) (*shared)(std::nullopt, false, URLError::make(URLError::cancelled));
            });
}

void FileProviderStreamTask::performRead(int64_t minLength, int64_t maxLength, DispatchTime expiry,
                                         const ReadCompletionHandler& completionHandler) {
    const auto c = currentConnection();
    if (!c) {
        if (completionHandler) completionHandler(std::nullopt, false, URLError::make(URLError::cancelled));
        return;
    }
    std::unique_lock lock(c->m);
    bool timedOut = false;
    for (;;) {
        const size_t n = c->received.size();
        // Enough bytes end the wait, and after a time-out any bytes at all do; e.g. minLength 4
        // with 2 bytes waits, and a time-out then hands out those 2.
        if (n > 0 && (timedOut || static_cast<int64_t>(n) >= minLength)) break;
        if (n == 0 && timedOut) break;
        // A marked end hands out whatever is buffered, even fewer than minLength bytes.
        if (c->endEncountered) break;
        // The end was handed out before: nothing more can come, so the answer is ready now.
        if (n == 0 && c->input == Connection::InputStatus::atEnd) break;
        // Bytes that arrived before an error are handed out first; the error comes with the next read.
        if (c->input == Connection::InputStatus::error || c->input == Connection::InputStatus::closed || c->cancelled) {
            // Bytes that arrived before an error or close are handed out first; the error comes
            // with the next read.
            if (n > 0) break;
            const bool atEnd = c->input == Connection::InputStatus::atEnd;
            ErrorRef error = c->cancelled ? URLError::make(URLError::cancelled) : c->inputError;
            if (!error) error = URLError::make(URLError::cancelled);
            lock.unlock();
            if (completionHandler) completionHandler(std::nullopt, atEnd, error);
            return;
        }
        // Wakes on new bytes, an end, cancellation, error or close, or the expiry.
        platform::waitUntil(c->changed, lock, expiry, [&] {
            return c->received.size() != n || c->endEncountered || c->cancelled ||
                   c->input == Connection::InputStatus::error || c->input == Connection::InputStatus::closed;
        });
        timedOut = !(DispatchTime::now() < expiry);
    }
    // The end mark is cleared, so it ends only one read.
    c->endEncountered = false;
    std::optional<Data> bytes;
    const size_t n = c->received.size();
    if (n > 0) {
        // A negative maxLength takes everything; with maxLength 10 and 25 bytes buffered, 10 go
        // out and 15 stay for the next read.
        const size_t take = maxLength >= 0 && static_cast<uint64_t>(maxLength) < n ? static_cast<size_t>(maxLength) : n;
        bytes.emplace(c->received.begin(), c->received.begin() + static_cast<std::ptrdiff_t>(take));
        c->received.erase(c->received.begin(), c->received.begin() + static_cast<std::ptrdiff_t>(take));
    }
    // At end only when the input has ended and nothing is left buffered.
    const bool atEnd = c->input == Connection::InputStatus::atEnd && c->received.empty();
    ErrorRef error;
    // With no bytes the error is the time-out or the input error; an ended stream with no bytes
    // gives none of either.
    if (!bytes) error = timedOut ? URLError::make(URLError::timedOut) : c->inputError;
    lock.unlock();
    // The connection's thread may be waiting for room.
    if (bytes) c->changed.notify_all();
    if (completionHandler) completionHandler(std::move(bytes), atEnd, error);
}

// Canceling or completed tasks refuse the write at once with cancelled.
void FileProviderStreamTask::write(const Data& data, double timeout, WriteCompletionHandler completionHandler) {
    const State s = state_.load();
    if (s == State::canceling || s == State::completed) {
        if (completionHandler) completionHandler(URLError::make(URLError::cancelled));
        return;
    }
    {
        std::lock_guard lock(dataToBeSentLock_);
        // Bytes are appended at the call, so they go out in call order; a flush may also send
        // bytes of writes queued after it.
        dataToBeSent_.insert(dataToBeSent_.end(), data.begin(), data.end());
    }
    auto shared = std::make_shared<WriteCompletionHandler>(std::move(completionHandler));
    enqueue(
        [timeout, shared](FileProviderStreamTask& self) {
            // A result below 0 means failure; the connection's output error is reported, else
            // cancelled for a canceling or completed task, else cannotWriteToFile.
            const int64_t result = self.flushSendBuffer(false, timeout);
            ErrorRef error;
            if (result < 0) {
                const auto c = self.currentConnection();
                if (c) {
                    std::lock_guard lock(c->m);
                    error = c->outputError;
                }
                if (!error) {
                    const State s = self.state_.load();
                    error = URLError::make(s == State::canceling || s == State::completed ? URLError::cancelled
                                                                                          : URLError::cannotWriteToFile);
                }
            }
            if (*shared) (*shared)(error);
        },
        [shared] {
            if (*shared) (*shared)(URLError::make(URLError::cancelled));
        });
}

int64_t FileProviderStreamTask::flushSendBuffer(bool closeAfterWriting, double timeout) {
    const auto c = currentConnection();
    if (!c) return -1;
    // Flushes never interleave their sends.
    std::lock_guard flushing(flushMutex_);
    // A time-out of 0 has no overall limit, but a connection that takes nothing for the request
    // time-out is given up.
    const bool idleLimit = timeout <= 0;
    // With a time-out of 0 and a request time-out of 60 s, each successful send moves the expiry
    // 60 s ahead; a positive time-out is one overall limit.
    const double limit = idleLimit ? requestTimeout() : timeout;
    DispatchTime expiry = DispatchTime::now() + limit;
    // The first output error is kept, and the unsent bytes are dropped.
    auto failWith = [&](ErrorRef error) {
        {
            std::lock_guard lock(c->m);
            if (!c->outputError) c->outputError = error;
        }
        // What cannot be sent any more is not kept for a later write to report as sent.
        std::lock_guard lock(dataToBeSentLock_);
        dataToBeSent_.clear();
        return int64_t{-1};
    };
    {
        std::unique_lock lock(c->m);
        // Sending waits until the connection has left its connecting phase, or until cancellation,
        // stopping or the expiry.
        platform::waitUntil(c->changed, lock, expiry, [&] {
            return c->phase != Connection::Phase::connecting || c->cancelled || c->stopping;
        });
        if (c->outputError) {
            lock.unlock();
            return failWith(c->outputError);
        }
        if (c->cancelled || c->stopping || c->outputClosed) {
            lock.unlock();
            return failWith(URLError::make(URLError::cancelled));
        }
        if (c->phase == Connection::Phase::connecting) {
            lock.unlock();
            return failWith(URLError::make(URLError::timedOut));
        }
    }
    int64_t total = 0;
    for (;;) {
        Data pending;
        {
            std::lock_guard lock(dataToBeSentLock_);
            if (dataToBeSent_.empty()) break;
            // At most 256 KiB is copied out at a time, so the buffer's lock is not held during the
            // send.
            pending.assign(dataToBeSent_.begin(),
                           dataToBeSent_.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(dataToBeSent_.size(), 256 * 1024)));
        }
        ssize_t n = 0;
        short waitFor = POLLOUT;
        ErrorRef error;
        {
            std::lock_guard io(c->ioMutex);
            if (c->fd < 0) {
                error = URLError::make(URLError::cancelled);
            } else if (c->ssl) {
                if (TLSLibraryUse library; !library) {
                    error = URLError::make(URLError::cancelled);
                } else {
                    ERR_clear_error();
                    const int rc = SSL_write(c->ssl, pending.data(), static_cast<int>(pending.size()));
                    if (rc > 0) {
                        n = rc;
                    } else {
                        const int err = SSL_get_error(c->ssl, rc);
                        // OpenSSL may need the socket readable before a write can go on, so the
                        // poll below waits for that direction.
                        if (err == SSL_ERROR_WANT_WRITE) waitFor = POLLOUT;
                        else if (err == SSL_ERROR_WANT_READ) waitFor = POLLIN;
                        else error = URLError::make(URLError::secureConnectionFailed);
                        // The thread's OpenSSL error queue is emptied so a later call does not see
                        // this error.
                        ERR_clear_error();
                    }
                }
            } else {
                // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; EAGAIN,
                // EWOULDBLOCK and EINTR count as no progress and lead to a poll.
                n = ::send(c->fd, pending.data(), pending.size(), MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) n = 0;
                    else error = platform::POSIXError::fromErrno();
                }
            }
        }
        if (error) return failWith(error);
        if (n > 0) {
            {
                std::lock_guard lock(dataToBeSentLock_);
                // A partial send removes only the bytes sent; the rest go in the next round.
                dataToBeSent_.erase(dataToBeSent_.begin(), dataToBeSent_.begin() + n);
            }
            total += n;
            setCounter(countOfBytesSent_, "countOfBytesSent", countOfBytesSent_.load() + n);
            if (idleLimit) expiry = DispatchTime::now() + limit;
            continue;
        }
        // A slice of 0 means the limit has passed; otherwise the poll waits at most the slice, and
        // cancellation is checked between slices.
        const int slice = pollSlice(expiry, 100);
        if (slice == 0) return failWith(URLError::make(URLError::timedOut));
        {
            std::lock_guard lock(c->m);
            if (c->cancelled || c->stopping) return failWith(URLError::make(URLError::cancelled));
        }
        pollfd p{c->fd, waitFor, 0};
        ::poll(&p, 1, slice);
    }
    if (closeAfterWriting) {
        {
            std::lock_guard io(c->ioMutex);
            // A TLS connection sends its close notice before the write half of the socket is shut.
            if (c->ssl)
                if (TLSLibraryUse library; library) SSL_shutdown(c->ssl);
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_WR);
        }
        {
            std::lock_guard lock(c->m);
            // Later flushes see outputClosed and fail as cancelled.
            c->outputClosed = true;
        }
        shouldCloseWrite_.store(true);
        if (auto d = streamDelegate()) d->writeClosedFor(session_, shared_from_this());
    }
    return total;
}

void FileProviderStreamTask::captureStreams() {
    {
        std::lock_guard lock(mutex_);
        // Without a connection nothing is queued.
        if (!connection_) return;
    }
    enqueue([](FileProviderStreamTask& self) {
        // Pending bytes go out under the idle limit before the delegate hears of the streams.
        self.flushSendBuffer(false, 0);
        if (auto d = self.streamDelegate()) d->streamTaskDidBecomeStreams(self.session_, self.shared_from_this());
    });
}

void FileProviderStreamTask::closeWrite() {
    // Queued behind earlier writes, so their bytes are sent before the write half closes.
    enqueue([](FileProviderStreamTask& self) { self.flushSendBuffer(true, 0); });
}

void FileProviderStreamTask::closeRead(bool immediate) {
    {
        std::lock_guard lock(mutex_);
        if (!connection_) return;
    }
    enqueue([immediate](FileProviderStreamTask& self) {
        const auto c = self.currentConnection();
        {
            std::unique_lock lock(c->m);
            // Unless immediate, the close waits up to the request time-out for the input to leave
            // the open state.
            if (!immediate)
                platform::waitUntil(c->changed, lock, DispatchTime::now() + self.requestTimeout(), [&] {
                    return c->input != Connection::InputStatus::open || c->cancelled || c->stopping;
                });
            // Open or at-end input becomes closed, so later reads end with an error.
            if (c->input == Connection::InputStatus::open || c->input == Connection::InputStatus::atEnd)
                c->input = Connection::InputStatus::closed;
        }
        c->changed.notify_all();
        c->wake();
        {
            std::lock_guard io(c->ioMutex);
            // The read half of the socket is shut after the status change, so the connection
            // thread reads no more.
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
        }
        if (auto d = self.streamDelegate()) d->readClosedFor(self.session_, self.shared_from_this());
    });
}


} // namespace RiridOzizevud
