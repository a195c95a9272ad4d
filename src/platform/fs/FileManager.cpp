/*
 * Implements file-manager operations on POSIX paths taken from file URLs: listing and recursive
 * enumeration, creating, copying, moving, removing, writing, and reading item and volume
 * attributes. Copies and cross-file-system moves build the whole tree in a hidden temporary beside
 * the destination, and place() then renames it in with no-replace or exchange semantics, so no
 * partial tree appears under the destination's name. A weakly held delegate is asked before each
 * item of a copy, move or removal, and decides whether to go on after an item fails; declined and
 * failed items are collected in CopyLeftovers. A process-wide counter lets process exit stop
 * running copies between pieces and wait a bounded time for them. Failures are raised through
 * fail(), which turns an errno value and a path into a thrown error.
 */
#include "platform/fs/FileManager.hpp"

#include "platform/base/ProcessOwner.hpp"
#include "platform/data/Date.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "platform/net/URLResourceKey.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <mutex>
#include <random>

namespace platform {

namespace {

// Declared noreturn so callers need no return after it; `writing` is passed on to tell whether the
// failure came while writing.
[[noreturn]] void fail(int e, const std::string& path, bool writing) {
    throwError(cocoaFileError(e, path, writing));
}

// Takes everything before the last slash: "a/b" gives "a", "/a" gives "/", a bare "a" gives ".". A
// trailing slash is not stripped first, so "a/b/" gives "a/b".
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Trailing slashes are ignored before the last slash is sought: "/a/b//" gives "b", while "/"
// stays "/".
std::string lastComponent(const std::string& path) {
    if (path == "/") return "/";
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Adds a slash only when `dir` does not already end in one, so "/x/" and "/x" both join with "n"
// to "/x/n".
std::string join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A free-looking hidden name beside `path`; whoever makes it there does so exclusively.
std::string siblingName(const std::string& path, const char* purpose) {
    // One generator per thread, seeded once, so concurrent callers share no state and need no
    // lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char buf[32];
    // Keeps the low 48 bits and prints them as twelve zero-padded hex digits, e.g. 0x2a gives
    // "00000000002a".
    std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(random() & 0xffffffffffffULL));
    // The name sits in the same folder as `path`, so renaming it there later stays within one file
    // system.
    return join(parentOf(path), std::string(".ostrane-") + purpose + "-" + buf);
}

// True only for a strict descendant: "/a/b" is under "/a", "/ab" is not (the next character must
// be a slash), and equal paths are not; a folder already ending in a slash, such as "/", matches
// any longer path it prefixes.
bool isUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

// Returns the folder's entries without "." and "..", in the order readdir gives them, unsorted.
std::vector<std::string> readNames(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) fail(errno, path, false);
    std::vector<std::string> names;
    // A null readdir result means either the end or an error, which only errno tells apart, so
    // errno is cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Captured before closedir, which may change errno.
    const int e = errno;
    ::closedir(dir);
    if (e) fail(e, path, false);
    return names;
}

// Best effort: what is left of a copy that could not finish, or the old item a swap put aside.
void removeQuietly(const std::string& path) {
    // The error_code overload is used so nothing is thrown; whatever could not be removed stays.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Removes at the source of a move across file systems what arrived whole at the destination: the
// items in `kept` (declined, or failed) stay, and so do the folders that hold them.
void removeMoved(const std::string& path, const std::vector<std::string>& kept) {
    // If `path` itself is kept it stays whole; otherwise the loop records whether some kept item
    // lies inside it.
    bool holdsKept = false;
    for (const auto& item : kept) {
        if (item == path) return;
        holdsKept = holdsKept || isUnder(item, path);
    }
    if (holdsKept) {
        // Children are handled one by one so only kept items and their ancestor folders remain.
        // E.g. kept = {"/s/a/x"}: "/s" and "/s/a" hold it and are descended, "/s/a/x" is left,
        // "/s/a/y" and "/s/b" are removed, and "/s" and "/s/a" stay.
        for (const auto& name : readNames(path)) removeMoved(join(path, name), kept);
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // Unlike removeQuietly, a failure to remove here is thrown to the caller.
    if (ec) fail(ec.value(), path, true);
}

// Copies under way into a temporary beside their destination. Once the process ends, each stops at
// its next piece and removes its temporary, and the end waits for that (bounded: a copy stuck on a
// hung mount cannot hold the exit); no copy starts afterwards. Never destroyed: a copy's thread
// may still run while the statics go.
struct CopiesUnderWay {
    const ProcessOwner owner; // a forked child has none of them running
    std::mutex mutex;
    std::condition_variable idle;
    // Number of live CopyUnderWay objects; changed and waited on only under `mutex`.
    int count = 0;
    // Atomic so stopIfEnding can read it between pieces without taking the lock.
    std::atomic<bool> ending{false};

    static CopiesUnderWay& shared() {
        static auto* copies = new CopiesUnderWay;
        static std::once_flag once;
        // The exit handler is registered once, on first use of the shared state.
        std::call_once(once, [] { std::atexit([] { shared().end(); }); });
        return *copies;
    }
    // Setting `ending` under the lock means no CopyUnderWay can register after it; the wait then
    // returns when the count reaches zero or after ten seconds, whichever comes first.
    void end() {
        if (!owner.isThisProcess()) return;
        std::unique_lock lock(mutex);
        ending.store(true);
        idle.wait_for(lock, std::chrono::seconds(10), [this] { return count == 0; });
    }
};

// Registers one copy with the shared counter for its lifetime; construction throws ECANCELED once
// the process has begun ending, so no copy starts after that point.
class CopyUnderWay {
public:
    explicit CopyUnderWay(const std::string& destination) : copies_(CopiesUnderWay::shared()) {
        std::lock_guard lock(copies_.mutex);
        if (copies_.ending.load()) fail(ECANCELED, destination, true);
        ++copies_.count;
    }
    // The last copy to finish wakes a waiting end().
    ~CopyUnderWay() {
        std::lock_guard lock(copies_.mutex);
        if (--copies_.count == 0) copies_.idle.notify_all();
    }
    CopyUnderWay(const CopyUnderWay&) = delete;
    CopyUnderWay& operator=(const CopyUnderWay&) = delete;

private:
    CopiesUnderWay& copies_;
};

// Called between the pieces of a copy.
void stopIfEnding(const std::string& destination) {
    // Checked once per buffer in copyFileBytes and once per child in copyTree, so a copy stops
    // within one piece of exit starting.
    if (CopiesUnderWay::shared().ending.load()) fail(ECANCELED, destination, true);
}

// Loops over partial writes until all `length` bytes are out, retrying on EINTR; any other error
// throws naming `path`.
void writeAll(int fd, const uint8_t* bytes, size_t length, const std::string& path) {
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, path, true);
        }
        done += static_cast<size_t>(n);
    }
}

