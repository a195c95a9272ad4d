#include "ostrane/smb/SMBWorker.hpp"

#include "ostrane/smb/SMBWorkerProtocol.hpp"
#include "platform/base/WorkerProgram.hpp"

#include <cerrno>
#include <csignal>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>


namespace Ostrane {

namespace {

using namespace smbworker;

// --- Process exit -----------------------------------------------------------------------------

std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exitingThread{};

void markExiting() {
    exitingThread.store(std::this_thread::get_id());
    exiting.store(true);
}

// Exit handlers run newest first, and exit tears down what was made after an older handler: so the
// mark is registered again with every worker, to run before whatever the program made since.
void markExitingFirst() { std::atexit(markExiting); }

// A thread that would return into a program that is exiting waits here for the process to go.
[[noreturn]] void parkUntilTheProcessEnds() {
    for (;;) ::pause();
}

// During exit: true on the exiting thread (which must fail at once), never returns on any other.
bool exitingHere() {
    if (!exiting.load()) return false;
    if (exitingThread.load() == std::this_thread::get_id()) return true;
    parkUntilTheProcessEnds();
}

AMSMB2Error lostError() { return AMSMB2Error(ECONNABORTED, "The SMB worker process ended"); }
AMSMB2Error exitingError() { return AMSMB2Error(ECANCELED, "Operation canceled"); }

// --- Starting --------------------------------------------------------------------------------

// Starts every worker. A worker's parent-death signal fires when the thread that started it ends,
// so they all come from this one thread, which lives as long as the process.
class Launcher {
public:
    static Launcher& shared() {
        static auto* launcher = new Launcher();  // never destroyed: its thread outlives exit handlers
        return *launcher;
    }

