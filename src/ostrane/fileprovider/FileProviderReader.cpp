#include "ostrane/fileprovider/FileProviderReader.hpp"

#include "fileprovider/core/FileProvider.hpp"
#include "fileprovider/core/FileProviderHTTPError.hpp"
#include "fileprovider/core/HTTPFileProvider.hpp"
#include "ostrane/fileprovider/InOrderTransfer.hpp"
#include "ostrane/fileprovider/RangedDownload.hpp"
#include "platform/net/URLResponse.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace Ostrane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t largePage = 2 << 20;

bool isOtherVersion(const platform::ErrorRef& error) {
    const auto* http = dynamic_cast<const RiridOzizevud::FileProviderHTTPError*>(error.get());
    return http && http->errorCode() == RiridOzizevud::FileProviderHTTPErrorCode::preconditionFailed;
}

}  // namespace

void FileProviderReader::Room::Release::operator()(std::uint8_t* bytes) const { std::free(bytes); }

FileProviderReader::Room FileProviderReader::Room::make(std::int64_t size) {
    // Left uninitialised: every byte a read is given was written by an arrival first.
    const auto length = static_cast<std::size_t>(size);
    void* bytes = nullptr;
    if (length >= largePage && length % largePage == 0) {
        bytes = std::aligned_alloc(largePage, length);
        if (bytes) ::madvise(bytes, length, MADV_HUGEPAGE);
    } else {
        bytes = std::malloc(std::max<std::size_t>(length, 1));
    }
    if (!bytes) throw std::bad_alloc();
    return {std::unique_ptr<std::uint8_t[], Release>(static_cast<std::uint8_t*>(bytes)), size};
}

// What arrived of one request. The provider's handlers (one at a time, in order, on its queue) and
// the reader meet here, under the mutex.
struct FileProviderReader::Arrivals {
    std::mutex mutex;
    std::condition_variable moved;
    const std::int64_t length;
    // The request's room, in pieces of pieceSize (one smaller piece for a request shorter than
    // that): rooms of every request size are made of the same recycled pieces.
    std::vector<Room> room;
    // Bytes arrived, in order from the request's offset; those before `kept` went straight into a
    // read and are not in the room.
    std::int64_t filled = 0;
    std::int64_t kept = 0;
    // A read waiting for the bytes [waitedFrom, waitedTo): they are appended straight to `into`.
    Bytes* into = nullptr;
    std::int64_t waitedFrom = 0;
    std::int64_t waitedTo = 0;
    bool finished = false;
    bool misplaced = false;  // a piece came that is not where the arrived bytes end
    platform::ErrorRef error;
    // When the request was made, and when its first and last bytes came.
    const Clock::time_point asked = Clock::now();
    Clock::time_point firstByte;
    Clock::time_point lastByte;
    // How long the server took to answer, as the connection saw it: the first byte's time here
    // also holds the time the bytes waited for their turn on the client's side.
    std::optional<Clock::duration> answerDelay;
    // The answer was the whole file, not the range asked.
    bool whole = false;

    Arrivals(std::int64_t length, std::vector<Room> room) : length(length), room(std::move(room)) {}

    std::int64_t roomSize() const {
        std::int64_t size = 0;
        for (const auto& piece : room) size += piece.size;
        return size;
    }
    // Copies bytes of the request at `at` into the room, across its pieces.
    void place(std::int64_t at, const std::uint8_t* bytes, std::int64_t count) {
        while (count > 0) {
            Room& piece = room[static_cast<std::size_t>(at / pieceSize)];
            const std::int64_t within = at % pieceSize;
            const std::int64_t n = std::min(count, piece.size - within);
            std::memcpy(piece.bytes.get() + within, bytes, static_cast<std::size_t>(n));
            at += n;
            bytes += n;
            count -= n;
        }
    }
    // Appends the room's bytes [from, to) to `into`.
    void copyOut(std::int64_t from, std::int64_t to, Bytes& into) const {
        while (from < to) {
            const Room& piece = room[static_cast<std::size_t>(from / pieceSize)];
            const std::int64_t within = from % pieceSize;
            const std::int64_t n = std::min(to - from, piece.size - within);
            into.insert(into.end(), piece.bytes.get() + within, piece.bytes.get() + within + n);
            from += n;
        }
    }

