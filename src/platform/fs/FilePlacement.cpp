/*
 * Gets a file to its destination in one step: PlacementFile opens an unnamed O_TMPFILE file in the
 * destination's folder, or a hidden named sibling when the file system refuses that, and place()
 * syncs it and links or renames it into place. Named temporaries are recorded in LiveTemporaries,
 * so process exit unlinks them, and each new PlacementFile for a name first removes siblings whose
 * writing process is gone. placeFile and placeCoordinated build on PlacementFile, and writeAt
 * writes out of order through its descriptor. checkDestination and renameNoReplace hold the
 * overwrite rule that both placements share.
 */
#include "platform/fs/FilePlacement.hpp"

#include "platform/base/Error.hpp"
#include "platform/base/ProcessOwner.hpp"
#include "platform/fs/FileCoordinator.hpp"
#include "platform/net/URL.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kSuffix = ".ostrane-part";
// Leaves room in a 255-byte name for the dot, pid, counter and suffix.
constexpr std::size_t kNameRoom = 200;

// Read only by the PlacementFile constructor, so detail::useNamedTemporaries affects only files
// opened after the call.
std::atomic<bool> namedOnly{false};

[[noreturn]] void fail(int e, const std::string& path) {
    throwError(cocoaFileError(e, path, true));
}

// Named temporaries still on disk, removed at exit. Never destroyed: a download thread may still
// register or drop one while static destruction runs.
struct LiveTemporaries {
    // Compared at exit with the running process, so a forked child only tries the lock and never
    // waits on one held by a parent thread.
    const ProcessOwner owner;
    std::mutex lock;
    std::map<std::string, pid_t> paths; // each with the process that made it

    // The first call allocates the set and registers the exit cleanup once; the set is never
    // deleted, so it is still usable from that handler.
    static LiveTemporaries& shared() {
        static auto* live = new LiveTemporaries;
        static std::once_flag once;
        std::call_once(once, [] { std::atexit([] { LiveTemporaries::shared().removeAll(); }); });
        return *live;
    }
    void add(const std::string& path) {
        std::lock_guard guard(lock);
        // The creating pid is kept so that removeAll in a forked child unlinks only the child's
        // own temporaries.
        paths[path] = ::getpid();
    }
    void drop(const std::string& path) {
        std::lock_guard guard(lock);
        paths.erase(path);
    }
    // A forked child's exit removes only what the child made, never its parent's temporaries; a
    // lock that a parent thread held at the fork is never released there.
    void removeAll() {
        std::unique_lock guard(lock, std::defer_lock);
        if (owner.isThisProcess()) guard.lock();
        else if (!guard.try_lock()) return;
        const pid_t self = ::getpid();
        for (const auto& [path, maker] : paths)
            if (maker == self) ::unlink(path.c_str());
        // Every entry is forgotten, including those of other processes that were left on disk.
        paths.clear();
    }
};

