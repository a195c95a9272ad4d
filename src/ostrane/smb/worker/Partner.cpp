/*
 * Runs a second copy of this program as a "partner" worker and talks to it as the host talks to
 * the worker. `start` spawns it with its socket end and ring memory at the descriptor numbers the
 * protocol fixes, then sends the login request. `send` marks a request as awaited, `take` splits
 * incoming bytes into frames and drops progress frames, `answered` checks without waiting, and
 * `answer` waits under a limit that each heard frame restarts. Once the partner breaks, `answered`
 * and `answer` report it broken from then on.
 */
#include "ostrane/smb/worker/Partner.hpp"

#include "platform/base/WorkerProgram.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Ostrane::smbworker {

std::unique_ptr<Partner> Partner::start(const Request& login, std::chrono::milliseconds limit) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return nullptr;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    // The host maps the memory read-only; only the partner writes the pieces of its read answers
    // into it.
    const int memory = ::memfd_create("ostrane-smb-partner", MFD_CLOEXEC);
    void* mapped = MAP_FAILED;
    if (memory >= 0 && ::ftruncate(memory, sharedBufferSize) == 0) {
        mapped = ::mmap(nullptr, sharedBufferSize, PROT_READ, MAP_SHARED, memory, 0);
    }
    pid_t process = -1;
    if (mapped != MAP_FAILED) {
        process = platform::spawnWorkerProgram(program.string(), {"partner"},
                                               {{pair[1], socketDescriptor}, {memory, sharedBufferDescriptor}});
    }
    ::close(pair[1]);
    // The host's copy of the memory descriptor can go, because the mapping keeps the memory alive.
    if (memory >= 0) ::close(memory);
    if (process < 0) {
        if (mapped != MAP_FAILED) ::munmap(mapped, sharedBufferSize);
        ::close(pair[0]);
        return nullptr;
    }
    std::unique_ptr<Partner> partner(new Partner(process, pair[0], static_cast<const std::uint8_t*>(mapped), limit));
    // The login's answer is read later through `answer()`. On a failed send, dropping `partner`
    // kills and reaps the process.
    if (!partner->send(login)) return nullptr;
    return partner;
}

Partner::~Partner() {
    ::close(socket_);
    ::kill(process_, SIGKILL);
    // Retried on EINTR so that the killed process is always reaped.
    while (::waitpid(process_, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::munmap(const_cast<std::uint8_t*>(ring_), sharedBufferSize);
}

bool Partner::send(const Request& request) {
    const auto frame = encode(request);
    if (!sendAll(socket_, frame.data(), frame.size())) return false;
    // A closeFile gets no answer, so it must not mark a request as awaited, or `answer()` would
    // wait for a frame that never comes.
    if (request.operation != Operation::closeFile) {
        waiting_ = true;
        answer_.reset();
        lastHeard_ = std::chrono::steady_clock::now();
    }
    return true;
}

void Partner::closeFile(std::uint32_t file) {
    Request close;
    close.operation = Operation::closeFile;
    close.file = file;
    send(close);
}

bool Partner::take(std::chrono::milliseconds wait) {
    pollfd ready{socket_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled < 0) return errno == EINTR;
    if (polled == 0) return true;
    std::uint8_t buffer[4096];
    const auto got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return false;
    received_.insert(received_.end(), buffer, buffer + got);
    while (received_.size() >= 4) {
        const auto length = frameLength(received_.data());
        if (!usableFrameLength(length)) return false;
        // A partial frame stays in `received_` until a later `take` brings the rest.
        if (received_.size() < 4 + std::size_t{length}) break;
        std::vector<std::uint8_t> body(received_.begin() + 4, received_.begin() + 4 + length);
        received_.erase(received_.begin(), received_.begin() + 4 + length);
        // Every frame, progress included, restarts the time-out.
        lastHeard_ = std::chrono::steady_clock::now();
        if (isProgress(body.data(), body.size())) continue;
        // An answer nobody asked for is a broken partner.
        if (!waiting_ || answer_) return false;
        answer_ = std::move(body);
    }
    return true;
}

bool Partner::answered() {
    // A partner that is gone has its answer too: none.
    if (!broken_ && !take(std::chrono::milliseconds(0))) broken_ = true;
    return broken_ || answer_.has_value();
}

std::optional<Answer> Partner::answer() {
    while (!answer_) {
        if (broken_) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastHeard_ + limit_ - std::chrono::steady_clock::now());
        // Each poll waits at most one second. The extra millisecond makes up for rounding down to
        // whole milliseconds: with 300 ms left, the poll waits 301 ms, and the next turn sees
        // nothing left and gives up.
        if (left.count() <= 0 || !take(std::min(left, std::chrono::milliseconds(1000)) + std::chrono::milliseconds(1))) {
            broken_ = true;
            return std::nullopt;
        }
    }
    // The answer is taken, so a new request may follow.
    waiting_ = false;
    auto body = std::move(*answer_);
    answer_.reset();
    return decodeAnswer(body.data(), body.size());
}

}  // namespace Ostrane::smbworker
