// platform::URLSession's byte callbacks from libcurl: answer headers, answer bodies (into a
// download's file, a completion's buffer or the delegate's pieces) and request bodies of uploads.
#include "platform/net/URLSessionEngine.hpp"

#include "platform/fs/FilePlacement.hpp"

#include <algorithm>
#include <cstring>

namespace platform {

size_t URLSessionEngine::onHeader(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<SessionTransfer*>(user);
    const size_t n = size * count;
    t->lastActivity = Clock::now();
    std::string_view line(buffer, n);
    if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
        // A new answer begins: whatever the previous one carried is not the task's.
        const size_t sp = line.find(' ');
        int status = 0;
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
                status = status * 10 + (rest[i] - '0');
        }
        if (!t->committed) {
            // A challenge curl answers itself still names the nonce later connections may use.
            t->engine->noteChallenge(*t);
            t->status = status;
            t->headers.clear();
            t->held.clear();
        }
        return n;
    }
    if (t->committed) return n;
    const std::string_view body = trim(line);
    if (body.empty()) return n;
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        t->headers.back().second += " " + std::string(body);
        return n;
    }
    const size_t colon = body.find(':');
    if (colon == std::string_view::npos) return n;
    t->headers.emplace_back(std::string(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1))));
    return n;
}

// An answer that may still be replaced by another one: a challenge, or a redirect curl follows.
bool URLSessionEngine::mayBeReplaced(const SessionTransfer& t) {
    if (t.status == 401 || t.status == 407) return true;
    if (t.status == 400 && t.sentAhead) return true;
    if (t.status >= 300 && t.status < 400) {
        for (const auto& [k, v] : t.headers)
            if (equalsIgnoringCase(k, "Location")) return true;
    }
    return false;
}

size_t URLSessionEngine::onWrite(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<SessionTransfer*>(user);
    const size_t n = size * count;
    t->lastActivity = Clock::now();
    return t->engine->write(*t, buffer, n);
}

size_t URLSessionEngine::write(SessionTransfer& t, const char* buffer, size_t n) {
    // Bytes into Data as bytes: from char the copy goes element by element instead of as one move.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    if (!t.committed) {
        if (mayBeReplaced(t) && t.held.size() + n <= kHeldBodyLimit) {
            t.held.insert(t.held.end(), bytes, bytes + n);
            return n;
        }
        commit(t);
    }
    if (t.task->kind() == URLSessionTask::Kind::download) {
        if (t.into) {
            try {
                t.into->write(buffer, n);
            } catch (...) {
                t.writeFailed = true;
                return 0;
            }
        } else if (std::fwrite(buffer, 1, n, t.out) != n) {
            t.writeFailed = true;
            return 0;
        }
        countReceived(t, n);
        return n;
    }
    if (t.completion) {
        t.collected.insert(t.collected.end(), bytes, bytes + n);
        countReceived(t, n);
        return n;
    }
    if (t.receiver) {
        bool taken = true;
        try {
            if (t.receiver->bytes) taken = t.receiver->bytes(bytes, n);
        } catch (...) {
            // Bytes it could not take fail the task.
            return 0;
        }
        if (!taken) {
            // curl keeps these bytes and offers them again once the task's resume() unpauses it.
            t.bodyHeld = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        countReceived(t, n);
        return n;
    }
    if (queuedBytes.load() > kQueuedDataLimit) {
        // The delegate is behind: curl keeps these bytes and offers them again after unpausing.
        anyPaused = true;
        // A delegate that caught up before it could see the flag unpauses nothing: pause only
        // while a delivery still to come will see it.
        if (queuedBytes.load() > kQueuedDataLimit / 2) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    // A piece is never grown: growing copies it whole into fresh memory. One that cannot take
    // these bytes goes as it is.
    if (t.pending.size() + n > t.pending.capacity()) flush(t);
    if (t.pending.empty()) t.pending = takePiece(std::max(n, kDeliveryChunk));
    t.pending.insert(t.pending.end(), bytes, bytes + n);
    if (t.cacheable) {
        if (static_cast<int64_t>(t.cacheBody.size() + n) <= config.urlCache->maximumEntrySize()) {
            t.cacheBody.insert(t.cacheBody.end(), bytes, bytes + n);
        } else {
            t.cacheable = false;
            Data().swap(t.cacheBody);
        }
    }
    t.unreported += static_cast<int64_t>(n);
    if (t.pending.size() >= kDeliveryChunk) flush(t);
    return n;
}

void URLSessionEngine::countReceived(SessionTransfer& t, size_t n) {
    t.unreported += static_cast<int64_t>(n);
    if (t.unreported >= static_cast<int64_t>(kDeliveryChunk)) reportReceived(t);
}

void URLSessionEngine::reportReceived(SessionTransfer& t) {
    if (t.unreported == 0) return;
    const int64_t total = t.task->received_.load() + t.unreported;
    t.unreported = 0;
    t.task->setCounter(t.task->received_, "countOfBytesReceived", total);
    if (t.task->kind() == URLSessionTask::Kind::download) reportWrite(t);
}

size_t URLSessionEngine::onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<SessionTransfer*>(user);
    t->lastActivity = Clock::now();
    return t->engine->read(*t, buffer, size * count);
}

