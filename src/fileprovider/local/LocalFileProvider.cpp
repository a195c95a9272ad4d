/*
 * Serves the files under one local base folder through a provider interface. Each request is
 * turned into a URL and runs on a concurrent dispatch queue; when coordinating is on, reads run
 * instead under file coordination on the operation queue, and results come back through completion
 * handlers. Reads open only regular files and grow their buffers as bytes arrive. Listings and
 * searches turn URLs back into base-relative paths through relativePathOf. self() relies on
 * shared_from_this, so the object must be owned by a shared_ptr, as make arranges, and
 * didInitialize runs only once that owner exists. Path monitors live in a list guarded by mutex_
 * and are stopped on removal or destruction.
 */
#include "fileprovider/local/LocalFileProvider.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "fileprovider/info/LocalFileInformationGenerator.hpp"
#include "fileprovider/local/LocalFileProviderManagerDelegate.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/fs/FileCoordinator.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/Progress.hpp"
#include "platform/base/UndoManager.hpp"
#include "platform/text/Strings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace RiridOzizevud {

namespace {

using platform::URL;

// Throws with remoteURLMessage for any URL that is not a file URL; otherwise rebuilds a file URL
// from its raw path bytes.
platform::URL validatedBase(const URL& baseURL) {
    if (!baseURL.isFileURL())
        platform::throwError(platform::CocoaError::withDescription(platform::CocoaError::fileReadUnsupportedScheme,
                                                                   LocalFileProvider::remoteURLMessage));
    return URL::fileURLWithPath(baseURL.pathBytes(), true);
}

using platform::trimSlashes;

std::string replacingPrefix(const std::string& s, std::string_view prefix, std::string_view with) {
    return s.compare(0, prefix.size(), prefix) == 0 ? std::string(with) + s.substr(prefix.size()) : s;
}

// Reads a whole file descriptor in pieces; the file may grow or shrink while it is read.
platform::Data readAll(int fd, const std::string& path) {
    platform::Data data;
    // The reservation is capped at 64 MiB (64 << 20 bytes); past that, data grows only as reads
    // arrive.
    struct stat st {};
    // A first guess only: a sparse file's size is no promise of bytes worth holding at once.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<size_t>(std::min<int64_t>(st.st_size, int64_t(64) << 20)));
    // Reads go through a 64 KiB buffer, and each pass appends exactly the n bytes that arrived.
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            platform::throwError(platform::cocoaFileError(errno, path, false));
        }
        // End of file ends the loop, whatever length has been gathered, including none.
        if (n == 0) return data;
        data.insert(data.end(), buffer.begin(), buffer.begin() + n);
    }
}

// Opens a regular file, or the regular file a link leads to, for reading; its size through `size`.
// Without O_NONBLOCK a named pipe would block in open() until a writer came, holding the item's
// coordination; anything but a regular file is refused at once. Returns -1 with the errno set.
int openRegularFile(const std::string& path, int64_t& size) {
    // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY keeps a terminal device
    // from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat itself fails, st is still zeroed, so S_ISDIR is false and EINVAL is reported
        // in place of fstat's own errno.
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        // errno is set after close, so close cannot overwrite the reason.
        errno = e;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size = st.st_size;
    return fd;
}

} // namespace


// --- Life -----------------------------------------------------------------------------------------

LocalFileProvider::LocalFileProvider(const URL& baseURL, std::string type)
    : type_(std::move(type)), baseURL_(validatedBase(baseURL)), fileManager_(platform::FileManager::make()),
      opFileManager_(platform::FileManager::make()) {
    // Both queues are named after the type: type "Local" gives "FileProvider.Local" and
    // "FileProvider.Local.Operation".
    const std::string label = "FileProvider." + type_;
    settings_.dispatchQueue.set(platform::DispatchQueue::make(label, platform::DispatchQueue::Attributes::concurrent));
    settings_.operationQueue.set(platform::OperationQueue::make(label + ".Operation"));
}

