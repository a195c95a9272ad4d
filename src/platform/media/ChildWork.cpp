#include "platform/media/ChildWork.hpp"

#include "platform/base/WorkerProgram.hpp"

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

constexpr int workerInput = 3, workerAnswer = 4;

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int d = -1) : fd(d) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// A copy above the worker's own numbers, so that placing one there never overwrites the other,
// and a descriptor that already has its number is still made inheritable.
int raised(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, workerAnswer + 1); }

// Reads the worker's answer until it closes its end, the answer passes `most` bytes or the
// deadline passes; true only in the first case.
bool readAnswer(int from, std::size_t most, std::chrono::steady_clock::time_point deadline, std::vector<uint8_t>& got) {
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{from, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
        if (r <= 0) continue;  // time passed, or a signal
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        if (got.size() > most) return false;
    }
}

} // namespace

std::optional<std::vector<uint8_t>> runWorker(const std::string& program, const std::vector<std::string>& arguments,
                                              int input, const ChildLimits& limits) {
    int ends[2];
    if (input < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor reading(ends[0]);
    pid_t pid = -1;
    {
        Descriptor writing(ends[1]);
        Descriptor theirInput(raised(input)), theirAnswer(raised(writing.fd));
        if (theirInput.fd < 0 || theirAnswer.fd < 0) return std::nullopt;
        pid = spawnWorkerProgram(program, arguments, {{theirInput.fd, workerInput}, {theirAnswer.fd, workerAnswer}});
        if (pid < 0) return std::nullopt;
    }  // only the worker holds the writing end now: its exit ends the answer

    // Set from here, the limits count the processor time the worker used before them too. Until
    // it is reaped, its number cannot name another process.
    const auto cpu = static_cast<rlim_t>(std::max<std::chrono::seconds::rep>(1, limits.cpu.count()));
    const rlimit cpuLimit{cpu, cpu + 1}, noCore{0, 0};
    const bool limited = ::prlimit(pid, RLIMIT_CPU, &cpuLimit, nullptr) == 0 || errno == ESRCH;
    ::prlimit(pid, RLIMIT_CORE, &noCore, nullptr);

    std::vector<uint8_t> got;
    const bool ended = limited && readAnswer(reading.fd, limits.maxAnswer + sizeof(uint64_t),
                                             std::chrono::steady_clock::now() + limits.wall, got);
    // Done with or not, the worker goes now: killing one that already left only ends its zombie.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!ended || got.size() < sizeof(uint64_t)) return std::nullopt;
    uint64_t length = 0;
    std::memcpy(&length, got.data(), sizeof length);
    if (length != got.size() - sizeof length) return std::nullopt;
    got.erase(got.begin(), got.begin() + sizeof length);
    return got;
}

} // namespace platform
