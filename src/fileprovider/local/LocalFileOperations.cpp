// The changing operations of LocalFileProvider: one runner for create, copy, move, modify and
// remove, the writes that use it, and symbolic links.
#include "fileprovider/core/PlatformExtensions.hpp"
#include "fileprovider/local/LocalFileProvider.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/fs/FileCoordinator.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/Progress.hpp"

#include <filesystem>

namespace RiridOzizevud {

namespace {

using platform::URL;
using Kind = FileOperationType::Kind;

// How many folders below the base a provider path ends, after its dot segments; -1 when they reach
// above the base. url(of:) would clamp such a path to the base, and a change must not land on an
// item the caller did not name.
int depthOf(const std::string& path) {
    // Each "/"-separated part counts: a name goes one folder down, ".." one up, and "." or an
    // empty part (from a leading, doubled or trailing "/") nothing. "a/../b" ends at 1, "/" and
    // the empty path at 0, and "../x" returns -1 at once, as does "a/../../b" although it later
    // goes down again.
    int depth = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + start, end - start);
        if (part == "..") {
            if (depth == 0) return -1;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return depth;
}

// Both take the provider path as given, before url() clamps anything.
bool climbsAboveBase(const std::string& path) { return depthOf(path) < 0; }
bool namesBase(const std::string& path) { return depthOf(path) == 0; }

// Any thrown error counts as not reachable, so the callers below need no try of their own.
bool reachable(const URL& url) {
    try {
        return platform::FileManager::checkResourceIsReachable(url);
    } catch (...) {
        return false;
    }
}

// This is the same test for an item the file system promises but does not hold yet; callers test
// it beside reachable, so either one counts as present.
bool promisedReachable(const URL& url) {
    try {
        return platform::FileManager::checkPromisedItemIsReachable(url);
    } catch (...) {
        return false;
    }
}

std::optional<URL> localFileURL(const std::string& text) {
    if (text.rfind("file://", 0) != 0) return std::nullopt;
    auto url = URL::parse(text);
    if (!url || !url->isFileURL()) return std::nullopt;
    return url;
}

// The result always ends in "/", which is what makes work() create a folder: at "" and folder "x"
// give "x/", and at "/docs" or "/docs/" give "/docs/x/".
std::string joinFolder(const std::string& at, const std::string& folder) {
    if (at.empty()) return folder + "/";
    return (at.back() == '/' ? at + folder : at + "/" + folder) + "/";
}

} // namespace

// The handler hears the error on dispatch_queue, while the operation's result is notified at once
// on the calling thread.
void LocalFileProvider::fail(const FileOperationType& operation, const ErrorRef& error,
                             SimpleCompletionHandler completionHandler) {
    dispatch_queue()->async([completionHandler = std::move(completionHandler), error] {
        if (completionHandler) completionHandler(error);
    });
    notifyOperationResult(self(), operation, error);
}

ProgressRef LocalFileProvider::doOperation(const FileOperationType& operation, const std::optional<Data>& data,
                                           bool overwrite, bool atomically, bool forUploading,
                                           SimpleCompletionHandler completionHandler) {
    // Both ends are provider paths resolved by url() by default; an upload whose source is already
    // a file URL uses that file as it is.
    Target target{url(operation.source()), std::nullopt};
    if (forUploading) {
        if (auto local = localFileURL(operation.source())) target.source = *local;
    }
    if (const auto& destination = operation.destination()) {
        // Only a copy that is no upload may name a local file URL as its destination, i.e. a
        // download; such a target cannot be undone.
        const auto local = operation.kind() == Kind::copy && !forUploading ? localFileURL(*destination) : std::nullopt;
        target.destination = local ? *local : url(*destination);
        target.undoable = !local;
        // A download never replaces a local file; a copy or move inside the base does when asked.
        target.replacing = overwrite && !local;
    } else {
        // Without a destination, replacing applies to the source itself.
        target.replacing = overwrite;
    }
    return runOperation(operation, target, data, overwrite, atomically, forUploading, std::move(completionHandler));
}

ProgressRef LocalFileProvider::runOperation(const FileOperationType& operation, const Target& target,
                                            const std::optional<Data>& data, bool overwrite, bool atomically,
                                            bool forUploading, SimpleCompletionHandler completionHandler) {
    // The total stays -1 until work() sets the real one after the change.
    auto progress = platform::Progress::make(-1);
    progress->setUserInfoObject(progressValue(operation), fileProvderOperationTypeKey);
    progress->setKind(platform::Progress::kindFile);
    progress->setCancellable(false);
    progress->setFileOperationKind(platform::ProgressFileOperationKind::receiving);
    progress->setUserInfoObject(platform::Value(target.source), platform::Progress::fileURLKey);

    const auto bad = [&](const std::string& path) {
        return platform::CocoaError::make(platform::CocoaError::fileWriteInvalidFileName, path);
    };
    // A local file URL being uploaded is no provider path, so the base checks below skip it.
    const bool sourceIsProviderPath = !(forUploading && localFileURL(operation.source()));
    // The base itself is never removed, moved away or replaced.
    const bool removesBase = (operation.kind() == Kind::remove || operation.kind() == Kind::move) &&
                             namesBase(operation.source());
    // The call is refused before anything is queued: the handler gets fileWriteInvalidFileName and
    // nullptr is returned instead of a progress.
    if (sourceIsProviderPath && (climbsAboveBase(operation.source()) || removesBase)) {
        fail(operation, bad(operation.source()), std::move(completionHandler));
        return nullptr;
    }
    // Only an undoable target has a provider-path destination, and it must lie strictly inside the
    // base, neither above it nor the base itself.
    if (const auto& destination = operation.destination();
        destination && target.undoable && (climbsAboveBase(*destination) || namesBase(*destination))) {
        fail(operation, bad(*destination), std::move(completionHandler));
        return nullptr;
    }

    // Without overwrite, an item already at the destination, present or only promised, fails the
    // call now with fileWriteFileExists. Callers that pass overwrite as true skip this check.
    if (!overwrite && target.destination && (reachable(*target.destination) || promisedReachable(*target.destination))) {
        fail(operation,
             platform::CocoaError::make(platform::CocoaError::fileWriteFileExists, *operation.destination()),
             std::move(completionHandler));
        return nullptr;
    }

    auto provider = self();
    // Everything the change needs is copied into the closure, which may run later on another
    // queue.
    auto run = [provider, operation, target, data, atomically, progress,
                completionHandler = std::move(completionHandler)](ErrorRef coordinationError) {
        provider->work(operation, target, data, atomically, progress, coordinationError, completionHandler);
    };

    if (!isCoorinating()) {
        // Without coordination the change runs on operation_queue with no error, and the progress
        // is returned at once.
        operation_queue()->addOperation([run = std::move(run)] { run(nullptr); });
        return progress;
    }

    using Intent = platform::FileAccessIntent;
    std::vector<Intent> intents;
    // There is one intent per item touched: a copy reads its source (for uploading when it is an
    // upload) and writes its destination, a move writes both, and create, modify and remove write
    // the source.
    switch (operation.kind()) {
    case Kind::create:
    case Kind::modify: intents.push_back(Intent::writingIntent(target.source, Intent::forReplacing)); break;
    case Kind::copy:
        if (!target.destination) break;
        intents.push_back(Intent::readingIntent(target.source, forUploading ? Intent::forUploading : Intent::withoutChanges));
        intents.push_back(Intent::writingIntent(*target.destination, Intent::forReplacing));
        break;
    case Kind::move:
        if (!target.destination) break;
        intents.push_back(Intent::writingIntent(target.source, Intent::forMoving));
        intents.push_back(Intent::writingIntent(*target.destination, Intent::forReplacing));
        break;
    case Kind::remove: intents.push_back(Intent::writingIntent(target.source, Intent::forDeleting)); break;
    case Kind::link:
    case Kind::fetch: break;
    }
    // Link, fetch, and a copy or move without a destination get no intents. run is then called
    // right here, so work() sees the error, skips the change and reports it from this thread.
    if (intents.empty()) {
        // Nothing this runner can do; the caller still hears of it once.
        run(platform::CocoaError::make(platform::CocoaError::featureUnsupported, operation.source()));
        return nullptr;
    }
    // run receives whatever the coordinator passes as its error; a non-null one makes work() skip
    // the change.
    platform::FileCoordinator::coordinate(intents, operation_queue(), std::move(run));
    return progress;
}

void LocalFileProvider::work(const FileOperationType& operation, const Target& target, const std::optional<Data>& data,
                             bool atomically, const ProgressRef& progress, const ErrorRef& coordinationError,
                             SimpleCompletionHandler completionHandler) {
    // A coordination error skips the whole change and is then reported like any other error.
    ErrorRef error = coordinationError;
    bool existedBefore = false;
    int64_t total = -1;
    if (!error) {
        progress->setUserInfoObject(platform::Value(platform::Date::now()), startingTimeKey);
        try {
            // done turns false only when copyItem, moveItem or removeItem report that they did not
            // finish, and that ends as userCancelled.
            bool done = true;
            const auto& fm = opFileManager();
            switch (operation.kind()) {
            case Kind::create:
                existedBefore = platform::FileManager::itemExists(target.source.pathBytes());
                // A source path ending in "/" makes a folder, counted as one unit of progress.
                if (!operation.source().empty() && operation.source().back() == '/') {
                    total = 1;
                    fm->createDirectory(target.source, true);
                } else {
                    // A new file without contents is an empty file, not nothing.
                    const Data bytes = data.value_or(Data{});
                    total = static_cast<int64_t>(bytes.size());
                    platform::FileManager::write(bytes, target.source, true, target.replacing);
                }
                break;
            case Kind::copy:
            case Kind::move:
                progress->setFileOperationKind(platform::ProgressFileOperationKind::copying);
                // Progress counts the source's size, while existedBefore looks at the destination,
                // which undoing a copy would remove.
                total = fileSize(target.source);
                existedBefore = platform::FileManager::itemExists(target.destination->pathBytes());
                done = operation.kind() == Kind::copy ? fm->copyItem(target.source, *target.destination, target.replacing)
                                                      : fm->moveItem(target.source, *target.destination, target.replacing);
                break;
            case Kind::modify:
                // A modify without data writes nothing and leaves total at -1; it still succeeds.
                if (data) {
                    total = static_cast<int64_t>(data->size());
                    platform::FileManager::write(*data, target.source, atomically, true);
                }
                break;
            case Kind::remove:
                total = fileSize(target.source);
                done = fm->removeItem(target.source);
                break;
            case Kind::link:
            case Kind::fetch:
                // The throw is caught below like any other failure, so the error reaches the
                // handler the normal way.
                platform::throwError(platform::CocoaError::make(platform::CocoaError::featureUnsupported, operation.source()));
            }
            if (!done) error = platform::CocoaError::make(platform::CocoaError::userCancelled, operation.source());
        } catch (...) {
            // Any exception, from the file manager or elsewhere, becomes the error the handler
            // gets.
            error = platform::errorFromException(std::current_exception());
        }
    }

    // On failure the progress is cancelled. On success total and completed are both set to total,
    // so it ends finished. The handler runs on dispatch_queue, and the notification runs on
    // whatever thread runs report.
    auto report = [self = self(), progress, total, operation, error, completionHandler = std::move(completionHandler)] {
        if (error) {
            progress->cancel();
        } else {
            progress->setTotalUnitCount(total);
            progress->setCompletedUnitCount(total);
        }
        self->dispatch_queue()->async([completionHandler, error] {
            if (completionHandler) completionHandler(error);
        });
        notifyOperationResult(self, operation, error);
    };
    // Undoing a copy or create removes its result: only when nothing was there before.
    if (!error && target.undoable && (operation.kind() == Kind::move || !existedBefore))
        _registerUndo(operation, std::move(report));
    else
        report();
}

// --- Entry points -------------------------------------------------------------------------------------

ProgressRef LocalFileProvider::create(const std::string& folder, const std::string& at,
                                      SimpleCompletionHandler completionHandler) {
    // The folder path ends in "/", which sends work() to createDirectory. overwrite is true, so no
    // existence check runs first, and the target is replacing and undoable.
    const std::string path = joinFolder(at, folder);
    return runOperation(FileOperationType::create(path), Target{url(path), std::nullopt, true, true}, std::nullopt, true,
                        false, false, std::move(completionHandler));
}

ProgressRef LocalFileProvider::moveItem(const std::string& path, const std::string& to, bool overwrite,
                                        SimpleCompletionHandler completionHandler) {
    // Both ends are provider paths, so the destination is checked against the base and the move
    // can be undone.
    return runOperation(FileOperationType::move(path, to), Target{url(path), url(to), overwrite, true}, std::nullopt,
                        overwrite, false, false, std::move(completionHandler));
}

ProgressRef LocalFileProvider::copyItem(const std::string& path, const std::string& to, bool overwrite,
                                        SimpleCompletionHandler completionHandler) {
    return runOperation(FileOperationType::copy(path, to), Target{url(path), url(to), overwrite, true}, std::nullopt,
                        overwrite, false, false, std::move(completionHandler));
}

ProgressRef LocalFileProvider::removeItem(const std::string& path, SimpleCompletionHandler completionHandler) {
    // overwrite is true only to skip the existence check, which has no destination here; a remove
    // is never registered for undo.
    return runOperation(FileOperationType::remove(path), Target{url(path), std::nullopt, false, false}, std::nullopt,
                        true, false, false, std::move(completionHandler));
}

ProgressRef LocalFileProvider::copyItem(const URL& localFile, const std::string& to, bool overwrite,
                                        SimpleCompletionHandler completionHandler) {
    const auto operation = FileOperationType::copy(localFile.absoluteString(), to);
    // A local folder is refused at once with fileIsDirectory, before any progress exists.
    if (isDirectory(localFile)) {
        fail(operation, platform::URLError::make(platform::URLError::fileIsDirectory, localFile),
             std::move(completionHandler));
        return nullptr;
    }
    // forUploading is true and the operation's source is the absolute URL text, which localFileURL
    // recognises, so the source skips the base checks.
    return runOperation(operation,
                        Target{localFile.absoluteURL(), url(to), overwrite, true}, std::nullopt, overwrite, false, true,
                        std::move(completionHandler));
}

ProgressRef LocalFileProvider::copyItem(const std::string& path, const URL& toLocalURL,
                                        SimpleCompletionHandler completionHandler) {
    // A download to a local URL is neither replacing nor undoable, and with overwrite true the
    // existence check is skipped.
    return runOperation(FileOperationType::copy(path, toLocalURL.absoluteString()),
                        Target{url(path), toLocalURL.absoluteURL(), false, false}, std::nullopt, true, false, false,
                        std::move(completionHandler));
}

ProgressRef LocalFileProvider::writeContents(const std::string& path, const std::optional<Data>& contents,
                                             bool atomically, bool overwrite, SimpleCompletionHandler completionHandler) {
    const URL fileURL = url(path);
    // A path that ends in "/" names a folder: bytes are no folder, and the runner would make one.
    if (fileURL.hasDirectoryPath()) {
        fail(FileOperationType::create(path),
             platform::CocoaError::make(platform::CocoaError::fileWriteInvalidFileName, path), std::move(completionHandler));
        return nullptr;
    }
    std::optional<FileOperationType> operation;
    // A reachable item becomes a modify only when overwriting; an item neither reachable nor
    // promised becomes a create; a promised one becomes a modify only when overwriting. Every
    // other case leaves no operation.
    if (reachable(fileURL)) {
        if (overwrite) operation = FileOperationType::modify(path);
    } else if (!promisedReachable(fileURL)) {
        operation = FileOperationType::create(path);
    } else if (overwrite) {
        operation = FileOperationType::modify(path);
    }
    if (!operation) {
        // An existing item without overwrite only reaches the handler, on dispatch_queue; unlike
        // fail(), no operation result is notified.
        dispatch_queue()->async([completionHandler = std::move(completionHandler), path] {
            if (completionHandler)
                completionHandler(platform::CocoaError::make(platform::CocoaError::fileWriteFileExists, path));
        });
        return nullptr;
    }
    // A new file is put in place without replacing one that appeared meanwhile, unless overwriting.
    return runOperation(*operation, Target{fileURL, std::nullopt, overwrite, true}, contents, true, atomically, false,
                        std::move(completionHandler));
}

// --- Symbolic links -------------------------------------------------------------------------------------

void LocalFileProvider::createSymbolicLink(const std::string& symbolicLink, const std::string& withDestinationPath,
                                           SimpleCompletionHandler completionHandler) {
    auto provider = self();
    // Link creation runs on operation_queue without coordination, and the handler is called on
    // that queue, not on dispatch_queue.
    operation_queue()->addOperation([provider, symbolicLink, withDestinationPath,
                                     completionHandler = std::move(completionHandler)] {
        const auto operation = FileOperationType::link(symbolicLink, withDestinationPath);
        ErrorRef error;
        // The link itself must lie strictly inside the base; its destination may be the base
        // itself but nothing above it.
        if (climbsAboveBase(symbolicLink) || namesBase(symbolicLink))
            error = platform::CocoaError::make(platform::CocoaError::fileWriteInvalidFileName, symbolicLink);
        else if (climbsAboveBase(withDestinationPath))
            error = platform::CocoaError::make(platform::CocoaError::fileWriteInvalidFileName, withDestinationPath);
        if (!error) {
            try {
                // The absolute path: a "~" in a link is never expanded by the system, so other
                // programs would find the link broken.
                provider->opFileManager()->createSymbolicLink(provider->url(symbolicLink).absoluteURL().pathBytes(),
                                                              provider->url(withDestinationPath).absoluteURL().pathBytes());
            } catch (...) {
                error = platform::errorFromException(std::current_exception());
            }
        }
        auto report = [provider, operation, error, completionHandler] {
            if (completionHandler) completionHandler(error);
            notifyOperationResult(provider, operation, error);
        };
        if (error)
            report();
        else
            provider->_registerUndo(operation, std::move(report));
    });
}

void LocalFileProvider::destination(const std::string& ofSymbolicLink, FileCompletionHandler completionHandler) {
    auto provider = self();
    // A missing handler is replaced by one that does nothing, so the code below can call it
    // without testing.
    dispatch_queue()->async([provider, ofSymbolicLink, completionHandler = completionHandler ? std::move(completionHandler)
                                                                                  : FileCompletionHandler([](FileObjectRef, ErrorRef) {})] {
        const std::string linkPath = provider->url(ofSymbolicLink).absoluteURL().pathBytes();
        std::string target;
        try {
            // A failure to read the link goes straight to the handler with no entry.
            target = provider->opFileManager()->destinationOfSymbolicLink(linkPath);
        } catch (...) {
            completionHandler(nullptr, platform::errorFromException(std::current_exception()));
            return;
        }
        // Links written elsewhere in home-relative form.
        if (target == "~" || target.rfind("~/", 0) == 0)
            target = platform::FileManager::homeDirectoryPath() + target.substr(1);
        std::filesystem::path resolved(target);
        // A relative destination is taken from the link's folder: link /base/d/l pointing to ../f
        // resolves to /base/f. lexically_normal removes dot segments without following any link.
        if (resolved.is_relative()) resolved = std::filesystem::path(linkPath).parent_path() / resolved;
        resolved = resolved.lexically_normal();

        std::string basePath = provider->baseURL()->pathBytes();
        const std::string full = resolved.string();
        // A path counts as inside when it is the base itself, when the base is "/", or when "/"
        // follows right after the base: with base "/data/a", "/data/a/x" is inside and "/data/ab"
        // is not.
        const bool inside = full == basePath || basePath == "/" ||
                            (full.compare(0, basePath.size(), basePath) == 0 && full.size() > basePath.size() &&
                             full[basePath.size()] == '/');
        if (!inside) {
            // A link leading outside the base is reported as no read permission, with the resolved
            // path.
            completionHandler(nullptr, platform::CocoaError::make(platform::CocoaError::fileReadNoPermission, full));
            return;
        }
        // full is absolute and lies inside the base, so make() takes the base's path off and
        // resolves the rest inside it.
        completionHandler(LocalFileObject::make(full, provider->baseURL()), nullptr);
    });
}

} // namespace RiridOzizevud
