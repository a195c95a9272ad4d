// platform::URLSession: the session object, the making of its tasks and their hand-over to the engine.
#include "platform/net/URLSessionEngine.hpp"

#include "platform/fs/FilePlacement.hpp"

#include "platform/dispatch/OperationQueue.hpp"

#include <filesystem>

namespace platform {

std::string originOf(const URL& url) {
    std::string scheme = url.scheme().value_or("");
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string host = url.host().value_or("");
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int port = url.port().value_or(scheme == "https" ? 443 : 80);
    return scheme + "://" + host + ":" + std::to_string(port);
}

// The URL without user and password: those are never put on the wire unasked nor into errors.
std::optional<URL> withoutUserInfo(const URL& url) {
    // Splits the absolute string, drops user and password, and parses the rebuilt string; none
    // when either step fails, and resumeTask then leaves the transfer's url and origin unset.
    auto parts = URL::split(url.absoluteString());
    if (!parts) return std::nullopt;
    parts->user.reset();
    parts->password.reset();
    return URL::parse(parts->toString());
}

// --- Session ---------------------------------------------------------------------------------------

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             std::shared_ptr<OperationQueue> delegateQueue) {
    // A queue made here runs one operation at a time, so delegate callbacks arrive one after
    // another in the order queued.
    if (!delegateQueue) {
        delegateQueue = OperationQueue::make("URLSession.delegateQueue");
        delegateQueue->setMaxConcurrentOperationCount(1);
    }
    // The engine is given the session only once a shared_ptr owns it; weak_from_this and
    // shared_from_this used by tasks also need that ownership, so sessions come from make().
    std::shared_ptr<URLSession> session(new URLSession(std::move(configuration), std::move(delegate), std::move(delegateQueue)));
    session->engine_->session = session;
    return session;
}

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<OperationQueue> delegateQueue)
    : configuration_(std::move(configuration)), delegateQueue_(std::move(delegateQueue)) {
    engine_ = std::make_shared<URLSessionEngine>(configuration_, std::move(delegate), delegateQueue_);
}

