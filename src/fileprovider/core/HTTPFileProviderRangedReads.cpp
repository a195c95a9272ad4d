// HTTPFileProvider's byte-range sinks and ranged reads: an answer judged by its status, placed by
// its own range and cut to the asked one, written into a stream or handed on piece by piece.
#include "fileprovider/core/HTTPFileProvider.hpp"
#include "fileprovider/core/HTTPFileProviderHelpers.hpp"

#include "fileprovider/core/FileVersion.hpp"
#include "fileprovider/core/PlatformExtensions.hpp"
#include "fileprovider/core/RequestHeaders.hpp"
#include "platform/net/URLResponse.hpp"

#include <algorithm>
#include <cerrno>
#include <span>

namespace RiridOzizevud {

namespace {

using httpprovider::call;
using httpprovider::kErrorBodyLimit;
using platform::statusOf;

// Memory sink of a ranged read.
class MemorySink : public platform::OutputStream {
public:
    void open() override {}
    void close() override {}
    std::ptrdiff_t write(const uint8_t* bytes, std::size_t length) override {
        std::lock_guard lock(mutex_);
        data_.insert(data_.end(), bytes, bytes + length);
        return static_cast<std::ptrdiff_t>(length);
    }
    bool hasSpaceAvailable() const override { return true; }
    Data data() const {
        std::lock_guard lock(mutex_);
        return data_;
    }

private:
    mutable std::mutex mutex_;
    Data data_;
};

// The first and last byte a request's "Range: bytes=first-last" asks for; last -1 for "first-".
std::optional<std::pair<int64_t, int64_t>> requestedRange(const platform::URLRequest& request) {
    const auto range = request.value("Range");
    if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string spec = range->substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
    try {
        const int64_t first = std::stoll(spec.substr(0, dash));
        const int64_t last = dash + 1 < spec.size() ? std::stoll(spec.substr(dash + 1)) : -1;
        if (first < 0 || (last >= 0 && last < first)) return std::nullopt;
        return std::make_pair(first, last);
    } catch (...) {
        return std::nullopt;
    }
}

// Where a transfer's answer stands: its status, and the error page collected instead of the body.
struct AnswerState {
    int status = 0;
    bool failed = false;
    Data errorBody;
    bool reported = false;
    // What is skipped of the answer before the asked range begins, and what is kept of it: the
    // answer's own range may start before the asked one (a whole file from a server that ignored
    // the Range, another range from one that chose so), and may go on past it.
    std::optional<std::pair<int64_t, int64_t>> range;
    int64_t skip = 0;
    int64_t left = -1;
    // The range arrived whole; the rest of the answer is not waited for.
    bool rangeComplete = false;
    // The answer cannot be used: none of its bytes is handed on, and the read fails so.
    enum class Refusal { none, otherVersion, misplaced } refusal = Refusal::none;
};

// How much of an answer whose bytes run from `first` to `last` (-1: to the end) is skipped and
// kept to give the asked range, or false when it does not hold the asked start (its bytes belong
// elsewhere).
bool placeAnswer(AnswerState& state, int64_t first, int64_t last) {
    if (!state.range) return first == 0;
    if (first > state.range->first || (last >= 0 && last < state.range->first)) return false;
    state.skip = state.range->first - first;
    state.left = state.range->second >= 0 ? state.range->second - state.range->first + 1 : -1;
    return true;
}

// Judges an answer by its status when its response arrives. A 206 is placed by its
// Content-Range, never by what was asked; with `version` the answer must be of it.
struct AnswerJudge {
    std::optional<FileVersion> version;
    // A whole file to a request bound by "If-Range" is another version than the one asked for,
    // unless it says it is that version: a server that serves no ranges (Apache with "MaxRanges
    // none") answers every range with the whole file, and the asked range is taken out of it.
    bool boundRange = false;

