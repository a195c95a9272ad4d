#include "ostrane/fileprovider/FileProviderReader.hpp"

#include "fileprovider/core/FileProvider.hpp"
#include "fileprovider/core/FileProviderHTTPError.hpp"
#include "fileprovider/core/HTTPFileProvider.hpp"
#include "ostrane/fileprovider/ProviderAnswer.hpp"
#include "ostrane/fileprovider/RangedDownload.hpp"

#include <algorithm>
#include <utility>

namespace Ostrane {

using Reply = std::pair<std::optional<FileProviderReader::Bytes>, platform::ErrorRef>;

struct FileProviderReader::Chunk {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::shared_ptr<ProviderAnswer<Reply>> answer = std::make_shared<ProviderAnswer<Reply>>();
    std::shared_ptr<platform::Progress> progress;
    bool awaited = false;
    std::optional<Bytes> bytes;  // set once awaited and whole

    std::int64_t end() const { return offset + length; }
};

FileProviderReader::FileProviderReader(std::shared_ptr<RiridOzizevud::FileProvider> provider, std::string path,
                                       std::int64_t size, std::chrono::milliseconds limit,
                                       std::optional<RiridOzizevud::FileVersion> version)
    : provider_(std::move(provider)), path_(std::move(path)), size_(size), limit_(limit), version_(std::move(version)) {}

std::shared_ptr<FileProviderReader> FileProviderReader::open(std::shared_ptr<RiridOzizevud::FileProvider> provider,
                                                             std::string path, std::int64_t listedSize,
                                                             std::chrono::milliseconds limit) {
    std::int64_t size = listedSize;
    std::optional<RiridOzizevud::FileVersion> version;
    // Asked of HTTP servers only: elsewhere the listing is the file system's own word.
    if (auto http = std::dynamic_pointer_cast<RiridOzizevud::HTTPFileProvider>(provider)) {
        if (auto probe = bridge::probeRanges(*http, path, limit)) {
            if (probe->version.size >= 0)
                size = probe->version.size;
            version = std::move(probe->version);
        }
    }
    return std::make_shared<FileProviderReader>(std::move(provider), std::move(path), size, limit, std::move(version));
}

FileProviderReader::~FileProviderReader() { dropWindow(); }

void FileProviderReader::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropWindow();
    spare_ = {};
}

FileProviderReader::ChunkRef FileProviderReader::request(std::int64_t offset, std::int64_t length) {
    auto chunk = std::make_shared<Chunk>();
    chunk->offset = offset;
    chunk->length = length;
    auto progressive = std::dynamic_pointer_cast<RiridOzizevud::FileProviderReadWriteProgressive>(provider_);
    if (!progressive) {
        chunk->progress = provider_->contents(path_, offset, length,
                                              [answer = chunk->answer](std::optional<Bytes> data, platform::ErrorRef error) {
                                                  answer->set({std::move(data), std::move(error)});
                                              });
        return chunk;
    }
    // The pieces are gathered as they arrive (one at a time, in order, on the provider's queue).
    // A length is what the caller may take, not what will come (a file of unknown size ends where
    // it ends): room is made for one chunk at most, and grows with what arrives.
    auto gathered = std::make_shared<Bytes>();
    if (!spare_.empty()) {
        *gathered = std::move(spare_.back());
        spare_.pop_back();
        gathered->clear();
    }
    gathered->reserve(static_cast<std::size_t>(std::min(length, largestChunkSize)));
    // A piece that is not where the gathered bytes end fails the chunk: skipping it would make
    // the chunk short, which a file of unknown size takes for its end.
    auto misplaced = std::make_shared<bool>(false);
    auto gather = [gathered, misplaced, offset](std::int64_t position, const Bytes& piece) {
        if (*misplaced || position != offset + static_cast<std::int64_t>(gathered->size()))
            *misplaced = true;
        else
            gathered->insert(gathered->end(), piece.begin(), piece.end());
    };
    auto answered = [answer = chunk->answer, gathered, misplaced](platform::ErrorRef error) {
        const bool whole = !error && !*misplaced;
        answer->set({whole ? std::optional<Bytes>(std::move(*gathered)) : std::nullopt, std::move(error)});
    };
    // Tied to the version opened: the request asks for it where its validator lets it, and the
    // answer is judged by its own validators and size before any byte of it is taken.
    auto http = version_ ? std::dynamic_pointer_cast<RiridOzizevud::HTTPFileProvider>(provider_) : nullptr;
    if (http) {
        chunk->progress = http->contents(path_, offset, length, *version_, nullptr, std::move(gather), std::move(answered));
        return chunk;
    }
    chunk->progress = progressive->contents(path_, offset, length, nullptr, std::move(gather), std::move(answered));
    return chunk;
}

