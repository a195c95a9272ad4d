// HTTPFileProvider's transfers: uploads from memory and from local files, downloads into a
// file, their progress, and the operations built on them.
#include "fileprovider/core/HTTPFileProvider.hpp"
#include "fileprovider/core/HTTPFileProviderHelpers.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/fs/FileCoordinator.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "platform/net/URLResourceKey.hpp"
#include "platform/net/URLResponse.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace RiridOzizevud {

namespace {

using httpprovider::bodyText;
using httpprovider::call;
using httpprovider::kErrorBodyLimit;
using platform::statusOf;

// Where uploads hold their coordinated reads (see sendFile). Never destroyed: an upload still
// running when the process exits keeps its thread.
const std::shared_ptr<platform::OperationQueue>& coordinationQueue() {
    // The queue is allocated with new behind a function-local static, so it is built once on first
    // use, thread-safely under C++ static initialization, and no destructor ever runs for it at
    // exit.
    static const auto* queue =
        new std::shared_ptr<platform::OperationQueue>(platform::OperationQueue::make("FileProvider.UploadCoordination"));
    return *queue;
}

// The end of an upload task: its completion, or the task found ended (a completion that never
// comes, as after a released provider's session let it go, holds nothing).
class TaskEnd {
public:
    // ended_ is set under the lock before notifying, so a waiter cannot miss the signal between
    // checking its predicate and starting to wait.
    void signal() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    // Bounded by the task's own life: it ends by its completion, cancellation or idle time-out.
    void waitFor(const platform::URLSessionTask& task) {
        std::unique_lock lock(mutex_);
        // Each wait lasts at most 200 ms. When it times out unsignalled, the task's own state is
        // checked, so a task that completed without its completion handler running still frees the
        // waiter. Example: with no signal and the task completing at 450 ms, the wait ending at
        // 600 ms sees it completed and returns.
        while (!changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return ended_; }))
            if (task.state() == platform::URLSessionTask::State::completed) return;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// Reads at most kErrorBodyLimit bytes of a downloaded error page, for the server error built from
// it. A file that cannot be opened gives empty Data.
Data readBounded(const std::string& path) {
    Data out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    out.resize(kErrorBodyLimit);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // gcount is the number of bytes actually read, so a short file shrinks the buffer to its
    // length: a 100-byte page leaves 100 bytes. The max with 0 keeps the size from going negative.
    out.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    return out;
}

} // namespace

// --- Uploads ------------------------------------------------------------------------------------

ProgressRef HTTPFileProvider::refuseSize(const std::string& targetPath, int64_t, const FileOperationType& operation,
                                         const SimpleCompletionHandler& completionHandler) {
    // The size argument is not used. The error is told to the caller and to the delegate at once,
    // not later, and no progress is returned.
    const ErrorRef error = serverError(FileProviderHTTPErrorCode::payloadTooLarge, targetPath, std::nullopt);
    call(completionHandler, error);
    notifyOperationResult(selfOperations(), operation, error);
    return nullptr;
}

ProgressRef HTTPFileProvider::uploadProgress(const std::string& targetPath, int64_t size, const FileOperationType& operation,
                                             const SimpleCompletionHandler& completionHandler) {
    // A size above maxUploadSimpleSupported() is refused before any task exists. Otherwise the
    // progress total is the upload's byte count.
    if (maxUploadSimpleSupported() < size) return refuseSize(targetPath, size, operation, completionHandler);
    auto progress = platform::Progress::make(size);
    label(progress, operation);
    return progress;
}

ProgressRef HTTPFileProvider::upload(const std::string& targetPath, const platform::URLRequest& request,
                                     std::shared_ptr<platform::InputStream> stream, int64_t size,
                                     const FileOperationType& operation, SimpleCompletionHandler completionHandler) {
    // The progress is made first, so a refused size never creates a session task for the stream.
    auto progress = uploadProgress(targetPath, size, operation, completionHandler);
    if (!progress) return nullptr;
    auto task = session()->uploadTask(request, std::move(stream));
    upload_task(targetPath, progress, task, operation, std::move(completionHandler));
    return progress;
}