    template <class F>
    auto run(F work) -> decltype(work()) {
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto result = task->get_future();
        {
            std::lock_guard guard(mutex_);
            jobs_.push_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return result.get();
    }

private:
    Launcher() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

// A descriptor of ours, closed on every path.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int release() { return std::exchange(fd, -1); }
};

[[noreturn]] void throwErrno(const std::string& what, int code) {
    throw AMSMB2Error(code, what + ": " + std::generic_category().message(code));
}

// Above the numbers the worker finds them at, so that moving them there always makes a new
// descriptor (one without close-on-exec).
int raised(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, sharedBufferDescriptor + 1);
    if (moved < 0) throwErrno("Cannot start the SMB worker", errno);
    return moved;
}

}  // namespace

// --- SMBWorker -------------------------------------------------------------------------------

std::string SMBWorker::programPath() {
    static const std::string path = platform::workerProgramPath(OSTRANE_BUILD_DIR, OSTRANE_SMB_WORKER_BUILD_PATH,
                                                                OSTRANE_SMB_WORKER_FROM_LIBRARY);
    return path;
}

std::shared_ptr<SMBWorker> SMBWorker::start() {
    if (exiting.load()) throw exitingError();
    const auto program = programPath();
    if (!platform::isRunnableProgram(program)) throw AMSMB2Error(ENOENT, "The SMB worker program is missing: " + program);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throwErrno("Cannot start the SMB worker", errno);
    Descriptor ours(pair[0]);
    Descriptor theirs(pair[1]);
    Descriptor buffer(::memfd_create("ostrane-smb-read", MFD_CLOEXEC));
    if (buffer.fd < 0 || ::ftruncate(buffer.fd, static_cast<off_t>(sharedBufferSize)) != 0) {
        throwErrno("Cannot start the SMB worker", errno);
    }
    // The host only reads what the worker put there. Mapped whole at once: a page faulted in on
    // first touch costs a stream's first pass more than the copy out of it.
    void* mapped = ::mmap(nullptr, sharedBufferSize, PROT_READ, MAP_SHARED | MAP_POPULATE, buffer.fd, 0);
    if (mapped == MAP_FAILED) throwErrno("Cannot start the SMB worker", errno);
    Descriptor theirSocket(raised(theirs.fd));
    Descriptor theirBuffer(raised(buffer.fd));
    pid_t pid = -1;
    try {
        pid = Launcher::shared().run([&] {
            const auto started = platform::spawnWorkerProgram(
                program, {}, {{theirSocket.fd, socketDescriptor}, {theirBuffer.fd, sharedBufferDescriptor}});
            if (started < 0) throwErrno("Cannot start the SMB worker " + program, errno);
            return started;
        });
    } catch (...) {
        ::munmap(mapped, sharedBufferSize);
        throw;
    }
    markExitingFirst();
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::shared_ptr<SMBWorker>(new SMBWorker(pid, pidfd, ours.release(), static_cast<std::uint8_t*>(mapped)));
}

SMBWorker::SMBWorker(pid_t pid, int pidfd, int socket, std::uint8_t* sharedBuffer)
    : pid_(pid), pidfd_(pidfd), socket_(socket), sharedBuffer_(sharedBuffer) {}

SMBWorker::~SMBWorker() {
    end();
    ::close(socket_);
    ::munmap(sharedBuffer_, sharedBufferSize);
    // Reaped at once unless the process is exiting (the kill takes effect without us).
    if (!exiting.load()) {
        if (pidfd_ >= 0) {
            siginfo_t info{};
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
            }
        } else {
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

void SMBWorker::end() {
    alive_.store(false);
    // Through the pidfd, the signal can never reach another process that reused the number.
    if (pidfd_ >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    } else {
        ::kill(pid_, SIGKILL);
    }
}

bool SMBWorker::isAlive() const {
    if (!alive_.load()) return false;
    pollfd watched{socket_, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) == 0;
}

bool SMBWorker::limitReceives(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return false;  // a time-out of 0 would never end
    if (limit == receiveLimit_) return true;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval value{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return false;
    receiveLimit_ = limit;
    return true;
}

std::optional<AMSMB2Error> SMBWorker::receive(std::vector<std::uint8_t>& body, std::chrono::milliseconds limit) {
    // Progress frames may come first: each gives the answer another `limit`.
    for (;;) {
        if (auto failure = receiveFrame(body, limit, std::chrono::steady_clock::now() + limit)) return failure;
        if (!isProgress(body.data(), body.size())) return std::nullopt;
    }
}

std::optional<AMSMB2Error> SMBWorker::receiveFrame(std::vector<std::uint8_t>& body, std::chrono::milliseconds limit,
                                                   std::chrono::steady_clock::time_point deadline) {
    // The frame's header and what has come of its body are taken in one read; what came after it
    // (an answer right behind a progress frame) waits for the next frame.
    auto& frame = body;
    constexpr std::size_t header = 4;
    frame.resize(std::max(header + 256, early_.size()));
    std::copy(early_.begin(), early_.end(), frame.begin());
    std::size_t got = early_.size();
    early_.clear();
    std::size_t wanted = 0;  // the whole frame, once its header is in
    // The first sleep of a call is in the read itself: a wake-up and then one more system call cost a
    // quick answer more than waiting there. The socket's time-out bounds it; later sleeps poll for
    // what is left of the call's time.
    bool sleptInRead = false;
    answerWait_.begin();
    for (;;) {
        if (wanted == 0 && got >= header) {
            const auto length = frameLength(frame.data());
            if (!usableFrameLength(length)) {
                end();
                return lostError();
            }
            wanted = header + length;
            frame.resize(std::max(frame.size(), wanted));
        }
        if (wanted != 0 && got >= wanted) break;
        const bool awake = answerWait_.stayAwake();
        const bool sleepInRead = !awake && !sleptInRead && limitReceives(limit);
        sleptInRead = sleptInRead || sleepInRead;
        const auto count = ::recv(socket_, frame.data() + got, (wanted == 0 ? frame.size() : wanted) - got,
                                  sleepInRead ? 0 : MSG_DONTWAIT);
        if (count > 0) {
            got += static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            end();
            return lostError();
        }
        if (awake) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end();
            return AMSMB2Error(ETIMEDOUT, requestTimedOut);
        }
        pollfd ready{socket_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) < 0 && errno != EINTR) {
            end();
            return lostError();
        }
    }
    answerWait_.end();
    early_.assign(frame.begin() + static_cast<std::ptrdiff_t>(wanted), frame.begin() + static_cast<std::ptrdiff_t>(got));
    frame.resize(wanted);
    frame.erase(frame.begin(), frame.begin() + header);
    return std::nullopt;
}

SMBWorker::Reply SMBWorker::call(const std::vector<std::uint8_t>& request, std::chrono::milliseconds limit,
                                 const WhileHeld& whileHeld, int attached) {
    Reply reply;
    if (exitingHere()) {
        reply.error = exitingError();
        return reply;
    }
    std::lock_guard turn(turn_);
    if (!alive_.load()) {
        reply.error = lostError();
        return reply;
    }
    bool sent = false;
    {
        std::lock_guard write(write_);
        sent = attached >= 0 ? sendAllWithDescriptor(socket_, request.data(), request.size(), attached)
                             : sendAll(socket_, request.data(), request.size());
    }
    std::vector<std::uint8_t> body;
    if (!sent) {
        end();
        reply.error = lostError();
    } else {
        reply.error = receive(body, limit);
    }
    // Only another thread can be waiting here when exit begins: it stays here.
    if (exitingHere()) reply.error = exitingError();
    if (!reply.error) {
        auto answer = decodeAnswer(body.data(), body.size());
        if (!answer) {
            end();
            reply.error = lostError();
        } else if (answer->failed) {
            reply.error = AMSMB2Error(answer->code, answer->text);
        } else {
            reply.body = std::move(answer->fields);
        }
    }
    if (whileHeld) whileHeld(reply, sharedBuffer_);
    return reply;
}

void SMBWorker::post(const std::vector<std::uint8_t>& request) {
    if (exiting.load() || !alive_.load()) return;
    std::lock_guard write(write_);
    if (!sendAll(socket_, request.data(), request.size())) alive_.store(false);
}

}  // namespace Ostrane
