#pragma once
// Ranged reads of one open file through a provider's ranged read (its streamed form where it has
// one, which delivers pieces as they arrive), for a player that reads mostly in order. A handle's
// first read, and a read anywhere but where the previous one ended, asks for exactly its own
// range: a player that reads a header here and an index there holds no more than it asked for.
// Reads that go on where the previous one ended start a window of ranged requests ahead of the
// reader, so the round trip of each request is hidden behind the transfer of the ones before it.
// The window reaches twice as far ahead as the reader has read in order (at least two requests, at
// most chunksAhead of them).
//
// A read takes its bytes as they arrive, not once its request has ended: pieces that come while a
// read waits for them go straight into it, and the others are taken from the request's room while
// they are fresh in the processor's caches. Requests ask for chunkSize each. A handle measures each
// request it read whole: how long its answer took to come, as its connection saw it (a round trip
// and the server's time per request, without the time its bytes then waited on this side for a
// busy client), and how long its bytes took after that. The window's requests overlap, so a round
// trip is hidden while the bytes of the requests ahead last longer than it. Where the least wait
// outlasts them (weighed by the slowest of a window's worth of requests), the link idles
// between requests: later requests ask for twice as much, up to largestChunkSize, so the bytes in
// flight grow with the round trip and fewer requests pay it.
// Elsewhere (a server that answers at once, a round trip of a few tens of milliseconds that
// chunksAhead requests cover) requests stay at chunkSize and memory stays small, however fast or
// slow the reader.
//
// Every request is tied to the version of the file the handle opened (its entity tag, weak or
// strong, its date where that names a version, and its size): once the server answers for another
// version, this read and every later one fail, so a handle never gives bytes of two files.
//
// A server that answers a range with the whole file of the same version (found at open, or by any
// later answer) is read from one GET in order (InOrderTransfer): a window of requests would
// fetch the file from its start once for each.
//
// Across a long round trip a window idles each of its connections for a round trip per request,
// and each request's connection starts its transfer over. Where a request of the window waited
// for its answer longer than the bytes of a window's worth of requests take (chunksAhead times its
// own: where requests would otherwise grow), an HTTP file read in order goes on from one
// open-ended GET instead (InOrderTransfer again), as a stock client's whole-file read does: the
// round trip is paid once, the connection's window keeps growing, and the handle holds its room
// rather than a window of the largest requests. A read the transfer cannot
// reach (behind it, or further ahead than its room) asks for exactly its own range, and the stream
// starts again only at the second read in order after it, so that a header read followed by a seek
// costs a round trip each and never waits behind a transfer.
//
// A read answers the whole range asked (cut at the end of the file), empty bytes at or past the
// end, or nothing on failure: a short answer from the server is a failure, never a short success.
#include "fileprovider/core/FileVersion.hpp"
#include "platform/base/Error.hpp"
#include "platform/dispatch/Progress.hpp"

#include <array>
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

class InOrderTransfer;

class FileProviderReader {
public:
    using Bytes = std::vector<std::uint8_t>;

    /// What each request of a window asks for, and the most one asks for on a server slow to answer.
    static constexpr std::int64_t chunkSize = 4 << 20;
    static constexpr std::int64_t largestChunkSize = 16 << 20;
    /// Rooms are made of pieces of this size, recycled from one request to the next whatever its
    /// size: a request that grew takes several of the pieces its predecessors used, not fresh
    /// memory (a page fault per page) of its own, and no room is larger than the reads need.
    static constexpr std::int64_t pieceSize = 4 << 20;
    /// How many requests the window runs ahead of the one being read. A streaming handle holds at
    /// most the request being read, chunksAhead more and their spare rooms: mostHeld, 80 MiB where
    /// requests grew to their largest, 20 MiB where they did not. A handle whose reads in order
    /// stopped within their first chunkSize (a header read) holds at most 3 * chunkSize (12 MiB):
    /// the window's first requests. A handle that reads in order from one GET holds its room,
    /// InOrderTransfer::roomPieces pieces (20 MiB), and while it turns from a window to one GET
    /// the window's requests still under way besides (40 MiB at most).
    static constexpr int chunksAhead = 4;
    static constexpr std::int64_t maxAhead = chunksAhead * largestChunkSize;
    static constexpr std::int64_t mostHeld = largestChunkSize + maxAhead;

    /// A reader of `path` whose size is the one a GET of the file states (a listing may say
    /// otherwise: lighttpd gives a link's own length while its GET serves the target), else
    /// `listedSize`, the size its attributes gave; its reads are tied to the version that GET
    /// described.
    static std::shared_ptr<FileProviderReader> open(std::shared_ptr<RiridOzizevud::FileProvider> provider, std::string path,
                                                    std::int64_t listedSize, std::chrono::milliseconds limit);

