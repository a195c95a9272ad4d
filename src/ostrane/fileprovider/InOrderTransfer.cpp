#include "ostrane/fileprovider/InOrderTransfer.hpp"

#include "fileprovider/core/FileProviderHTTPError.hpp"
#include "fileprovider/core/HTTPFileProvider.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace Ostrane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPiece = FileProviderReader::pieceSize;
constexpr std::int64_t kRoom = InOrderTransfer::roomPieces * kPiece;

}  // namespace

// What the provider's handler (on the session's thread) and the reader share, under the mutex.
// The room is a ring: the file's byte p lies in piece (p % kRoom) / kPiece. The handler writes
// only past `end`, the reader copies only below it, so copies run without the lock.
struct InOrderTransfer::Flow {
    std::mutex mutex;
    std::condition_variable moved;
    // Made as the bytes first reach them; never moved while the transfer lasts.
    std::vector<Room> ring = std::vector<Room>(static_cast<std::size_t>(roomPieces));
    std::vector<Room> spare;
    // The room holds the file's bytes [begin, end); `end` is where the next byte arrives.
    std::int64_t begin = 0;
    std::int64_t end = 0;
    // Bytes before this are dropped as they come: a read went on past them.
    std::int64_t skipTo = 0;
    // A read waiting, with the room empty: bytes go straight into it up to `waitedTo`.
    Bytes* into = nullptr;
    std::int64_t waitedTo = 0;
    // A piece was turned away for want of room: the transfer waits for a resume.
    bool held = false;
    bool finished = false;
    bool misplaced = false;  // a piece came that is not where the arrived bytes end
    bool cancelledHere = false;
    bool closed = false;  // nothing more is placed: the room's pieces went back
    platform::ErrorRef error;

    explicit Flow(std::int64_t offset) : begin(offset), end(offset), skipTo(offset) {}

    std::int64_t free() const { return kRoom - (end - begin); }

    void place(std::int64_t at, const std::uint8_t* bytes, std::int64_t count) {
        while (count > 0) {
            Room& piece = ring[static_cast<std::size_t>((at % kRoom) / kPiece)];
            if (!piece.bytes) {
                if (!spare.empty()) {
                    piece = std::move(spare.back());
                    spare.pop_back();
                } else {
                    piece = Room::make(kPiece);
                }
            }
            const std::int64_t within = at % kPiece;
            const std::int64_t n = std::min(count, kPiece - within);
            std::memcpy(piece.bytes.get() + within, bytes, static_cast<std::size_t>(n));
            at += n;
            bytes += n;
            count -= n;
        }
    }

    void copyOut(std::int64_t from, std::int64_t to, Bytes& out) const {
        while (from < to) {
            const Room& piece = ring[static_cast<std::size_t>((from % kRoom) / kPiece)];
            const std::int64_t within = from % kPiece;
            const std::int64_t n = std::min(to - from, kPiece - within);
            out.insert(out.end(), piece.bytes.get() + within, piece.bytes.get() + within + n);
            from += n;
        }
    }

    // False turns the piece away whole, to come again once the room has space.
    bool arrive(std::int64_t at, const std::uint8_t* bytes, std::int64_t count) {
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            if (finished || misplaced || closed) return true;
            if (at != end) {
                misplaced = true;
                wake = true;
            } else {
                if (end < skipTo) {
                    const std::int64_t skipped = std::min(count, skipTo - end);
                    end += skipped;
                    begin = end;
                    bytes += skipped;
                    count -= skipped;
                }
                const std::int64_t direct = into && begin == end && end < waitedTo ? std::min(count, waitedTo - end) : 0;
                if (count - direct > free()) {
                    held = true;
                    return false;
                }
                if (direct > 0) {
                    into->insert(into->end(), bytes, bytes + direct);
                    end += direct;
                    begin = end;
                    bytes += direct;
                    count -= direct;
                }
                if (count > 0) {
                    place(end, bytes, count);
                    end += count;
                }
                // Woken once it has all it waits for, or bytes it must copy: not for every piece.
                wake = into && (end >= waitedTo || end > begin);
            }
        }
        if (wake) moved.notify_all();
        return true;
    }

    void finish(platform::ErrorRef failure) {
        {
            std::lock_guard lock(mutex);
            finished = true;
            error = std::move(failure);
        }
        moved.notify_all();
    }

    // Whether a held transfer may go on: the room has a piece's space, or is empty.
    bool releaseHold() {
        if (!held || (free() < kPiece && end > begin)) return false;
        held = false;
        return true;
    }
};