// Copies a regular file's content in 64 KiB pieces into a new file that takes the source's
// permission bits. O_NOFOLLOW makes the open fail if the source has become a symbolic link.
void copyFileBytes(const std::string& src, const std::string& dst, const struct stat& st) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) fail(errno, src, false);
    // O_EXCL: the target must not exist yet; open fails with EEXIST otherwise.
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        fail(e, dst, true);
    }
    std::vector<uint8_t> buffer(1 << 16);
    // A read error is held here and thrown only after both descriptors are closed; `writing`
    // records that the error came from closing the target instead.
    int error = 0;
    bool writing = false;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        // A cancel or write error closes both descriptors before rethrowing; the partial target is
        // left for the caller to remove.
        try {
            stopIfEnding(dst);
            writeAll(out, buffer.data(), static_cast<size_t>(n), dst);
        } catch (...) {
            ::close(in);
            ::close(out);
            throw;
        }
    }
    // Access and modification times are carried over only when the whole source was read.
    if (!error) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    ::close(in);
    // Closing the target can report a deferred write error, but only if no read error came first.
    if (::close(out) != 0 && !error) {
        error = errno;
        writing = true;
    }
    // Read errors name the source path, a close error names the target.
    if (error) fail(error, writing ? dst : src, writing);
}

// Moves a finished item from `from` to `to`. Without `replacing` an item at `to` is never
// touched; with it the item there is swapped out and removed only once the new one is in place.
void place(const std::string& from, const std::string& to, bool replacing) {
    // First try an atomic rename that refuses any existing item at `to`.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    const int e = errno;
    if (e == EEXIST) {
        // Without `replacing`, an existing item at `to` ends the move with EEXIST and is left as
        // it is.
        if (!replacing) fail(EEXIST, to, true);
        // A file never takes a folder's place: the folder and everything in it would go.
        struct stat incoming {};
        // Anything not a folder counts as a file here, symbolic links included.
        const bool fileIncoming = ::lstat(from.c_str(), &incoming) == 0 && !S_ISDIR(incoming.st_mode);
        struct stat present {};
        if (fileIncoming && ::lstat(to.c_str(), &present) == 0 && S_ISDIR(present.st_mode)) fail(EISDIR, to, true);
        // The exchange swaps both names atomically; afterwards the old item sits at `from`.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
            struct stat swapped {};
            // After the swap, `from` holds what was at `to`; if that is a folder while a
            // non-folder came in, a folder appeared after the check above, so the swap is undone.
            if (fileIncoming && ::lstat(from.c_str(), &swapped) == 0 && S_ISDIR(swapped.st_mode)) {
                // A folder came in meanwhile: it goes back untouched.
                ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
                fail(EISDIR, to, true);
            }
            // The old item is removed only now that the new one is in place; a failure to remove
            // it is not reported.
            removeQuietly(from);
            return;
        }
        struct stat st {};
        // Where the exchange fails, a plain rename is tried only when the item at `to` is not a
        // folder.
        if (::lstat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::rename(from.c_str(), to.c_str()) == 0) return;
        fail(errno, to, true);
    }
    // EINVAL or ENOSYS from renameat2 is taken as the file system lacking the flag, so existence
    // is checked separately before a plain rename.
    if (e == EINVAL || e == ENOSYS) {
        // A file system without the no-replace flag.
        if (!replacing && FileManager::itemExists(to)) fail(EEXIST, to, true);
        if (::rename(from.c_str(), to.c_str()) == 0) return;
        fail(errno, to, true);
    }
    fail(e, to, true);
}

