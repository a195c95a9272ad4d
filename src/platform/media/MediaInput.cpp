#include "platform/media/MediaInput.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::shared_ptr<const MediaInput> MediaInput::open(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
    // Not blocking: opening a named pipe for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    std::shared_ptr<MediaInput> input(new MediaInput());
    input->fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    input->size_ = static_cast<int64_t>(st.st_size);
    return input;
}

std::shared_ptr<const MediaInput> MediaInput::of(std::span<const uint8_t> bytes) {
    std::shared_ptr<MediaInput> input(new MediaInput());
    input->bytes_ = bytes;
    input->size_ = static_cast<int64_t>(bytes.size());
    return input;
}

MediaInput::~MediaInput() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t MediaInput::read(int64_t offset, void* into, std::size_t count) const {
    if (offset < 0) return -1;
    if (fd_ < 0) {
        if (offset >= size_) return 0;
        const auto n = static_cast<std::size_t>(std::min<int64_t>(size_ - offset, static_cast<int64_t>(count)));
        std::memcpy(into, bytes_.data() + offset, n);
        return static_cast<int64_t>(n);
    }
    ssize_t n;
    do n = ::pread(fd_, into, count, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int64_t>(n);
}

bool MediaInput::readFully(int64_t offset, void* into, std::size_t count) const {
    auto* out = static_cast<uint8_t*>(into);
    while (count > 0) {
        const int64_t n = read(offset, out, count);
        if (n <= 0) return false;
        out += n;
        offset += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace platform