URLSession::~URLSession() {
    // Running tasks hold the session, so none is left; the delegate is simply let go.
    {
        // Marking the engine invalid and already notified here means finishTasksAndInvalidate
        // returns at once and no invalid notice is sent; shutdown() runs after the lock is
        // released.
        std::lock_guard lock(engine_->mutex);
        engine_->invalidated = true;
        engine_->invalidNotified = true;
        engine_->delegate_.reset();
    }
    engine_->shutdown();
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const { return engine_->delegate(); }

std::optional<std::string> URLSession::sessionDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSession::setSessionDescription(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

template <class T>
std::shared_ptr<T> URLSession::makeTask(URLSessionTask::Kind kind, const URLRequest& request) {
    // Each task gets the next identifier and only a weak pointer to the session, so a task by
    // itself does not keep its session alive.
    return std::shared_ptr<T>(new T(kind, nextIdentifier_++, request, weak_from_this()));
}

namespace {
// Bodies and completions wait here from the task's making until it is resumed.
struct PendingStart {
    // Only the member matching body is filled: data for Body::data, path for Body::file, stream
    // for Body::stream; completion and receiver come from the dataTask overloads that take them.
    SessionTransfer::Body body = SessionTransfer::Body::none;
    Data data;
    std::string path;
    std::shared_ptr<InputStream> stream;
    URLSession::DataCompletionHandler completion;
    std::shared_ptr<const URLSession::BodyReceiver> receiver;
};
struct Pending {
    std::mutex mutex;
    // Keyed by the task's address; resumeTask and cancelTask take a task's start out of this map.
    std::map<const URLSessionTask*, PendingStart> starts;
    // Downloads that go into the caller's file, until they start.
    std::map<const URLSessionTask*, std::shared_ptr<PlacementFile>> into;
};
// Never destroyed: a host's thread may still start a task while its process ends and the static
// destructors run.
Pending& pending() {
    // A function-local static is initialised once even when first calls race.
    static auto* const all = new Pending;
    return *all;
}

void setPending(const URLSessionTask* task, PendingStart start) {
    auto& all = pending();
    std::lock_guard lock(all.mutex);
    // A later entry for the same task replaces the earlier one.
    all.starts[task] = std::move(start);
}

PendingStart takePending(const URLSessionTask* task) {
    auto& all = pending();
    std::lock_guard lock(all.mutex);
    // A task with no entry, such as a data task without a body, gets a default start: no body, no
    // completion, no receiver.
    PendingStart out;
    if (auto it = all.starts.find(task); it != all.starts.end()) {
        out = std::move(it->second);
        all.starts.erase(it);
    }
    return out;
}
} // namespace

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URLRequest& request) {
    auto task = makeTask<URLSessionDataTask>(URLSessionTask::Kind::data, request);
    // Only a request with an httpBody gets an entry here; without one resumeTask starts with
    // Body::none, which POST, PUT and PATCH still turn into an empty body.
    if (request.httpBody) setPending(task.get(), {SessionTransfer::Body::data, *request.httpBody, {}, nullptr, nullptr, nullptr});
    return task;
}

namespace {
// Always returns a start, even without a body, so the caller can add a completion or receiver to
// it.
PendingStart withBodyOf(const URLRequest& request) {
    PendingStart start;
    if (request.httpBody) {
        start.body = SessionTransfer::Body::data;
        start.data = *request.httpBody;
    }
    return start;
}
} // namespace

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URLRequest& request, DataCompletionHandler completionHandler) {
    auto task = makeTask<URLSessionDataTask>(URLSessionTask::Kind::data, request);
    auto start = withBodyOf(request);
    start.completion = std::move(completionHandler);
    setPending(task.get(), std::move(start));
    return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URLRequest& request, BodyReceiver receiver) {
    auto task = makeTask<URLSessionDataTask>(URLSessionTask::Kind::data, request);
    auto start = withBodyOf(request);
    // The receiver is moved into shared const storage so the transfer can hold it by shared_ptr.
    start.receiver = std::make_shared<const BodyReceiver>(std::move(receiver));
    setPending(task.get(), std::move(start));
    return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(const URLRequest& request, const Data& fromData) {
    auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::upload, request);
    setPending(task.get(), {SessionTransfer::Body::data, fromData, {}, nullptr, nullptr, nullptr});
    return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(const URLRequest& request, const URL& fromFile) {
    auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::upload, request);
    // The file is named by its path bytes; its size is read only at resume, so a change to the
    // file before then counts.
    setPending(task.get(), {SessionTransfer::Body::file, {}, fromFile.pathBytes(), nullptr, nullptr, nullptr});
    return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(const URLRequest& withStreamedRequest,
                                                             std::shared_ptr<InputStream> bodyStream) {
    auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::upload, withStreamedRequest);
    // A null stream becomes an empty data body: zero bytes are sent with a length, instead of no
    // body.
    if (bodyStream) setPending(task.get(), {SessionTransfer::Body::stream, {}, {}, std::move(bodyStream), nullptr, nullptr});
    else setPending(task.get(), {SessionTransfer::Body::data, {}, {}, nullptr, nullptr, nullptr});
    return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(const URLRequest& request) {
    auto task = makeTask<URLSessionDownloadTask>(URLSessionTask::Kind::download, request);
    if (request.httpBody) setPending(task.get(), {SessionTransfer::Body::data, *request.httpBody, {}, nullptr, nullptr, nullptr});
    return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(const URLRequest& request, std::shared_ptr<PlacementFile> into) {
    // The plain overload records any body first; the placement file goes into the separate into
    // map, leaving that body entry as it is.
    auto task = downloadTask(request);
    auto& all = pending();
    std::lock_guard lock(all.mutex);
    all.into[task.get()] = std::move(into);
    return task;
}

std::vector<std::shared_ptr<URLSessionTask>> URLSession::allTasks() const {
    std::lock_guard lock(engine_->mutex);
    // A copy taken under the lock; tasks may finish as soon as it is released.
    return {engine_->activeTasks.begin(), engine_->activeTasks.end()};
}

void URLSession::resumeTask(const std::shared_ptr<URLSessionTask>& task) {
    // Taking erases the pending start, so the body, completion and receiver move into exactly this
    // transfer.
    PendingStart start = takePending(task.get());
    auto t = std::make_shared<SessionTransfer>();
    t->engine = engine_.get();
    t->task = task;
    t->session = shared_from_this();
    t->completion = std::move(start.completion);
    t->receiver = std::move(start.receiver);
    t->body = start.body;
    t->bodyData = std::move(start.data);
    t->bodyPath = std::move(start.path);
    t->bodyStream = std::move(start.stream);
    {
        auto& all = pending();
        std::lock_guard lock(all.mutex);
        if (auto it = all.into.find(task.get()); it != all.into.end()) {
            t->into = std::move(it->second);
            all.into.erase(it);
        }
    }
    const std::string& method = task->originalRequest().httpMethod;
    if (t->body == SessionTransfer::Body::none && (method == "POST" || method == "PUT" || method == "PATCH")) {
        // Servers want a length on these methods; an absent body is an empty one.
        t->body = SessionTransfer::Body::data;
    }
    // bodySize is the byte count when known and -1 otherwise: a file whose size cannot be read, or
    // a stream that reports no length.
    switch (t->body) {
    case SessionTransfer::Body::none: break;
    case SessionTransfer::Body::data: t->bodySize = static_cast<int64_t>(t->bodyData.size()); break;
    case SessionTransfer::Body::file: {
        std::error_code ec;
        const auto size = std::filesystem::file_size(t->bodyPath, ec);
        t->bodySize = ec ? -1 : static_cast<int64_t>(size);
        break;
    }
    // bodyStream is non-null here: Body::stream is only set when uploadTask was given a stream.
    case SessionTransfer::Body::stream: t->bodySize = t->bodyStream->length().value_or(-1); break;
    }
    if (const auto& url = task->originalRequest().url) {
        // The wire URL drops user and password; they become a credential with no persistence
        // instead, with an empty password when the URL gives none. origin and firstOrigin both
        // start as the stripped URL's origin.
        t->url = withoutUserInfo(url->absoluteURL());
        if (url->user()) t->urlCredential = URLCredential(*url->user(), url->password().value_or(""), URLCredential::Persistence::none);
        if (t->url) t->origin = t->firstOrigin = originOf(*t->url);
    }
    t->current = t->url;
    t->method = method;
    // The cache's change count is taken before the request goes out, the value storeCachedResponse
    // expects as unchangedSince.
    if (engine_->config.urlCache) t->cacheChanges = engine_->config.urlCache->changes();

    bool refused = false;
    {
        // Checking invalidation and counting the task in one locked step means a task is either
        // counted in active or refused, and finishTasksAndInvalidate's check of active sees it.
        std::lock_guard lock(engine_->mutex);
        if (engine_->invalidated) refused = true;
        else {
            engine_->activeTasks.insert(task);
            ++engine_->active;
        }
    }
    auto engine = engine_;
    // A refused task was never counted in active; a task on an engine without a multi handle was,
    // and both complete through the same cancelled path.
    if (refused || !engine->multi) {
        // Not started: the task still completes, once, on the delegate queue.
        engine->command([engine, t] {
            engine->transfers[t->task.get()] = t;
            engine->complete(t, URLError::make(URLError::cancelled, t->url));
        });
        return;
    }
    // Starting runs on the engine's worker through command, as every other use of transfers here
    // does.
    engine->command([engine, t] { engine->start(t); });
}

void URLSession::resumeHeldBody(const std::shared_ptr<URLSessionTask>& task) {
    auto engine = engine_;
    auto* key = task.get();
    // On the worker: the receiver that held the body did so there, before this could be asked.
    engine->command([engine, key] {
        const auto it = engine->transfers.find(key);
        if (it == engine->transfers.end()) return;
        SessionTransfer& t = *it->second;
        // Does nothing when the body is not held, the transfer has completed, or it has no easy
        // handle, so a late or repeated call has no effect.
        if (!t.bodyHeld || t.completed || !t.easy) return;
        t.bodyHeld = false;
        t.lastActivity = Clock::now();
        // May offer the held bytes to the receiver at once, which may hold them again.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    });
}

void URLSession::cancelTask(const std::shared_ptr<URLSessionTask>& task) {
    auto engine = engine_;
    auto* key = task.get();
    bool started = false;
    {
        // started_ is read under the task's own mutex, the same one the lines below use to set it.
        std::lock_guard lock(task->mutex_);
        started = task->started_;
    }
    if (!started) {
        // Never resumed: it completes at once with cancelled, as the platform does.
        PendingStart start = takePending(key);
        auto t = std::make_shared<SessionTransfer>();
        t->engine = engine.get();
        t->task = task;
        t->session = shared_from_this();
        // Only the completion is carried over; any body or receiver taken from the pending map is
        // let go with start.
        t->completion = std::move(start.completion);
        {
            std::lock_guard lock(task->mutex_);
            // Marking it started sends a second cancelTask to engine->cancel below instead of
            // completing the task again.
            task->started_ = true;
        }
        engine->command([engine, t] {
            engine->transfers[t->task.get()] = t;
            engine->complete(t, URLError::make(URLError::cancelled, t->url));
        });
        return;
    }
    engine->command([engine, key] { engine->cancel(key, nullptr); });
}

void URLSession::finishTasksAndInvalidate() {
    bool notify = false;
    std::shared_ptr<URLSessionDelegate> d;
    {
        std::lock_guard lock(engine_->mutex);
        // A second call returns at once, so the delegate is notified at most once from here.
        if (engine_->invalidated) return;
        engine_->invalidated = true;
        // With no active tasks the delegate is copied under the lock and notified after the lock
        // is released.
        if (engine_->active == 0 && !engine_->invalidNotified) {
            engine_->invalidNotified = notify = true;
            d = engine_->delegate_;
        }
    }
    if (notify) engine_->notifyInvalid(std::move(d));
}

void URLSession::invalidateAndCancel() {
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    {
        std::lock_guard lock(engine_->mutex);
        // The tasks are copied under the engine lock and cancelled after invalidation, outside
        // that lock.
        tasks.assign(engine_->activeTasks.begin(), engine_->activeTasks.end());
    }
    finishTasksAndInvalidate();
    for (auto& task : tasks) task->cancel();
}

bool URLSession::isInvalidated() const {
    std::lock_guard lock(engine_->mutex);
    return engine_->invalidated;
}

}  // namespace platform
