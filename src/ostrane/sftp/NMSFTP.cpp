#include "ostrane/sftp/NMSFTP.hpp"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <utility>

namespace Ostrane {

namespace {

using Call = NMSSHSession::Call;
using Clock = std::chrono::steady_clock;

// The channel's window is opened at most this far: twice what a handle keeps asked for.
constexpr std::uint64_t windowBound = 2 * NMSFTPHandle::inFlightBound;
// What libssh keeps the channel's window open to by itself (its debug log tells).
constexpr std::uint64_t libsshWindow = 1'280'000;

std::string statusText(int status) {
    switch (status) {
    case SSH_FX_EOF: return "End of file";
    case SSH_FX_NO_SUCH_FILE: return "No such file";
    case SSH_FX_PERMISSION_DENIED: return "Permission denied";
    case SSH_FX_FAILURE: return "Failure";
    case SSH_FX_BAD_MESSAGE: return "Bad message";
    case SSH_FX_NO_CONNECTION: return "No connection";
    case SSH_FX_CONNECTION_LOST: return "Connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "Operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "Invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "No such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "File already exists";
    case SSH_FX_WRITE_PROTECT: return "Write protected";
    case SSH_FX_NO_MEDIA: return "No media";
    default: return "SFTP status " + std::to_string(status);
    }
}

// libssh takes paths as C strings: one with a NUL byte could only name another file.
bool usablePath(const std::string& path) {
    return !path.empty() && path.size() < 65536 && path.find('\0') == std::string::npos;
}

bool isDirectory(const sftp_attributes_struct& attrs) {
    if (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) return S_ISDIR(attrs.permissions);
    return attrs.type == SSH_FILEXFER_TYPE_DIRECTORY;
}

NMSFTPFile fileOf(std::string name, const sftp_attributes_struct& attrs) {
    NMSFTPFile file;
    file.filename = std::move(name);
    if (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        file.isDirectory = S_ISDIR(attrs.permissions);
        file.isSymbolicLink = S_ISLNK(attrs.permissions);
    } else {
        file.isDirectory = attrs.type == SSH_FILEXFER_TYPE_DIRECTORY;
        file.isSymbolicLink = attrs.type == SSH_FILEXFER_TYPE_SYMLINK;
    }
    if ((attrs.flags & SSH_FILEXFER_ATTR_SIZE) && attrs.size <= static_cast<std::uint64_t>(INT64_MAX)) {
        file.fileSize = static_cast<std::int64_t>(attrs.size);
    }
    return file;
}

std::string lastComponent(const std::string& path) {
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? path : "/";
    const auto slash = path.rfind('/', end);
    const auto start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start + 1);
}

// Hands a copy's pieces to its stream on a thread of its own, so that writing one piece and
// receiving the next overlap. One piece at a time, in order: hand() returns once the piece before
// was taken, so the buffer of that one may be filled again.
class PieceWriter {
public:
    explicit PieceWriter(const std::function<bool(const char*, std::size_t)>& stream)
        : stream_(stream), thread_([this] { run(); }) {}
    ~PieceWriter() { finish(); }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    /// False when the stream refused an earlier piece.
    bool hand(const char* data, std::size_t size) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (refused_) return false;
        piece_ = data;
        size_ = size;
        busy_ = true;
        changed_.notify_all();
        return true;
    }

    /// Waits for the last piece; false when the stream refused one.
    bool finish() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !busy_; });
            done_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        return !refused_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return busy_ || done_; });
            if (!busy_) return;
            lock.unlock();
            const bool taken = stream_(piece_, size_);
            lock.lock();
            if (!taken) refused_ = true;
            busy_ = false;
            changed_.notify_all();
        }
    }

    const std::function<bool(const char*, std::size_t)>& stream_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const char* piece_ = nullptr;
    std::size_t size_ = 0;
    bool busy_ = false;
    bool done_ = false;
    bool refused_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

struct AttributesFree {
    void operator()(sftp_attributes attrs) const { sftp_attributes_free(attrs); }
};
using Attributes = std::unique_ptr<sftp_attributes_struct, AttributesFree>;

}  // namespace

// --- NMSFTPHandle --------------------------------------------------------------------------------

NMSFTPHandle::NMSFTPHandle(std::shared_ptr<NMSFTP> sftp, sftp_file file, std::chrono::microseconds roundTrip)
    : sftp_(std::move(sftp)), file_(file), roundTrip_(roundTrip) {}

NMSFTPHandle::~NMSFTPHandle() { close(); }

NMSSHSession& NMSFTPHandle::session() const { return *sftp_->session(); }