// Only an absolute value is accepted; an unset, empty or relative variable gives "".
std::string envPath(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

// XDG_DATA_HOME if it is absolute, else "<home>/.local/share".
std::string dataHome() {
    const std::string xdg = envPath("XDG_DATA_HOME");
    return xdg.empty() ? join(FileManager::homeDirectoryPath(), ".local/share") : xdg;
}

// Maps the file-type bits of a mode; any other type gives unknown.
URLFileResourceType typeOf(mode_t mode) {
    if (S_ISDIR(mode)) return URLFileResourceType::directory;
    if (S_ISREG(mode)) return URLFileResourceType::regular;
    if (S_ISLNK(mode)) return URLFileResourceType::symbolicLink;
    if (S_ISFIFO(mode)) return URLFileResourceType::namedPipe;
    if (S_ISCHR(mode)) return URLFileResourceType::characterSpecial;
    if (S_ISBLK(mode)) return URLFileResourceType::blockSpecial;
    if (S_ISSOCK(mode)) return URLFileResourceType::socket;
    return URLFileResourceType::unknown;
}

// Seconds plus nanoseconds as a fractional count, e.g. 5 s and 500000000 ns give 5.5.
Date dateOf(const struct statx_timestamp& t) {
    return Date(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9);
}

// A non-file URL throws an unsupported-scheme error carrying its absolute string; the path is
// returned as raw bytes.
std::string filePathOf(const URL& url) {
    if (!url.isFileURL()) throwError(CocoaError::make(CocoaError::fileReadUnsupportedScheme, url.absoluteString()));
    return url.pathBytes();
}

} // namespace

// --- Life and delegate ----------------------------------------------------------------------------

std::shared_ptr<FileManager> FileManager::make() { return std::shared_ptr<FileManager>(new FileManager()); }

// A function-local static is made once, thread-safely, on first call; every caller shares that one
// manager.
std::shared_ptr<FileManager> FileManager::defaultManager() {
    static const std::shared_ptr<FileManager> shared = make();
    return shared;
}

std::shared_ptr<FileManagerDelegate> FileManager::delegate() const {
    std::lock_guard lock(mutex_);
    // `delegate_` is weak, so this returns null once the delegate is gone and the manager never
    // keeps it alive.
    return delegate_.lock();
}

void FileManager::setDelegate(const std::shared_ptr<FileManagerDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

// --- Listing ----------------------------------------------------------------------------------------

std::vector<std::string> FileManager::namesInDirectory(const URL& url) const {
    const std::string path = filePathOf(url);
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is listed as that folder; a non-folder
    // fails with ENOTDIR.
    if (::stat(path.c_str(), &st) != 0) fail(errno, path, false);
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, path, false);
    return readNames(path);
}

std::vector<URL> FileManager::contentsOfDirectory(const URL& url) const {
    const std::string path = filePathOf(url);
    const auto names = namesInDirectory(url);
    const URL directory = url.absoluteURL();
    std::vector<URL> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        // By the name's bytes: the one-argument appendingPathComponent looks a folder up by the
        // display form of its path, which misses a name that is not UTF-8.
        struct stat child {};
        // stat follows links, so a link to a folder gets the folder form of URL; a failed stat
        // counts as not a folder.
        const bool isDirectory = ::stat(join(path, name).c_str(), &child) == 0 && S_ISDIR(child.st_mode);
        out.push_back(directory.appendingPathComponent(name, isDirectory));
    }
    return out;
}

std::vector<std::string> FileManager::contentsOfDirectory(const std::string& atPath) const {
    // No folder check here: a non-folder fails with readdir's own error.
    return readNames(atPath);
}