ProgressRef HTTPFileProvider::upload_file(const std::string& targetPath, const platform::URLRequest& request,
                                          const platform::URL& localFile, const FileOperationType& operation,
                                          SimpleCompletionHandler completionHandler) {
    // The size is taken from the local file now. Its bytes are read only later, inside sendFile's
    // coordinated read.
    auto progress = uploadProgress(targetPath, fileSize(localFile), operation, completionHandler);
    if (!progress) return nullptr;
    sendFile(targetPath, request, localFile, progress, operation, std::move(completionHandler));
    return progress;
}

void HTTPFileProvider::sendFile(const std::string& targetPath, const platform::URLRequest& request,
                                const platform::URL& localFile, const ProgressRef& progress,
                                const FileOperationType& operation, SimpleCompletionHandler completionHandler) {
    // Only a weak reference enters the coordinated block, so a pending coordination does not keep
    // the provider alive. If the provider is gone by then, the upload ends as cancelled.
    std::weak_ptr<HTTPFileProvider> weak = weakSelf();
    // The read is held on a queue of its own for as long as the file is sent, which holds up no
    // provider's queue; it is taken before the task exists, so not one byte is read before.
    platform::FileCoordinator::coordinate(
        {platform::FileAccessIntent::readingIntent(localFile, platform::FileAccessIntent::forUploading)},
        coordinationQueue(),
        [weak, targetPath, request, localFile, progress, operation, completionHandler](ErrorRef error) {
            auto self = weak.lock();
            // A coordination error passes through as it is. Otherwise a released provider or an
            // already cancelled progress becomes a cancelled error, and no task is made. In this
            // path the delegate is not notified, only the caller.
            if (!error && (!self || progress->isCancelled()))
                error = platform::URLError::make(platform::URLError::cancelled, localFile);
            if (error) {
                progress->cancel();
                call(completionHandler, error);
                return;
            }
            // Shared with the completion, which may run on another thread while this block is
            // blocked in waitFor.
            auto ended = std::make_shared<TaskEnd>();
            auto task = self->session()->uploadTask(request, localFile);
            // The end is signalled before anyone hears of it: a writer that the completion starts
            // waits only for this read to be let go, never for itself.
            self->upload_task(targetPath, progress, task, operation, [ended, completionHandler](ErrorRef failure) {
                ended->signal();
                call(completionHandler, failure);
            });
            // The strong reference is dropped before the long wait, so blocking the coordination
            // thread for the whole upload does not keep the provider alive.
            self.reset();
            // This block, and with it the coordinated read of the file, ends only after the task
            // ends. That is what holds the read for as long as the upload lasts.
            ended->waitFor(*task);
        });
}

void HTTPFileProvider::upload_task(const std::string& targetPath, const ProgressRef& progress,
                                   const std::shared_ptr<platform::URLSessionTask>& task, const FileOperationType& operation,
                                   SimpleCompletionHandler completionHandler) {
    // The session description and task identifier key the per-task handlers. Both handlers are
    // registered here before startObserved is called for the task.
    const std::string description = session()->sessionDescription().value_or("");
    const uint64_t id = task->taskIdentifier();
    // Touched only on the operation queue, one callback at a time.
    auto body = std::make_shared<Data>();
    setTaskDataHandler(description, id, [body](const Data& piece) {
        // The size check comes before the insert, so the last piece can take the body past the
        // bound. Example: with a limit of 4096, a 4000-byte body and a 1000-byte piece, the body
        // ends at 5000 bytes.
        if (body->size() < kErrorBodyLimit) body->insert(body->end(), piece.begin(), piece.end());
    });
    std::weak_ptr<HTTPFileProvider> weak = weakSelf();
    // The domain is copied out, so an HTTP error can still be built after the provider is
    // released.
    const std::string domain = type_;
    std::weak_ptr<platform::URLSessionTask> weakTask = task;
    setTaskCompletionHandler(description, id, [weak, weakTask, body, targetPath, progress, operation, completionHandler,
                                               domain](ErrorRef error) {
        auto self = weak.lock();
        auto task = weakTask.lock();
        ErrorRef failure = error;
        // Without the task, the status is -1 and only a transport error can fail the upload. A
        // status of 300 or more with no transport error becomes a server error from the collected
        // body: built by the provider if it is still alive, or directly from the copied domain if
        // not.
        const int status = task ? statusOf(task->response()) : -1;
        if (!error && status >= 300) {
            failure = self ? self->guardedServerError(status, targetPath, *body)
                           : std::make_shared<FileProviderHTTPError>(domain, status, targetPath, bodyText(*body));
        }
        // Any failure cancels the progress. The caller is always told, but the delegate only while
        // the provider lives.
        if (failure) progress->cancel();
        call(completionHandler, failure);
        if (self) notifyOperationResult(self->selfOperations(), operation, failure);
    });
    startObserved(progress, task, operation, SessionDelegate::ObserveKind::upload);
}