    void operator()(AnswerState& state, const std::shared_ptr<const platform::URLResponse>& response) const {
        using Refusal = AnswerState::Refusal;
        state.status = statusOf(response);
        state.failed = state.status >= 300;
        if (state.failed || !response) return;
        if (state.status == 206) {
            const auto served = contentRange(*response);
            if (!served || !placeAnswer(state, served->first, served->last)) state.refusal = Refusal::misplaced;
        } else if (state.status == 200 && state.range) {
            if (boundRange) state.refusal = Refusal::otherVersion;
            else placeAnswer(state, 0, -1);
        }
        if (version && state.refusal == Refusal::none && !version->describes(*response)) state.refusal = Refusal::otherVersion;
    }
};

std::pair<std::shared_ptr<AnswerState>, AnswerJudge> answerFor(const platform::URLRequest& request,
                                                                std::optional<FileVersion> version) {
    auto state = std::make_shared<AnswerState>();
    state->range = requestedRange(request);
    const bool boundRange = state->range && request.value("If-Range").has_value() && !version;
    return {state, AnswerJudge{std::move(version), boundRange}};
}

// The answer's state, judged when its response arrives on the delegate queue (which is then passed on).
std::shared_ptr<AnswerState> judgedAnswer(const std::string& sessionDescription, uint64_t taskIdentifier,
                                          const platform::URLRequest& request, std::optional<FileVersion> version,
                                          ResponseHandler responseHandler) {
    // Named apart: lambdas capture them, which clang before 16 refuses of a structured binding.
    auto answer = answerFor(request, std::move(version));
    auto state = answer.first;
    auto judge = std::move(answer.second);
    setTaskResponseHandler(sessionDescription, taskIdentifier,
                           [state, judge = std::move(judge), responseHandler = std::move(responseHandler)](
                               std::shared_ptr<const platform::URLResponse> response) {
                               judge(*state, response);
                               call(responseHandler, response);
                           });
    return state;
}

// The error an answer ends with: its refusal's (a transport error is then the cancellation that
// the refusal caused), the transport's (none once the range arrived whole), or its status's
// (`serverError` makes that one from the status and the page).
template <class ServerError>
ErrorRef answerFailure(const AnswerState& state, ErrorRef transport, const ServerError& serverError,
                       const platform::URL& url) {
    switch (state.refusal) {
    case AnswerState::Refusal::otherVersion:
        return serverError(static_cast<int>(FileProviderHTTPErrorCode::preconditionFailed), std::nullopt);
    case AnswerState::Refusal::misplaced:
        return platform::URLError::make(platform::URLError::badServerResponse, url);
    case AnswerState::Refusal::none:
        break;
    }
    if (transport && !state.rangeComplete) return transport;
    return state.failed ? serverError(state.status, std::optional<Data>(state.errorBody)) : nullptr;
}

// A piece of an answer that is refused is dropped, and the rest of the answer not waited for.
bool droppedAsRefused(const AnswerState& state, const std::shared_ptr<platform::URLSessionTask>& task) {
    if (state.refusal == AnswerState::Refusal::none) return false;
    if (task) task->cancel();
    return true;
}

// The part of a piece that belongs to the asked range (all of it for a 206 or an unranged answer),
// as a view: pieces pass through here at the stream's full rate, so they are not copied. Nothing
// of the answer's state moves until the part is taken (takePart).
std::span<const uint8_t> partInRange(const AnswerState& state, std::span<const uint8_t> piece) {
    const auto size = static_cast<int64_t>(piece.size());
    const int64_t begin = std::min(state.skip, size);
    const int64_t end = state.left >= 0 ? begin + std::min(state.left, size - begin) : size;
    return piece.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

void takePart(AnswerState& state, std::span<const uint8_t> piece, std::span<const uint8_t> part) {
    state.skip -= std::min(state.skip, static_cast<int64_t>(piece.size()));
    if (state.left < 0) return;
    state.left -= static_cast<int64_t>(part.size());
    state.rangeComplete = state.left == 0;
}

// A piece of an answer whose status failed is kept (up to a bound) for the error, never passed on.
bool keptAsErrorPage(AnswerState& state, std::span<const uint8_t> piece) {
    if (!state.failed) return false;
    if (state.errorBody.size() < kErrorBodyLimit) state.errorBody.insert(state.errorBody.end(), piece.begin(), piece.end());
    return true;
}

// The fraction received so far, when the answer said how much is coming.
void reportReceived(const std::shared_ptr<HTTPFileProvider>& provider, const std::shared_ptr<platform::URLSessionTask>& task,
                    const FileOperationType& operation) {
    if (!task) return;
    const int64_t expected = task->countOfBytesExpectedToReceive();
    if (expected > 0)
        dispatchToMainQueue(provider, operation, static_cast<double>(task->countOfBytesReceived()) / static_cast<double>(expected));
}

// How many received bytes the provider's progress is told of at once.
constexpr int64_t kReportedStep = 256 << 10;

// The end of a ranged read's task: the answer's failure, if any, cancels its progress and is told
// to the caller and to the provider's delegate. `serverError` makes a failure from a status and page.
std::function<void(ErrorRef)> rangedReadEnd(std::shared_ptr<HTTPFileProvider> self, std::shared_ptr<AnswerState> state,
                                            std::string path, ProgressRef progress, FileOperationType operation,
                                            SimpleCompletionHandler completionHandler,
                                            std::function<ErrorRef(int, const std::optional<Data>&)> serverError) {
    return [self = std::move(self), state = std::move(state), path = std::move(path), progress = std::move(progress),
            operation = std::move(operation), completionHandler = std::move(completionHandler),
            serverError = std::move(serverError)](ErrorRef error) {
        ErrorRef failure = answerFailure(*state, error, serverError, self->url(path));
        if (failure) progress->cancel();
        call(completionHandler, failure);
        notifyOperationResult(self, operation, failure);
    };
}

} // namespace

std::optional<platform::URLRequest> HTTPFileProvider::rangedRequest(const FileOperationType& operation, int64_t offset,
                                                                   int64_t length, const std::optional<FileVersion>& version,
                                                                   const SimpleCompletionHandler& completionHandler) {
    if (offset < 0) {
        later([completionHandler] { call(completionHandler, platform::POSIXError::make(EINVAL)); });
        return std::nullopt;
    }
    ErrorRef requestError;
    auto request = makeRequest(operation, false, {}, requestError);
    if (!request) {
        later([completionHandler, requestError] { call(completionHandler, requestError); });
        return std::nullopt;
    }
    // Length 0 reads to the end: from the offset, so that every position handed on is true.
    setRangeHeader(*request, offset, length == 0 ? -1 : length);
    if (version) version->bind(*request);
    return request;
}

ProgressRef HTTPFileProvider::download_progressive(const std::string& path, const platform::URLRequest& request,
                                                   const FileOperationType& operation, ResponseHandler responseHandler,
                                                   std::function<void(const Data&)> progressHandler,
                                                   SimpleCompletionHandler completionHandler) {
    return streamRange(path, request, operation, std::nullopt, std::move(responseHandler), std::move(progressHandler),
                       std::move(completionHandler));
}

ProgressRef HTTPFileProvider::streamRange(const std::string& path, const platform::URLRequest& request,
                                          const FileOperationType& operation, std::optional<FileVersion> version,
                                          ResponseHandler responseHandler, std::function<void(const Data&)> progressHandler,
                                          SimpleCompletionHandler completionHandler) {
    auto self = std::dynamic_pointer_cast<HTTPFileProvider>(FileProviderBasic::shared_from_this());
    auto progress = platform::Progress::make(-1);
    label(progress, operation);
    auto task = session()->dataTask(request);
    const std::string description = session()->sessionDescription().value_or("");
    const uint64_t id = task->taskIdentifier();
    auto state = judgedAnswer(description, id, request, std::move(version), std::move(responseHandler));
    std::weak_ptr<platform::URLSessionTask> weakTask = task;
    setTaskDataHandler(description, id, [self, weakTask, state, operation, progressHandler](const Data& piece) {
        if (state->rangeComplete || keptAsErrorPage(*state, piece)) return;
        auto task = weakTask.lock();
        if (droppedAsRefused(*state, task)) return;
        reportReceived(self, task, operation);
        const auto part = partInRange(*state, piece);
        takePart(*state, piece, part);
        if (part.size() == piece.size()) {
            if (!piece.empty()) call(progressHandler, piece);
        } else if (!part.empty()) {
            call(progressHandler, Data(part.begin(), part.end()));
        }
        if (state->rangeComplete && task) task->cancel();
    });
    setTaskCompletionHandler(description, id,
                             rangedReadEnd(self, state, path, progress, operation, std::move(completionHandler),
                                           [self, path](int status, const std::optional<Data>& body) {
                                               return self->guardedServerError(status, path, body);
                                           }));
    startObserved(progress, task, operation, SessionDelegate::ObserveKind::download);
    return progress;
}

ProgressRef HTTPFileProvider::receiveContents(const std::string& path, int64_t offset, int64_t length,
                                              const FileVersion& version, ResponseHandler responseHandler,
                                              ReceivedBytesHandler bytesHandler, SimpleCompletionHandler completionHandler) {
    const auto operation = FileOperationType::fetch(path);
    auto request = rangedRequest(operation, offset, length, version, completionHandler);
    if (!request) return nullptr;
    auto self = std::dynamic_pointer_cast<HTTPFileProvider>(FileProviderBasic::shared_from_this());
    auto progress = platform::Progress::make(-1);
    label(progress, operation);
    auto answer = answerFor(*request, version);
    auto state = answer.first;
    auto judge = std::move(answer.second);
    // Set once the task is made, before it starts: its receiver cancels it on a refusal.
    auto taskHolder = std::make_shared<std::weak_ptr<platform::URLSessionTask>>();
    platform::URLSession::BodyReceiver receiver;
    receiver.response = [state, judge = std::move(judge),
                         responseHandler = std::move(responseHandler)](const std::shared_ptr<const platform::URLResponse>& response) {
        judge(*state, response);
        call(responseHandler, response);
    };
    // On the session's thread, one piece at a time: where the next piece starts, and the bytes the
    // provider's progress has not heard of yet.
    auto position = std::make_shared<std::pair<int64_t, int64_t>>(offset, 0);
    receiver.bytes = [self, taskHolder, state, operation, position, bytesHandler](const uint8_t* bytes, size_t count) {
        const std::span<const uint8_t> piece(bytes, count);
        if (state->rangeComplete || keptAsErrorPage(*state, piece)) return true;
        auto task = taskHolder->lock();
        if (droppedAsRefused(*state, task)) return true;
        const auto part = partInRange(*state, piece);
        // A piece the handler holds comes again, whole: nothing of it is counted until it is taken.
        if (!part.empty() && bytesHandler && !bytesHandler(position->first, part.data(), part.size())) return false;
        takePart(*state, piece, part);
        position->first += static_cast<int64_t>(part.size());
        // The fraction is told as often as a delegate's pieces told it, not for each of the
        // connection's smaller ones.
        position->second += static_cast<int64_t>(count);
        if (position->second >= kReportedStep) {
            position->second = 0;
            reportReceived(self, task, operation);
        }
        if (state->rangeComplete && task) task->cancel();
        return true;
    };
    auto task = session()->dataTask(*request, std::move(receiver));
    *taskHolder = task;
    const std::string description = session()->sessionDescription().value_or("");
    setTaskCompletionHandler(description, task->taskIdentifier(),
                             rangedReadEnd(self, state, path, progress, operation, std::move(completionHandler),
                                           [self, path](int status, const std::optional<Data>& body) {
                                               return self->guardedServerError(status, path, body);
                                           }));
    startObserved(progress, task, operation, SessionDelegate::ObserveKind::download);
    return progress;
}

ProgressRef HTTPFileProvider::download(const std::string& path, const platform::URLRequest& request,
                                       const FileOperationType& operation, ResponseHandler responseHandler,
                                       std::shared_ptr<platform::OutputStream> stream, SimpleCompletionHandler completionHandler) {
    auto self = std::dynamic_pointer_cast<HTTPFileProvider>(FileProviderBasic::shared_from_this());
    auto progress = platform::Progress::make(-1);
    label(progress, operation);
    auto task = session()->dataTask(request);
    const std::string description = session()->sessionDescription().value_or("");
    const uint64_t id = task->taskIdentifier();
    auto state = judgedAnswer(description, id, request, std::nullopt, std::move(responseHandler));
    if (stream) stream->open();
    std::weak_ptr<platform::URLSessionTask> weakTask = task;
    setTaskDataHandler(description, id, [self, weakTask, state, stream, operation, completionHandler](const Data& piece) {
        if (piece.empty() || state->reported || state->rangeComplete || keptAsErrorPage(*state, piece)) return;
        auto task = weakTask.lock();
        if (droppedAsRefused(*state, task)) return;
        reportReceived(self, task, operation);
        const auto part = partInRange(*state, piece);
        takePart(*state, piece, part);
        ErrorRef failure;
        if (!stream) failure = platform::POSIXError::make(EBADF);
        else if (!part.empty()) {
            try {
                RiridOzizevud::write(*stream, part);
            } catch (...) {
                failure = stream->streamError();
                if (!failure) failure = platform::errorFromException(std::current_exception());
            }
        }
        if (failure) {
            // Reported here, once; the cancellation that follows says nothing more.
            state->reported = true;
            call(completionHandler, failure);
            notifyOperationResult(self, operation, failure);
            if (task) task->cancel();
            return;
        }
        if (state->rangeComplete && task) task->cancel();
    });
    setTaskCompletionHandler(description, id, [self, state, stream, path, progress, operation, completionHandler](ErrorRef error) {
        if (stream) stream->close();
        const auto serverError = [&](int status, const std::optional<Data>& body) {
            return self->guardedServerError(status, path, body);
        };
        ErrorRef failure = answerFailure(*state, error, serverError, self->url(path));
        if (failure) progress->cancel();
        if (state->reported) return;
        state->reported = true;
        call(completionHandler, failure);
        notifyOperationResult(self, operation, failure);
    });
    startObserved(progress, task, operation, SessionDelegate::ObserveKind::download);
    return progress;
}

ProgressRef HTTPFileProvider::contents(const std::string& path, int64_t offset, int64_t length,
                                       DataCompletionHandler completionHandler) {
    if (length == 0 || offset < 0) {
        later([completionHandler] { call(completionHandler, Data{}, nullptr); });
        return nullptr;
    }
    const auto operation = FileOperationType::fetch(path);
    ErrorRef requestError;
    auto request = makeRequest(operation, false, {}, requestError);
    if (!request) {
        later([completionHandler, requestError] { call(completionHandler, std::nullopt, requestError); });
        return nullptr;
    }
    setRangeHeader(*request, offset, length);
    auto sink = std::make_shared<MemorySink>();
    return download(path, *request, operation, nullptr, sink, [sink, completionHandler](ErrorRef error) {
        if (error) call(completionHandler, std::nullopt, error);
        else call(completionHandler, sink->data(), nullptr);
    });
}

ProgressRef HTTPFileProvider::contents(const std::string& path, int64_t offset, int64_t length,
                                       ResponseHandler responseHandler, ProgressDataHandler progressHandler,
                                       SimpleCompletionHandler completionHandler) {
    return streamedContents(path, offset, length, std::nullopt, std::move(responseHandler), std::move(progressHandler),
                            std::move(completionHandler));
}

ProgressRef HTTPFileProvider::contents(const std::string& path, int64_t offset, int64_t length, const FileVersion& version,
                                       ResponseHandler responseHandler, ProgressDataHandler progressHandler,
                                       SimpleCompletionHandler completionHandler) {
    return streamedContents(path, offset, length, version, std::move(responseHandler), std::move(progressHandler),
                            std::move(completionHandler));
}

ProgressRef HTTPFileProvider::streamedContents(const std::string& path, int64_t offset, int64_t length,
                                               std::optional<FileVersion> version, ResponseHandler responseHandler,
                                               ProgressDataHandler progressHandler, SimpleCompletionHandler completionHandler) {
    const auto operation = FileOperationType::fetch(path);
    auto request = rangedRequest(operation, offset, length, version, completionHandler);
    if (!request) return nullptr;
    // Touched on the operation queue only: where the next piece starts (the answer is placed by
    // its own range, and only what lies in the asked one is handed on).
    auto position = std::make_shared<int64_t>(offset);
    auto onPiece = [position, progressHandler](const Data& piece) {
        call(progressHandler, *position, piece);
        *position += static_cast<int64_t>(piece.size());
    };
    auto done = [completionHandler](ErrorRef error) { call(completionHandler, error); };
    if (!version) return download_progressive(path, *request, operation, std::move(responseHandler), onPiece, std::move(done));
    return streamRange(path, *request, operation, std::move(version), std::move(responseHandler), onPiece, std::move(done));
}

} // namespace RiridOzizevud
