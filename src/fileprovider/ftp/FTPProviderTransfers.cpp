// FTPFileProvider: uploads, downloads, ranged and streamed reads and writes.
#include "fileprovider/ftp/FTPFileProvider.hpp"
#include "fileprovider/ftp/FTPProviderOperation.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/fs/FileManager.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "platform/net/Stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace RiridOzizevud {

using platform::Data;
using platform::ErrorRef;
using platform::URL;
using platform::URLError;

// Runs removeNames on the calling thread before returning, so whatever it removes is gone before
// the caller's next step; a held descriptor (negative means none) is closed later on the global
// queue, not here.
void freeBesideTheReport(int held, const std::function<void()>& removeNames) {
    removeNames();
    if (held >= 0) platform::DispatchQueue::global()->async([held] { ::close(held); });
}

// --- Transfers ----------------------------------------------------------------------------------

void FTPFileProvider::store(const std::shared_ptr<Operation>& op, const std::string& path,
                            std::shared_ptr<platform::InputStream> stream, int64_t size, FTPSession::ProgressHook onProgress) {
    // The lambdas capture me and op because the engine calls them after store has returned.
    auto me = self();
    auto done = [me, op](ErrorRef error) { me->finish(op, error); };
    // uploadByREST picks which engine call runs; both get the same path, stream, size, hooks and
    // completion, and either one ends the operation through finish.
    if (uploadByREST())
        op->engine->storeByREST(op->control, serverPath(path), std::move(stream), size, op->dataTaskHook(),
                                std::move(onProgress), std::move(done));
    else
        op->engine->storePlain(op->control, serverPath(path), std::move(stream), size, op->dataTaskHook(),
                               std::move(onProgress), std::move(done));
}

// Wraps onData so every download reports progress the same way.
void FTPFileProvider::retrieve(const std::shared_ptr<Operation>& op, const std::string& path, int64_t offset,
                               int64_t length, FTPSession::ChunkHandler onData,
                               std::function<void(ErrorRef)> completionHandler) {
    auto me = self();
    op->engine->retrieve(op->control, serverPath(path), offset, length, op->dataTaskHook(),
                         [me, op, onData = std::move(onData)](const Data& chunk, int64_t received, int64_t expected) {
                             // A false from onData is passed straight back to the engine, and that
                             // chunk does not count toward progress. With no onData, every chunk
                             // is accepted.
                             if (onData && !onData(chunk, received, expected)) return false;
                             // Totals are set from each chunk's figures: after 250 of 1000
                             // expected bytes, progress stands at 250 of 1000.
                             op->progress->setTotalUnitCount(expected);
                             op->progress->setCompletedUnitCount(received);
                             notifyOperationProgress(me->operations(), op->operation, op->progress->fractionCompleted());
                             return true;
                         },
                         std::move(completionHandler));
}

ProgressRef FTPFileProvider::copyItem(const URL& localFile, const std::string& to, bool overwrite,
                                      SimpleCompletionHandler completionHandler) {
    // ec catches a failing status call, so no filesystem exception escapes here.
    std::error_code ec;
    // Named by its bytes: a name that is not UTF-8 has no other exact form.
    const std::filesystem::path local = localFile.pathBytes();
    const auto status = std::filesystem::status(local, ec);
    // A non-file URL, a status that fails, or a missing item all give fileDoesNotExist; the
    // handler runs asynchronously and no operation starts.
    if (!localFile.isFileURL() || ec || !std::filesystem::exists(status)) {
        async([completionHandler, localFile] {
            if (completionHandler) completionHandler(URLError::make(URLError::fileDoesNotExist, localFile));
        });
        return nullptr;
    }
    // Anything that exists but is not a regular file, not just a directory, is reported as
    // fileIsDirectory.
    if (!std::filesystem::is_regular_file(status)) {
        async([completionHandler, localFile] {
            if (completionHandler) completionHandler(URLError::make(URLError::fileIsDirectory, localFile));
        });
        return nullptr;
    }
    auto me = self();
    // Kept in a shared pointer so each copy of the start lambda carries the same handler; it
    // becomes op's completion only once the operation starts.
    auto handler = std::make_shared<SimpleCompletionHandler>(std::move(completionHandler));
    auto progress = startOperation(
        FileOperationType::copy(localFile.absoluteString(), to), true,
        [me, localFile, to, handler](std::shared_ptr<Operation> op, ErrorRef error) {
            op->completion = *handler;
            if (error) return me->finish(op, error);
            // The stream is opened and the size read only when the operation starts, not when
            // copyItem is called.
            auto stream = platform::InputStream::make(localFile);
            if (!stream) return me->finish(op, URLError::make(URLError::cannotOpenFile, localFile));
            // Each upload callback replaces both totals, so the -1 set below lasts only until the
            // first report.
            me->store(op, to, stream, fileSize(localFile), [me, op](int64_t sent, int64_t expected) {
                op->progress->setTotalUnitCount(expected);
                op->progress->setCompletedUnitCount(sent);
                notifyOperationProgress(me->operations(), op->operation, op->progress->fractionCompleted());
            });
        },
        overwrite ? std::nullopt : std::optional<std::string>(to));
    // -1 leaves the total open until the transfer reports its expected size.
    if (progress) progress->setTotalUnitCount(-1);
    return progress;
}

