// A named pipe for tests of writers that must refuse it. A writer stuck in open() on it would be
// let go by a reader; the pipe opens one for a moment when it goes, so no stuck writer outlives
// the test, and the test shows the hang instead of causing it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace testsupport {

struct NamedPipe {
    std::filesystem::path path;
    bool made = false;

    explicit NamedPipe(std::filesystem::path at) : path(std::move(at)), made(::mkfifo(path.c_str(), 0600) == 0) {}
    ~NamedPipe() {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;
};

} // namespace testsupport
