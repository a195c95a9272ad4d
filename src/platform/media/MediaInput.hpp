// platform::MediaInput — the bytes a media reader reads: a regular file opened once, or bytes held
// in memory. Every library that reads a file (FFmpeg, libheif, Exiv2, poppler) reads it through
// one such input, never by its name again: a name checked once and opened later could by then
// name a named pipe, whose open waits for a writer that never comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class MediaInput {
public:
    /// The regular file at `path` (its bytes), opened without waiting and checked through the
    /// descriptor; nullptr for anything else (a named pipe, a device, a folder) or when it cannot
    /// be opened.
    static std::shared_ptr<const MediaInput> open(const std::string& path);
    /// Bytes in memory, which must outlive the input.
    static std::shared_ptr<const MediaInput> of(std::span<const uint8_t> bytes);
    /// `input` read as if the byte ranges `leftOut` (offset and length; in order, apart) were not
    /// there. Such an input has neither descriptor nor bytes of its own.
    static std::shared_ptr<const MediaInput> without(std::shared_ptr<const MediaInput> input,
                                                     const std::vector<std::pair<int64_t, int64_t>>& leftOut);
    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    /// The size when opened (a file may change after; reads then stop where it ends).
    int64_t size() const { return size_; }
    /// Reads up to `count` bytes at `offset`: the number read, 0 at the end, -1 on an error.
    int64_t read(int64_t offset, void* into, std::size_t count) const;
    /// Reads exactly `count` bytes at `offset`; false when fewer are there.
    bool readFully(int64_t offset, void* into, std::size_t count) const;
    /// The file's descriptor (-1 for bytes in memory); only for reading at offsets.
    int descriptor() const { return fd_; }
    /// The bytes in memory (empty for a file).
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    // A part of a `without` input: `length` bytes at `offset` of what it reads, at `from` of the base.
    struct Piece {
        int64_t offset, from, length;
    };
    MediaInput() = default;
    std::shared_ptr<const MediaInput> base_;
    std::vector<Piece> pieces_;
    int fd_ = -1;
    std::span<const uint8_t> bytes_;
    int64_t size_ = 0;
};

} // namespace platform