const FileProviderReader::Bytes* FileProviderReader::await(Chunk& chunk) {
    if (!chunk.awaited) {
        chunk.awaited = true;
        auto reply = chunk.answer->wait(limit_, chunk.progress);
        if (!reply) {
            if (chunk.progress) chunk.progress->cancel();
        } else if (isOtherVersion(reply->second)) {
            stale_ = true;
        } else if (!reply->second && reply->first) {
            const auto got = static_cast<std::int64_t>(reply->first->size());
            // Fewer bytes than asked inside a file of known size: the connection or the file
            // changed under us. Only a file of unknown size may end early.
            if (got == chunk.length || (size_ < 0 && got < chunk.length)) chunk.bytes = std::move(reply->first);
        }
    }
    return chunk.bytes ? &*chunk.bytes : nullptr;
}

bool FileProviderReader::isOtherVersion(const platform::ErrorRef& error) {
    const auto* http = dynamic_cast<const RiridOzizevud::FileProviderHTTPError*>(error.get());
    return http && http->errorCode() == RiridOzizevud::FileProviderHTTPErrorCode::preconditionFailed;
}

std::int64_t FileProviderReader::windowEnd() const { return window_.empty() ? 0 : window_.back()->end(); }

void FileProviderReader::fillWindow(std::int64_t end) {
    // Twice as far ahead as the reader has come in order: a few reads of a header ask for no more
    // than the window's first two requests, a stream soon has several requests of the largest
    // size under way. `end` lies within the file; a size near the largest count must not overflow
    // the sum.
    const std::int64_t ahead = std::clamp(2 * (end - runStart_), 2 * chunkSize, maxAhead);
    const std::int64_t target = size_ - end <= ahead ? size_ : end + ahead;
    for (std::int64_t next = windowEnd(); next < target;) {
        const std::int64_t length = std::min(nextChunkSize_, size_ - next);
        window_.push_back(request(next, length));
        next += length;
        nextChunkSize_ = std::min(2 * nextChunkSize_, largestChunkSize);
    }
}

void FileProviderReader::popFront() {
    const ChunkRef chunk = std::move(window_.front());
    window_.pop_front();
    if (!chunk->awaited && chunk->progress) chunk->progress->cancel();
    // Only an awaited chunk's buffer is no longer the provider's to write into.
    if (!chunk->bytes || chunk->bytes->capacity() < static_cast<std::size_t>(chunkSize)) return;
    // Kept while the window and the spares together stay within what a full window holds: a
    // stream then gathers into the same buffers throughout.
    auto held = static_cast<std::int64_t>(chunk->bytes->capacity());
    for (const auto& spare : spare_) held += static_cast<std::int64_t>(spare.capacity());
    for (const auto& inWindow : window_) held += inWindow->length;
    if (held <= mostHeld) spare_.push_back(std::move(*chunk->bytes));
}

void FileProviderReader::dropWindow() {
    for (const auto& chunk : window_)
        if (!chunk->awaited && chunk->progress) chunk->progress->cancel();
    window_.clear();
}

std::int64_t FileProviderReader::heldBytes() {
    std::lock_guard lock(mutex_);
    std::int64_t held = 0;
    for (const auto& chunk : window_) held += chunk->length;
    for (const auto& spare : spare_) held += static_cast<std::int64_t>(spare.capacity());
    return held;
}

std::optional<FileProviderReader::Bytes> FileProviderReader::read(std::int64_t offset, std::int64_t length) {
    std::lock_guard lock(mutex_);
    if (closed_ || stale_ || offset < 0 || length < 0) return std::nullopt;
    if (size_ >= 0) {
        if (offset >= size_) return Bytes{};
        length = std::min(length, size_ - offset);
    }
    if (length == 0) return Bytes{};

    const bool inWindow = !window_.empty() && offset >= window_.front()->offset && offset < windowEnd();
    if (!inWindow) {
        dropWindow();
        // Only a read that goes on from the last one, in a file of known size, starts a window.
        if (offset != lastEnd_ || size_ < 0) {
            auto chunk = request(offset, length);
            const Bytes* bytes = await(*chunk);
            if (!bytes) return std::nullopt;
            runStart_ = offset;
            lastEnd_ = offset + static_cast<std::int64_t>(bytes->size());
            return std::move(*chunk->bytes);
        }
        window_.push_back(request(offset, std::min(chunkSize, size_ - offset)));
        nextChunkSize_ = std::min(2 * chunkSize, largestChunkSize);
    }
    // The reader skipped ahead within the window: what lies behind it is not wanted any more.
    while (!window_.empty() && window_.front()->end() <= offset) popFront();
    Bytes out;
    out.reserve(static_cast<std::size_t>(std::min(length, largestChunkSize)));
    const std::int64_t end = offset + length;
    // Requests run ahead of the chunk being read, however long the read: a long read (or a size
    // the server overstates) never puts more than the window's requests under way at once.
    for (std::size_t i = 0; i < window_.size() && window_[i]->offset < end; ++i) {
        const ChunkRef chunk = window_[i];
        fillWindow(std::min(end, chunk->end()));
        const Bytes* bytes = await(*chunk);
        if (!bytes) {
            dropWindow();
            return std::nullopt;
        }
        const std::int64_t from = std::max(offset, chunk->offset) - chunk->offset;
        const std::int64_t to = std::min(end, chunk->end()) - chunk->offset;
        out.insert(out.end(), bytes->begin() + from, bytes->begin() + to);
    }
    lastEnd_ = end;
    return out;
}

}  // namespace Ostrane