ProgressRef FTPFileProvider::copyItem(const std::string& path, const URL& toLocalURL, SimpleCompletionHandler completionHandler) {
    auto me = self();
    auto handler = std::make_shared<SimpleCompletionHandler>(std::move(completionHandler));
    auto progress = startOperation(
        FileOperationType::copy(path, toLocalURL.absoluteString()), true,
        [me, path, toLocalURL, handler](std::shared_ptr<Operation> op, ErrorRef error) {
            op->completion = *handler;
            // The third argument of finish is passed as false here and in the other start lambdas
            // that fail before a transfer begins.
            if (error) return me->finish(op, error, false);
            // A download replaces nothing; it is written beside its destination and put into
            // place whole, so a failure leaves the destination as it was.
            const std::string destination = toLocalURL.pathBytes();
            if (!toLocalURL.isFileURL()) return me->finish(op, URLError::make(URLError::cannotWriteToFile, toLocalURL));
            // A download never replaces an item; if the destination exists, the operation fails
            // with fileWriteFileExists.
            if (platform::FileManager::itemExists(destination))
                return me->finish(op, platform::CocoaError::make(platform::CocoaError::fileWriteFileExists, destination));
            // A slot shared by both callbacks: the completion moves the file out, after which the
            // chunk handler finds it empty and refuses further chunks.
            auto placement = std::make_shared<std::shared_ptr<platform::PlacementFile>>();
            // Creating the file may throw; the exception becomes the operation's error.
            try {
                *placement = std::make_shared<platform::PlacementFile>(destination);
            } catch (...) {
                return me->finish(op, platform::errorFromException(std::current_exception()));
            }
            // Reads from offset 0 with length -1, the form this file uses for a read with no set
            // length.
            me->retrieve(
                op, path, 0, -1,
                [placement](const Data& chunk, int64_t, int64_t) {
                    // A failed write returns false instead of throwing through the engine's
                    // callback.
                    try {
                        if (!*placement) return false;
                        (*placement)->write(chunk.data(), chunk.size());
                    } catch (...) {
                        return false;
                    }
                    return true;
                },
                [me, op, held = placement](ErrorRef error) {
                    // Let go at once: a failed download's file is gone before anyone hears of it.
                    auto placement = std::move(*held);
                    // On error, the descriptor is duplicated before the reset so the file's
                    // closing can be handed to freeBesideTheReport; with no file, -1 means nothing
                    // to close.
                    if (error) {
                        const int file = placement ? ::fcntl(placement->fd(), F_DUPFD_CLOEXEC, 0) : -1;
                        freeBesideTheReport(file, [&] { placement.reset(); });
                        return me->finish(op, error);
                    }
                    // Put into place under the coordination the local provider uses.
                    platform::placeCoordinated(placement, me->operation_queue(),
                                               [me, op](ErrorRef failure) { me->finish(op, failure); });
                });
        });
    if (progress) progress->setTotalUnitCount(-1);
    return progress;
}