std::unique_ptr<FileManager::DirectoryEnumerator> FileManager::enumerator(
    const URL& url, EnumerationOptions options, std::function<bool(const URL&, const ErrorRef&)> errorHandler) const {
    // Returns null, without calling the error handler, for a non-file URL or a root folder that
    // cannot be read.
    if (!url.isFileURL()) return nullptr;
    std::unique_ptr<DirectoryEnumerator> e(new DirectoryEnumerator());
    e->options_ = options;
    e->errorHandler_ = std::move(errorHandler);
    try {
        // Each frame holds a folder's URL, a snapshot of its names, and the index of the next name
        // to return.
        e->stack_.push_back({url.absoluteURL(), readNames(url.pathBytes()), 0});
    } catch (const Exception&) {
        return nullptr;
    }
    return e;
}

// On a folder that cannot be read, the handler decides: true (or no handler) goes on without its
// contents, false ends the enumeration.
bool FileManager::DirectoryEnumerator::enter(const URL& directory) {
    try {
        stack_.push_back({directory, readNames(directory.pathBytes()), 0});
        return true;
    } catch (const Exception& ex) {
        return !errorHandler_ || errorHandler_(directory, ex.error());
    }
}

std::optional<URL> FileManager::DirectoryEnumerator::nextObject() {
    // Descent into the last folder returned is put off until this call, so skipDescendants in
    // between can cancel it; the walk is depth-first, each folder before its contents.
    if (pendingDirectory_) {
        const URL directory = *pendingDirectory_;
        pendingDirectory_.reset();
        if (!enter(directory)) ended_ = true;
    }
    while (!ended_ && !stack_.empty()) {
        Frame& top = stack_.back();
        // An exhausted frame is popped and the walk resumes in its parent.
        if (top.next >= top.names.size()) {
            stack_.pop_back();
            continue;
        }
        const std::string name = top.names[top.next++];
        // With skipsHiddenFiles, a name starting with a dot is passed over, and so is everything
        // inside it.
        if (options_.skipsHiddenFiles && name[0] == '.') continue;
        struct stat st {};
        const std::string path = join(top.directory.pathBytes(), name);
        // lstat does not follow links, so a link to a folder is returned as an item and never
        // descended.
        if (::lstat(path.c_str(), &st) != 0) {
            // Gone since the folder was read: nothing to report. Anything else is a failed item.
            if (errno == ENOENT) continue;
            const ErrorRef error = cocoaFileError(errno, path, false);
            const URL url = top.directory.appendingPathComponent(name, false);
            // A false answer from the handler ends the enumeration; without a handler the item is
            // silently passed over.
            if (errorHandler_ && !errorHandler_(url, error)) ended_ = true;
            continue;
        }
        const bool directory = S_ISDIR(st.st_mode);
        URL url = top.directory.appendingPathComponent(name, directory);
        // The folder's contents are entered on the next call unless skipsSubdirectoryDescendants
        // is set.
        if (directory && !options_.skipsSubdirectoryDescendants) pendingDirectory_ = url;
        return url;
    }
    return std::nullopt;
}

// Affects only the folder most recently returned and not yet entered; otherwise it does nothing.
void FileManager::DirectoryEnumerator::skipDescendants() { pendingDirectory_.reset(); }

// --- Changes ----------------------------------------------------------------------------------------

void FileManager::createDirectory(const URL& url, bool withIntermediateDirectories) const {
    const std::string path = filePathOf(url);
    if (withIntermediateDirectories) {
        std::error_code ec;
        // create_directories reports no error when the folder already exists, hence the separate
        // check below.
        std::filesystem::create_directories(path, ec);
        if (ec) fail(ec.value(), path, true);
        // An existing item at `path` that is not a folder gives EEXIST.
        if (!std::filesystem::is_directory(path, ec)) fail(EEXIST, path, true);
        return;
    }
    // Mode 0777 is narrowed by the umask.
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int e = errno;
        struct stat st {};
        // An existing folder, or a link to one since stat follows links, counts as success; any
        // other failure throws.
        if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        fail(e, path, true);
    }
}