InOrderTransfer::InOrderTransfer(RiridOzizevud::HTTPFileProvider& provider, const std::string& path, std::int64_t offset,
                                 std::int64_t size, const RiridOzizevud::FileVersion& version, std::vector<Room> pieces,
                                 std::chrono::milliseconds limit)
    : flow_(std::make_shared<Flow>(offset)), limit_(limit) {
    flow_->spare = std::move(pieces);
    auto arrive = [flow = flow_](std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
        return flow->arrive(position, bytes, static_cast<std::int64_t>(count));
    };
    auto answered = [flow = flow_](platform::ErrorRef error) { flow->finish(std::move(error)); };
    progress_ = provider.receiveContents(path, offset, size - offset, version, nullptr, std::move(arrive), std::move(answered));
}

InOrderTransfer::~InOrderTransfer() {
    if (progress_) progress_->cancel();
}

std::int64_t InOrderTransfer::start() {
    std::lock_guard lock(flow_->mutex);
    return flow_->begin;
}

bool InOrderTransfer::take(std::int64_t from, std::int64_t to, Bytes& into) {
    Flow& flow = *flow_;
    std::unique_lock lock(flow.mutex);
    if (from < flow.begin) return false;
    auto lastMove = Clock::now();
    std::int64_t lastEnd = flow.end;
    // What lies before `from` is not wanted: dropped from the room, or as it comes.
    flow.begin = std::min(from, flow.end);
    flow.skipTo = std::max(flow.skipTo, from);
    while (from < to) {
        if (flow.begin > from) {
            // Went straight into `into` while this read waited.
            from = flow.begin;
            continue;
        }
        if (flow.end > from) {
            const std::int64_t upTo = std::min(flow.end, to);
            lock.unlock();
            flow.copyOut(from, upTo, into);
            lock.lock();
            flow.begin = from = upTo;
            if (flow.releaseHold()) {
                lock.unlock();
                if (progress_) progress_->resume();
                lock.lock();
            }
            continue;
        }
        if (flow.finished || flow.misplaced) break;
        const bool resume = flow.releaseHold();
        flow.into = &into;
        flow.waitedTo = to;
        if (resume) {
            lock.unlock();
            if (progress_) progress_->resume();
            lock.lock();
        }
        flow.moved.wait_for(lock, std::min<std::chrono::milliseconds>(limit_, std::chrono::milliseconds(500)));
        flow.into = nullptr;
        const auto now = Clock::now();
        if (flow.end != lastEnd) {
            lastEnd = flow.end;
            lastMove = now;
        } else if (now - lastMove >= limit_) {
            break;
        }
    }
    if (from >= to) return true;
    const bool running = !flow.finished;
    if (running) flow.cancelledHere = true;
    lock.unlock();
    if (running && progress_) progress_->cancel();
    return false;
}

bool InOrderTransfer::otherVersion() {
    std::lock_guard lock(flow_->mutex);
    const auto* http = dynamic_cast<const RiridOzizevud::FileProviderHTTPError*>(flow_->error.get());
    return flow_->finished && http && http->errorCode() == RiridOzizevud::FileProviderHTTPErrorCode::preconditionFailed;
}

bool InOrderTransfer::brokeOff() {
    std::lock_guard lock(flow_->mutex);
    if (!flow_->finished || !flow_->error || flow_->cancelledHere || flow_->misplaced) return false;
    // Not a time-out: a silent server costs its limit once.
    const auto* url = dynamic_cast<const platform::URLError*>(flow_->error.get());
    return url && url->code() == platform::URLError::networkConnectionLost;
}

std::int64_t InOrderTransfer::heldBytes() {
    std::lock_guard lock(flow_->mutex);
    std::int64_t held = 0;
    for (const auto& piece : flow_->ring) held += piece.size;
    for (const auto& piece : flow_->spare) held += piece.size;
    return held;
}

std::vector<InOrderTransfer::Room> InOrderTransfer::close() {
    if (progress_) progress_->cancel();
    std::lock_guard lock(flow_->mutex);
    flow_->cancelledHere = true;
    // Pieces that come until the cancel reaches the session's thread are dropped unplaced.
    flow_->closed = true;
    std::vector<Room> pieces = std::move(flow_->spare);
    for (auto& piece : flow_->ring)
        if (piece.bytes) pieces.push_back(std::move(piece));
    return pieces;
}

}  // namespace Ostrane