bool NMSFTPHandle::isOpen() const {
    Call call(session());
    return file_ != nullptr;
}

void NMSFTPHandle::setWindow(std::size_t requests) {
    Call call(session());
    window_ = std::max<std::size_t>(1, requests);
}

std::uint64_t NMSFTPHandle::coveringLocked() const {
    // As many bytes as the server could send at coveredRate while a request goes and its answer
    // comes back: fewer leave the link idle for part of each round trip.
    const std::uint64_t micros = std::clamp<std::int64_t>(roundTrip_.count(), 0, 60'000'000);
    return std::min(inFlightBound, micros * coveredRate / 1'000'000);
}

std::size_t NMSFTPHandle::requestsLocked() const {
    const std::uint64_t perRequest = sftp_->requestSize_;
    return std::max(window_, static_cast<std::size_t>((coveringLocked() + perRequest - 1) / perRequest));
}

bool NMSFTPHandle::send(Call& call, std::int64_t offset, std::uint32_t length) {
    // libssh moves the file's position by each request; ours says where each one goes.
    sftp_seek64(file_, static_cast<std::uint64_t>(offset));
    const int id = sftp_async_read_begin(file_, length);
    if (id < 0) {
        sftp_->noteFailure(call, "read");
        return false;
    }
    Request request{static_cast<std::uint32_t>(id), offset, length, std::nullopt};
    if (inFlight_.empty()) request.sentAlone = Clock::now();
    inFlight_.push_back(request);
    return true;
}

bool NMSFTPHandle::fill(Call& call, std::int64_t limit) {
    // Requests go out in bursts of half a window: a server woken for many requests at once
    // serves them far faster than one woken for each.
    const std::size_t requests = requestsLocked();
    if (inFlight_.size() > requests / 2 || nextRequest_ >= limit) return true;
    // Held back until the burst is whole: the server takes it in at one wake-up.
    call.cork(true);
    // What covers the round trip may come without the server waiting for the channel's window.
    // A near server keeps libssh's own: it gains nothing from a wider one, whose bursts overfill
    // the socket's receive buffer instead (loopback downloads lost half their speed in some runs).
    sftp_->openWindow(call, 2 * coveringLocked());
    bool sent = true;
    while (inFlight_.size() < requests && nextRequest_ < limit) {
        const auto length =
            static_cast<std::uint32_t>(std::min<std::int64_t>(sftp_->requestSize_, limit - nextRequest_));
        if (!send(call, nextRequest_, length)) {
            sent = false;
            break;
        }
        nextRequest_ += length;
    }
    call.cork(false);
    return sent;
}

int NMSFTPHandle::receive(Call& call, const Request& request, char* into) {
    call.renew();
    // An earlier answer "end of file" marks libssh's file so that it answers 0 without looking
    // at this request's reply: a seek clears the mark.
    sftp_seek64(file_, static_cast<std::uint64_t>(request.offset));
    return sftp_async_read(file_, into, request.length, request.id);
}

bool NMSFTPHandle::drop(Call& call) {
    if (sftp_->reading_ == this) sftp_->reading_ = nullptr;
    spare_.clear();
    bool carriedData = false;
    // Every reply still comes: take them, or libssh keeps them for the life of the channel.
    while (!inFlight_.empty() && !call.transportFailed()) {
        const Request request = inFlight_.front();
        inFlight_.pop_front();
        scratch_.resize(request.length);
        const int n = receive(call, request, scratch_.data());
        if (n < 0) break;
        carriedData = carriedData || n > 0;
    }
    inFlight_.clear();
    return carriedData;
}

