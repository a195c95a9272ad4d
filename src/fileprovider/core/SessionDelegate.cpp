/*
 * Keeps process-wide tables of task callbacks (completion, download, data, response), keyed by
 * session description and then task identifier, and a delegate that routes URL session events to
 * them. A session's tables must first be created with addSessionHandlerTables; until then, and
 * after didBecomeInvalidWithError, every set call returns false. When a task ends, all its entries
 * are removed, and its completion closure is called unless the task is a download that ended
 * without error. The delegate also mirrors task byte counts onto Progress objects through
 * observers, reports transfer fractions to the provider with dispatchToMainQueue, and answers
 * authentication challenges with the provider's credential only for the provider's own server.
 */
#include "fileprovider/core/SessionDelegate.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/data/JSON.hpp"
#include "platform/text/Strings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace RiridOzizevud {

namespace {

// One mutex guards all four maps, so sessionHandlerCounts reads the four counts as a single
// consistent snapshot.
struct HandlerTables {
    std::mutex mutex;
    std::map<std::string, TaskHandlerTable<TaskCompletionHandler>> completion;
    std::map<std::string, TaskHandlerTable<TaskDownloadHandler>> download;
    std::map<std::string, TaskHandlerTable<TaskDataHandler>> data;
    std::map<std::string, TaskHandlerTable<TaskResponseHandler>> response;
};

// Never destroyed: closures in it may outlive main's return on other threads.
HandlerTables& tables() {
    // A function-local static is initialised once even when first called from several threads, so
    // every caller gets the same tables.
    static HandlerTables* t = new HandlerTables;
    return *t;
}

// Stores or replaces a task's handler only for a session that was added, and returns false
// otherwise.
template <class Handler>
bool setEntry(std::map<std::string, TaskHandlerTable<Handler>>& table, const std::string& session, uint64_t task,
              Handler handler) {
    // The old closure (if any) is destroyed after the lock is released.
    Handler old;
    {
        std::lock_guard lock(tables().mutex);
        auto it = table.find(session);
        if (it == table.end()) return false;
        // operator[] creates an empty slot for a new task id; the previous closure is moved into
        // `old` and destroyed when the function returns, after the non-recursive mutex is
        // released, so its destruction can call back into these functions without deadlocking.
        auto& slot = it->second[task];
        old = std::move(slot);
        slot = std::move(handler);
    }
    return true;
}

// Hands the whole per-task table to the caller, so its closures are destroyed after the lock is
// released; returns nullopt when the session was never added or was already removed.
template <class Handler>
std::optional<TaskHandlerTable<Handler>> removeSession(std::map<std::string, TaskHandlerTable<Handler>>& table,
                                                       const std::string& session) {
    std::lock_guard lock(tables().mutex);
    auto it = table.find(session);
    if (it == table.end()) return std::nullopt;
    auto out = std::move(it->second);
    table.erase(it);
    return out;
}

// The handler is moved out and returned rather than destroyed here, so the caller can invoke it
// after unlocking, as didCompleteWithError does.
template <class Handler>
std::optional<Handler> removeTask(std::map<std::string, TaskHandlerTable<Handler>>& table, const std::string& session,
                                  uint64_t task) {
    std::lock_guard lock(tables().mutex);
    auto it = table.find(session);
    if (it == table.end()) return std::nullopt;
    auto entry = it->second.find(task);
    if (entry == it->second.end()) return std::nullopt;
    auto out = std::move(entry->second);
    it->second.erase(entry);
    return out;
}

// Takes no lock: callers must already hold tables().mutex, as sessionHandlerCounts does.
template <class Handler>
std::optional<size_t> countOf(const std::map<std::string, TaskHandlerTable<Handler>>& table, const std::string& session) {
    auto it = table.find(session);
    if (it == table.end()) return std::nullopt;
    return it->second.size();
}

// The task description's JSON object; no value when absent or not an object.
std::optional<nlohmann::json> descriptionObject(const platform::URLSessionTask& task) {
    // A missing description gives no value, and so does text that does not parse or that parses to
    // an array or scalar.
    const auto text = task.taskDescription();
    if (!text) return std::nullopt;
    auto j = platform::JSON::parse(*text);
    if (j && j->is_object()) return j;
    return std::nullopt;
}

// Only JSON integers count: {"uploadedBytes": 1.5} or {"uploadedBytes": "100"} gives nullopt, and
// callers then fall back to their defaults.
std::optional<int64_t> integerMember(const std::optional<nlohmann::json>& object, const char* key) {
    if (!object) return std::nullopt;
    auto it = object->find(key);
    if (it == object->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

// Without a date stored under startingTimeKey, callers compute no rates.
std::optional<platform::Date> startDate(const platform::Progress& progress) {
    const auto value = progress.userInfoObject(startingTimeKey);
    if (!value) return std::nullopt;
    return value->dateValue();
}

// Throughput and time remaining from the bytes done since the operation started.
void storeRates(platform::Progress& progress, const platform::Date& start, int64_t done, int64_t remaining,
                bool remainingKnown) {
    // `!(elapsed > 0)` also rejects NaN. Example: 5,000,000 bytes over 10 s gives 500,000 B/s, and
    // 2,500,000 bytes remaining give 5 s.
    const double elapsed = platform::Date().timeIntervalSince(start);
    if (!(elapsed > 0)) return;
    const double throughput = static_cast<double>(done) / elapsed;
    progress.setUserInfoObject(platform::Value(throughput), platform::Progress::throughputKey);
    if (remainingKnown && throughput > 0)
        progress.setUserInfoObject(platform::Value(static_cast<double>(remaining) / throughput),
                                   platform::Progress::estimatedTimeRemainingKey);
}

// Whether a challenge comes from the server the provider's credential is for: the base URL's
// scheme, host and port. Another server (a redirect's target, an upload host) gets nothing.
bool isOwnSpace(const platform::URLProtectionSpace& space, const std::optional<platform::URL>& base) {
    // No base URL or no host means no own server, so the challenge gets default handling.
    if (!base || !base->host()) return false;
    const std::string scheme = platform::lowercased(base->scheme().value_or(""));
    const int port = base->port().value_or(scheme == "https" ? 443 : 80);
    return platform::lowercased(space.protocol_) == scheme &&
           platform::lowercased(space.host) == platform::lowercased(*base->host()) && space.port == port;
}

// Sets a count that never runs back.
void advance(platform::Progress& progress, int64_t count) {
    // Late or out-of-order observer callbacks therefore never move the count backwards.
    if (count > progress.completedUnitCount()) progress.setCompletedUnitCount(count);
}

// The whole body sent is not yet the file on the server: until the answer says so, an upload's
// progress stops one unit short of its total.
int64_t belowTotal(const platform::Progress& progress, int64_t count) {
    // With a total of 1000, a count of 1000 or 1200 gives 999, while 500 stays 500. A total of 0
    // or less leaves the count unchanged.
    const int64_t total = progress.totalUnitCount();
    return total > 0 && count >= total ? total - 1 : count;
}

} // namespace

// operator[] creates the session's entries. An existing session's tables are swapped into the
// locals, which leaves the session empty. The locals are declared before the lock_guard, so they
// are destroyed after it unlocks.
void addSessionHandlerTables(const std::string& sessionDescription) {
    // Replaced tables are destroyed outside the lock: their closures may hold providers.
    TaskHandlerTable<TaskCompletionHandler> c;
    TaskHandlerTable<TaskDownloadHandler> d;
    TaskHandlerTable<TaskDataHandler> da;
    TaskHandlerTable<TaskResponseHandler> r;
    std::lock_guard lock(tables().mutex);
    c.swap(tables().completion[sessionDescription]);
    d.swap(tables().download[sessionDescription]);
    da.swap(tables().data[sessionDescription]);
    r.swap(tables().response[sessionDescription]);
}

// False when s has no tables, either because addSessionHandlerTables was never called or because
// the session became invalid.
bool setTaskCompletionHandler(const std::string& s, uint64_t t, TaskCompletionHandler h) { return setEntry(tables().completion, s, t, std::move(h)); }
bool setTaskDownloadHandler(const std::string& s, uint64_t t, TaskDownloadHandler h) { return setEntry(tables().download, s, t, std::move(h)); }
bool setTaskDataHandler(const std::string& s, uint64_t t, TaskDataHandler h) { return setEntry(tables().data, s, t, std::move(h)); }
bool setTaskResponseHandler(const std::string& s, uint64_t t, TaskResponseHandler h) { return setEntry(tables().response, s, t, std::move(h)); }

std::optional<TaskHandlerTable<TaskCompletionHandler>> removeSessionCompletionHandlers(const std::string& s) { return removeSession(tables().completion, s); }
std::optional<TaskHandlerTable<TaskDownloadHandler>> removeSessionDownloadHandlers(const std::string& s) { return removeSession(tables().download, s); }
std::optional<TaskHandlerTable<TaskDataHandler>> removeSessionDataHandlers(const std::string& s) { return removeSession(tables().data, s); }
std::optional<TaskHandlerTable<TaskResponseHandler>> removeSessionResponseHandlers(const std::string& s) { return removeSession(tables().response, s); }

std::optional<TaskCompletionHandler> removeTaskCompletionHandler(const std::string& s, uint64_t t) { return removeTask(tables().completion, s, t); }
std::optional<TaskDataHandler> removeTaskDataHandler(const std::string& s, uint64_t t) { return removeTask(tables().data, s, t); }
std::optional<TaskDownloadHandler> removeTaskDownloadHandler(const std::string& s, uint64_t t) { return removeTask(tables().download, s, t); }
std::optional<TaskResponseHandler> removeTaskResponseHandler(const std::string& s, uint64_t t) { return removeTask(tables().response, s, t); }

// Copies the handler under the lock and leaves it in place, because data arrives many times per
// task; the copy is invoked after unlocking.
std::optional<TaskDataHandler> taskDataHandler(const std::string& s, uint64_t t) {
    std::lock_guard lock(tables().mutex);
    auto it = tables().data.find(s);
    if (it == tables().data.end()) return std::nullopt;
    auto entry = it->second.find(t);
    if (entry == it->second.end()) return std::nullopt;
    return entry->second;
}

// Each count is nullopt when that table has no entry for the session.
SessionHandlerCounts sessionHandlerCounts(const std::string& s) {
    std::lock_guard lock(tables().mutex);
    return {countOf(tables().completion, s), countOf(tables().download, s), countOf(tables().data, s),
            countOf(tables().response, s)};
}

// --- SessionDelegate ------------------------------------------------------------------------------

SessionDelegate::SessionDelegate(const std::shared_ptr<FileProviderOperations>& fileProvider)
    : fileProvider_(fileProvider), credential_(fileProvider ? fileProvider->credential() : std::nullopt) {}

// Returns a copy taken under credentialLock_, so a concurrent setCredential is never seen
// half-written.
std::optional<platform::URLCredential> SessionDelegate::credential() const {
    std::lock_guard lock(credentialLock_);
    return credential_;
}

void SessionDelegate::setCredential(std::optional<platform::URLCredential> credential) {
    std::lock_guard lock(credentialLock_);
    credential_ = std::move(credential);
}

// Uploads watch only bytes sent; other kinds watch bytes received and expected. The observer holds
// weak pointers, so it keeps neither the delegate nor the progress alive, and it does nothing once
// either is gone. The tokens stay in observeProgresses_ until didCompleteWithError removes them.
void SessionDelegate::observerProgress(const std::shared_ptr<platform::URLSessionTask>& task,
                                       const std::shared_ptr<platform::Progress>& progress, ObserveKind kind) {
    if (!task || !progress) return;
    std::weak_ptr<SessionDelegate> weakSelf = weak_from_this();
    std::weak_ptr<platform::Progress> weakProgress = progress;
    auto observer = [weakSelf, weakProgress](const std::shared_ptr<platform::URLSessionTask>& object,
                                             const std::string& keyPath, int64_t value) {
        auto self = weakSelf.lock();
        auto context = weakProgress.lock();
        if (self && context) self->observeValue(keyPath, object, value, context);
    };
    Observation o{task, progress, kind, {}};
    if (kind == ObserveKind::upload) {
        o.tokens.push_back(task->addObserver("countOfBytesSent", observer));
    } else {
        o.tokens.push_back(task->addObserver("countOfBytesReceived", observer));
        o.tokens.push_back(task->addObserver("countOfBytesExpectedToReceive", observer));
    }
    // Only the push is locked. A callback that fires before this goes to observeValue, which never
    // touches observeProgresses_.
    std::lock_guard lock(observeProgressesLock_);
    observeProgresses_.push_back(std::move(o));
}

size_t SessionDelegate::observedTaskCount() const {
    std::lock_guard lock(observeProgressesLock_);
    return observeProgresses_.size();
}

void SessionDelegate::observeValue(const std::string& keyPath, const std::shared_ptr<platform::URLSessionTask>& object,
                                   int64_t newValue, const std::shared_ptr<platform::Progress>& context) {
    if (!context || keyPath.find("countOfBytes") == std::string::npos) return;
    if (keyPath == "countOfBytesReceived") {
        // Set directly rather than through advance, so a received count can go lower than an
        // earlier one.
        context->setCompletedUnitCount(newValue);
        const auto start = startDate(*context);
        if (start && object) {
            const int64_t expected = object->countOfBytesExpectedToReceive();
            // The remaining bytes use the task's current received count, which is read again and
            // may differ from newValue; the remaining time is known only when the expected size is
            // positive.
            storeRates(*context, *start, newValue, expected - object->countOfBytesReceived(), expected > 0);
        }
    } else if (keyPath == "countOfBytesSent") {
        const auto start = startDate(*context);
        if (start && object) {
            const auto description = descriptionObject(*object);
            // uploadedBytes counts bytes sent before this request and totalBytes is the whole
            // file. With uploadedBytes 4,000, newValue 1,000 and totalBytes 10,000, completed is
            // 5,000 and 5,000 remain, while throughput uses only the 1,000.
            const int64_t completed = newValue + integerMember(description, "uploadedBytes").value_or(0);
            const int64_t total = integerMember(description, "totalBytes").value_or(object->countOfBytesExpectedToSend());
            // Throughput counts this request's bytes; the remaining time the whole file's.
            const double elapsed = platform::Date().timeIntervalSince(*start);
            if (elapsed > 0) {
                const double throughput = static_cast<double>(newValue) / elapsed;
                context->setUserInfoObject(platform::Value(throughput), platform::Progress::throughputKey);
                // belowTotal holds the count one short of the total until didCompleteWithError
                // sees a 2xx answer.
                advance(*context, belowTotal(*context, completed));
                if (total > 0 && throughput > 0)
                    context->setUserInfoObject(platform::Value(static_cast<double>(std::max<int64_t>(total - completed, 0)) / throughput),
                                               platform::Progress::estimatedTimeRemainingKey);
            } else {
                advance(*context, belowTotal(*context, completed));
            }
        } else {
            // Without a start date or a task, only the count advances: no rates are stored and no
            // uploadedBytes offset is added.
            advance(*context, belowTotal(*context, newValue));
        }
    } else if (keyPath == "countOfBytesExpectedToReceive" || keyPath == "countOfBytesExpectedToSend") {
        // observerProgress never registers countOfBytesExpectedToSend, but the value is still
        // applied if it arrives.
        context->setTotalUnitCount(newValue);
    }
}

void SessionDelegate::didCompleteWithError(const SessionRef& session, const TaskRef& task, const ErrorRef& error) {
    // Matching observations are collected under the lock, and their observers are removed after it
    // is released.
    std::vector<Observation> ended;
    {
        std::lock_guard lock(observeProgressesLock_);
        for (auto it = observeProgresses_.begin(); it != observeProgresses_.end();) {
            if (it->task == task) {
                ended.push_back(std::move(*it));
                it = observeProgresses_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& o : ended) {
        for (auto token : o.tokens) o.task->removeObserver(token);
        // The server took the body: the upload's progress may now read all of it.
        if (o.kind == ObserveKind::upload && !error && o.task->kind() != platform::URLSessionTask::Kind::download) {
            const auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(o.task->response());
            if (http && http->statusCode() >= 200 && http->statusCode() < 300) {
                int64_t done = o.task->countOfBytesSent() +
                               integerMember(descriptionObject(*o.task), "uploadedBytes").value_or(0);
                if (const int64_t total = o.progress->totalUnitCount(); total > 0) done = std::min(done, total);
                advance(*o.progress, done);
            }
        }
    }

    // Observers are cleaned up above even when the session has no description; only the handler
    // lookup needs one.
    const auto description = session ? session->sessionDescription() : std::nullopt;
    if (!description || description->empty() || !task) return;
    const uint64_t id = task->taskIdentifier();
    // Every entry of a finished task leaves the tables, so nothing it captured stays alive.
    removeTaskDataHandler(*description, id);
    removeTaskResponseHandler(*description, id);
    removeTaskDownloadHandler(*description, id);
    auto completion = removeTaskCompletionHandler(*description, id);
    // A download that ends without error gets no completion call here; its result went to the
    // download handler in didFinishDownloadingTo, which also removed the completion entry.
    if (!error && task->kind() == platform::URLSessionTask::Kind::download) return;
    // A stored entry may be an empty std::function, so it is checked before the call.
    if (completion && *completion) (*completion)(error);
}

// Drops all four tables. Later set calls for this session return false until
// addSessionHandlerTables runs again, and the returned tables are destroyed outside the lock.
void SessionDelegate::didBecomeInvalidWithError(const SessionRef& session, const ErrorRef&) {
    const auto description = session ? session->sessionDescription() : std::nullopt;
    if (!description || description->empty()) return;
    removeSessionCompletionHandlers(*description);
    removeSessionDownloadHandlers(*description);
    removeSessionDataHandlers(*description);
    removeSessionResponseHandlers(*description);
}

void SessionDelegate::didFinishDownloadingTo(const SessionRef& session, const DownloadTaskRef& downloadTask,
                                             const platform::URL& location) {
    const auto description = session ? session->sessionDescription() : std::nullopt;
    if (!description || description->empty() || !downloadTask) return;
    const uint64_t id = downloadTask->taskIdentifier();
    // Both entries are removed before the handler runs, so it fires at most once and
    // didCompleteWithError finds no completion left to call.
    auto handler = removeTaskDownloadHandler(*description, id);
    removeTaskCompletionHandler(*description, id);
    if (handler && *handler) (*handler)(location);
}

void SessionDelegate::didReceiveResponse(const SessionRef& session, const DataTaskRef& dataTask,
                                         const std::shared_ptr<const platform::URLResponse>& response,
                                         std::function<void(platform::URLSessionResponseDisposition)> completionHandler) {
    const auto description = session ? session->sessionDescription() : std::nullopt;
    // The response handler is removed, so it sees only the first response. The disposition is
    // always allow, even when there is no handler or no description.
    std::optional<TaskResponseHandler> handler;
    if (description && !description->empty() && dataTask)
        handler = removeTaskResponseHandler(*description, dataTask->taskIdentifier());
    if (handler && *handler) (*handler)(response);
    if (completionHandler) completionHandler(platform::URLSessionResponseDisposition::allow);
}

void SessionDelegate::didReceiveData(const SessionRef& session, const DataTaskRef& dataTask, const Data& data) {
    const auto description = session ? session->sessionDescription() : std::nullopt;
    if (!description || description->empty() || !dataTask) return;
    // The data handler stays registered and is called for every chunk.
    auto handler = taskDataHandler(*description, dataTask->taskIdentifier());
    if (handler && *handler) (*handler)(data);
}

void SessionDelegate::didSendBodyData(const SessionRef&, const TaskRef& task, int64_t, int64_t totalBytesSent,
                                      int64_t totalBytesExpectedToSend) {
    if (!task) return;
    const auto description = descriptionObject(*task);
    if (!description) return;
    // The operation is read from the task's JSON description; a task without one, or with an
    // unknown operation, reports nothing.
    const auto operation = FileOperationType::fromJSON(*description);
    if (!operation) return;
    const auto provider = fileProvider_.lock();
    if (!provider) return;
    switch (operation->kind()) {
    case FileOperationType::Kind::create:
        if (!operation->source().empty() && operation->source().back() == '/') return;
        break;
    case FileOperationType::Kind::copy:
        if (operation->source().rfind("file://", 0) != 0) return;
        break;
    case FileOperationType::Kind::modify: break;
    default: return;
    }
    const int64_t uploaded = integerMember(description, "uploadedBytes").value_or(0);
    const int64_t total = integerMember(description, "totalBytes").value_or(totalBytesExpectedToSend);
    // An unknown or empty total gives no fraction at all.
    if (total <= 0) return;
    // With uploadedBytes 4,000, 1,000 bytes sent and a total of 10,000, the fraction is 0.5.
    const double fraction = static_cast<double>(uploaded + totalBytesSent) / static_cast<double>(total);
    dispatchToMainQueue(provider, *operation, fraction);
}

void SessionDelegate::didWriteData(const SessionRef&, const DownloadTaskRef& downloadTask, int64_t,
                                   int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
    // An unknown or non-positive expected size reports nothing, which also avoids dividing by
    // zero.
    if (totalBytesExpectedToWrite == platform::NSURLSessionTransferSizeUnknown || totalBytesExpectedToWrite <= 0) return;
    if (!downloadTask) return;
    const auto description = descriptionObject(*downloadTask);
    if (!description) return;
    const auto operation = FileOperationType::fromJSON(*description);
    if (!operation) return;
    const auto provider = fileProvider_.lock();
    if (!provider) return;
    dispatchToMainQueue(provider, *operation,
                        static_cast<double>(totalBytesWritten) / static_cast<double>(totalBytesExpectedToWrite));
}

void SessionDelegate::answerChallenge(const platform::URLAuthenticationChallenge& challenge,
                                      const platform::ChallengeCompletionHandler& completionHandler) const {
    // Without a completion handler the challenge cannot be answered at all.
    if (!completionHandler) return;
    // The credential is the provider's login at its own server, never an answer to another one.
    const auto provider = fileProvider_.lock();
    // A challenge from any other server, or one arriving after the provider is gone, gets default
    // handling and no credential.
    if (!provider || !isOwnSpace(challenge.protectionSpace, provider->baseURL())) {
        completionHandler(platform::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        return;
    }
    const auto held = credential();
    const int n = challenge.previousFailureCount;
    // A wrong password is offered twice, then the answer is left to the session (the 401 stands).
    if (held && (n == 0 || n == 1)) {
        completionHandler(platform::URLSessionAuthChallengeDisposition::useCredential, held);
    } else if (!held && n == 0) {
        completionHandler(platform::URLSessionAuthChallengeDisposition::useCredential, challenge.proposedCredential);
    } else {
        completionHandler(platform::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
    }
}

// Task-level challenges follow the same rules as session-level ones.
void SessionDelegate::didReceiveChallenge(const SessionRef&, const TaskRef&, const platform::URLAuthenticationChallenge& challenge,
                                          platform::ChallengeCompletionHandler completionHandler) {
    answerChallenge(challenge, completionHandler);
}

// Session-level challenges go through the same answerChallenge checks.
void SessionDelegate::didReceiveChallenge(const SessionRef&, const platform::URLAuthenticationChallenge& challenge,
                                          platform::ChallengeCompletionHandler completionHandler) {
    answerChallenge(challenge, completionHandler);
}

} // namespace RiridOzizevud