// Copies `src` to `dst`, which in practice is the hidden temporary; `srcURL` and `logicalDst` are
// the source and final destination URLs the delegate is shown, extended name by name with each
// level.
void FileManager::copyTree(const std::string& src, const std::string& dst, const URL& srcURL, const URL& logicalDst,
                           CopyLeftovers& left) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) fail(errno, src, false);
    // A symbolic link is recreated as a link with the same target, never followed.
    if (S_ISLNK(st.st_mode)) {
        // One byte beyond the reported link length is allowed; a zero length falls back to
        // PATH_MAX.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
        if (n < 0) fail(errno, src, false);
        target.resize(static_cast<size_t>(n));
        if (::symlink(target.c_str(), dst.c_str()) != 0) fail(errno, dst, true);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        copyFileBytes(src, dst, st);
        return;
    }
    // Pipes, sockets and devices are refused with ENOTSUP.
    if (!S_ISDIR(st.st_mode)) fail(ENOTSUP, src, false);

    // Owner read, write and search are added so children can be created even in a read-only source
    // folder; the source's exact bits are set again once all children are copied.
    if (::mkdir(dst.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) fail(errno, dst, true);
    // Fetched once per folder, so every child of this folder is asked of the same delegate.
    const auto delegate = this->delegate();
    for (const auto& name : readNames(src)) {
        const std::string childSrc = join(src, name);
        const std::string childTarget = join(dst, name);
        struct stat cst {};
        const bool childIsDir = ::lstat(childSrc.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
        const URL childURL = srcURL.appendingPathComponent(name, childIsDir);
        const URL childDst = logicalDst.appendingPathComponent(name, childIsDir);
        // A declined child is not copied and not an error; it is only recorded in `left.paths`.
        if (delegate && !delegate->shouldCopyItemAtURL(*this, childURL, childDst)) {
            left.paths.push_back(childSrc);
            continue;
        }
        // Cancellation is checked before each child.
        stopIfEnding(dst);
        try {
            copyTree(childSrc, childTarget, childURL, childDst, left);
        } catch (const Exception& ex) {
            // Whatever part of the item arrived goes: nothing partial under its name.
            removeQuietly(childTarget);
            // Without a delegate, or if it declines to proceed, the error goes up, and each
            // enclosing level removes its own partial child and asks the delegate again about its
            // item.
            if (!(delegate && delegate->shouldProceedAfterErrorCopyingItemAtURL(*this, ex.error(), childURL, childDst)))
                throw;
            left.paths.push_back(childSrc);
            // Only the first error is kept for reporting; every failed path is recorded.
            if (!left.error) left.error = ex.error();
        }
    }
    ::chmod(dst.c_str(), st.st_mode & 07777);
}

// Returns false, doing nothing, when the delegate declines the top-level item.
bool FileManager::copyItem(const URL& src, const URL& dst, bool replacing) {
    if (const auto d = delegate(); d && !d->shouldCopyItemAtURL(*this, src, dst)) return false;
    const std::string from = filePathOf(src);
    const std::string to = filePathOf(dst);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) fail(errno, from, false);
    // Checked early for a clear error; place() still refuses atomically if an item appears
    // meanwhile.
    if (!replacing && itemExists(to)) fail(EEXIST, to, true);
    // Copying a folder onto itself or into its own subtree would never end, so it fails with
    // EINVAL.
    if (S_ISDIR(st.st_mode) && (to == from || isUnder(to, from))) fail(EINVAL, to, true);

    // Registration spans both the copy and the placing, so exit waits for both.
    const CopyUnderWay underWay(to);
    const std::string temporary = siblingName(to, "copy");
    CopyLeftovers left;
    try {
        // The tree is built in a hidden temporary beside the destination and only then placed
        // under its name.
        copyTree(from, temporary, src, dst, left);
        place(temporary, to, replacing);
    } catch (...) {
        // Any failure, including in place(), removes the temporary before rethrowing.
        removeQuietly(temporary);
        throw;
    }
    // What arrived is in place; an item that failed is still reported.
    if (left.error) throwError(left.error);
    return true;
}