// Runs after construction because the delegate holds the provider through self(), which needs an
// existing shared owner. The delegate is set on opFileManager_ only, not fileManager_.
void LocalFileProvider::didInitialize() {
    auto managerDelegate = std::make_shared<LocalFileProviderManagerDelegate>(self());
    opFileManager_->setDelegate(managerDelegate);
    std::lock_guard lock(mutex_);
    fileProviderManagerDelegate_ = std::move(managerDelegate);
}

// The only path to a fully set-up provider: it constructs, then calls didInitialize.
std::shared_ptr<LocalFileProvider> LocalFileProvider::make(const URL& baseURL) {
    std::shared_ptr<LocalFileProvider> provider(new LocalFileProvider(baseURL, staticType()));
    provider->didInitialize();
    return provider;
}

// Uses the first URL of the search path; an empty result throws fileNoSuchFile.
std::shared_ptr<LocalFileProvider> LocalFileProvider::make(platform::SearchPathDirectory directory,
                                                           platform::SearchPathDomainMask domainMask) {
    const auto urls = platform::FileManager::urls(directory, domainMask);
    if (urls.empty())
        platform::throwError(platform::CocoaError::make(platform::CocoaError::fileNoSuchFile));
    return make(urls.front());
}

// An unknown container yields nullptr rather than an error. A directory with no case in the switch
// leaves the URL at the container root. The returned provider has coordination turned on.
std::shared_ptr<LocalFileProvider> LocalFileProvider::make(const std::string& sharedContainerId,
                                                           platform::SearchPathDirectory directory) {
    const auto container = platform::FileManager::containerURL(sharedContainerId);
    if (!container) return nullptr;
    URL url = container->absoluteURL();
    switch (directory) {
    case platform::SearchPathDirectory::library: url = url.appendingPathComponent("Library", true); break;
    case platform::SearchPathDirectory::documents: url = url.appendingPathComponent("Documents", true); break;
    case platform::SearchPathDirectory::caches: url = url.appendingPathComponent("Library/Caches", true); break;
    case platform::SearchPathDirectory::applicationSupport:
        url = url.appendingPathComponent("Library/Application support", true);
        break;
    }
    auto provider = make(url);
    provider->setIsCoorinating(true);
    try {
        provider->fileManager()->createDirectory(url, true);
    } catch (const platform::Exception&) {
        // A folder that cannot be made shows itself at the first operation.
    }
    return provider;
}

// A missing baseURL throws coderValueNotFound; the coordination flag is read back as written by
// encode.
std::shared_ptr<LocalFileProvider> LocalFileProvider::make(const platform::KeyedUnarchiver& coder) {
    const auto base = coder.decodeURL("baseURL");
    if (!base)
        platform::throwError(platform::CocoaError::withDescription(platform::CocoaError::coderValueNotFound,
                                                                   "Base URL is not set."));
    auto provider = make(*base);
    provider->setIsCoorinating(coder.decodeBool("isCoorinating"));
    return provider;
}

void LocalFileProvider::encode(platform::KeyedArchiver& coder) const {
    // An absent base is written as an empty value under the same key.
    coder.encode(baseURL_ ? platform::Value(*baseURL_) : platform::Value(), "baseURL");
    coder.encode(isCoorinating(), "isCoorinating");
}

// The copy gets its own queues and file managers from make, and shares the undo manager,
// coordination flag and both delegates. It dereferences baseURL_, so a base must be set.
std::shared_ptr<LocalFileProvider> LocalFileProvider::copy() const {
    auto copy = LocalFileProvider::make(*baseURL_);
    copy->setUndoManager(undoManager());
    copy->setIsCoorinating(isCoorinating());
    copy->setDelegate(delegate());
    copy->setFileOperationDelegate(fileOperationDelegate());
    return copy;
}