std::optional<std::size_t> NMSFTPHandle::read(std::int64_t offset, char* into, std::size_t size) {
    Call call(session());
    if (!file_ || !call.usable()) {
        session().setLastError(std::string(file_ ? "Not connected" : "The file is closed"));
        return std::nullopt;
    }
    if (offset < 0 || size > static_cast<std::size_t>(INT64_MAX - offset)) {
        session().setLastError(std::string("Invalid range"));
        return std::nullopt;
    }
    sftp_->settle(call, this);
    const std::int64_t end = offset + static_cast<std::int64_t>(size);
    const bool sequential = offset == lastEnd_;
    std::size_t got = 0;
    if (!spare_.empty() && spareOffset_ == offset) {
        got = std::min(size, spare_.size());
        std::memcpy(into, spare_.data(), got);
        spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(got));
        spareOffset_ += static_cast<std::int64_t>(got);
    } else if (!spare_.empty() || (!inFlight_.empty() && inFlight_.front().offset != offset)) {
        drop(call);  // a seek: what was read ahead is of no use
    }
    if (inFlight_.empty() && spare_.empty()) nextRequest_ = offset + static_cast<std::int64_t>(got);
    // Reads in a row keep requests going beyond their range: from the second one on, and twice as
    // far at each, up to the window. A player's first reads (a header, then the index at the end)
    // wait for no bytes they did not ask for.
    const auto windowBytes = static_cast<std::int64_t>(requestsLocked()) * sftp_->requestSize_;
    const auto asked = static_cast<std::int64_t>(std::min<std::size_t>(size, static_cast<std::size_t>(windowBytes)));
    readAhead_ = sequential ? std::min(std::max(2 * readAhead_, 2 * asked), windowBytes) : 0;
    const std::int64_t limit = end + readAhead_;
    const auto keepToServed = [this](std::uint32_t served) {
        sftp_->requestSize_ = std::clamp(served, minimumRequestSize, sftp_->requestSize_);
    };
    std::uint32_t shortReply = 0;  // a short reply with nothing after it in flight, until more comes
    while (got < size) {
        if (!fill(call, limit)) return std::nullopt;
        const Request request = inFlight_.front();
        inFlight_.pop_front();
        const std::int64_t at = offset + static_cast<std::int64_t>(got);
        const bool inside = request.offset + request.length <= end;
        char* target = into + got;
        if (!inside) {
            scratch_.resize(request.length);
            target = scratch_.data();
        }
        const int n = receive(call, request, target);
        if (n >= 0 && request.sentAlone) {
            // The least one seen: a busy machine or server only ever adds to a round trip.
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *request.sentAlone);
            if (roundTrip_.count() == 0 || took < roundTrip_) roundTrip_ = took;
        }
        if (n > 0 && shortReply != 0) {
            // The file went on after a short reply: that was the server's limit.
            keepToServed(shortReply);
            shortReply = 0;
        }
        if (n < 0) {
            sftp_->noteFailure(call, "read");
            if (!call.transportFailed()) drop(call);
            lastEnd_ = -1;
            return std::nullopt;
        }
        if (n == 0) {
            // The file ends here: the rest of the range does not exist.
            drop(call);
            lastEnd_ = at;
            return got;
        }
        const auto arrived = static_cast<std::size_t>(n);
        const std::size_t used = std::min(arrived, size - got);
        if (!inside) {
            std::memcpy(into + got, scratch_.data(), used);
            spare_.assign(scratch_.begin() + static_cast<std::ptrdiff_t>(used),
                          scratch_.begin() + static_cast<std::ptrdiff_t>(arrived));
            spareOffset_ = end;
        }
        got += used;
        if (arrived < request.length) {
            // A reply shorter than asked (the end of the file, or a server's own limit): the
            // requests after it are taken in, and the reading goes on from what arrived. When
            // the file went on after it, that was the server's limit: later requests keep to it.
            auto kept = std::move(spare_);
            if (drop(call)) {
                keepToServed(static_cast<std::uint32_t>(arrived));
            } else {
                shortReply = static_cast<std::uint32_t>(arrived);
            }
            spare_ = std::move(kept);
            nextRequest_ = request.offset + n;
        }
    }
    lastEnd_ = end;
    if (!inFlight_.empty()) sftp_->reading_ = this;
    return got;
}