bool FileManager::moveItem(const URL& src, const URL& dst, bool replacing) {
    if (const auto d = delegate(); d && !d->shouldMoveItemAtURL(*this, src, dst)) return false;
    const std::string from = filePathOf(src);
    const std::string to = filePathOf(dst);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) fail(errno, from, false);
    // Same path: success with no change, once lstat has shown the source exists.
    if (from == to) return true;
    // Moving a folder into its own subtree fails with EINVAL.
    if (S_ISDIR(st.st_mode) && isUnder(to, from)) fail(EINVAL, to, true);
    if (!replacing && itemExists(to)) fail(EEXIST, to, true);

    // With `replacing`, plain rename semantics (flags 0) atomically replace a file or an empty
    // folder.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replacing ? 0 : RENAME_NOREPLACE) == 0) return true;
    int e = errno;
    // Fallback for file systems without the no-replace flag: check for an item at `to`, then
    // rename plainly.
    if (!replacing && (e == EINVAL || e == ENOSYS)) {
        if (itemExists(to)) fail(EEXIST, to, true);
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        e = errno;
    }
    // These errors mean the kind of item at `to` blocked the rename (a non-empty folder, or a file
    // against a folder), so the swap in place() is used instead.
    if (replacing && itemExists(to) && (e == ENOTEMPTY || e == EEXIST || e == EISDIR || e == ENOTDIR)) {
        // The same swap as a finished copy's: never a file in a folder's place, and the old item
        // goes only once the moved one is in place.
        place(from, to, true);
        return true;
    }
    // EXDEV: source and destination are on different file systems, so the item is copied and the
    // source removed afterwards.
    if (e == EXDEV) {
        const CopyUnderWay underWay(to);
        const std::string temporary = siblingName(to, "move");
        CopyLeftovers left;
        try {
            copyTree(from, temporary, src, dst, left);
            place(temporary, to, replacing);
        } catch (...) {
            removeQuietly(temporary);
            throw;
        }
        // The source goes only after the destination is in place, and only what arrived; declined
        // and failed items stay at the source.
        removeMoved(from, left.paths);
        // An item the delegate declined stays where it was, as asked; one that failed is reported.
        if (left.error) throwError(left.error);
        return true;
    }
    // ENOENT names the source path; every other error names the destination.
    fail(e, e == ENOENT ? from : to, true);
}

// Removes depth-first with lstat, so a symbolic link is removed itself and its target is left
// alone.
void FileManager::removeTree(const std::string& path, const URL& url) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail(errno, path, true);
    if (S_ISDIR(st.st_mode)) {
        const auto delegate = this->delegate();
        for (const auto& name : readNames(path)) {
            const std::string child = join(path, name);
            struct stat cst {};
            const bool childIsDir = ::lstat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
            const URL childURL = url.appendingPathComponent(name, childIsDir);
            // A declined child stays, which leaves the folder non-empty, so its rmdir below fails.
            if (delegate && !delegate->shouldRemoveItemAtURL(*this, childURL)) continue;
            try {
                removeTree(child, childURL);
            } catch (const Exception& ex) {
                // If the delegate agrees to proceed, the failed child stays and the walk goes on
                // with its siblings.
                if (!(delegate && delegate->shouldProceedAfterErrorRemovingItemAtURL(*this, ex.error(), childURL)))
                    throw;
            }
        }
        if (::rmdir(path.c_str()) != 0) fail(errno, path, true);
        return;
    }
    if (::unlink(path.c_str()) != 0) fail(errno, path, true);
}

bool FileManager::removeItem(const URL& url) {
    // Returns false, removing nothing, when the delegate declines the top-level item.
    if (const auto d = delegate(); d && !d->shouldRemoveItemAtURL(*this, url)) return false;
    removeTree(filePathOf(url), url);
    return true;
}

void FileManager::createSymbolicLink(const std::string& atPath, const std::string& withDestinationPath) const {
    // The target is stored as given; it need not exist.
    if (::symlink(withDestinationPath.c_str(), atPath.c_str()) != 0) fail(errno, atPath, true);
}

void FileManager::createSymbolicLink(const URL& at, const URL& withDestinationURL) const {
    // A file URL target is stored as its path bytes, any other URL as its relative string.
    createSymbolicLink(filePathOf(at), withDestinationURL.isFileURL() ? withDestinationURL.pathBytes()
                                                                     : std::string(withDestinationURL.relativeString()));
}

std::string FileManager::destinationOfSymbolicLink(const std::string& atPath) const {
    // PATH_MAX + 1 bytes, so a target of PATH_MAX bytes fits; readlink writes no terminator, hence
    // the resize to `n`.
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlink(atPath.c_str(), target.data(), target.size());
    if (n < 0) fail(errno, atPath, false);
    target.resize(static_cast<size_t>(n));
    return target;
}