// Examples: "/x/y/z" gives {"/x/y", "z"}, "/a" gives {"/", "a"}, "a" gives {".", "a"}, and "/x/"
// gives an empty name, which the constructor refuses.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The start of every temporary name made for `name`, cut at a character boundary so that file
// systems that insist on UTF-8 names accept it.
std::string temporaryPrefix(const std::string& name) {
    // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx): if byte 200
    // continues a character that starts at 199, end becomes 199 and that character is left out
    // whole.
    std::size_t end = std::min(name.size(), kNameRoom);
    while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return "." + name.substr(0, end) + ".";
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// For name "a.txt" made by pid 1234 with counter 7 this gives ".a.txt.1234-7" plus kSuffix; the
// process-wide counter keeps names distinct between threads.
std::string freshTemporaryName(const std::string& name) {
    static std::atomic<std::uint64_t> counter{0};
    return temporaryPrefix(name) + std::to_string(::getpid()) + "-" + std::to_string(counter++) + kSuffix;
}

// Temporaries of `name` whose writer is gone (a kill -9, a power cut) are removed; a live writer's
// are left alone.
void removeAbandoned(const std::string& folder, const std::string& name) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    const std::string prefix = temporaryPrefix(name);
    const std::string suffix = kSuffix;
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string entryName = entry->d_name;
        if (entryName.size() <= prefix.size() + suffix.size() || entryName.compare(0, prefix.size(), prefix) != 0 ||
            entryName.compare(entryName.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        // For a middle of "1234-7", strtol must stop exactly at the dash with a positive pid, or
        // the entry is not taken as one of these temporaries.
        const std::string middle = entryName.substr(prefix.size(), entryName.size() - prefix.size() - suffix.size());
        const auto dash = middle.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(middle.c_str(), &end, 10);
        if (end != middle.c_str() + dash || pid <= 0) continue;
        // kill with signal 0 only probes; ESRCH means no such process, while EPERM (another user's
        // live process) keeps the file.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) abandoned.push_back(joined(folder, entryName));
    }
    // Unlinked after the listing is finished, so the directory is not changed while readdir walks
    // it.
    for (const auto& path : abandoned) ::unlink(path.c_str());
}

// Closes the descriptor when it leaves scope, so every exit from placeFile's copy releases the
// source.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The rule both placements share: nothing at the destination unless overwriting, never a folder.
void checkDestination(const std::string& destination, bool overwrite) {
    // A folder always fails, EISDIR when overwriting and EEXIST otherwise; without overwrite
    // anything else present, a dangling link included since lstat is used, fails with EEXIST.
    if (isFolder(destination)) fail(overwrite ? EISDIR : EEXIST, destination);
    if (!overwrite && exists(destination)) fail(EEXIST, destination);
}

// rename(2) without replacing; file systems without the flag get a check first.
int renameNoReplace(const std::string& from, const std::string& to) {
    // Returns 0 or an errno value rather than throwing, so callers can treat EXDEV apart from
    // other failures.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS mean the kernel or file system lacks RENAME_NOREPLACE; any other error is
    // the real result.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (exists(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void writeAll(int fd, const char* bytes, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        // EINTR retries the same bytes; any other error throws against the destination path.
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, path);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

PlacementFile::PlacementFile(std::string destination, mode_t mode) : destination_(std::move(destination)) {
    auto [folder, name] = splitPath(destination_);
    // Refuses names that can never be a file in the folder, before anything is created on disk.
    if (name.empty() || name == "." || name == "..") fail(EINVAL, destination_);
    folder_ = folder;
    removeAbandoned(folder_, name);
    if (!namedOnly) {
        // O_TMPFILE opens an unnamed file inside the folder that disappears when closed unless
        // linked into it.
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd_ >= 0) return;
        // EOPNOTSUPP: FAT, network mounts; EISDIR/EINVAL: kernels or file systems that predate it.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno, destination_);
    }
    auto& live = LiveTemporaries::shared();
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = joined(folder_, freshTemporaryName(name));
        // Recorded before the open, so an exit straight after a successful open still unlinks the
        // file.
        live.add(temporary_);
        fd_ = ::open(temporary_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
        if (fd_ < 0) {
            const int e = errno;
            live.drop(temporary_);
            // EEXIST only means the name was taken; a fresh counter is tried next, and after 100
            // collisions the constructor fails with EEXIST.
            if (e != EEXIST) fail(e, destination_);
        }
    }
    if (fd_ < 0) fail(EEXIST, destination_);
}