    void arrive(std::int64_t at, const std::uint8_t* bytes, std::int64_t count) {
        // The waiting read is woken once it has all it waits for, not for every piece: a wake-up
        // per piece costs more than the piece's copy.
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            if (misplaced || finished) return;
            // A length is what the caller may take, not what will come: a file of unknown size
            // ends where it ends, and its room grows with what arrives.
            if (at != filled || count > length - filled) {
                misplaced = true;
                wake = true;
            } else if (count > 0) {
                if (filled == 0 || count == length - filled) {
                    const auto now = Clock::now();
                    if (filled == 0) firstByte = now;
                    if (count == length - filled) lastByte = now;
                }
                if (into && filled == waitedFrom && filled < waitedTo) {
                    const std::int64_t direct = std::min(count, waitedTo - filled);
                    into->insert(into->end(), bytes, bytes + direct);
                    filled += direct;
                    waitedFrom = filled;
                    kept = filled;
                    bytes += direct;
                    count -= direct;
                }
                if (count > 0) {
                    if (filled + count > roomSize()) grow(filled + count);
                    place(filled, bytes, count);
                    filled += count;
                }
                wake = into && (waitedFrom >= waitedTo || filled > waitedFrom);
            }
        }
        if (wake) moved.notify_all();
    }

    void answered(const std::shared_ptr<const platform::URLResponse>& response) {
        const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
        if (!http) return;
        std::lock_guard lock(mutex);
        whole = http->statusCode() == 200;
        if (http->answerDelay()) answerDelay = http->answerDelay();
    }

    bool answeredWhole() {
        std::lock_guard lock(mutex);
        return whole;
    }

    void finish(platform::ErrorRef failure) {
        {
            std::lock_guard lock(mutex);
            finished = true;
            error = std::move(failure);
        }
        moved.notify_all();
    }

    // Only a request of unknown length outgrows its room: it gains pieces, and what it holds stays
    // where it is.
    void grow(std::int64_t needed) {
        if (room.size() == 1 && room.front().size < pieceSize) {
            Room whole = Room::make(pieceSize);
            if (filled > kept)
                std::memcpy(whole.bytes.get() + kept, room.front().bytes.get() + kept, static_cast<std::size_t>(filled - kept));
            room.front() = std::move(whole);
        }
        while (roomSize() < needed) room.push_back(Room::make(pieceSize));
    }
};

struct FileProviderReader::Chunk {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::shared_ptr<Arrivals> arrivals;
    std::shared_ptr<platform::Progress> progress;

    std::int64_t end() const { return offset + length; }
};

FileProviderReader::FileProviderReader(std::shared_ptr<RiridOzizevud::FileProvider> provider, std::string path,
                                       std::int64_t size, std::chrono::milliseconds limit,
                                       std::optional<RiridOzizevud::FileVersion> version, bool wholeAnswers)
    : provider_(std::move(provider)),
      progressive_(std::dynamic_pointer_cast<RiridOzizevud::FileProviderReadWriteProgressive>(provider_) != nullptr),
      path_(std::move(path)),
      size_(size),
      limit_(limit),
      version_(std::move(version)),
      wholeAnswers_(wholeAnswers) {}