void FileManager::write(const Data& data, const URL& url, bool atomically, bool replacing) {
    const std::string path = filePathOf(url);
    if (!atomically) {
        // Without O_NONBLOCK a named pipe would hold open() until a reader came, and with it the
        // item's coordination; anything but a regular file is refused before a byte goes out. A
        // device is not even opened: opening one can act on it (a tape rewinds, a modem line wakes).
        struct stat before {};
        // stat follows links, so a link to a regular file is written through to that file.
        if (::stat(path.c_str(), &before) == 0) {
            if (!replacing) fail(EEXIST, path, true);
            // A folder passes this check and then fails at open with EISDIR.
            if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) fail(EINVAL, path, true);
        }
        // Without `replacing`, O_EXCL refuses any existing item; with it, O_TRUNC empties the
        // existing file first.
        const int fd = ::open(path.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (replacing ? 0 : O_EXCL),
                              0666);
        // A pipe without a reader, or a socket.
        if (fd < 0 && errno == ENXIO) fail(EINVAL, path, true);
        if (fd < 0) fail(errno, path, true);
        struct stat st {};
        // fstat on the opened descriptor catches an item whose type changed between the stat above
        // and the open.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fail(EINVAL, path, true);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        try {
            writeAll(fd, data.data(), data.size(), path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        // close can report a deferred write error, so its result is checked.
        if (::close(fd) != 0) fail(errno, path, true);
        return;
    }
    // A file that is replaced keeps its permissions; a new one takes the umask's. A pipe, socket
    // or device is no file to replace, whichever way it is written.
    struct stat old {};
    // stat follows links, so an existing link is judged by what it points to.
    const bool exists = ::stat(path.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) fail(EINVAL, path, true);
    PlacementFile file(path);
    // The old file's permission bits are set on the new file before any data goes into it.
    if (exists && S_ISREG(old.st_mode) && ::fchmod(file.fd(), old.st_mode & 07777) != 0) fail(errno, path, true);
    file.write(data.data(), data.size());
    file.place(replacing);
}

// --- Questions --------------------------------------------------------------------------------------

