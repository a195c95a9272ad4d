#include "platform/media/ChildWork.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

bool writeAll(int fd, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Closes every descriptor but `keep` (sorted), so that the child holds no connection or file of
// the parent's open behind its back.
void closeAllBut(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 0;
    for (const int fd : keep) {
        if (fd < 0) continue;
        const auto k = static_cast<unsigned>(fd);
        if (k > from) ::close_range(from, k - 1, 0);
        from = k + 1;
    }
    ::close_range(from, ~0u, 0);
}

[[noreturn]] void childMain(const std::function<std::optional<std::vector<uint8_t>>()>& work, std::vector<int> keep,
                            int answer, const ChildLimits& limits) {
    // Standard input, output and error stay: libraries may write there, and must find them open.
    keep.insert(keep.end(), {0, 1, 2, answer});
    closeAllBut(std::move(keep));
    const auto cpu = static_cast<rlim_t>(std::max<std::chrono::seconds::rep>(1, limits.cpu.count()));
    const rlimit cpuLimit{cpu, cpu + 1}, noCore{0, 0};
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(SIGXCPU, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::optional<std::vector<uint8_t>> result;
    try {
        result = work();
    } catch (...) {
    }
    if (!result) ::_exit(1);
    const uint64_t length = result->size();
    ::_exit(writeAll(answer, &length, sizeof length) && writeAll(answer, result->data(), result->size()) ? 0 : 1);
}

} // namespace

std::optional<std::vector<uint8_t>> runInChild(const std::function<std::optional<std::vector<uint8_t>>()>& work,
                                               std::initializer_list<int> keep, const ChildLimits& limits) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<int> kept(keep);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        childMain(work, std::move(kept), pipe[1], limits);
    }
    ::close(pipe[1]);
    if (pid < 0) {
        ::close(pipe[0]);
        return std::nullopt;
    }

    std::vector<uint8_t> got;
    const std::size_t most = limits.maxAnswer + sizeof(uint64_t);
    const auto deadline = std::chrono::steady_clock::now() + limits.wall;
    std::vector<uint8_t> buffer(64 * 1024);
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pipe[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
        if (r <= 0) continue;  // time passed, or a signal
        const ssize_t n = ::read(pipe[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        if (got.size() > most) break;
    }
    ::close(pipe[0]);
    // Done with or not, the child goes now: killing one that already left only ends its zombie.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || got.size() < sizeof(uint64_t)) return std::nullopt;
    uint64_t length = 0;
    std::memcpy(&length, got.data(), sizeof length);
    if (length != got.size() - sizeof length) return std::nullopt;
    got.erase(got.begin(), got.begin() + sizeof length);
    return got;
}

} // namespace platform