// --- Downloads ----------------------------------------------------------------------------------

ProgressRef HTTPFileProvider::download_file(const std::string& path, const platform::URLRequest& request,
                                            const FileOperationType& operation,
                                            std::function<void(std::optional<platform::URL>, ErrorRef)> completionHandler) {
    return downloadTo(path, request, operation, nullptr, std::move(completionHandler));
}

ProgressRef HTTPFileProvider::downloadTo(const std::string& path, const platform::URLRequest& request,
                                         const FileOperationType& operation, std::shared_ptr<platform::PlacementFile> into,
                                         std::function<void(std::optional<platform::URL>, ErrorRef)> completionHandler) {
    auto self = std::dynamic_pointer_cast<HTTPFileProvider>(FileProviderBasic::shared_from_this());
    auto progress = platform::Progress::make(-1);
    label(progress, operation);
    // With a placement file, the session downloads straight into it; without one, the downloaded
    // file's location is whatever the session's own download task reports.
    auto task = into ? session()->downloadTask(request, std::move(into)) : session()->downloadTask(request);
    const std::string description = session()->sessionDescription().value_or("");
    const uint64_t id = task->taskIdentifier();
    setTaskCompletionHandler(description, id, [self, progress, operation, completionHandler](ErrorRef error) {
        // Only transport errors are reported here. A finished transfer reaches the download
        // handler below, which judges it by its status.
        if (!error) return;  // a finished download has its own handler
        progress->cancel();
        call(completionHandler, std::nullopt, error);
        notifyOperationResult(self, operation, error);
    });
    std::weak_ptr<platform::URLSessionTask> weakTask = task;
    setTaskDownloadHandler(description, id, [self, weakTask, path, progress, operation, completionHandler](const platform::URL& location) {
        auto task = weakTask.lock();
        const int status = task ? statusOf(task->response()) : -1;
        // Only a 2xx status hands the location on. For example, a 304 becomes a server error
        // carrying up to kErrorBodyLimit bytes of the file, while a status of -1 (task gone) or
        // one below 200 becomes badServerResponse.
        if (status >= 200 && status <= 299) {
            call(completionHandler, location, nullptr);
            return;
        }
        // Every other answer fails, so an error page never becomes the downloaded file.
        ErrorRef error = status >= 300 ? self->guardedServerError(status, path, readBounded(location.pathBytes()))
                                       : platform::URLError::make(platform::URLError::badServerResponse, self->url(path));
        progress->cancel();
        call(completionHandler, std::nullopt, error);
        notifyOperationResult(self, operation, error);
    });
    startObserved(progress, task, operation, SessionDelegate::ObserveKind::download);
    return progress;
}

// --- Transfer operations ------------------------------------------------------------------------