ProgressRef FTPFileProvider::contents(const std::string& path, int64_t offset, int64_t length,
                                      DataCompletionHandler completionHandler) {
    // Only a zero length or a negative offset is refused; a negative length such as -1 passes
    // through to retrieve.
    auto me = self();
    if (length == 0 || offset < 0) {
        // The refusal still succeeds: empty data, a nil error and a fetch result notice, but no
        // operation and a nullptr return.
        async([me, path, completionHandler] {
            if (completionHandler) completionHandler(Data{}, nullptr);
            notifyOperationResult(me->operations(), FileOperationType::fetch(path), nullptr);
        });
        return nullptr;
    }
    auto handler = std::make_shared<DataCompletionHandler>(std::move(completionHandler));
    // Shared by the chunk handler, which fills it, and the completion, which moves it out once.
    auto buffer = std::make_shared<Data>();
    auto progress = startOperation(FileOperationType::fetch(path), false,
                                   [me, path, offset, length, handler, buffer](std::shared_ptr<Operation> op, ErrorRef error) {
                                       op->completion = [handler, buffer](ErrorRef error) {
                                           // Without a handler, the buffered bytes are simply
                                           // dropped.
                                           if (!*handler) return;
                                           // On error, the caller gets nullopt, not the partial
                                           // bytes already buffered.
                                           if (error) return (*handler)(std::nullopt, error);
                                           (*handler)(std::move(*buffer), nullptr);
                                       };
                                       if (error) return me->finish(op, error, false);
                                       me->retrieve(
                                           op, path, offset, length,
                                           [buffer](const Data& chunk, int64_t, int64_t) {
                                               // Each chunk is appended in arrival order, so memory
                                               // grows with the whole length read.
                                               buffer->insert(buffer->end(), chunk.begin(), chunk.end());
                                               return true;
                                           },
                                           [me, op](ErrorRef error) { me->finish(op, error); });
                                   });
    if (progress) progress->setTotalUnitCount(-1);
    return progress;
}

ProgressRef FTPFileProvider::writeContents(const std::string& path, const std::optional<Data>& contents, bool, bool overwrite,
                                           SimpleCompletionHandler completionHandler) {
    auto me = self();
    auto handler = std::make_shared<SimpleCompletionHandler>(std::move(completionHandler));
    // A missing contents uploads zero bytes, but its total stays -1 rather than 0.
    auto data = std::make_shared<Data>(contents.value_or(Data{}));
    const int64_t total = contents ? static_cast<int64_t>(contents->size()) : -1;
    auto progress = startOperation(
        FileOperationType::modify(path), true,
        [me, path, handler, data, total](std::shared_ptr<Operation> op, ErrorRef error) {
            op->completion = *handler;
            if (error) return me->finish(op, error);
            me->store(op, path, platform::InputStream::make(*data), static_cast<int64_t>(data->size()),
                      [me, op, total](int64_t sent, int64_t) {
                          // Only the completed count changes; the total stays as set at the end of
                          // writeContents.
                          op->progress->setCompletedUnitCount(sent);
                          // A total of 0 or -1 always reports 0. For 4096 bytes with 1024 sent, it
                          // reports one quarter.
                          notifyOperationProgress(me->operations(), op->operation,
                                                  total > 0 ? op->progress->fractionCompleted() : 0);
                      });
        },
        overwrite ? std::nullopt : std::optional<std::string>(path));
    // The total is set only after startOperation returns, and only when a progress object came
    // back.
    if (progress) progress->setTotalUnitCount(total);
    return progress;
}

ProgressRef FTPFileProvider::contents(const std::string& path, int64_t offset, int64_t length, ResponseHandler,
                                      ProgressDataHandler progressHandler, SimpleCompletionHandler completionHandler) {
    auto me = self();
    // The same refusal as the buffered contents: success with no operation and a nullptr return.
    if (length == 0 || offset < 0) {
        async([me, path, completionHandler] {
            if (completionHandler) completionHandler(nullptr);
            notifyOperationResult(me->operations(), FileOperationType::fetch(path), nullptr);
        });
        return nullptr;
    }
    auto handler = std::make_shared<SimpleCompletionHandler>(std::move(completionHandler));
    auto progress = startOperation(FileOperationType::fetch(path), false,
                                   [me, path, offset, length, handler, progressHandler](std::shared_ptr<Operation> op, ErrorRef error) {
                                       op->completion = *handler;
                                       // The response handler is never called; the caller hears
                                       // only through progressHandler and completion.
                                       if (error) return me->finish(op, error, false);
                                       me->retrieve(
                                           op, path, offset, length,
                                           [progressHandler, offset](const Data& chunk, int64_t received, int64_t) {
                                               // A piece's position is its place in the file, as with every
                                               // other provider, so a caller can put it where it belongs.
                                               if (progressHandler)
                                                   progressHandler(offset + received - static_cast<int64_t>(chunk.size()), chunk);
                                               // This handler never stops the download, even when
                                               // there is no progressHandler.
                                               return true;
                                           },
                                           [me, op](ErrorRef error) { me->finish(op, error); });
                                   });
    if (progress) progress->setTotalUnitCount(-1);
    return progress;
}

} // namespace RiridOzizevud
