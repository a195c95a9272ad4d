/*
 * Implements the three kinds of MediaInput: a regular file read with pread at offsets, a span of
 * memory, and a view over another input with byte ranges cut out. Each read goes by offset with no
 * shared position. readFully repeats read until it has every byte asked for.
 */
#include "platform/media/MediaInput.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::shared_ptr<const MediaInput> MediaInput::open(const std::string& path) {
    // An embedded NUL would cut the path short once passed as c_str, so such names are refused.
    if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
    // Not blocking: opening a named pipe for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    std::shared_ptr<MediaInput> input(new MediaInput());
    // Stored before the checks, so returning nullptr below closes the descriptor through the
    // destructor.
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

std::shared_ptr<const MediaInput> MediaInput::without(std::shared_ptr<const MediaInput> input,
                                                      const std::vector<std::pair<int64_t, int64_t>>& leftOut) {
    std::shared_ptr<MediaInput> view(new MediaInput());
    int64_t from = 0;
    const auto keep = [&](int64_t to) {
        if (to > from) {
            // Pieces are appended in order of their offset in the view, which the binary search in
            // read relies on. Example: size 100 without (10,5) and (50,20) gives pieces {0,0,10},
            // {10,15,35} and {45,70,30}, and a size of 75.
            view->pieces_.push_back({view->size_, from, to - from});
            view->size_ += to - from;
        }
    };
    for (const auto& [offset, length] : leftOut) {
        // Clamping to the current `from` and to the base size means ranges that overlap or run
        // past the end cut nothing extra.
        keep(std::clamp<int64_t>(offset, from, input->size()));
        from = std::clamp<int64_t>(offset + length, from, input->size());
    }
    keep(input->size());
    view->base_ = std::move(input);
    return view;
}

MediaInput::~MediaInput() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t MediaInput::read(int64_t offset, void* into, std::size_t count) const {
    if (offset < 0) return -1;
    if (base_) {
        // The piece holding `offset`, read up to its end (a short read is allowed).
        const auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                            [](int64_t at, const Piece& p) { return at < p.offset; });
        // upper_bound finds the first piece starting after offset, so the piece before it is the
        // only one that can hold offset. No piece before it happens only when the view has no
        // pieces.
        if (piece == pieces_.begin()) return 0;
        const Piece& p = *std::prev(piece);
        const int64_t within = offset - p.offset;
        // Offsets past the last piece read as the end.
        if (within >= p.length) return 0;
        return base_->read(p.from + within, into, static_cast<std::size_t>(std::min<int64_t>(p.length - within, static_cast<int64_t>(count))));
    }
    if (fd_ < 0) {
        if (offset >= size_) return 0;
        const auto n = static_cast<std::size_t>(std::min<int64_t>(size_ - offset, static_cast<int64_t>(count)));
        std::memcpy(into, bytes_.data() + offset, n);
        return static_cast<int64_t>(n);
    }
    // pread reads at the offset without moving the descriptor's own position, so reads at
    // different offsets do not disturb each other; a read cut short by a signal is retried.
    ssize_t n;
    do n = ::pread(fd_, into, count, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int64_t>(n);
}

bool MediaInput::readFully(int64_t offset, void* into, std::size_t count) const {
    auto* out = static_cast<uint8_t*>(into);
    while (count > 0) {
        const int64_t n = read(offset, out, count);
        // Both the end (0) and an error (-1) stop the loop with false.
        if (n <= 0) return false;
        out += n;
        offset += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace platform
