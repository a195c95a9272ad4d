#pragma once
// Ranged reads of one open file through a provider's ranged read (its streamed form where it has
// one, which delivers pieces as they arrive), for a player that reads mostly in order. A read that
// goes on where the previous one ended starts a window of ranged requests ahead of the reader, so
// the round trip of each request is hidden behind the transfer of the ones before it; each request
// of a window asks for twice as much as the one before, up to a bound, so a long stream costs few
// requests (some servers take long over each one) while its start and a seek answer soon; a read
// elsewhere drops the window and asks for exactly its own range.
//
// A read answers the whole range asked (cut at the end of the file), empty bytes at or past the
// end, or nothing on failure: a short answer from the server is a failure, never a short success.
#include "platform/dispatch/Progress.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace RiridOzizevud {
class FileProvider;
}

namespace Ostrane {

class FileProviderReader {
public:
    using Bytes = std::vector<std::uint8_t>;

    /// How many bytes the first request of a window asks for, and the most any later one asks for.
    static constexpr std::int64_t chunkSize = 4 << 20;
    static constexpr std::int64_t largestChunkSize = 16 << 20;
    /// How many requests run ahead of the end of a read (several connections fill faster than
    /// one); with the largest chunks that holds at most (chunksAhead + 1) * largestChunkSize bytes.
    static constexpr int chunksAhead = 4;

    /// A reader of `path` whose size is the one a GET of the file states (a listing may say
    /// otherwise: lighttpd gives a link's own length while its GET serves the target), else
    /// `listedSize`, the size its attributes gave.
    static std::shared_ptr<FileProviderReader> open(std::shared_ptr<RiridOzizevud::FileProvider> provider, std::string path,
                                                    std::int64_t listedSize, std::chrono::milliseconds limit);

    /// `size` is the file's size (negative: unknown, and then an answer shorter than asked is
    /// taken as the end of the file).
    FileProviderReader(std::shared_ptr<RiridOzizevud::FileProvider> provider, std::string path, std::int64_t size,
                       std::chrono::milliseconds limit);
    ~FileProviderReader();
    FileProviderReader(const FileProviderReader&) = delete;
    FileProviderReader& operator=(const FileProviderReader&) = delete;

    /// The size reads are answered by; negative when unknown.
    std::int64_t size() const { return size_; }
    std::optional<Bytes> read(std::int64_t offset, std::int64_t length);
    /// Cancels the requests under way; later reads fail.
    void close();

private:
    struct Chunk;
    using ChunkRef = std::shared_ptr<Chunk>;

    ChunkRef request(std::int64_t offset, std::int64_t length);
    /// The chunk's bytes, whole, or none.
    const Bytes* await(Chunk& chunk);
    /// Requests chunks until the window reaches `end` plus the read-ahead.
    void fillWindow(std::int64_t end);
    void dropWindow();
    /// Takes the front chunk off the window, keeping its buffer for a later request.
    void popFront();
    std::int64_t windowEnd() const;

    const std::shared_ptr<RiridOzizevud::FileProvider> provider_;
    const std::string path_;
    const std::int64_t size_;
    const std::chrono::milliseconds limit_;

    std::mutex mutex_;  // one read at a time on a file
    bool closed_ = false;
    std::int64_t lastEnd_ = 0;  // where the previous read ended
    std::deque<ChunkRef> window_;
    std::int64_t nextChunkSize_ = chunkSize;  // what the window's next request asks for
    // Buffers of chunks read to their end, gathered into again: fresh memory for every chunk costs
    // a page fault per page, more than the copy into it. At most two of the largest chunks' worth.
    std::vector<Bytes> spare_;
};

}  // namespace Ostrane