std::shared_ptr<FileProviderReader> FileProviderReader::open(std::shared_ptr<RiridOzizevud::FileProvider> provider,
                                                             std::string path, std::int64_t listedSize,
                                                             std::chrono::milliseconds limit) {
    std::int64_t size = listedSize;
    std::optional<RiridOzizevud::FileVersion> version;
    bool wholeAnswers = false;
    // Asked of HTTP servers only: elsewhere the listing is the file system's own word.
    if (auto http = std::dynamic_pointer_cast<RiridOzizevud::HTTPFileProvider>(provider)) {
        if (auto probe = bridge::probeRanges(*http, path, limit)) {
            if (probe->version.size >= 0)
                size = probe->version.size;
            version = std::move(probe->version);
            // Its byte came with the whole file.
            wholeAnswers = !probe->servesRanges && size > 1;
        }
    }
    return std::make_shared<FileProviderReader>(std::move(provider), std::move(path), size, limit, std::move(version),
                                                wholeAnswers);
}

FileProviderReader::~FileProviderReader() { dropWindow(); }

void FileProviderReader::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropWindow();
    stopInOrder();
    spare_ = std::vector<Room>();
}

FileProviderReader::ChunkRef FileProviderReader::request(std::int64_t offset, std::int64_t length) {
    auto chunk = std::make_shared<Chunk>();
    chunk->offset = offset;
    chunk->length = length;
    // Room for one chunk at most: a file of unknown size is asked for more than it may hold. The
    // pieces are all made now, so that a read copies out of them while more arrive.
    const std::int64_t roomSize = std::min(length, largestChunkSize);
    std::vector<Room> room;
    room.reserve(static_cast<std::size_t>((roomSize + pieceSize - 1) / pieceSize));
    if (roomSize < pieceSize) {
        room.push_back(Room::make(roomSize));
    } else {
        for (std::int64_t made = 0; made < roomSize; made += pieceSize) {
            if (!spare_.empty()) {
                room.push_back(std::move(spare_.back()));
                spare_.pop_back();
            } else {
                room.push_back(Room::make(pieceSize));
            }
        }
    }
    chunk->arrivals = std::make_shared<Arrivals>(length, std::move(room));
    auto progressive = std::dynamic_pointer_cast<RiridOzizevud::FileProviderReadWriteProgressive>(provider_);
    if (!progressive) {
        chunk->progress = provider_->contents(path_, offset, length,
                                              [arrivals = chunk->arrivals](std::optional<Bytes> data, platform::ErrorRef error) {
                                                  if (data) arrivals->arrive(0, data->data(), static_cast<std::int64_t>(data->size()));
                                                  arrivals->finish(std::move(error));
                                              });
        return chunk;
    }
    auto response = [arrivals = chunk->arrivals](std::shared_ptr<const platform::URLResponse> response) {
        arrivals->answered(response);
    };
    auto answered = [arrivals = chunk->arrivals](platform::ErrorRef error) { arrivals->finish(std::move(error)); };
    // Tied to the version opened: the request asks for it where its validator lets it, and the
    // answer is judged by its own validators and size before any byte of it is taken.
    auto http = version_ ? std::dynamic_pointer_cast<RiridOzizevud::HTTPFileProvider>(provider_) : nullptr;
    if (http) {
        // Its pieces come out of the connection's buffer straight into the room or the waiting read.
        auto arrive = [arrivals = chunk->arrivals, offset](std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
            arrivals->arrive(position - offset, bytes, static_cast<std::int64_t>(count));
            return true;
        };
        chunk->progress = http->receiveContents(path_, offset, length, *version_, std::move(response), std::move(arrive),
                                                std::move(answered));
        return chunk;
    }
    auto arrive = [arrivals = chunk->arrivals, offset](std::int64_t position, const Bytes& piece) {
        arrivals->arrive(position - offset, piece.data(), static_cast<std::int64_t>(piece.size()));
    };
    chunk->progress =
        progressive->contents(path_, offset, length, std::move(response), std::move(arrive), std::move(answered));
    return chunk;
}