std::optional<std::int64_t> NMSFTPHandle::fileSize() {
    Call call(session());
    if (!file_ || !call.usable()) {
        session().setLastError(std::string(file_ ? "Not connected" : "The file is closed"));
        return std::nullopt;
    }
    sftp_->settle(call);
    Attributes attrs(sftp_fstat(file_));
    if (!attrs) {
        sftp_->noteFailure(call, "fstat");
        return std::nullopt;
    }
    // A size the server did not send is no size.
    if (!(attrs->flags & SSH_FILEXFER_ATTR_SIZE) || attrs->size > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(attrs->size);
}

bool NMSFTPHandle::close() {
    Call call(session());
    return closeWithin(call);
}

bool NMSFTPHandle::closeWithin(Call& call) {
    if (!file_) return true;
    if (sftp_->reading_ == this) sftp_->reading_ = nullptr;
    if (NMSSHSession::processEnding()) {
        NMSSHSession::abandon(std::exchange(file_, nullptr));
        inFlight_.clear();
        return false;
    }
    const bool standing = call.usable();
    if (standing) {
        drop(call);
        sftp_->settle(call);
    }
    inFlight_.clear();
    spare_.clear();
    // Over a dead connection the close cannot be sent, but libssh frees the handle all the same.
    const int rc = sftp_close(std::exchange(file_, nullptr));
    if (!standing) return false;
    if (rc != SSH_NO_ERROR) {
        call.noteFailure("Closing a remote file failed");
        return false;
    }
    return true;
}

// --- NMSFTP ---------------------------------------------------------------------------------------

std::shared_ptr<NMSFTP> NMSFTP::make(std::shared_ptr<NMSSHSession> session) {
    return std::make_shared<NMSFTP>(std::move(session));
}

NMSFTP::NMSFTP(std::shared_ptr<NMSSHSession> session) : session_(std::move(session)) {}

NMSFTP::~NMSFTP() {
    Call call(*session_);
    if (windowSink_) munmap(std::exchange(windowSink_, nullptr), windowBound);
    if (!sftp_) return;
    if (NMSSHSession::processEnding()) {
        NMSSHSession::abandon(std::exchange(sftp_, nullptr));
        return;
    }
    sftp_free(std::exchange(sftp_, nullptr));
}

bool NMSFTP::connect() {
    Call call(*session_);
    if (sftp_) return true;
    if (!call.usable()) {
        session_->setLastError(std::string("Not connected"));
        return false;
    }
    if (!session_->isAuthorized()) {
        session_->setLastError(std::string("Not authenticated"));
        return false;
    }
    sftp_ = sftp_new(call.raw());
    if (!sftp_) {
        call.noteFailure("Cannot start SFTP");
        return false;
    }
    if (sftp_init(sftp_) != SSH_OK) {
        call.noteFailure("Cannot start SFTP");
        sftp_free(std::exchange(sftp_, nullptr));
        return false;
    }
    started_.store(true);
    return true;
}

bool NMSFTP::isConnected() const { return started_.load() && session_->isConnected(); }

void NMSFTP::noteFailure(Call& call, const std::string& path) {
    if (sftp_ && !call.transportFailed()) {
        session_->setLastError(statusText(sftp_get_error(sftp_)) + ": " + path);
        return;
    }
    call.noteFailure(path);
}

void NMSFTP::settle(Call& call, const NMSFTPHandle* keeping) {
    if (reading_ && reading_ != keeping) reading_->drop(call);
}

void NMSFTP::openWindow(Call&, std::uint64_t bytes) {
    // libssh keeps the channel's window (what the server may send before the client takes it in)
    // near 1.25 MB, and opens it again only as its own reads take bytes in: a far server
    // spends most of each round trip waiting for it. Its one public way
    // to open it wider is a read that asks for more than the window holds: here one of the
    // extended stream, which SFTP does not use, that does not wait. What a server sends there
    // anyway lands in a reserved area that only those bytes touch, and is dropped.
    bytes = std::min(bytes, windowBound);
    if (!sftp_ || bytes <= libsshWindow) return;
    if (!windowSink_) {
        void* area = mmap(nullptr, windowBound, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) return;  // the window stays as libssh keeps it
        windowSink_ = static_cast<char*>(area);
    }
    const int dropped = ssh_channel_read_timeout(sftp_->channel, windowSink_, static_cast<std::uint32_t>(bytes), 1, 0);
    if (dropped > 0) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        madvise(windowSink_, (static_cast<std::size_t>(dropped) + page - 1) / page * page, MADV_DONTNEED);
    }
}

bool NMSFTP::ready(Call& call, const std::string& path) {
    session_->setLastError(std::nullopt);
    if (!sftp_ || !call.usable()) {
        session_->setLastError(std::string(NMSSHSession::processEnding() ? "The process is ending" : "Not connected"));
        return false;
    }
    settle(call);
    if (!usablePath(path)) {
        session_->setLastError("Invalid path: " + path);
        return false;
    }
    return true;
}