// Both the name and the descriptor are taken from the source, so its destructor's discard()
// neither closes nor unlinks them.
PlacementFile::PlacementFile(PlacementFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      folder_(std::move(other.folder_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

PlacementFile::~PlacementFile() {
    discard();
}

void PlacementFile::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        // Only the named form has a path to unlink; an unnamed file vanishes with its descriptor.
        LiveTemporaries::shared().drop(std::exchange(temporary_, std::string()));
    }
}

void PlacementFile::write(const void* data, std::size_t size) {
    if (fd_ < 0) fail(EBADF, destination_);
    writeAll(fd_, static_cast<const char*>(data), size, destination_);
    // Counts only bytes passed through write(); writeAt does not add to it.
    size_ += static_cast<std::int64_t>(size);
}

void PlacementFile::place(bool overwrite) {
    if (fd_ < 0) fail(EBADF, destination_);
    // Synced before any name points at the file, so a crash cannot leave a placed destination
    // without its data.
    if (::fsync(fd_) != 0) {
        const int e = errno;
        discard();
        fail(e, destination_);
    }
    try {
        // Checked for both forms; the link or rename that follows still refuses or replaces on its
        // own.
        checkDestination(destination_, overwrite);
        if (temporary_.empty()) {
            placeUnnamed(overwrite);
        } else {
            placeNamed(overwrite);
        }
    } catch (...) {
        discard();
        throw;
    }
    // Closes the descriptor, making fd() -1; a second place() then fails with EBADF.
    discard();
}

void PlacementFile::placeUnnamed(bool overwrite) {
    // With AT_SYMLINK_FOLLOW, linkat on this proc link gives the open unnamed file a name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (!overwrite) {
        // linkat never replaces: whatever appeared at the destination since the check stays.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            fail(errno, destination_);
        }
        return;
    }
    // To replace, the file is linked under a fresh hidden name first, then rename swaps it over
    // the destination in one step.
    const std::string named = joined(folder_, freshTemporaryName(splitPath(destination_).second));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) fail(errno, destination_);
    // rename(2) refuses to put a file over a folder (EISDIR), so a folder that appeared meanwhile stays.
    if (::rename(named.c_str(), destination_.c_str()) != 0) {
        const int e = errno;
        ::unlink(named.c_str());
        fail(e, destination_);
    }
}

void PlacementFile::placeNamed(bool overwrite) {
    const int e = overwrite ? (::rename(temporary_.c_str(), destination_.c_str()) == 0 ? 0 : errno)
                            : renameNoReplace(temporary_, destination_);
    if (e != 0) fail(e, destination_);
    // Cleared so that neither discard() nor the exit cleanup touches this name again now that it
    // belongs to the destination.
    LiveTemporaries::shared().drop(std::exchange(temporary_, std::string()));
}

void writeAt(int fd, const void* data, std::size_t size, std::int64_t offset, const std::string& destination) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // pwrite leaves the descriptor's file position as it is, so writers may fill different
        // ranges through duplicates.
        const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, destination);
        }
        // A write of nothing makes no progress: the device takes no more.
        if (n == 0) fail(ENOSPC, destination);
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
}

void placeFile(const std::string& from, const std::string& to, bool overwrite) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) throwError(cocoaFileError(errno, from, false));
    // Only a regular file is moved; a link, folder or device fails with EINVAL and stays in place.
    if (!S_ISREG(st.st_mode)) throwError(cocoaFileError(EINVAL, from, false));
    checkDestination(to, overwrite);
    const int e = overwrite ? (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno) : renameNoReplace(from, to);
    if (e == 0) return;
    // Only EXDEV (different file systems) falls through to copying; any other rename error throws.
    if (e != EXDEV) fail(e, to);

    const Descriptor in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throwError(cocoaFileError(errno, from, false));
    // If the copy throws, this object's destructor discards its temporary, so `from` and the
    // destination stay as they were.
    PlacementFile out(to);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwError(cocoaFileError(errno, from, false));
        }
        if (n == 0) break;
        out.write(buffer.data(), static_cast<std::size_t>(n));
    }
    // The source is unlinked only after the copy is in place; a throw here leaves `from`
    // untouched.
    out.place(overwrite);
    ::unlink(from.c_str());
}

void placeCoordinated(std::shared_ptr<PlacementFile> file, const std::shared_ptr<OperationQueue>& queue,
                      std::function<void(ErrorRef error)> done) {
    const URL destination = URL::fileURLWithPath(file->destination());
    FileCoordinator::coordinate(
        {FileAccessIntent::writingIntent(destination, FileAccessIntent::forReplacing)}, queue,
        [file = std::move(file), done = std::move(done)](ErrorRef coordinationError) {
            ErrorRef failure = coordinationError;
            if (!failure) {
                try {
                    file->place(false);
                } catch (...) {
                    // Any exception from place() becomes the error handed to `done`, so `done`
                    // runs exactly once either way.
                    failure = errorFromException(std::current_exception());
                }
            }
            done(failure);
        });
}

namespace detail {
void useNamedTemporaries(bool named) {
    namedOnly = named;
}
} // namespace detail

} // namespace platform
