// platform::URLSession's delegate side: the delegate's default answers, and the one FIFO per session
// that hands responses, data and progress to the delegate queue one at a time, in order.
// GCC 12 at -O3 takes the shared block of a URL held in an optional (commit's effective URL) for
// uninitialized once the copy is inlined; the sanitizer builds check the same code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "platform/net/URLSessionEngine.hpp"

#include "platform/dispatch/OperationQueue.hpp"

namespace platform {

// --- Delegate defaults -----------------------------------------------------------------------------

void URLSessionDelegate::didBecomeInvalidWithError(const SessionRef&, const ErrorRef&) {}
void URLSessionDelegate::didReceiveChallenge(const SessionRef&, const URLAuthenticationChallenge&,
                                             ChallengeCompletionHandler completionHandler) {
    completionHandler(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
}
void URLSessionDelegate::didReceiveChallenge(const SessionRef&, const TaskRef&, const URLAuthenticationChallenge&,
                                             ChallengeCompletionHandler completionHandler) {
    completionHandler(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
}
void URLSessionDelegate::didSendBodyData(const SessionRef&, const TaskRef&, int64_t, int64_t, int64_t) {}
void URLSessionDelegate::didCompleteWithError(const SessionRef&, const TaskRef&, const ErrorRef&) {}
void URLSessionDelegate::didReceiveResponse(const SessionRef&, const DataTaskRef&,
                                            const std::shared_ptr<const URLResponse>&,
                                            std::function<void(URLSessionResponseDisposition)> completionHandler) {
    completionHandler(URLSessionResponseDisposition::allow);
}
void URLSessionDelegate::didReceiveData(const SessionRef&, const DataTaskRef&, const Data&) {}
void URLSessionDelegate::didFinishDownloadingTo(const SessionRef&, const DownloadTaskRef&, const URL&) {}
void URLSessionDelegate::didWriteData(const SessionRef&, const DownloadTaskRef&, int64_t, int64_t, int64_t) {}

// Appends the callback to the FIFO and schedules a drain on the delegate queue only when none is
// running, so callbacks run one at a time in the order posted. Captured `self` keeps the engine
// alive until that drain ends.
void URLSessionEngine::post(std::function<void()> callback) {
    bool start = false;
    {
        std::lock_guard lock(callbackMutex);
        callbacks.push_back(std::move(callback));
        // `draining` is cleared only by drain() while it holds this lock and sees an empty queue.
        // A racing post therefore either lands in the running drain or starts a new one.
        if (!draining) draining = start = true;
    }
    if (start) {
        auto self = shared_from_this();
        delegateQueue->addOperation([self] { self->drain(); });
    }
}

// Takes one callback at a time under the lock and runs it outside the lock, so a callback may post
// again without deadlocking.
void URLSessionEngine::drain() {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(callbackMutex);
            if (callbacks.empty()) {
                draining = false;
                return;
            }
            next = std::move(callbacks.front());
            callbacks.pop_front();
        }
        try {
            next();
        } catch (...) {
            // A delegate's exception must not take the session's order of callbacks down with it.
        }
    }
}

// Builds this attempt's response once (attempt() resets `committed`). It stores the response on
// the task, tells the receiver or delegate, and replays any body held back before the answer was
// known.
void URLSessionEngine::commit(SessionTransfer& t) {
    if (t.committed) return;
    t.committed = true;
    std::optional<URL> effective = t.url;
    char* eff = nullptr;
    if (t.easy && curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) {
        // If curl gives no effective URL, or it does not parse, the request's own URL stays in
        // place. A parsed one loses its user info.
        if (auto u = URL::parse(eff)) effective = withoutUserInfo(*u);
    }
    // Stamped here, on the connection's side: a delegate that is behind (or a transfer paused for
    // it) would add its own delay to the server's.
    t.response = std::make_shared<HTTPURLResponse>(effective, t.status, t.headers, Clock::now() - t.attemptStart);
    {
        std::lock_guard lock(t.task->mutex_);
        t.task->response_ = t.response;
    }
    t.task->setCounter(t.task->expectedToReceive_, "countOfBytesExpectedToReceive", t.response->expectedContentLength());
    // The receiver's answer passes through no buffer of ours that the cache could keep.
    if (t.receiver && t.receiver->response) t.receiver->response(t.response);
    // Only delegate-style data tasks with a configured cache and no receiver may be cached, and
    // only when the storage policy allows it.
    t.cacheable = !t.receiver && config.urlCache && t.task->kind() == URLSessionTask::Kind::data &&
                  URLCache::storagePolicy(t.task->originalRequest(), *t.response) != CachedURLResponse::StoragePolicy::notAllowed;
    // Download tasks and tasks with a completion handler get no didReceiveResponse.
    if (t.task->kind() != URLSessionTask::Kind::download && !t.completion) {
        auto self = shared_from_this();
        auto session = t.session;
        auto task = std::static_pointer_cast<URLSessionDataTask>(t.task);
        std::shared_ptr<const URLResponse> response = t.response;
        // Held weakly: the transfer may be gone by the time the delegate answers.
        std::weak_ptr<SessionTransfer> weak = t.weak_from_this();
        post([self, session, task, response, weak] {
            auto d = self->delegate();
            if (!d) return;
            d->didReceiveResponse(session, task, response, [self, task, weak](URLSessionResponseDisposition disposition) {
                // Any answer other than cancel leaves the transfer running. On cancel,
                // `dataRefused` stops pieces already queued from reaching didReceiveData.
                if (disposition != URLSessionResponseDisposition::cancel) return;
                if (auto t = weak.lock()) t->dataRefused = true;
                task->cancel();
            });
        });
    }
    if (!t.held.empty()) {
        Data held;
        // Swapped out first, so `t.held` is empty while write() handles the replayed bytes.
        held.swap(t.held);
        write(t, reinterpret_cast<const char*>(held.data()), held.size());
    }
}

// Hands the gathered `pending` bytes to the delegate as one piece and counts them in
// `queuedBytes`, which the delegate side lowers again.
void URLSessionEngine::flush(SessionTransfer& t) {
    // The counter shows a piece before the delegate has it.
    reportReceived(t);
    if (t.pending.empty()) return;
    Data piece;
    piece.swap(t.pending);
    const auto size = static_cast<int64_t>(piece.size());
    queuedBytes += size;
    auto self = shared_from_this();
    auto session = t.session;
    auto task = std::static_pointer_cast<URLSessionDataTask>(t.task);
    std::weak_ptr<SessionTransfer> weak = t.weak_from_this();
    post([self, session, task, weak, size, piece = std::move(piece)]() mutable {
        bool refused = false;
        // A piece that was queued before a cancel answer is still recycled and subtracted, but not
        // delivered.
        if (auto t = weak.lock()) refused = t->dataRefused.load();
        if (!refused)
            if (auto d = self->delegate()) d->didReceiveData(session, task, piece);
        self->givePiece(std::move(piece));
        const int64_t left = self->queuedBytes -= size;
        // With the 16 MiB limit, paused transfers resume once at most 8 MiB waits. The exchange
        // makes only the first callback to see the flag ask the worker to unpause.
        if (left <= kQueuedDataLimit / 2 && self->anyPaused.exchange(false)) self->command([self] { self->unpauseAll(); });
    });
}

// Reuses the most recently returned spare only if it is large enough. Otherwise it allocates a
// fresh buffer with `size` reserved.
Data URLSessionEngine::takePiece(size_t size) {
    {
        std::lock_guard lock(spareMutex);
        if (!spares.empty() && spares.back().capacity() >= size) {
            Data piece = std::move(spares.back());
            spares.pop_back();
            return piece;
        }
    }
    Data piece;
    piece.reserve(size);
    return piece;
}

void URLSessionEngine::givePiece(Data piece) {
    // Only buffers of exactly kDeliveryChunk (256 KiB) capacity are kept, and at most kSparePieces
    // of them: 16 MiB / 256 KiB = 64.
    if (piece.capacity() != kDeliveryChunk) return;
    piece.clear();
    std::lock_guard lock(spareMutex);
    if (spares.size() < kSparePieces) spares.push_back(std::move(piece));
}

// Resumes every paused transfer the worker holds.
void URLSessionEngine::unpauseAll() {
    std::vector<std::shared_ptr<SessionTransfer>> paused;
    for (auto& [key, t] : transfers)
        if (t->paused) paused.push_back(t);
    for (auto& t : paused) {
        // The second loop rechecks each transfer, since resuming earlier ones may already have
        // changed its state.
        if (!t->paused || t->completed) continue;
        t->paused = false;
        // Resetting this keeps the time spent paused from counting as idle time.
        t->lastActivity = Clock::now();
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
}

// Coalesces upload progress so that at most one report per transfer waits on the delegate queue.
// `strong` keeps the transfer alive until that report runs.
void URLSessionEngine::reportSend(SessionTransfer& t) {
    if (t.sendReportQueued.exchange(true)) return;
    auto self = shared_from_this();
    auto session = t.session;
    auto task = t.task;
    auto strong = t.shared_from_this();
    post([self, session, task, strong] {
        auto& t = strong;
        // The flag is cleared before the count is read, so bytes sent after this point queue a new
        // report instead of being lost.
        t->sendReportQueued = false;
        const int64_t total = task->countOfBytesSent();
        // Each report carries the growth since the last one. With 100 bytes reported and 300 sent,
        // the delegate hears 200 bytes out of 300. Nothing new means no call.
        const int64_t delta = total - t->reportedSent;
        if (delta <= 0) return;
        t->reportedSent = total;
        if (auto d = self->delegate()) d->didSendBodyData(session, task, delta, total, task->countOfBytesExpectedToSend());
    });
}

// Same coalescing as reportSend, for bytes written by a download task.
void URLSessionEngine::reportWrite(SessionTransfer& t) {
    if (t.writeReportQueued.exchange(true)) return;
    auto self = shared_from_this();
    auto session = t.session;
    auto task = std::static_pointer_cast<URLSessionDownloadTask>(t.task);
    auto strong = t.shared_from_this();
    post([self, session, task, strong] {
        auto& t = strong;
        t->writeReportQueued = false;
        const int64_t total = task->countOfBytesReceived();
        const int64_t delta = total - t->reportedWritten;
        if (delta <= 0) return;
        t->reportedWritten = total;
        if (auto d = self->delegate()) d->didWriteData(session, task, delta, total, task->countOfBytesExpectedToReceive());
    });
}

} // namespace platform