std::optional<std::vector<NMSFTPFile>> NMSFTP::contentsOfDirectoryAtPath(const std::string& path) {
    sftp_dir dir = nullptr;
    {
        Call call(*session_);
        if (!ready(call, path)) return std::nullopt;
        dir = sftp_opendir(sftp_, path.c_str());
        if (!dir) {
            noteFailure(call, path);
            // The server's word for a file given as a folder varies; say what it is.
            if (!call.transportFailed()) {
                Attributes attrs(sftp_stat(sftp_, path.c_str()));
                if (attrs && !isDirectory(*attrs)) session_->setLastError("Not a directory: " + path);
            }
            return std::nullopt;
        }
    }
    // The session is held for one batch of entries at a time (one request to the server and the
    // entries of its answer): the reads of open files and other requests take turns with a long
    // listing instead of waiting for its end.
    std::vector<NMSFTPFile> files;
    bool complete = false;
    std::optional<Call> call;
    call.emplace(*session_);
    while (call->usable()) {
        call->renew();
        settle(*call);
        Attributes attrs(sftp_readdir(sftp_, dir));
        if (!attrs) {
            complete = sftp_dir_eof(dir) != 0;
            break;
        }
        if (attrs->name) {
            std::string filename(attrs->name);
            if (filename != "." && filename != "..") files.push_back(fileOf(std::move(filename), *attrs));
        }
        if (!dir->buffer) {
            // The batch is taken in: others have their turn before the next one is asked.
            call.reset();
            call.emplace(*session_);
        }
    }
    if (!complete) noteFailure(*call, path);
    if (call->usable()) {
        settle(*call);
        sftp_closedir(dir);
    } else {
        // Closing would talk on a connection that failed, or that the process's end has taken
        // (its crypto may be gone already): what libssh holds for the listing is freed unsaid.
        ssh_string_free(dir->handle);
        ssh_buffer_free(dir->buffer);
        std::free(dir->name);
        std::free(dir);
    }
    if (!complete) return std::nullopt;
    return files;
}

std::optional<std::string> NMSFTP::loadLink(const std::string& path) {
    Call call(*session_);
    if (!ready(call, path)) return std::nullopt;
    char* target = sftp_readlink(sftp_, path.c_str());
    if (!target) {
        noteFailure(call, path);
        return std::nullopt;
    }
    std::string text(target);
    ssh_string_free_char(target);
    return text;
}

std::optional<NMSFTPFile> NMSFTP::infoForFileAtPath(const std::string& path) {
    Call call(*session_);
    if (!ready(call, path)) return std::nullopt;
    Attributes attrs(sftp_stat(sftp_, path.c_str()));
    if (!attrs) {
        noteFailure(call, path);
        return std::nullopt;
    }
    return fileOf(lastComponent(path), *attrs);
}

bool NMSFTP::contentsAtPath(const std::string& path, const std::function<bool(const char*, std::size_t)>& toStream) {
    auto file = openFileAtPath(path);
    if (!file) return false;
    file->setWindow(copyWindow);
    std::vector<char> buffers[2] = {std::vector<char>(copyBufferSize), std::vector<char>(copyBufferSize)};
    PieceWriter writer(toStream);
    std::int64_t offset = 0;
    for (int turn = 0;; turn ^= 1) {
        auto& buffer = buffers[turn];
        const auto got = file->read(offset, buffer.data(), buffer.size());
        if (!got) return false;
        // The stream is the caller's: never called inside a Call.
        if (*got > 0 && !writer.hand(buffer.data(), *got)) break;
        if (*got < buffer.size()) break;
        offset += static_cast<std::int64_t>(*got);
    }
    if (!writer.finish()) {
        session_->setLastError("Cannot write what was read of " + path);
        return false;
    }
    if (!file->close()) {
        if (!session_->lastError()) session_->setLastError("Closing " + path + " failed");
        return false;
    }
    return true;
}

std::uint32_t NMSFTP::requestSize() const {
    Call call(*session_);
    return requestSize_;
}

void NMSFTP::setRequestSize(std::uint32_t bytes) {
    Call call(*session_);
    requestSize_ = std::max(bytes, NMSFTPHandle::minimumRequestSize);
}

std::shared_ptr<NMSFTPHandle> NMSFTP::openFileAtPath(const std::string& path) {
    sftp_file file = nullptr;
    std::chrono::microseconds roundTrip{};
    {
        Call call(*session_);
        if (!ready(call, path)) return nullptr;
        file = sftp_open(sftp_, path.c_str(), O_RDONLY, 0);
        if (!file) {
            noteFailure(call, path);
            return nullptr;
        }
        // A folder opens on many servers, and then every read fails: refuse it here. The answer
        // is also the handle's first measure of the round trip.
        const auto asked = Clock::now();
        Attributes attrs(sftp_fstat(file));
        roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked);
        if (!attrs || isDirectory(*attrs)) {
            if (attrs) {
                session_->setLastError("Is a directory: " + path);
            } else {
                noteFailure(call, path);
            }
            if (NMSSHSession::processEnding()) {
                NMSSHSession::abandon(file);
            } else {
                sftp_close(file);
            }
            return nullptr;
        }
    }
    return std::make_shared<NMSFTPHandle>(shared_from_this(), file, roundTrip);
}

}  // namespace Ostrane