// Monitors are swapped out under the lock and stopped after it is released, so no stop() runs
// while mutex_ is held.
LocalFileProvider::~LocalFileProvider() {
    std::vector<std::shared_ptr<LocalFileMonitor>> monitors;
    {
        std::lock_guard lock(mutex_);
        monitors.swap(monitors_);
    }
    for (const auto& monitor : monitors) monitor->stop();
}

// shared_from_this yields a const base pointer, which is cast back to this class; it throws
// bad_weak_ptr if no shared_ptr owns the object.
std::shared_ptr<LocalFileProvider> LocalFileProvider::self() const {
    return std::dynamic_pointer_cast<LocalFileProvider>(
        std::const_pointer_cast<FileProviderBasic>(shared_from_this()));
}

// --- Stored state ---------------------------------------------------------------------------------

void LocalFileProvider::setDispatch_queue(std::shared_ptr<platform::DispatchQueue> queue) {
    // A null queue is ignored, so the queue is never cleared.
    if (queue) settings_.dispatchQueue.set(std::move(queue));
}

void LocalFileProvider::setOperation_queue(std::shared_ptr<platform::OperationQueue> queue) {
    if (queue) settings_.operationQueue.set(std::move(queue));
}

std::shared_ptr<platform::UndoManager> LocalFileProvider::undoManager() const {
    return settings_.undoManager.get();
}

void LocalFileProvider::setUndoManager(std::shared_ptr<platform::UndoManager> undoManager) {
    settings_.undoManager.set(std::move(undoManager));
}

// --- Paths ------------------------------------------------------------------------------------------