bool FileProviderReader::take(Chunk& chunk, std::int64_t from, std::int64_t to, Bytes& into) {
    Arrivals& arrivals = *chunk.arrivals;
    std::unique_lock lock(arrivals.mutex);
    if (from < arrivals.kept) return false;
    auto lastMove = Clock::now();
    std::int64_t lastFilled = arrivals.filled;
    std::int64_t lastCount = chunk.progress ? chunk.progress->completedUnitCount() : 0;
    while (from < to) {
        if (arrivals.kept > from) {
            // Went straight into `into` while this read waited.
            from = arrivals.kept;
            continue;
        }
        if (arrivals.filled > from) {
            // What arrived is copied without the lock: the room does not move while the request's
            // length is known, and arrivals only write past what they filled.
            const std::int64_t upTo = std::min(arrivals.filled, to);
            lock.unlock();
            arrivals.copyOut(from, upTo, into);
            lock.lock();
            from = upTo;
            continue;
        }
        if (arrivals.finished || arrivals.misplaced) break;
        arrivals.into = &into;
        arrivals.waitedFrom = from;
        arrivals.waitedTo = to;
        arrivals.moved.wait_for(lock, std::min<std::chrono::milliseconds>(limit_, std::chrono::milliseconds(500)));
        arrivals.into = nullptr;
        const auto now = Clock::now();
        const std::int64_t count = chunk.progress ? chunk.progress->completedUnitCount() : 0;
        if (arrivals.filled != lastFilled || count != lastCount) {
            lastFilled = arrivals.filled;
            lastCount = count;
            lastMove = now;
        } else if (now - lastMove >= limit_) {
            break;
        }
    }
    if (from >= to) return true;
    // An answer for another version is found by its refusal, which may come after its bytes were
    // turned away.
    if (arrivals.finished && isOtherVersion(arrivals.error)) stale_ = true;
    lock.unlock();
    if (!arrivals.finished && chunk.progress) chunk.progress->cancel();
    return false;
}

std::optional<FileProviderReader::Bytes> FileProviderReader::readWhole(std::int64_t offset, std::int64_t length) {
    const ChunkRef chunk = request(offset, length);
    Arrivals& arrivals = *chunk->arrivals;
    std::unique_lock lock(arrivals.mutex);
    auto lastMove = Clock::now();
    std::int64_t lastFilled = arrivals.filled;
    while (!arrivals.finished && !arrivals.misplaced) {
        arrivals.moved.wait_for(lock, std::min<std::chrono::milliseconds>(limit_, std::chrono::milliseconds(500)));
        const auto now = Clock::now();
        if (arrivals.filled != lastFilled) {
            lastFilled = arrivals.filled;
            lastMove = now;
        } else if (now - lastMove >= limit_) {
            break;
        }
    }
    // Fewer bytes than asked inside a file of known size: the connection or the file changed
    // under us. Only a file of unknown size may end early.
    if (!arrivals.finished || arrivals.misplaced || arrivals.error || (size_ >= 0 && arrivals.filled != length)) {
        if (arrivals.finished && isOtherVersion(arrivals.error)) stale_ = true;
        const bool running = !arrivals.finished;
        lock.unlock();
        if (running && chunk->progress) chunk->progress->cancel();
        return std::nullopt;
    }
    noteAnswer(*chunk, arrivals.whole);
    lastEnd_ = offset + arrivals.filled;
    runStart_ = offset;
    Bytes out;
    out.reserve(static_cast<std::size_t>(arrivals.filled));
    arrivals.copyOut(0, arrivals.filled, out);
    return out;
}

std::int64_t FileProviderReader::windowEnd() const { return window_.empty() ? 0 : window_.back()->end(); }

std::int64_t FileProviderReader::windowStart() {
    if (window_.empty()) return 0;
    const Chunk& front = *window_.front();
    std::lock_guard lock(front.arrivals->mutex);
    return front.offset + front.arrivals->kept;
}