bool FileManager::itemExists(const std::string& path) {
    struct stat st {};
    // lstat: a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// Never returns false: a missing or unreachable item throws instead.
bool FileManager::checkResourceIsReachable(const URL& url) {
    const std::string path = filePathOf(url);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail(errno, path, false);
    return true;
}

bool FileManager::checkPromisedItemIsReachable(const URL& url) { return checkResourceIsReachable(url); }

void FileManager::resourceValues(const URL& url, const std::vector<std::string>& keys,
                                 const std::function<void(const std::string& key, Value value)>& store) {
    const std::string path = filePathOf(url);
    // The full path is used from the current directory; the path callback simply returns it.
    itemValues(AT_FDCWD, path.c_str(), lastComponent(path), [&path] { return path; }, keys, store);
}

// Lets a caller that holds an open folder descriptor look up an entry by name relative to it.
void FileManager::resourceValuesAt(int folder, const std::string& folderPath, const std::string& name,
                                   const std::vector<std::string>& keys,
                                   const std::function<void(const std::string& key, Value value)>& store) {
    // The item's whole path is made only where a key or an error names it.
    itemValues(folder, name.c_str(), name, [&] { return join(folderPath, name); }, keys, store);
}

// One statx call that does not follow links answers every key; unknown keys are skipped, and
// `store` is called only for keys that have a value, in the order given.
void FileManager::itemValues(int folder, const char* at, const std::string& name,
                             const std::function<std::string()>& pathOf, const std::vector<std::string>& keys,
                             const std::function<void(const std::string& key, Value value)>& store) {
    struct statx stx {};
    if (::statx(folder, at, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        fail(errno, pathOf(), false);
    const mode_t mode = stx.stx_mode;
    const bool regular = S_ISREG(mode);

    using K = URLResourceKey;
    for (const auto& key : keys) {
        if (key == K::nameKey) {
            store(key, name);
        } else if (key == K::pathKey) {
            store(key, pathOf());
        } else if (key == K::fileSizeKey || key == K::totalFileSizeKey) {
            // Sizes are given only for regular files; both size keys get the same byte count.
            if (regular) store(key, static_cast<int64_t>(stx.stx_size));
        } else if (key == K::fileAllocatedSizeKey || key == "NSURLTotalFileAllocatedSizeKey") {
            // stx_blocks counts 512-byte units, e.g. 8 blocks give 4096.
            if (regular) store(key, static_cast<int64_t>(stx.stx_blocks) * 512);
        } else if (key == K::creationDateKey) {
            // Given only when the file system reported a birth time in the returned mask.
            if (stx.stx_mask & STATX_BTIME) store(key, dateOf(stx.stx_btime));
        } else if (key == K::contentModificationDateKey) {
            store(key, dateOf(stx.stx_mtime));
        } else if (key == K::contentAccessDateKey) {
            store(key, dateOf(stx.stx_atime));
        } else if (key == K::fileResourceTypeKey) {
            store(key, rawValue(typeOf(mode)));
        } else if (key == K::isDirectoryKey) {
            store(key, S_ISDIR(mode));
        } else if (key == K::isRegularFileKey) {
            store(key, regular);
        } else if (key == K::isSymbolicLinkKey) {
            store(key, S_ISLNK(mode));
        } else if (key == K::isHiddenKey) {
            store(key, !name.empty() && name[0] == '.');
        } else if (key == K::isReadableKey) {
            // AT_EACCESS checks with the effective user and group IDs; faccessat follows a
            // symbolic link here.
            store(key, ::faccessat(folder, at, R_OK, AT_EACCESS) == 0);
        } else if (key == K::isWritableKey) {
            store(key, ::faccessat(folder, at, W_OK, AT_EACCESS) == 0);
        } else if (key == K::isExecutableKey) {
            store(key, ::faccessat(folder, at, X_OK, AT_EACCESS) == 0);
        } else if (key == "NSURLGenerationIdentifierKey") {
            // Changes whenever the content may have: modification time and size.
            if (regular) {
                Data id;
                // Modification time in nanoseconds, then size, each written as eight big-endian
                // bytes: 16 bytes in all.
                const uint64_t parts[2] = {
                    static_cast<uint64_t>(stx.stx_mtime.tv_sec) * 1000000000ULL + stx.stx_mtime.tv_nsec,
                    static_cast<uint64_t>(stx.stx_size)};
                for (uint64_t part : parts)
                    for (int shift = 56; shift >= 0; shift -= 8) id.push_back(static_cast<uint8_t>(part >> shift));
                store(key, std::move(id));
            }
        } else if (key == "NSURLDocumentIdentifierKey") {
            // The inode survives renames within the file system, as a document identifier must.
            if (regular) store(key, static_cast<int64_t>(stx.stx_ino));
        }
    }
}

ValueDictionary FileManager::resourceValues(const URL& url, const std::vector<std::string>& keys) {
    ValueDictionary out;
    // A key listed twice keeps its last value.
    resourceValues(url, keys, [&out](const std::string& key, Value value) { out[key] = std::move(value); });
    return out;
}

ValueDictionary FileManager::volumeResourceValues(const URL& url, const std::vector<std::string>& keys) {
    const std::string path = filePathOf(url);
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) fail(errno, path, false);
    struct stat st {};
    // Gives the item's device, against which the folders above are compared.
    if (::stat(path.c_str(), &st) != 0) fail(errno, path, false);

    // The mount point: the highest folder above the item on the same device.
    std::error_code ec;
    // canonical resolves links and dot components; on failure the path is used as given.
    std::string mount = std::filesystem::canonical(path, ec).string();
    if (ec) mount = path;
    // Climbs while the parent is on the same device, e.g. /mnt/usb/a stops at /mnt/usb when /mnt
    // is on another device.
    while (mount != "/") {
        const std::string parent = parentOf(mount);
        struct stat pst {};
        if (::stat(parent.c_str(), &pst) != 0 || pst.st_dev != st.st_dev) break;
        mount = parent;
    }

    using K = URLResourceKey;
    ValueDictionary out;
    for (const auto& key : keys) {
        if (key == K::volumeTotalCapacityKey) {
            // Both capacities count blocks of f_frsize bytes; f_bavail is what an unprivileged
            // user can still use.
            out[key] = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
        } else if (key == K::volumeAvailableCapacityKey) {
            out[key] = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
        } else if (key == K::volumeURLKey) {
            out[key] = URL::fileURLWithPath(mount, true);
        } else if (key == K::volumeNameKey) {
            // The root volume gets no name key at all.
            if (mount != "/") out[key] = lastComponent(mount);
        } else if (key == K::volumeIsReadOnlyKey) {
            out[key] = (vfs.f_flag & ST_RDONLY) != 0;
        }
    }
    return out;
}

std::string FileManager::homeDirectoryPath() {
    // HOME is used only when absolute; next the password entry of the real user ID, and "/" last.
    if (const std::string home = envPath("HOME"); !home.empty()) return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    // 16 KiB for the entry's strings; any lookup failure, including a record too large for this
    // buffer, falls back to "/".
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

std::vector<URL> FileManager::urls(SearchPathDirectory directory, SearchPathDomainMask domainMask) {
    // Only the user domain is answered; any other mask gives an empty list.
    if (domainMask != SearchPathDomainMask::userDomainMask) return {};
    std::string path;
    switch (directory) {
    case SearchPathDirectory::documents: path = join(homeDirectoryPath(), "Documents"); break;
    case SearchPathDirectory::caches:
        path = envPath("XDG_CACHE_HOME");
        if (path.empty()) path = join(homeDirectoryPath(), ".cache");
        break;
    case SearchPathDirectory::library:
    // Library and application support both map to the data home folder.
    case SearchPathDirectory::applicationSupport: path = dataHome(); break;
    default: return {};
    }
    return {URL::fileURLWithPath(path, true)};
}

std::optional<URL> FileManager::containerURL(const std::string& identifier) {
    // Rejects an empty identifier, "." or "..", and any containing a slash or a NUL byte, so the
    // result is always a direct child of the data home.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return std::nullopt;
    // The folder is only named, not created.
    return URL::fileURLWithPath(join(dataHome(), identifier), true);
}

} // namespace platform