std::string LocalFileProvider::relativePathOf(const URL& url) const {
    const auto base = baseURL();
    // Decoded once, into the bytes the name has: a name that is not UTF-8 stays itself rather
    // than its encoded text, and a name holding "%41" is not decoded twice.
    std::string rel = platform::percentDecodedBytes(url.percentEncodedRelativePath());
    // A trailing slash is dropped unless rel is the single "/".
    if (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    const auto urlBase = url.baseURL();
    // Fast path for a URL relative to this same base, or when neither has one: only the leading
    // slash is stripped, so "/" becomes "".
    if (!rel.empty() && ((!urlBase && !base) || (urlBase && base && *urlBase == *base)))
        return rel[0] == '/' ? rel.substr(1) : rel;
    // With no provider base, the URL's absolute string is returned as the path.
    if (!base) return url.absoluteString();

    // Literals, not strings that exit destroys: a listing's worker may still be here then.
    constexpr std::string_view privateVar = "file:///private/var/";
    constexpr std::string_view var = "file:///var/";
    const std::string a = replacingPrefix(url.absoluteString(), privateVar, var);
    const std::string b = replacingPrefix(base->standardizedFileURL().absoluteString(), privateVar, var);
    // Only a leading base is cut: the same text further on is part of a name.
    std::string c;
    // The base compared here is standardized, so the url is expected in the same "/var" form.
    if (a.compare(0, b.size(), b) == 0)
        c = "/" + a.substr(b.size());
    else if (a + "/" == b)
        c = "/";
    else
        c = a;
    const std::string d = !c.empty() && c[0] == '/' ? c.substr(1) : c;
    return platform::percentDecodedBytes(d);
}

// --- Listing, attributes, search, reachability -----------------------------------------------------

void LocalFileProvider::contentsOfDirectory(const std::string& path, FilesCompletionHandler completionHandler) {
    auto provider = self();
    // The captured provider keeps the object alive until the task runs, and orNothing wraps the
    // handler.
    dispatch_queue()->async([provider, path, completionHandler = orNothing(std::move(completionHandler))] {
        const auto base = provider->baseURL();
        const URL folder = provider->url(path);
        std::vector<std::string> names;
        try {
            // A folder that cannot be read is reported with an empty list, never a partial one.
            names = provider->fileManager()->namesInDirectory(folder);
        } catch (...) {
            completionHandler({}, platform::errorFromException(std::current_exception()));
            return;
        }
        // The folder's relative path is worked out once; each entry's is that and its name.
        std::string prefix = provider->relativePathOf(folder);
        // The slash lets each name be appended directly: "docs" becomes "docs/", giving
        // "docs/a.txt". The root prefix "" stays empty.
        if (!prefix.empty() && prefix.back() != '/') prefix += '/';
        // With a base, entries come from one opened folder; without one, each entry is built from
        // its joined path, and entryPath is reused across names.
        const auto opened = base ? LocalFileObject::Folder::open(prefix, *base) : std::nullopt;
        std::vector<FileObjectRef> files;
        files.reserve(names.size());
        std::string entryPath;
        for (const auto& name : names) {
            // An item that vanished since it was listed is left out.
            FileObjectRef entry;
            if (opened) {
                entry = opened->make(name);
            } else {
                entryPath.assign(prefix).append(name);
                entry = LocalFileObject::make(entryPath, base);
            }
            if (entry) files.push_back(std::move(entry));
        }
        completionHandler(std::move(files), nullptr);
    });
}

void LocalFileProvider::attributesOfItem(const std::string& path, FileCompletionHandler completionHandler) {
    auto provider = self();
    dispatch_queue()->async([provider, path, completionHandler = orNothing(std::move(completionHandler))] {
        auto entry = LocalFileObject::make(path, provider->baseURL());
        if (entry) {
            completionHandler(std::move(entry), nullptr);
            return;
        }
        // No entry is no answer: say why, so a missing item is never taken for one without attributes.
        struct stat st {};
        const std::string filePath = provider->url(path).absoluteURL().pathBytes();
        // lstat checks the item itself without following a link. Its errno, such as ENOENT,
        // becomes the error; if lstat succeeds although no entry was made, EIO is reported.
        const int e = ::lstat(filePath.c_str(), &st) != 0 ? errno : EIO;
        completionHandler(nullptr, platform::cocoaFileError(e, path, false));
    });
}

void LocalFileProvider::storageProperties(std::function<void(VolumeObjectRef volume)> completionHandler) {
    auto provider = self();
    dispatch_queue()->async([provider, completionHandler = orNothing(std::move(completionHandler))] {
        const auto base = provider->baseURL();
        // With no base there is no volume to ask about, so the handler gets null.
        if (!base) {
            completionHandler(nullptr);
            return;
        }
        using K = platform::URLResourceKey;
        // Never destroyed: this runs on a worker thread that may outlive exit's static destruction.
        static const auto& keys = *new std::vector<std::string>{
            K::volumeTotalCapacityKey, K::volumeAvailableCapacityKey, K::volumeURLKey,    K::volumeNameKey,
            K::volumeIsReadOnlyKey,    K::volumeCreationDateKey,      isEncryptedKey};
        VolumeObjectRef volume;
        try {
            // A failed lookup also yields a null volume; no error is passed on.
            volume = std::make_shared<VolumeObject>(platform::FileManager::volumeResourceValues(*base, keys));
        } catch (const platform::Exception&) {
        }
        completionHandler(std::move(volume));
    });
}

ProgressRef LocalFileProvider::searchFiles(const std::string& path, bool recursive, const platform::PredicateRef& query,
                                           FoundItemHandler foundItemHandler, FilesCompletionHandler completionHandler) {
    auto provider = self();
    const URL searched = url(path);
    // A total of -1 marks the progress as indeterminate. Completed units later count matches, not
    // items visited.
    auto progress = platform::Progress::make(-1);
    progress->setUserInfoObject(platform::Value(searched), platform::Progress::fileURLKey);
    dispatch_queue()->async([provider, searched, recursive, query, progress,
                             foundItemHandler = std::move(foundItemHandler),
                             completionHandler = orNothing(std::move(completionHandler))] {
        progress->setUserInfoObject(platform::Value(platform::Date::now()), startingTimeKey);
        // A null query fails with EINVAL after the start time is recorded.
        if (!query) {
            completionHandler({}, platform::POSIXError::make(EINVAL));
            return;
        }
        ErrorRef firstError;
        platform::FileManager::EnumerationOptions options;
        // A non-recursive search lists only direct children, entering neither subfolders nor
        // packages.
        options.skipsSubdirectoryDescendants = !recursive;
        options.skipsPackageDescendants = !recursive;
        try {
            // Fails here when the folder itself cannot be read: that is no empty result.
            (void)provider->fileManager()->contentsOfDirectory(searched);
        } catch (...) {
            completionHandler({}, platform::errorFromException(std::current_exception()));
            return;
        }
        // The error handler keeps only the first error and returns true so enumeration goes on
        // past unreadable items.
        auto enumerator = provider->fileManager()->enumerator(searched, options, [&firstError](const URL&, const ErrorRef& e) {
            if (!firstError) firstError = e;
            return true;
        });
        std::vector<FileObjectRef> found;
        while (enumerator) {
            const auto next = enumerator->nextObject();
            // Cancellation is checked between items; matches found so far are still delivered.
            if (!next || progress->isCancelled()) break;
            auto entry = LocalFileObject::make(provider->relativePathOf(*next), provider->baseURL());
            // Items that vanished, or that do not match the query, are skipped silently.
            if (!entry || !query->evaluate(entry->predicateAttributes())) continue;
            found.push_back(entry);
            progress->setCompletedUnitCount(static_cast<int64_t>(found.size()));
            if (foundItemHandler) foundItemHandler(entry);
        }
        // Results and the first enumeration error arrive together, so a non-null error can come
        // with found items.
        completionHandler(std::move(found), firstError);
    });
    return progress;
}

void LocalFileProvider::isReachable(std::function<void(bool reachable, ErrorRef error)> completionHandler) {
    auto provider = self();
    dispatch_queue()->async([provider, completionHandler = orNothing(std::move(completionHandler))] {
        try {
            // A thrown error becomes (false, error); the base URL is dereferenced, so one must be
            // set.
            completionHandler(platform::FileManager::checkResourceIsReachable(*provider->baseURL()), nullptr);
        } catch (...) {
            completionHandler(false, platform::errorFromException(std::current_exception()));
        }
    });
}

// --- Reading ------------------------------------------------------------------------------------------

void LocalFileProvider::runRead(const URL& url, std::function<void(ErrorRef coordinationError)> task) {
    // Either way the task runs asynchronously. Under coordination it runs on the operation queue
    // once read access is granted and receives any coordination error; otherwise it runs on the
    // dispatch queue with a null error.
    if (isCoorinating()) {
        platform::FileCoordinator::coordinate(
            {platform::FileAccessIntent::readingIntent(url, platform::FileAccessIntent::withoutChanges)},
            operation_queue(), std::move(task));
    } else {
        dispatch_queue()->async([task = std::move(task)] { task(nullptr); });
    }
}

namespace {

ProgressRef readProgress(const std::string& path, const URL& url) {
    // The total is the file's size when the request is made, and the user cannot cancel it.
    auto progress = platform::Progress::make(fileSize(url));
    progress->setUserInfoObject(progressValue(FileOperationType::fetch(path)), fileProvderOperationTypeKey);
    progress->setKind(platform::Progress::kindFile);
    progress->setCancellable(false);
    progress->setFileOperationKind(platform::ProgressFileOperationKind::receiving);
    progress->setUserInfoObject(platform::Value(url), platform::Progress::fileURLKey);
    return progress;
}

} // namespace

ProgressRef LocalFileProvider::contents(const std::string& path, DataCompletionHandler completionHandler) {
    auto provider = self();
    const URL fileURL = url(path);
    auto progress = readProgress(path, fileURL);
    // A coordination error skips the read and goes straight to the failure path.
    runRead(fileURL, [provider, fileURL, progress, completionHandler = orNothing(std::move(completionHandler))](ErrorRef error) {
        std::optional<Data> data;
        if (!error) {
            progress->setUserInfoObject(platform::Value(platform::Date::now()), startingTimeKey);
            const std::string filePath = fileURL.pathBytes();
            int64_t size = -1;
            // Non-regular files and named pipes are refused here without blocking, and errno
            // carries the reason.
            const int fd = openRegularFile(filePath, size);
            try {
                // Thrown inside the try, so the open failure becomes this read's error like any
                // read failure.
                if (fd < 0) platform::throwError(platform::cocoaFileError(errno, filePath, false));
                data = readAll(fd, filePath);
            } catch (...) {
                error = platform::errorFromException(std::current_exception());
            }
            // The descriptor is closed on success and failure alike, before the handler is posted.
            if (fd >= 0) ::close(fd);
        }
        if (error) {
            // Failure cancels the progress and drops any data, so the handler never sees partial
            // bytes with an error.
            progress->cancel();
            data.reset();
        } else {
            progress->setCompletedUnitCount(progress->totalUnitCount());
        }
        // The handler is posted back onto the dispatch queue, so it never runs inside the
        // coordinated block or on the operation queue.
        provider->dispatch_queue()->async(
            [completionHandler, data = std::move(data), error]() mutable { completionHandler(std::move(data), error); });
    });
    return progress;
}

ProgressRef LocalFileProvider::contents(const std::string& path, int64_t offset, int64_t length,
                                        DataCompletionHandler completionHandler) {
    auto provider = self();
    const URL fileURL = url(path);
    auto progress = readProgress(path, fileURL);
    runRead(fileURL, [provider, path, fileURL, offset, length, progress,
                      completionHandler = orNothing(std::move(completionHandler))](ErrorRef error) {
        std::optional<Data> data;
        int fd = -1;
        // The size of what was opened: a link's own size is not its file's.
        int64_t size = -1;
        if (!error) {
            fd = openRegularFile(fileURL.pathBytes(), size);
            // errno is copied at once, before later calls can change it.
            const int e = errno;
            if (fd < 0 && e == ENOENT) error = platform::CocoaError::make(platform::CocoaError::fileNoSuchFile, path);
            // Anything but a regular file has no size to read a range of.
            else if (fd < 0 && (e == EISDIR || e == EINVAL)) {
                progress->cancel();
                // A folder or other non-regular item cancels the progress and fails as
                // fileReadTooLarge.
                error = platform::CocoaError::make(platform::CocoaError::fileReadTooLarge, path);
            } else if (fd < 0) error = platform::cocoaFileError(e, path, false);
        }
        if (!error) {
            // The total is reset to the opened file's size, replacing the earlier fileSize value.
            progress->setTotalUnitCount(size);
            // With size 100, offset 100 fails, and an empty file rejects every offset.
            if (offset < 0 || offset >= size) {
                progress->cancel();
                error = platform::CocoaError::make(platform::CocoaError::fileReadTooLarge, path);
            } else {
                progress->setUserInfoObject(platform::Value(platform::Date::now()), startingTimeKey);
                // A seek that lands anywhere but the offset fails the read.
                if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
                    progress->cancel();
                    error = platform::CocoaError::make(platform::CocoaError::fileReadTooLarge, path);
                } else {
                    const int64_t available = size - offset;
                    // A negative length means read to the end: with size 100 and offset 40, length
                    // -1 or 100 both give wanted 60.
                    const auto wanted = static_cast<uint64_t>(length < 0 ? available : std::min(length, available));
                    // The buffer grows with what arrives: the size a file claims (a sparse one can
                    // claim terabytes) is never taken at its word, and memory that runs out is this
                    // read's error, not an exception out of the queue.
                    Data bytes;
                    size_t got = 0;
                    try {
                        while (got < wanted) {
                            if (got == bytes.size())
                                bytes.resize(static_cast<size_t>(std::min<uint64_t>(wanted, std::max<uint64_t>(got * 2, 1 << 20))));
                            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
                            if (n < 0 && errno == EINTR) continue;
                            if (n < 0) {
                                error = platform::cocoaFileError(errno, path, false);
                                break;
                            }
                            // End of file before wanted, as when the file shrank, gives shorter
                            // data, not an error.
                            if (n == 0) break;
                            got += static_cast<size_t>(n);
                        }
                    } catch (const std::bad_alloc&) {
                        error = platform::POSIXError::make(ENOMEM);
                    }
                    if (error) {
                        progress->cancel();
                    } else {
                        // The buffer is trimmed to the bytes actually read.
                        bytes.resize(got);
                        data = std::move(bytes);
                        progress->setCompletedUnitCount(progress->totalUnitCount());
                    }
                }
            }
        }
        if (fd >= 0) ::close(fd);
        provider->dispatch_queue()->async(
            [completionHandler, data = std::move(data), error]() mutable { completionHandler(std::move(data), error); });
    });
    return progress;
}