void FileProviderReader::fillWindow(std::int64_t end) {
    // Twice as far ahead as the reader has come in order: a few reads of a header ask for no more
    // than the window's first requests, a stream soon has chunksAhead of them under way. `end`
    // lies within the file; a size near the largest count must not overflow the sum.
    // A stream that goes on from one GET asks for nothing more here.
    if (onward_) return;
    const std::int64_t most = chunksAhead * requestSize_;
    const std::int64_t ahead = std::clamp(2 * (end - runStart_), std::min(2 * chunkSize, most), most);
    const std::int64_t target = size_ - end <= ahead ? size_ : end + ahead;
    for (std::int64_t next = windowEnd(); next < target;) {
        const std::int64_t length = std::min(requestSize_, size_ - next);
        window_.push_back(request(next, length));
        next += length;
    }
}

void FileProviderReader::popFront() {
    const ChunkRef chunk = std::move(window_.front());
    window_.pop_front();
    Arrivals& arrivals = *chunk->arrivals;
    std::unique_lock lock(arrivals.mutex);
    // Once every byte arrived, the room is no longer the provider's to write into (a piece past
    // them is refused unwritten), whether or not its answer has ended yet: a reader at full speed
    // lets its request go the moment the last byte came.
    const bool whole = !arrivals.misplaced && arrivals.filled == chunk->length && (!arrivals.finished || !arrivals.error);
    if (!whole) {
        lock.unlock();
        if (!arrivals.finished && chunk->progress) chunk->progress->cancel();
        return;
    }
    // Kept while the window and the spares together stay within what a full window of this
    // handle's requests holds.
    std::vector<Room> room = std::move(arrivals.room);
    const auto waited = arrivals.answerDelay.value_or(arrivals.firstByte - arrivals.asked);
    const auto took = arrivals.lastByte - arrivals.asked;
    noteAnswer(*chunk, arrivals.whole);
    lock.unlock();
    if (progressive_ && chunk->length == requestSize_) learn(waited, took);
    std::int64_t held = 0;
    for (const auto& spare : spare_) held += spare.size;
    for (const auto& inWindow : window_) held += inWindow->length;
    for (auto& piece : room) {
        if (piece.size != pieceSize) continue;
        held += piece.size;
        if (held > (chunksAhead + 1) * requestSize_) break;
        spare_.push_back(std::move(piece));
    }
}

void FileProviderReader::learn(Clock::duration waited, Clock::duration took) {
    // The least wait of the handle's requests is its round trip and the server's time per request:
    // a longer one met a busy moment (a new connection, a full pool, a server busy elsewhere).
    wait_ = samples_ == 0 ? waited : std::min(wait_, waited);
    ++samples_;
    // Where the round trip outlasts the bytes of a window's worth of requests, the window's
    // connections idle between requests whatever the reader does: one GET pays the round trip
    // once, in its room's memory, where larger requests would take four times that. Elsewhere the
    // window's several connections carry more than one. (A request that waited for a new
    // connection counts its extra round trips as bytes, and tells no such thing.)
    if (streamable() && chunksAhead * (took - wait_) < wait_) {
        onward_ = true;
        return;
    }
    if (samples_ < 2 || requestSize_ >= largestChunkSize) return;
    // A request that waited for a new connection (another round trip or more) tells nothing of
    // the bytes in flight.
    if (waited >= 2 * wait_) return;
    // The rest of a request's life is the time its bytes took, counted from the least wait so that
    // bytes that waited for a busy client count as theirs. One request's bytes may come in a burst
    // (they waited in flight while the client was behind), so a window's worth of requests is
    // weighed by its slowest one. The window's requests are under way at once, so the link idles
    // only where the round trip outlasts the bytes of all of them; larger requests then put more
    // in flight and pay the round trip less often. Elsewhere (a round trip of a few tens of
    // milliseconds, which the window covers on any link slower than chunksAhead requests in that
    // time) they would only cost fresh memory.
    recent_[static_cast<std::size_t>(measured_ % chunksAhead)] = took - wait_;
    if (++measured_ < chunksAhead) return;
    if (chunksAhead * *std::max_element(recent_.begin(), recent_.end()) >= wait_) return;
    requestSize_ = std::min(2 * requestSize_, largestChunkSize);
    // Larger requests are weighed afresh.
    measured_ = 0;
}