bool HTTPFileProvider::refusedAsUploadSource(const platform::URL& localFile, const SimpleCompletionHandler& completionHandler) {
    std::error_code ec;
    const auto status = localFile.isFileURL() ? std::filesystem::status(localFile.pathBytes(), ec)
                                              : std::filesystem::file_status(std::filesystem::file_type::not_found);
    // A non-file URL counts as not found without touching the file system. Only an existing
    // regular file passes. A status error or a missing path gives fileDoesNotExist, and anything
    // else, such as a directory, gives fileIsDirectory; that error reaches the caller later, not
    // inside this call.
    if (!ec && std::filesystem::is_regular_file(status)) return false;
    const auto code = (ec || !std::filesystem::exists(status)) ? platform::URLError::fileDoesNotExist
                                                               : platform::URLError::fileIsDirectory;
    later([completionHandler, code, localFile] { call(completionHandler, platform::URLError::make(code, localFile)); });
    return true;
}

ProgressRef HTTPFileProvider::copyItem(const platform::URL& localFile, const std::string& to, bool overwrite,
                                       SimpleCompletionHandler completionHandler) {
    // The source is checked before the delegate is asked, so a missing file is reported without
    // calling fileProviderShouldStart. A veto returns nullptr without calling the completion here.
    if (refusedAsUploadSource(localFile, completionHandler)) return nullptr;
    const auto operation = FileOperationType::copy(localFile.absoluteString(), to);
    if (auto veto = fileOperationDelegate(); veto && !veto->fileProviderShouldStart(selfOperations(), operation))
        return nullptr;
    ErrorRef requestError;
    const auto request = makeRequest(operation, overwrite, {}, requestError);
    if (!request) {
        failLater(operation, requestError, std::move(completionHandler));
        return nullptr;
    }
    auto progress = uploadProgress(to, fileSize(localFile), operation, completionHandler);
    if (!progress) return nullptr;
    // The progress is returned to the caller at once. The file is sent only from
    // afterOverwriteCheck's continuation, using the request that it passes.
    afterOverwriteCheck(to, overwrite, *request, operation, {}, progress, completionHandler,
                        [to, localFile, progress, operation, completionHandler](HTTPFileProvider& self,
                                                                                const platform::URLRequest& request,
                                                                                const OverwriteTarget&) {
                            self.sendFile(to, request, localFile, progress, operation, completionHandler);
                        });
    return progress;
}

ProgressRef HTTPFileProvider::writeContents(const std::string& path, const std::optional<Data>& contents, bool,
                                            bool overwrite, SimpleCompletionHandler completionHandler) {
    const auto operation = FileOperationType::modify(path);
    if (auto veto = fileOperationDelegate(); veto && !veto->fileProviderShouldStart(selfOperations(), operation))
        return nullptr;
    // Absent contents are uploaded as an empty body. The modification-date attribute goes both
    // into the request and to the overwrite check. The unnamed bool parameter is not used.
    Data data = contents.value_or(Data{});
    platform::ValueDictionary attributes;
    attributes[platform::URLResourceKey::contentModificationDateKey] = platform::Value(platform::Date());
    ErrorRef requestError;
    const auto request = makeRequest(operation, overwrite, attributes, requestError);
    if (!request) {
        failLater(operation, requestError, std::move(completionHandler));
        return nullptr;
    }
    const auto size = static_cast<int64_t>(data.size());
    auto progress = uploadProgress(path, size, operation, completionHandler);
    if (!progress) return nullptr;
    afterOverwriteCheck(path, overwrite, *request, operation, attributes, progress, completionHandler,
                        [path, data = std::move(data), progress, operation, completionHandler](
                            HTTPFileProvider& self, const platform::URLRequest& request, const OverwriteTarget&) {
                            // The data moved into the continuation is wrapped as a stream only
                            // once the overwrite check passes. upload_task then judges the status
                            // and tells the delegate.
                            auto task = self.session()->uploadTask(request, platform::InputStream::make(data));
                            self.upload_task(path, progress, task, operation, completionHandler);
                        });
    return progress;
}

} // namespace RiridOzizevud