// --- Monitoring ---------------------------------------------------------------------------------------

void LocalFileProvider::registerNotifcation(const std::string& path, std::function<void()> eventHandler) {
    // Any earlier monitor for the same path is stopped and removed first, so each path holds at
    // most one monitor.
    unregisterNotifcation(path);
    auto monitor = LocalFileMonitor::make(url(path), std::move(eventHandler));
    // If no monitor can be made for the URL, the call returns with nothing registered.
    if (!monitor) return;
    // The monitor is started before it joins the list, outside the lock.
    monitor->start();
    std::lock_guard lock(mutex_);
    monitors_.push_back(std::move(monitor));
}

void LocalFileProvider::unregisterNotifcation(const std::string& path) {
    // Paths are matched after trimming slashes against relativePathOf each monitor's URL; only the
    // first match is removed, and it is stopped after the lock is released.
    const std::string wanted = trimSlashes(path);
    std::shared_ptr<LocalFileMonitor> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = monitors_.begin(); it != monitors_.end(); ++it) {
            if (relativePathOf((*it)->url()) == wanted) {
                removed = *it;
                monitors_.erase(it);
                break;
            }
        }
    }
    if (removed) removed->stop();
}

bool LocalFileProvider::isRegisteredForNotification(const std::string& path) {
    const std::string wanted = trimSlashes(path);
    // Iterates over a copy, so mutex_ is not held while paths are compared.
    for (const auto& monitor : monitors())
        if (relativePathOf(monitor->url()) == wanted) return true;
    return false;
}

std::vector<std::shared_ptr<LocalFileMonitor>> LocalFileProvider::monitors() const {
    std::lock_guard lock(mutex_);
    // Returns a copy of the list taken under the lock.
    return monitors_;
}

// --- Thumbnails and properties ------------------------------------------------------------------------

bool LocalFileProvider::propertiesOfFileSupported(const std::string& path) {
    // Support is decided by LocalFileInformationGenerator from the path alone; this method touches
    // no file.
    return LocalFileInformationGenerator::propertiesOfFileSupported(path);
}

ProgressRef LocalFileProvider::propertiesOfFile(const std::string& path, PropertiesCompletionHandler completionHandler) {
    return LocalFileInformationGenerator::propertiesOfFile(*this, path, std::move(completionHandler));
}

bool LocalFileProvider::thumbnailOfFileSupported(const std::string& path) {
    return LocalFileInformationGenerator::thumbnailOfFileSupported(path);
}

ProgressRef LocalFileProvider::thumbnailOfFile(const std::string& path, const std::optional<platform::Size>& dimension,
                                               ThumbnailCompletionHandler completionHandler) {
    return LocalFileInformationGenerator::thumbnailOfFile(*this, path, dimension, std::move(completionHandler));
}

} // namespace RiridOzizevud