void FileProviderReader::noteAnswer(const Chunk& chunk, bool whole) {
    if (whole && version_ && size_ >= 0 && (chunk.offset > 0 || chunk.length < size_)) wholeAnswers_ = true;
}

void FileProviderReader::dropWindow() {
    for (const auto& chunk : window_)
        if (chunk->progress) chunk->progress->cancel();
    window_.clear();
}

std::int64_t FileProviderReader::heldBytes() {
    std::lock_guard lock(mutex_);
    std::int64_t held = inOrder_ ? inOrder_->heldBytes() : 0;
    for (const auto& chunk : window_) held += chunk->length;
    for (const auto& spare : spare_) held += spare.size;
    return held;
}

bool FileProviderReader::streamable() const {
    return version_ && size_ >= 0 && std::dynamic_pointer_cast<RiridOzizevud::HTTPFileProvider>(provider_);
}

void FileProviderReader::startInOrder(std::int64_t from) {
    stopInOrder();
    std::vector<Room> pieces;
    while (!spare_.empty() && pieces.size() < static_cast<std::size_t>(InOrderTransfer::roomPieces)) {
        pieces.push_back(std::move(spare_.back()));
        spare_.pop_back();
    }
    // A window's rooms are of no use from here on.
    spare_ = std::vector<Room>();
    auto http = std::dynamic_pointer_cast<RiridOzizevud::HTTPFileProvider>(provider_);
    inOrder_ = std::make_unique<InOrderTransfer>(*http, path_, from, size_, *version_, std::move(pieces), limit_);
}

void FileProviderReader::stopInOrder() {
    if (!inOrder_) return;
    auto pieces = inOrder_->close();
    inOrder_.reset();
    for (auto& piece : pieces)
        if (spare_.size() < static_cast<std::size_t>(InOrderTransfer::roomPieces)) spare_.push_back(std::move(piece));
}

std::optional<FileProviderReader::Bytes> FileProviderReader::readInOrder(std::int64_t offset, std::int64_t length,
                                                                         Bytes out) {
    dropWindow();
    const std::int64_t end = offset + length;
    if (out.empty()) out.reserve(static_cast<std::size_t>(std::min(length, maxAhead)));
    // Another GET only behind what the transfer still holds, and once more where it broke off on
    // its own (a server that dropped a connection held while the player was paused).
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::int64_t from = offset + static_cast<std::int64_t>(out.size());
        if (!inOrder_ || from < inOrder_->start()) startInOrder(from);
        if (inOrder_->take(from, end, out)) {
            lastEnd_ = end;
            return out;
        }
        if (inOrder_->otherVersion()) stale_ = true;
        const bool again = inOrder_->brokeOff() && !stale_;
        stopInOrder();
        if (!again) break;
    }
    return std::nullopt;
}

bool FileProviderReader::reachesOnward(std::int64_t offset) {
    if (!window_.empty() && offset >= windowStart() && offset < windowEnd()) return true;
    // Ahead within its room it skips what lies between; further on, a ranged request fetches less.
    if (inOrder_) return offset >= inOrder_->start() && offset - inOrder_->start() <= InOrderTransfer::roomPieces * pieceSize;
    return offset == lastEnd_;
}