size_t URLSessionEngine::read(SessionTransfer& t, char* buffer, size_t max) {
    size_t n = 0;
    switch (t.body) {
    case SessionTransfer::Body::none: return 0;
    case SessionTransfer::Body::data:
        n = std::min(max, t.bodyData.size() - t.bodyPos);
        if (n) std::memcpy(buffer, t.bodyData.data() + t.bodyPos, n);
        t.bodyPos += n;
        break;
    case SessionTransfer::Body::file:
        n = std::fread(buffer, 1, max, t.bodyFile);
        if (n == 0 && std::ferror(t.bodyFile)) {
            t.bodyError = POSIXError::make(EIO, t.bodyPath);
            return CURL_READFUNC_ABORT;
        }
        break;
    case SessionTransfer::Body::stream: {
        const std::ptrdiff_t r = t.bodyStream->read(reinterpret_cast<uint8_t*>(buffer), max);
        if (r < 0) {
            t.bodyError = t.bodyStream->streamError();
            if (!t.bodyError) t.bodyError = URLError::make(URLError::requestBodyStreamExhausted, t.url);
            return CURL_READFUNC_ABORT;
        }
        n = static_cast<size_t>(r);
        break;
    }
    }
    // A body sent again (after a challenge or a redirect) counts only where it goes further.
    t.bodyOffset += static_cast<int64_t>(n);
    if (t.bodyOffset > t.task->sent_.load()) {
        t.task->setCounter(t.task->sent_, "countOfBytesSent", t.bodyOffset);
        reportSend(t);
    }
    return n;
}

int URLSessionEngine::onSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<SessionTransfer*>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (!t->engine->seek(*t, offset)) return CURL_SEEKFUNC_CANTSEEK;
    return CURL_SEEKFUNC_OK;
}

bool URLSessionEngine::seek(SessionTransfer& t, int64_t offset) {
    switch (t.body) {
    case SessionTransfer::Body::none: return offset == 0;
    case SessionTransfer::Body::data:
        if (static_cast<uint64_t>(offset) > t.bodyData.size()) return false;
        t.bodyPos = static_cast<size_t>(offset);
        break;
    case SessionTransfer::Body::file:
        if (!t.bodyFile || fseeko(t.bodyFile, offset, SEEK_SET) != 0) return false;
        break;
    case SessionTransfer::Body::stream:
        if (offset != 0 || !t.bodyStream->rewind()) return false;
        break;
    }
    t.bodyOffset = offset;
    return true;
}

} // namespace platform