    /// `size` is the file's size (negative: unknown, and then an answer shorter than asked is
    /// taken as the end of the file). With `version` (an HTTP provider's file), every request asks
    /// for that version only; `wholeAnswers` says its server answers ranges with the whole file.
    FileProviderReader(std::shared_ptr<RiridOzizevud::FileProvider> provider, std::string path, std::int64_t size,
                       std::chrono::milliseconds limit, std::optional<RiridOzizevud::FileVersion> version = std::nullopt,
                       bool wholeAnswers = false);
    ~FileProviderReader();
    FileProviderReader(const FileProviderReader&) = delete;
    FileProviderReader& operator=(const FileProviderReader&) = delete;

    /// The size reads are answered by; negative when unknown.
    std::int64_t size() const { return size_; }
    std::optional<Bytes> read(std::int64_t offset, std::int64_t length);
    /// The bytes the requests under way and the spare rooms may hold (what this handle takes of
    /// memory, give or take the read being answered).
    std::int64_t heldBytes();
    /// Cancels the requests under way; later reads fail.
    void close();

    /// Room for the bytes of one request, left unfilled until they arrive.
    struct Room {
        struct Release {
            void operator()(std::uint8_t* bytes) const;
        };
        std::unique_ptr<std::uint8_t[], Release> bytes;
        std::int64_t size = 0;

        /// Rooms of a piece or more take the processor's large pages where the system gives them:
        /// a page fault per 4 KiB of a room's first fill costs more than the bytes' copy into it.
        static Room make(std::int64_t size);
    };

private:
    struct Arrivals;
    struct Chunk;
    using ChunkRef = std::shared_ptr<Chunk>;

    ChunkRef request(std::int64_t offset, std::int64_t length);
    /// Appends the chunk's bytes [from, to) to `into` as they arrive. False when they did not all
    /// come: the request failed, ended short, answered for another version, or stood still for the
    /// limit.
    bool take(Chunk& chunk, std::int64_t from, std::int64_t to, Bytes& into);
    /// A read by one request, taken once it has ended: in a file of unknown size (which ends where
    /// its answer does) or longer than a chunk (whose room grows as its bytes come).
    std::optional<Bytes> readWhole(std::int64_t offset, std::int64_t length);
    /// A read from one GET read in order, appended to `out` (which holds the read's first bytes).
    std::optional<Bytes> readInOrder(std::int64_t offset, std::int64_t length, Bytes out = {});
    /// A read in order across a long round trip: from the window's requests still under way, then
    /// from the one GET that goes on where they end.
    std::optional<Bytes> readOnward(std::int64_t offset, std::int64_t length);
    /// Whether the one GET, or the window it follows, can give a read at `offset`.
    bool reachesOnward(std::int64_t offset);
    void startInOrder(std::int64_t from);
    void stopInOrder();
    /// HTTP reads tied to a version: they can go on from one GET.
    bool streamable() const;
    /// Learns from a request read whole whether its server answers ranges with the whole file
    /// (`whole`: its answer was a 200).
    void noteAnswer(const Chunk& chunk, bool whole);
    /// Requests chunks until the window reaches `end` plus the read-ahead.
    void fillWindow(std::int64_t end);
    void dropWindow();
    /// Takes the front chunk off the window, keeping its room for a later request and learning
    /// from its timing what later requests ask for.
    void popFront();
    /// Learns from a request of requestSize_ read whole: it `waited` for its answer and `took`
    /// until its last byte came, from when it was asked for.
    void learn(std::chrono::steady_clock::duration waited, std::chrono::steady_clock::duration took);
    std::int64_t windowEnd() const;
    /// Where the window still holds bytes a read can be given: its bytes before that went
    /// straight into reads.
    std::int64_t windowStart();

    const std::shared_ptr<RiridOzizevud::FileProvider> provider_;
    const bool progressive_;  // its pieces come as they arrive, so their timing tells the link's
    const std::string path_;
    const std::int64_t size_;
    const std::chrono::milliseconds limit_;
    const std::optional<RiridOzizevud::FileVersion> version_;

    std::mutex mutex_;  // one read at a time on a file
    bool closed_ = false;
    bool stale_ = false;         // the server has another version now
    std::int64_t lastEnd_ = -1;  // where the previous read ended; none before the first
    std::int64_t runStart_ = 0;  // where the reads in order that led to the window began
    std::deque<ChunkRef> window_;
    bool wholeAnswers_ = false;  // the server answers ranges with the whole file: reads go in order
    bool onward_ = false;        // the round trip outlasts a request's bytes: reads in order go on from one GET
    int run_ = 0;                // reads in a row that went on where the one before ended
    std::unique_ptr<InOrderTransfer> inOrder_;
    // What the window's requests after its first ask for, the least wait for an answer among the
    // samples_ requests read whole, and the time the bytes took of the last of the measured_ ones
    // of this size.
    std::int64_t requestSize_ = chunkSize;
    std::chrono::steady_clock::duration wait_{};
    int samples_ = 0;
    std::array<std::chrono::steady_clock::duration, chunksAhead> recent_{};
    int measured_ = 0;
    // Rooms of requests read to their end, filled again: fresh memory for every request costs a
    // page fault per page, more than the copy into it.
    std::vector<Room> spare_;
};

}  // namespace Ostrane