std::optional<FileProviderReader::Bytes> FileProviderReader::readOnward(std::int64_t offset, std::int64_t length) {
    const std::int64_t end = offset + length;
    Bytes out;
    out.reserve(static_cast<std::size_t>(std::min(length, maxAhead)));
    while (!window_.empty() && window_.front()->end() <= offset) popFront();
    for (std::size_t i = 0; i < window_.size() && window_[i]->offset < end; ++i) {
        const ChunkRef chunk = window_[i];
        const std::int64_t from = std::max(offset, chunk->offset);
        const std::int64_t to = std::min(end, chunk->end());
        if (!take(*chunk, from - chunk->offset, to - chunk->offset, out)) {
            dropWindow();
            stopInOrder();
            return std::nullopt;
        }
    }
    while (!window_.empty() && window_.front()->end() <= end) popFront();
    if (inOrder_) spare_ = std::vector<Room>();
    if (offset + static_cast<std::int64_t>(out.size()) < end) return readInOrder(offset, length, std::move(out));
    // The GET goes on where the window ends while the reader still takes the window's bytes.
    if (!inOrder_ && !window_.empty() && windowEnd() < size_) startInOrder(windowEnd());
    lastEnd_ = end;
    return out;
}

std::optional<FileProviderReader::Bytes> FileProviderReader::read(std::int64_t offset, std::int64_t length) {
    std::lock_guard lock(mutex_);
    if (closed_ || stale_ || offset < 0 || length < 0) return std::nullopt;
    if (size_ >= 0) {
        if (offset >= size_) return Bytes{};
        length = std::min(length, size_ - offset);
    }
    if (length == 0) return Bytes{};
    // A file of unknown size is read one answer at a time, to its end.
    if (size_ < 0) return readWhole(offset, length);
    if (wholeAnswers_ && streamable()) return readInOrder(offset, length);
    run_ = offset == lastEnd_ ? run_ + 1 : 0;
    if (onward_ && streamable()) {
        if (run_ >= 2 && reachesOnward(offset)) return readOnward(offset, length);
        stopInOrder();
    }

    Bytes out;
    const bool inWindow = !window_.empty() && offset >= windowStart() && offset < windowEnd();
    if (!inWindow) {
        dropWindow();
        // Only a read that goes on from the last one starts a window; across a long round trip
        // the second one in a row starts the one GET instead.
        if (offset != lastEnd_ || onward_) {
            // Room for more than a chunk is made only as its bytes come.
            if (length > largestChunkSize) return readWhole(offset, length);
            auto chunk = request(offset, length);
            out.reserve(static_cast<std::size_t>(length));
            if (!take(*chunk, 0, length, out)) return std::nullopt;
            noteAnswer(*chunk, chunk->arrivals->answeredWhole());
            runStart_ = offset;
            lastEnd_ = offset + length;
            return out;
        }
        window_.push_back(request(offset, std::min(chunkSize, size_ - offset)));
    }
    // The reader skipped ahead within the window: what lies behind it is not wanted any more.
    while (!window_.empty() && window_.front()->end() <= offset) popFront();
    const std::int64_t end = offset + length;
    // Filled by appending, never zeroed first; a read longer than the window grows as its chunks come.
    out.reserve(static_cast<std::size_t>(std::min(length, maxAhead)));
    // Requests run ahead of the chunk being read, however long the read: a long read (or a size
    // the server overstates) never puts more than the window's requests under way at once.
    for (std::size_t i = 0; i < window_.size() && window_[i]->offset < end; ++i) {
        const ChunkRef chunk = window_[i];
        fillWindow(std::min(end, chunk->end()));
        const std::int64_t from = std::max(offset, chunk->offset);
        const std::int64_t to = std::min(end, chunk->end());
        if (!take(*chunk, from - chunk->offset, to - chunk->offset, out)) {
            dropWindow();
            return std::nullopt;
        }
    }
    // What was read to its end is let go at once: its room serves the next request.
    while (!window_.empty() && window_.front()->end() <= end) popFront();
    // The requests ahead each fetch the file from its start: later reads go on from one GET.
    if (wholeAnswers_) dropWindow();
    // The round trip outlasts a request's bytes: what lies past the window comes from one GET.
    if (onward_ && streamable() && !inOrder_) {
        const std::int64_t from = window_.empty() ? end : windowEnd();
        if (from < size_) startInOrder(from);
    }
    lastEnd_ = end;
    return out;
}

}  // namespace Ostrane
