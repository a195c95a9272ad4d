// RiridOzizevud::HTTPFileProvider's request engine: life, settings, sessions, archiving, the
// members subclasses write, answers and their errors, one-request operations and paging.
#include "fileprovider/core/HTTPFileProvider.hpp"
#include "fileprovider/core/HTTPFileProviderHelpers.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/base/UndoManager.hpp"
#include "platform/data/UUID.hpp"
#include "platform/net/URLResponse.hpp"

#include <algorithm>

namespace RiridOzizevud {

// Shared HTTP machinery for the providers: the constructor normalises the base URL and names the
// queues, session() lazily makes one URL session whose UUID description keys four handler tables,
// and the destructor drains those tables. A one-request operation flows from doOperation, which
// gets the subclass's request(), through afterOverwriteCheck into sendOperation. sendOperation
// runs one data task, turns statuses of 300 or more into serverError values, may resend once
// through requestAfterRefusal, and waits on operationEnded before registering undo and reporting.
// Paging chains paginatedPass calls, each sending one request and appending its page until no
// token comes back. session_, sessionDelegate_ and longpollSession_ are read and written under
// mutex_, while sessionMutex_ serialises making them; the global flag is read once at destruction.
std::atomic<bool> fileProviderCancelTasksOnInvalidating{true};

namespace {

using httpprovider::bodyText;
using httpprovider::call;
using platform::statusOf;

} // namespace

// disableEvaluation switches off both peer and host checks; any other policy verifies the chain
// and checks the host name only when validateHost is set.
void applyServerTrustPolicy(const ServerTrustPolicy& policy, platform::URLSessionConfiguration& configuration) {
    if (policy.kind() == ServerTrustPolicy::Case::disableEvaluation) {
        configuration.tlsVerifyPeer = false;
        configuration.tlsVerifyHost = false;
    } else {
        configuration.tlsVerifyPeer = true;
        configuration.tlsVerifyHost = policy.validateHost();
    }
}

ErrorRef abstractMemberError(const std::string& member) {
    return platform::CocoaError::withDescription(
        platform::CocoaError::featureUnsupported,
        "HTTPFileProvider is an abstract class. Please implement " + member + " in subclass.");
}

// --- Life ---------------------------------------------------------------------------------------

namespace {
std::optional<platform::URL> normalisedBase(const std::optional<platform::URL>& baseURL) {
    if (!baseURL) return std::nullopt;
    const std::string absolute = baseURL->absoluteString();
    if (!absolute.empty() && absolute.back() == '/') return platform::URL::parse(absolute);
    return platform::URL::parse(absolute + "/");
}
} // namespace

// The session is not made here. A type of "dav" gives a concurrent dispatch queue
// "FileProvider.dav" and an operation queue "FileProvider.dav.Operation", where the session's
// callbacks later run.
HTTPFileProvider::HTTPFileProvider(std::string type, std::optional<platform::URL> baseURL,
                                   std::optional<platform::URLCredential> credential,
                                   std::shared_ptr<platform::URLCache> cache)
    : type_(std::move(type)), baseURL_(normalisedBase(baseURL)), cache_(std::move(cache)) {
    settings_.credential.set(std::move(credential));
    const std::string label = "FileProvider." + type_;
    settings_.dispatchQueue.set(platform::DispatchQueue::make(label, platform::DispatchQueue::Attributes::concurrent));
    settings_.operationQueue.set(platform::OperationQueue::make(label + ".Operation"));
}

// The pointers are copied under mutex_ so that the handler draining and the invalidation below run
// without that lock held.
HTTPFileProvider::~HTTPFileProvider() {
    std::shared_ptr<platform::URLSession> session, longpoll;
    std::shared_ptr<platform::OperationQueue> queue;
    {
        std::lock_guard lock(mutex_);
        session = session_;
        longpoll = longpollSession_;
        queue = settings_.operationQueue.get();
    }
    // Read once, so the choice to drain the tables and the way the session is ended always agree.
    const bool cancelTasks = fileProviderCancelTasksOnInvalidating.load();
    if (session) {
        // Tasks left to finish keep their handlers, so their callers hear how they really ended;
        // the session delegate lets the tables go when the session has become invalid.
        if (const auto description = session->sessionDescription();
            cancelTasks && description && !description->empty()) {
            // Only the completion table is kept, to be failed below; the download, data and
            // response handlers are dropped unheard.
            auto completions = removeSessionCompletionHandlers(*description);
            removeSessionDownloadHandlers(*description);
            removeSessionDataHandlers(*description);
            removeSessionResponseHandlers(*description);
            // Waiting operations learn that they end here instead of never hearing back.
            if (completions && !completions->empty()) {
                // The table is moved into a shared_ptr so the lambda stays copyable for
                // addOperation and the handlers outlive this destructor.
                auto handlers = std::make_shared<TaskHandlerTable<TaskCompletionHandler>>(std::move(*completions));
                auto fail = [handlers] {
                    const ErrorRef cancelled = platform::URLError::make(platform::URLError::cancelled);
                    for (auto& [id, handler] : *handlers) call(handler, cancelled);
                };
                // Completions normally run on operation_queue; without a queue they are failed
                // synchronously inside the destructor.
                if (queue) queue->addOperation(fail);
                else fail();
            }
        }
        if (cancelTasks) session->invalidateAndCancel();
        else session->finishTasksAndInvalidate();
    }
    // The long-poll session is always cancelled, whatever the flag says.
    if (longpoll) longpoll->invalidateAndCancel();
}

std::shared_ptr<FileProviderOperations> HTTPFileProvider::selfOperations() {
    // dynamic_pointer_cast is needed because FileProviderBasic is a virtual base, which a static
    // downcast cannot leave; here it is a cross-cast to FileProviderOperations.
    return std::dynamic_pointer_cast<FileProviderOperations>(FileProviderBasic::shared_from_this());
}

std::weak_ptr<HTTPFileProvider> HTTPFileProvider::weakSelf() {
    return std::dynamic_pointer_cast<HTTPFileProvider>(FileProviderBasic::shared_from_this());
}

// --- Settings -----------------------------------------------------------------------------------

void HTTPFileProvider::setCredential(std::optional<platform::URLCredential> credential) {
    // Both under one lock: two setters, or a setter and the first session(), never leave the
    // delegate with an older credential than the provider's.
    std::lock_guard lock(mutex_);
    settings_.credential.set(credential);
    // Before the first session() there is no delegate; session() then copies settings_.credential
    // into the delegate it makes, so the value set here still wins.
    if (sessionDelegate_) sessionDelegate_->setCredential(std::move(credential));
}
std::shared_ptr<platform::URLCache> HTTPFileProvider::cache() const {
    return cache_.get();
}
void HTTPFileProvider::setCache(std::shared_ptr<platform::URLCache> cache) {
    // Reaches only sessions made after the call: session() reads cache() once when it builds the
    // configuration.
    cache_.set(std::move(cache));
}
bool HTTPFileProvider::useCache() const {
    return useCache_.get();
}
void HTTPFileProvider::setUseCache(bool useCache) {
    useCache_.set(useCache);
}
bool HTTPFileProvider::validatingCache() const {
    return validatingCache_.get();
}
void HTTPFileProvider::setValidatingCache(bool validatingCache) {
    validatingCache_.set(validatingCache);
}
std::shared_ptr<platform::UndoManager> HTTPFileProvider::undoManager() const {
    return settings_.undoManager.get();
}
void HTTPFileProvider::setUndoManager(std::shared_ptr<platform::UndoManager> undoManager) {
    settings_.undoManager.set(std::move(undoManager));
}
// Null until session() or setSession installed one, and also after setSession with a session whose
// delegate is not a SessionDelegate.
std::shared_ptr<SessionDelegate> HTTPFileProvider::sessionDelegate() const {
    std::lock_guard lock(mutex_);
    return sessionDelegate_;
}

// --- Sessions -----------------------------------------------------------------------------------

std::shared_ptr<platform::URLSession> HTTPFileProvider::session() {
    // sessionMutex_ makes two first callers build one session, not two; mutex_ is held only for
    // the quick check and the final store, so setCredential and sessionDelegate() never wait on
    // the session being built.
    std::lock_guard make(sessionMutex_);
    {
        std::lock_guard lock(mutex_);
        if (session_) return session_;
    }
    auto delegate = std::make_shared<SessionDelegate>(selfOperations());
    auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
    configuration.urlCache = cache();
    // With returnCacheDataElseLoad a cached answer is used however old it is, so whether to trust
    // the cache is decided before a request reaches the session.
    configuration.requestCachePolicy = platform::URLRequest::CachePolicy::returnCacheDataElseLoad;
    // The delegate queue is operation_queue, which is why completions and table handlers run
    // there.
    auto session = platform::URLSession::make(configuration, delegate, operation_queue());
    const std::string description = platform::newUUIDString();
    session->setSessionDescription(description);
    // The tables are added before session_ is published, so no caller can start a task on this
    // session before its tables exist.
    addSessionHandlerTables(description);
    std::lock_guard lock(mutex_);
    // A credential set while the session was being made is the one to answer with.
    delegate->setCredential(settings_.credential.get());
    session_ = session;
    sessionDelegate_ = delegate;
    return session;
}

void HTTPFileProvider::setSession(std::shared_ptr<platform::URLSession> session) {
    std::lock_guard make(sessionMutex_);
    // A null session forgets the current one and its delegate; the old session is not invalidated
    // and its tables are not removed here.
    if (!session) {
        std::lock_guard lock(mutex_);
        session_.reset();
        sessionDelegate_.reset();
        return;
    }
    auto description = session->sessionDescription();
    if (!description || description->empty()) {
        // A session without a description gets a fresh UUID, because the handler tables are keyed
        // by it.
        description = platform::newUUIDString();
        session->setSessionDescription(description);
    }
    // A null delegate here makes startObserved skip progress observation and setCredential skip
    // the delegate.
    auto delegate = std::dynamic_pointer_cast<SessionDelegate>(session->delegate());
    {
        std::lock_guard lock(mutex_);
        session_ = session;
        sessionDelegate_ = delegate;
    }
    addSessionHandlerTables(*description);
}

// Both locks are held while the session is made. It has no delegate, no handler tables and a 600 s
// request time-out, so the destructor only cancels it.
std::shared_ptr<platform::URLSession> HTTPFileProvider::longpollSession() {
    std::lock_guard make(sessionMutex_);
    std::lock_guard lock(mutex_);
    if (!longpollSession_) {
        auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
        configuration.timeoutIntervalForRequest = 600;
        longpollSession_ = platform::URLSession::make(configuration);
    }
    return longpollSession_;
}

// --- Archiving ----------------------------------------------------------------------------------

void HTTPFileProvider::encode(platform::KeyedArchiver& coder) const {
    // An absent base URL is written as an empty Value, so the key is always present.
    coder.encode(baseURL_ ? platform::Value(*baseURL_) : platform::Value(), "baseURL");
    // The credential goes in as a nested archive. persistence is stored as its integer value,
    // which decodeCredential maps back.
    if (const auto c = credential()) {
        platform::KeyedArchiver nested;
        nested.encode(c->user() ? platform::Value(*c->user()) : platform::Value(), "user");
        nested.encode(c->password() ? platform::Value(*c->password()) : platform::Value(), "password");
        nested.encode(static_cast<int64_t>(c->persistence()), "persistence");
        coder.encode(nested, "credential");
    } else {
        coder.encode(platform::Value(), "credential");
    }
    coder.encode(useCache(), "useCache");
    coder.encode(validatingCache(), "validatingCache");
}

// No nested archive, or one without "user", gives no credential. A missing password becomes "",
// and a persistence outside 0 to 3 (say 7) becomes forSession.
std::optional<platform::URLCredential> HTTPFileProvider::decodeCredential(const platform::KeyedUnarchiver& coder) {
    const auto nested = coder.decodeNested("credential");
    if (!nested) return std::nullopt;
    const auto user = nested->decodeString("user");
    if (!user) return std::nullopt;
    const int64_t persistence = nested->decodeInt64("persistence");
    return platform::URLCredential(*user, nested->decodeString("password").value_or(""),
                                   persistence >= 0 && persistence <= 3
                                       ? static_cast<platform::URLCredential::Persistence>(persistence)
                                       : platform::URLCredential::Persistence::forSession);
}

// --- Abstract members ---------------------------------------------------------------------------

void HTTPFileProvider::later(std::function<void()> completion) {
    // Without a dispatch queue the block runs synchronously, before later() returns.
    if (auto queue = dispatch_queue()) queue->async(std::move(completion));
    else completion();
}

// self is captured so the provider lives until the block has run; the completion hears of the
// failure before the delegate does.
void HTTPFileProvider::failLater(const FileOperationType& operation, ErrorRef error, SimpleCompletionHandler completionHandler) {
    auto self = selfOperations();
    later([self, operation, error, completionHandler = std::move(completionHandler)] {
        call(completionHandler, error);
        notifyOperationResult(self, operation, error);
    });
}

void HTTPFileProvider::contentsOfDirectory(const std::string&, FilesCompletionHandler completionHandler) {
    later([completionHandler] { call(completionHandler, std::vector<FileObjectRef>{}, abstractMemberError("contentsOfDirectory(path:completionHandler:)")); });
}

void HTTPFileProvider::attributesOfItem(const std::string&, FileCompletionHandler completionHandler) {
    later([completionHandler] { call(completionHandler, nullptr, abstractMemberError("attributesOfItem(path:completionHandler:)")); });
}

// No volume and no error: isReachable then falls back to listing the root.
void HTTPFileProvider::storageProperties(std::function<void(VolumeObjectRef volume)> completionHandler) {
    later([completionHandler] { call(completionHandler, nullptr); });
}

// Returns no progress; the error reaches the completion on dispatch_queue.
ProgressRef HTTPFileProvider::searchFiles(const std::string&, bool, const platform::PredicateRef&, FoundItemHandler,
                                          FilesCompletionHandler completionHandler) {
    later([completionHandler] {
        call(completionHandler, std::vector<FileObjectRef>{},
             abstractMemberError("searchFiles(path:recursive:query:foundItemHandler:completionHandler:)"));
    });
    return nullptr;
}

// Always throws; makeRequest catches the exception and turns it into the operation's error.
platform::URLRequest HTTPFileProvider::request(const FileOperationType&, bool, const platform::ValueDictionary&) {
    platform::throwError(abstractMemberError("request(for:overwrite:attributes:)"));
}

std::shared_ptr<const FileProviderHTTPError> HTTPFileProvider::serverError(FileProviderHTTPErrorCode code,
                                                                           const std::optional<std::string>& path,
                                                                           const std::optional<Data>& data) {
    return std::make_shared<FileProviderHTTPError>(type_, code, path.value_or(""), bodyText(data));
}

// A status that has a case in FileProviderHTTPErrorCode goes through the overridable cased form;
// any other number, such as 599, is kept as it is.
std::shared_ptr<const FileProviderHTTPError> HTTPFileProvider::serverError(int statusCode, const std::optional<std::string>& path,
                                                                           const std::optional<Data>& data) {
    if (const auto code = fromRawValue<FileProviderHTTPErrorCode>(statusCode)) return serverError(*code, path, data);
    return std::make_shared<FileProviderHTTPError>(type_, statusCode, path.value_or(""), bodyText(data));
}

// No per-item error, so a 207 passes as success unless a subclass reads its body.
std::shared_ptr<const FileProviderHTTPError> HTTPFileProvider::multiStatusError(const FileOperationType&, const Data&) {
    return nullptr;
}

// error is written only when request() throws; on success it is left as the caller set it.
std::optional<platform::URLRequest> HTTPFileProvider::makeRequest(const FileOperationType& operation, bool overwrite,
                                                                  const platform::ValueDictionary& attributes, ErrorRef& error) {
    try {
        return request(operation, overwrite, attributes);
    } catch (...) {
        error = platform::errorFromException(std::current_exception());
        return std::nullopt;
    }
}

// Both guards run inside session callbacks, where an escaping exception would lose the completion;
// the exception's own error is answered instead.
ErrorRef HTTPFileProvider::guardedServerError(int statusCode, const std::optional<std::string>& path,
                                              const std::optional<Data>& data) {
    try {
        return serverError(statusCode, path, data);
    } catch (...) {
        return platform::errorFromException(std::current_exception());
    }
}

ErrorRef HTTPFileProvider::guardedMultiStatusError(const FileOperationType& operation, const Data& data) {
    try {
        return multiStatusError(operation, data);
    } catch (...) {
        return platform::errorFromException(std::current_exception());
    }
}

// Captured weakly so a pending storage query does not keep the provider alive. If the provider is
// gone by the fallback, the answer is false with cancelled.
void HTTPFileProvider::isReachable(std::function<void(bool reachable, ErrorRef error)> completionHandler) {
    std::weak_ptr<HTTPFileProvider> weak = weakSelf();
    storageProperties([weak, completionHandler](VolumeObjectRef volume) {
        if (volume) {
            call(completionHandler, true, nullptr);
            return;
        }
        auto self = weak.lock();
        if (!self) {
            call(completionHandler, false, platform::URLError::make(platform::URLError::cancelled));
            return;
        }
        // "" lists the root; a listing with no error counts as reachable, even an empty one.
        self->contentsOfDirectory("", [completionHandler](std::vector<FileObjectRef>, ErrorRef error) {
            call(completionHandler, error == nullptr, error);
        });
    });
}

// --- Progress helpers ---------------------------------------------------------------------------

void HTTPFileProvider::label(const ProgressRef& progress, const FileOperationType& operation) {
    // Every operation, remove and create included, gets the file kind and the downloading
    // operation kind.
    progress->setUserInfoObject(progressValue(operation), fileProvderOperationTypeKey);
    progress->setKind(std::string(platform::Progress::kindFile));
    progress->setFileOperationKind(platform::ProgressFileOperationKind::downloading);
}

void HTTPFileProvider::start(const ProgressRef& progress, const std::shared_ptr<platform::URLSessionTask>& task) {
    // The task's completion closures capture the progress, so a strong reference back from the
    // progress's handlers would form a cycle; a finished, released task makes cancel and resume do
    // nothing.
    std::weak_ptr<platform::URLSessionTask> weak = task;
    progress->setCancellationHandler([weak] {
        if (auto t = weak.lock()) t->cancel();
    });
    progress->setResumingHandler([weak] {
        if (auto t = weak.lock()) t->resume();
    });
    // The start time is stamped before resume, so it never follows the first callback.
    progress->setUserInfoObject(platform::Value(platform::Date()), startingTimeKey);
    task->resume();
}

void HTTPFileProvider::startObserved(const ProgressRef& progress, const std::shared_ptr<platform::URLSessionTask>& task,
                                     const FileOperationType& operation, SessionDelegate::ObserveKind kind) {
    // The description is set before the delegate observes the task and before it resumes, so
    // callbacks always find it.
    task->setTaskDescription(operation.jsonString());
    if (auto delegate = sessionDelegate()) delegate->observerProgress(task, progress, kind);
    start(progress, task);
}

// --- One-request operations ---------------------------------------------------------------------

ProgressRef HTTPFileProvider::doOperation(const FileOperationType& operation, bool overwrite, ProgressRef progress,
                                          SimpleCompletionHandler completionHandler) {
    auto self = std::dynamic_pointer_cast<HTTPFileProvider>(FileProviderBasic::shared_from_this());
    // A refused operation returns nullptr with no completion and no notification.
    if (auto veto = fileOperationDelegate(); veto && !veto->fileProviderShouldStart(selfOperations(), operation))
        return nullptr;
    // A new progress has 1 unit, set complete on success; a caller's progress is relabelled and
    // gets the same single unit.
    ProgressRef p = progress ? progress : platform::Progress::make(1);
    label(p, operation);

    ErrorRef requestError;
    const auto request = makeRequest(operation, overwrite, {}, requestError);
    // The progress is still returned; the request's error reaches the completion later on
    // dispatch_queue.
    if (!request) {
        failLater(operation, requestError, completionHandler);
        return p;
    }
    // A copy or move that may replace its destination first makes sure no folder is there.
    const auto kind = operation.kind();
    const auto target = operation.destination();
    // Only an overwriting copy or move with a destination checks that destination. For example,
    // move "/a" to "/b" with overwrite checks "/b", while remove "/a" passes its source with
    // replaces false.
    const bool replaces = overwrite && target && (kind == FileOperationType::Kind::copy || kind == FileOperationType::Kind::move);
    afterOverwriteCheck(replaces ? *target : operation.source(), replaces, *request, operation, {}, p, completionHandler,
                        [self, operation, p, completionHandler](HTTPFileProvider&, const platform::URLRequest& request,
                                                                const OverwriteTarget& found) {
        // Undoing a copy removes its result: only when it replaced nothing, as the local provider
        // decides (a replaced file is not brought back by removing its replacement).
        const bool undoable = operation.kind() != FileOperationType::Kind::copy || found.absent;
        // The first send may repeat once; undoable is decided from what the check found.
        self->sendOperation(request, operation, p, completionHandler, undoable, true);
    });
    return p;
}

void HTTPFileProvider::sendOperation(const platform::URLRequest& request, const FileOperationType& operation,
                                     const ProgressRef& p, const SimpleCompletionHandler& completionHandler, bool undoable,
                                     bool mayRepeat) {
    auto self = std::dynamic_pointer_cast<HTTPFileProvider>(FileProviderBasic::shared_from_this());
    // Completion first, then the delegate, each failing path using this one order.
    const auto fail = [self, operation, completionHandler](const ErrorRef& failure) {
        call(completionHandler, failure);
        notifyOperationResult(self, operation, failure);
    };
    // The task holds the provider until it answers.
    auto task = self->session()->dataTask(request, [self, request, operation, p, completionHandler, undoable, mayRepeat,
                                                    fail](std::optional<Data> data,
                                                          std::shared_ptr<const platform::URLResponse> response,
                                                          ErrorRef error) {
        // A transport error is passed on unchanged, without any serverError.
        if (error) return fail(error);
        const int status = statusOf(response);
        if (status >= 300) {
            // The refusal's error is built before anything else, so it is what is reported when no
            // resend follows or the progress was cancelled meanwhile.
            ErrorRef failure = self->guardedServerError(status, operation.source(), data);
            if (!mayRepeat || p->isCancelled()) return fail(failure);
            self->requestAfterRefusal(operation, request, status, [self, operation, p, completionHandler, undoable, fail,
                                                                   failure](std::optional<platform::URLRequest> again) {
                if (!again || p->isCancelled()) return fail(failure);
                // The resend passes mayRepeat false, so a second refusal is final. For example,
                // 409, then a resend, then 409 again fails with the second 409's error.
                self->sendOperation(*again, operation, p, completionHandler, undoable, false);
            });
            return;
        }
        // A 207 without a body passes unchecked; with one, the first per-item error fails the
        // whole operation.
        if (status == 207 && data) {
            if (ErrorRef failure = self->guardedMultiStatusError(operation, *data)) return fail(failure);
        }
        // The operation counts as done only once operationEnded answers; its unfinished value is
        // handed to _registerUndo.
        self->operationEnded(operation, response, [self, operation, p, completionHandler, undoable, fail](ErrorRef failure,
                                                                                                          ErrorRef unfinished) {
            if (failure) return fail(failure);
            auto report = [self, operation, p, completionHandler] {
                p->setCompletedUnitCount(1);
                call(completionHandler, nullptr);
                notifyOperationResult(self, operation, nullptr);
            };
            // A copy that replaced something is not undoable, so it reports at once without an
            // undo entry.
            if (!undoable) return report();
            self->_registerUndo(operation, std::move(report), unfinished);
        });
    });
    task->setTaskDescription(operation.jsonString());
    // start attaches cancel and resume to the progress, so cancelling it cancels this task.
    start(p, task);
}

void HTTPFileProvider::requestAfterRefusal(const FileOperationType&, const platform::URLRequest&, int,
                                           std::function<void(std::optional<platform::URLRequest> again)> decided) {
    // Called synchronously on the session's callback thread; the base declines, so the first
    // refusal stands.
    decided(std::nullopt);
}

void HTTPFileProvider::operationEnded(const FileOperationType&, const std::shared_ptr<const platform::URLResponse>&,
                                      std::function<void(ErrorRef failure, ErrorRef unfinished)> ended) {
    // The base reports success at once, with nothing unfinished.
    ended(nullptr, nullptr);
}

ProgressRef HTTPFileProvider::create(const std::string& folder, const std::string& at, SimpleCompletionHandler completionHandler) {
    // at/folder as a path component is appended, then "/" ("/" and "new" give "/new/").
    std::string path = at;
    // A "/" is added between the parts only when at is non-empty: at "" with folder "x" gives "x/"
    // with no leading slash, and both empty give "/".
    if (!path.empty() && path.back() != '/') path += "/";
    path += folder;
    if (path.empty() || path.back() != '/') path += "/";
    return doOperation(FileOperationType::create(path), false, nullptr, std::move(completionHandler));
}

ProgressRef HTTPFileProvider::moveItem(const std::string& path, const std::string& to, bool overwrite,
                                       SimpleCompletionHandler completionHandler) {
    return doOperation(FileOperationType::move(path, to), overwrite, nullptr, std::move(completionHandler));
}

ProgressRef HTTPFileProvider::copyItem(const std::string& path, const std::string& to, bool overwrite,
                                       SimpleCompletionHandler completionHandler) {
    return doOperation(FileOperationType::copy(path, to), overwrite, nullptr, std::move(completionHandler));
}

ProgressRef HTTPFileProvider::removeItem(const std::string& path, SimpleCompletionHandler completionHandler) {
    return doOperation(FileOperationType::remove(path), false, nullptr, std::move(completionHandler));
}

// --- Paging -------------------------------------------------------------------------------------

ProgressRef HTTPFileProvider::paginated(const std::string& path, PageRequestHandler requestHandler, PageHandler pageHandler,
                                        FilesCompletionHandler completionHandler) {
    // A total of -1 leaves the progress indeterminate. The vector of seen tokens is shared by
    // every pass of this listing.
    auto progress = platform::Progress::make(-1);
    paginatedPass(path, std::nullopt, progress, {}, std::make_shared<std::vector<std::string>>(), std::move(requestHandler),
                  std::move(pageHandler), std::move(completionHandler));
    return progress;
}

void HTTPFileProvider::paginatedPass(const std::string& path, std::optional<std::string> token, ProgressRef progress,
                                     std::vector<FileObjectRef> previousResult,
                                     std::shared_ptr<std::vector<std::string>> seenTokens, PageRequestHandler requestHandler,
                                     PageHandler pageHandler, FilesCompletionHandler completionHandler) {
    auto self = std::dynamic_pointer_cast<HTTPFileProvider>(FileProviderBasic::shared_from_this());
    // Checked before each request: a cancelled listing ends with the entries gathered so far and
    // cancelled, on dispatch_queue.
    if (progress->isCancelled()) {
        later([completionHandler, previousResult] {
            call(completionHandler, previousResult, platform::URLError::make(platform::URLError::cancelled));
        });
        return;
    }
    std::optional<platform::URLRequest> request;
    // badURL is the error when there is no request handler or it returns none; if it throws, the
    // exception's error replaces it.
    ErrorRef requestError = platform::URLError::make(platform::URLError::badURL);
    try {
        if (requestHandler) request = requestHandler(token);
    } catch (...) {
        requestError = platform::errorFromException(std::current_exception());
    }
    if (!request) {
        later([completionHandler, previousResult, requestError] { call(completionHandler, previousResult, requestError); });
        return;
    }
    // Recorded only once a request exists; the first pass has no token, so nothing is recorded for
    // it.
    if (token) seenTokens->push_back(*token);
    auto task = session()->dataTask(*request, [self, path, progress, previousResult, seenTokens, requestHandler, pageHandler,
                                               completionHandler](std::optional<Data> data,
                                                                  std::shared_ptr<const platform::URLResponse> response,
                                                                  ErrorRef error) {
        if (error) {
            call(completionHandler, previousResult, error);
            return;
        }
        // An error status ends the listing with the entries so far and the subclass's error for
        // the listed path.
        if (const int status = statusOf(response); status >= 300) {
            call(completionHandler, previousResult, self->guardedServerError(status, path, data));
            return;
        }
        // Without a pageHandler the page is empty and has no token, so the listing ends with the
        // entries so far.
        Page page{{}, nullptr, std::nullopt};
        if (pageHandler) {
            // The session's callback loop would swallow the exception, and the completion with it.
            try {
                page = pageHandler(data, progress);
            } catch (...) {
                page = Page{{}, platform::errorFromException(std::current_exception()), std::nullopt};
            }
        }
        auto& [files, pageError, newToken] = page;
        if (pageError) {
            call(completionHandler, previousResult, pageError);
            return;
        }
        std::vector<FileObjectRef> grown = previousResult;
        grown.insert(grown.end(), files.begin(), files.end());
        // No token marks the last page: the completion gets every entry and no error.
        if (!newToken) {
            call(completionHandler, grown, nullptr);
            return;
        }
        // Checked again only when another page is due, so a cancelled last page still ends without
        // error.
        if (progress->isCancelled()) {
            call(completionHandler, grown, platform::URLError::make(platform::URLError::cancelled));
            return;
        }
        // A server that hands out a token again would keep the loop going for ever.
        if (std::find(seenTokens->begin(), seenTokens->end(), *newToken) != seenTokens->end()) {
            call(completionHandler, grown, platform::URLError::make(platform::URLError::badServerResponse));
            return;
        }
        // Called from the task's callback after this pass has returned, so the passes chain
        // through callbacks and never nest on one stack.
        self->paginatedPass(path, newToken, progress, std::move(grown), seenTokens, requestHandler, pageHandler,
                            completionHandler);
    });
    start(progress, task);
}

} // namespace RiridOzizevud
