#include "ostrane/smb/worker/WorkerSession.hpp"

#include "ostrane/smb/AMSMB2.hpp"
#include "platform/base/WorkerProgram.hpp"
#include "platform/net/IPv6Zone.hpp"
#include "platform/text/Strings.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Ostrane::smbworker {

namespace {

void copyInto(char* target, int length, const std::string& value) {
    if (target == nullptr || length <= 0) return;
    const auto count = std::min<std::size_t>(value.size(), static_cast<std::size_t>(length) - 1);
    std::memcpy(target, value.data(), count);
    target[count] = '\0';
}

void discardLog(void*, int, const char*) {}

using platform::trimSlashes;

const Failure notConnected{ENOTCONN, "Not connected to a share"};

// What libsmbclient says when the connection, not the request, failed.
bool isConnectionFailure(int code) {
    return code == ECONNABORTED || code == ECONNRESET || code == ENETRESET || code == ENOTCONN || code == EPIPE ||
           code == ETIMEDOUT;
}

// The attribute that marks a folder in a listed entry (FILE_ATTRIBUTE_DIRECTORY).
constexpr std::uint16_t directoryAttribute = 0x10;

// One libsmbclient read: one request to a server whose largest read is 8 MiB (Samba's, Windows'),
// or several at once for a larger piece. Near, pieces of a few MiB keep the server streaming and
// stay in the caches. Far, each piece first waits a round trip, so each brings more: the bytes in
// flight grow with the round trip and the link's rate, within the ring.
constexpr std::int64_t nearPiece = 4 << 20;
constexpr std::int64_t farPiece = 8 << 20;
// Less than two of the server's largest reads: a Samba server answering two of them at once takes
// their memory afresh from the system for every piece, far slower than one after the other (a piece
// of 16 MiB comes slower than one of 8). Within the ring less one read step: when the host waits past
// the ring's end, with its last answer before that end, a whole piece has room.
constexpr std::int64_t largestPiece = (15 << 20);
static_assert(largestPiece <= static_cast<std::int64_t>(sharedBufferSize - largestReadStep));
// How long a far piece keeps the link busy, in round trips: most of each piece's time is transfer.
constexpr double roundTripsPerPiece = 3;
// A round trip that leaves the link idle for a good part of a near piece's time (far above what a
// busy machine adds to a request on loopback).
constexpr auto farRoundTrip = std::chrono::milliseconds(5);

// An IPv6 literal whose zone names no interface (libsmbclient would look its ipv6-literal.net name
// up in the DNS, and then say ENOENT as if the share were missing).
std::optional<std::string> unreachableLiteral(const std::string& server) {
    const auto literal = platform::IPv6Literal::read(server);
    if (!literal || literal->zone.empty() || ::if_nametoindex(literal->zoneName().c_str()) != 0) return std::nullopt;
    return literal->plain();
}

// libsmbclient says EINVAL (or ENOENT) when it cannot find the server: a name that does not resolve
// is said so, as the other clients say it.
bool resolves(const std::string& server) {
    if (server.empty() || server.front() == '[') return true;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(server.c_str(), nullptr, &hints, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    return result != EAI_NONAME && result != EAI_NODATA && result != EAI_FAIL;
}

}  // namespace

Failure Failure::fromErrno(int code) {
    if (code == 0) code = EIO;
    return Failure{code, failureText(code)};
}

std::string encodePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (unsigned char c : path) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 0xF]);
        }
    }
    return encoded;
}

WorkerSession::~WorkerSession() {
    for (auto& [number, file] : files_) {
        if (file.destination >= 0) ::close(file.destination);
    }
    if (context_ != nullptr) smbc_free_context(context_, 1);
    std::fill(password_.begin(), password_.end(), '\0');
    if (login_) std::fill(login_->password.begin(), login_->password.end(), '\0');
}

// Called by libsmbclient on every operation: copies only, never prompts.
void WorkerSession::authenticate(SMBCCTX* c, const char*, const char*, char* workgroup, int workgroupLength, char* user,
                                 int userLength, char* password, int passwordLength) {
    auto* self = static_cast<WorkerSession*>(smbc_getOptionUserData(c));
    if (self == nullptr) return;
    if (!self->domain_.empty()) copyInto(workgroup, workgroupLength, self->domain_);
    copyInto(user, userLength, self->user_);
    copyInto(password, passwordLength, self->password_);
}

// libsmbclient's own check sends an ECHO whenever its last one is older than the time-out, also
// just after the connection was made: a round trip before the first open of every session. Any
// answer tells as much as an echo's, so the check asks the server only when none came within that
// time.
int WorkerSession::checkServer(SMBCCTX* c, SMBCSRV* server) {
    auto* self = static_cast<WorkerSession*>(smbc_getOptionUserData(c));
    if (self != nullptr && self->heard_ &&
        std::chrono::steady_clock::now() - *self->heard_ < std::chrono::milliseconds(self->timeoutMilliseconds_)) {
        return 0;
    }
    return self != nullptr && self->libraryCheck_ != nullptr ? self->libraryCheck_(c, server) : 0;
}

void WorkerSession::heard() { heard_ = std::chrono::steady_clock::now(); }

void WorkerSession::makeContext() {
    SMBCCTX* c = smbc_new_context();
    if (c == nullptr) throw Failure::fromErrno(errno == 0 ? ENOMEM : errno);
    smbc_setDebug(c, 0);
    smbc_setLogCallback(c, nullptr, discardLog);
    smbc_setOptionUserData(c, this);
    smbc_setFunctionAuthDataWithContext(c, &WorkerSession::authenticate);
    libraryCheck_ = smbc_getFunctionCheckServer(c);
    smbc_setFunctionCheckServer(c, &WorkerSession::checkServer);
    // A refused password must stay refused, not become a guest login; and nothing may prompt.
    smbc_setOptionNoAutoAnonymousLogin(c, 1);
    smbc_setOptionUseKerberos(c, 0);
    smbc_setOptionFallbackAfterKerberos(c, 1);
    smbc_setOptionUseCCache(c, 0);
    smbc_setTimeout(c, static_cast<int>(std::clamp<std::int64_t>(timeoutMilliseconds_, 1, 24 * 3600 * 1000)));
    if (port_ != 0) smbc_setPort(c, static_cast<std::uint16_t>(port_));
    if (encrypted_) smbc_setOptionSmbEncryptionLevel(c, SMBC_ENCRYPTLEVEL_REQUIRE);
    if (smbc_init_context(c) == nullptr) {
        const int code = errno;
        smbc_free_context(c, 1);
        throw Failure::fromErrno(code);
    }
    // The machine's smb.conf must not decide how we talk to servers.
    smbc_setConfiguration(c, "/dev/null");
    context_ = c;
}

void WorkerSession::connect(ConnectRequest request) {
    {
        // What a second connection logs in with.
        std::lock_guard guard(mutex_);
        login_ = request;
        ++logins_;
    }
    if (broken_) dropContext();
    if (context_ == nullptr) {
        const auto server = serverForURL(request.server);
        if (!server) throw Failure{EINVAL, "Not a server address: " + request.server};
        if (const auto literal = unreachableLiteral(request.server)) {
            throw Failure{ENXIO, "Could not resolve host: " + *literal};
        }
        server_ = *server;
        domain_ = request.domain;
        user_ = request.user;
        password_ = std::move(request.password);
        port_ = request.port;
        timeoutMilliseconds_ = request.timeoutMilliseconds;
        encrypted_ = request.encrypted;
        makeContext();
        setBroken(false);
    }
    shareConnected_ = false;
    if (request.share.empty() || request.share.find('/') != std::string::npos) {
        throw Failure{EINVAL, "Invalid share name"};
    }
    try {
        openShare(request.share);
    } catch (const Failure& failure) {
        // Asked of the server as written: an IPv6 literal's ipv6-literal.net form resolves nowhere.
        if (failure.code != EACCES && failure.code != EPERM && !resolves(request.server)) {
            throw Failure{ENXIO, "Could not resolve host: " + server_};
        }
        throw;
    }
    share_ = request.share;
    shareConnected_ = true;
}

void WorkerSession::openShare(const std::string& share) {
    const std::string url = "smb://" + server_ + "/" + encodePath(share) + "/";
    // The share's root opened as a file, not listed nor looked up: the server's answer that it is a
    // folder says the share is there in one request, where a stat asks three and an opendir reads
    // the whole folder (four round trips and every entry of a share whose root holds a library).
    errno = 0;
    if (auto* root = smbc_getFunctionOpen(context_)(context_, url.c_str(), O_RDONLY, 0)) {
        smbc_getFunctionClose(context_)(context_, root);
    } else if (errno != EISDIR) {
        throw Failure::fromErrno(errno);
    }
    heard();
}

void WorkerSession::breakConnection(int code) {
    brokenBy_ = code;
    heard_.reset();
    // No read ahead on it, also once a read of what the ring holds makes the stream look sequential
    // again: the next request makes the new connection, and reports if that fails.
    std::lock_guard guard(mutex_);
    broken_ = true;
    sequential_ = false;
    changed_.notify_all();
}

void WorkerSession::setBroken(bool broken) {
    std::lock_guard guard(mutex_);
    broken_ = broken;
    // A renewed connection may have a second one again.
    if (!broken) secondOff_ = false;
}

Failure WorkerSession::broken(int code) {
    breakConnection(code);
    return Failure::fromErrno(code);
}

Failure WorkerSession::listingFailure(int code, std::chrono::steady_clock::duration took) {
    // A reply that did not come within the time-out: libsmbclient then says "Invalid argument" (it
    // goes on to look whether the folder is a file), and its connection waits for a late reply.
    const bool timedOut = code == ETIMEDOUT ||
                          (code == EINVAL && took >= std::chrono::milliseconds(timeoutMilliseconds_));
    if (timedOut) {
        breakConnection(ETIMEDOUT);
        return Failure{ETIMEDOUT, requestTimedOut};
    }
    return isConnectionFailure(code) ? broken(code) : Failure::fromErrno(code);
}

void WorkerSession::dropContext() {
    for (auto& [number, file] : files_) file.handle = nullptr;
    heard_.reset();
    roundTrip_ = std::chrono::steady_clock::duration::max();
    pieceRate_ = 0;
    linkRate_ = 0;
    if (context_ == nullptr) return;
    // Freeing it closes its files on the server: one that stopped answering would cost each close
    // the time-out. Such a context is left as it is, its connection unused.
    if (brokenBy_ != ETIMEDOUT) smbc_free_context(context_, 1);
    context_ = nullptr;
}

// libsmbclient goes on with a connection that failed, and every later call on it fails too (an SMB
// 2.0.2 server's, once a read went past the end of a file, even on a new handle): the files open on
// it are opened again on the new one as they are used.
void WorkerSession::renewIfBroken() {
    if (!broken_) return;
    dropContext();
    makeContext();
    try {
        openShare(share_);
    } catch (const Failure&) {
        brokenBy_ = 0;
        throw;
    }
    setBroken(false);
}

std::string WorkerSession::shareURL(const std::string& path) const {
    std::string url = "smb://" + server_ + "/" + encodePath(share_);
    const auto trimmed = trimSlashes(path);
    if (!trimmed.empty()) url += "/" + encodePath(trimmed);
    return url;
}

void WorkerSession::list(const std::string& path, FrameWriter& answer) {
    if (!shareConnected_) throw notConnected;
    renewIfBroken();
    const auto url = shareURL(path) + "/";
    SMBCFILE* dir = nullptr;
    // A listing asks nothing of a file: one whose connection turns out to be lost (a reset, a
    // restarted server) is asked again on a new one.
    for (int attempt = 0; dir == nullptr; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        errno = 0;
        dir = smbc_getFunctionOpendir(context_)(context_, url.c_str());
        if (dir != nullptr) {
            heard();
            break;
        }
        const auto failure = listingFailure(errno, std::chrono::steady_clock::now() - started);
        if (attempt > 0 || failure.code == ETIMEDOUT || !isConnectionFailure(failure.code)) throw failure;
        renewIfBroken();
    }
    // The entries as the server listed them: readdirplus2 would also build each entry's URL and
    // parse it again, which costs a large folder more than its whole transfer.
    ListingWriter listing(answer);
    while (const auto* info = smbc_getFunctionReaddirPlus(context_)(context_, dir)) {
        if (info->name == nullptr) continue;
        const std::string_view name(info->name);
        if (name == "." || name == "..") continue;
        // What the server says of an entry: a folder or a file (libsmbclient tells no more).
        if ((info->attrs & directoryAttribute) != 0) {
            listing.add(name, static_cast<std::uint8_t>(URLFileResourceType::directory), std::nullopt);
        } else {
            listing.add(name, static_cast<std::uint8_t>(URLFileResourceType::regular),
                        static_cast<std::int64_t>(std::min<std::uint64_t>(info->size, INT64_MAX)));
        }
    }
    listing.finish();
    smbc_getFunctionClosedir(context_)(context_, dir);
}

std::uint32_t WorkerSession::open(const std::string& path) {
    if (!shareConnected_) throw notConnected;
    if (trimSlashes(path).empty()) throw Failure::fromErrno(EISDIR);
    renewIfBroken();
    File file;
    file.path = trimSlashes(path);
    const auto handle = handleOf(file);
    struct stat st {};
    // A directory opens too; only files can be read.
    if (fileStatus(handle, st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            smbc_getFunctionClose(context_)(context_, handle);
            throw Failure::fromErrno(EISDIR);
        }
        file.size = static_cast<std::int64_t>(st.st_size);
        file.identity = Identity{st.st_ino, st.st_mtim};
        file.sizeFromOpen = true;
    }
    file.opened = true;
    const auto number = nextFile_++;
    files_[number] = std::move(file);
    return number;
}

WorkerSession::File& WorkerSession::fileNumbered(std::uint32_t file) {
    const auto found = files_.find(file);
    if (found == files_.end()) throw Failure::fromErrno(EBADF);
    if (found->second.stale) throw Failure::fromErrno(ESTALE);
    return found->second;
}

SMBCFILE* WorkerSession::handleOf(File& file) {
    if (file.stale) throw Failure::fromErrno(ESTALE);
    if (file.handle != nullptr) return file.handle;
    const auto url = shareURL(file.path);
    errno = 0;
    file.handle = smbc_getFunctionOpen(context_)(context_, url.c_str(), O_RDONLY, 0);
    if (file.handle == nullptr) {
        const int code = errno == 0 ? ENOENT : errno;
        // Gone from its path since: whatever is there later is not this file.
        if (file.opened && !isConnectionFailure(code)) goStale(file);
        throw isConnectionFailure(code) ? broken(code) : Failure::fromErrno(code);
    }
    heard();
    if (!file.opened) return file.handle;
    // Opened again on a new connection: by its path, which may name another file by now.
    struct stat st {};
    errno = 0;
    if (fileStatus(file.handle, st) != 0) {
        const int code = errno;
        if (isConnectionFailure(code)) throw broken(code);
    } else if (const Identity now{st.st_ino, st.st_mtim};
               file.identity && (now == *file.identity || (file.shrank && now.id == file.identity->id))) {
        file.identity = now;
        file.shrank = false;
        return file.handle;
    }
    // Another file, or one that cannot be told apart from another: never read as the one opened.
    smbc_getFunctionClose(context_)(context_, file.handle);
    file.handle = nullptr;
    goStale(file);
}

int WorkerSession::fileStatus(SMBCFILE* handle, struct stat& status) {
    const auto started = std::chrono::steady_clock::now();
    const int result = smbc_getFunctionFstat(context_)(context_, handle, &status);
    if (result == 0) {
        heard();
        roundTrip_ = std::min(roundTrip_, std::chrono::steady_clock::now() - started);
    }
    return result;
}

std::int64_t WorkerSession::readPiece() const {
    const bool far = roundTrip_ != std::chrono::steady_clock::duration::max() && roundTrip_ >= farRoundTrip;
    // Only as much as comes well within the time-out: on a slow link, a larger piece would only make
    // each request's wait longer.
    const double withinTimeout = pieceRate_ * static_cast<double>(timeoutMilliseconds_) / 4000.0;
    if (!far || withinTimeout < static_cast<double>(farPiece)) return nearPiece;
    if (linkRate_ <= 0) return farPiece;
    const double covering = linkRate_ * std::chrono::duration<double>(roundTrip_).count() * roundTripsPerPiece;
    const auto piece = static_cast<std::int64_t>(std::min({covering, withinTimeout, static_cast<double>(largestPiece)}));
    return std::max(farPiece, piece & ~((std::int64_t{1} << 20) - 1));
}

void WorkerSession::goStale(File& file) {
    file.stale = true;
    std::lock_guard guard(mutex_);
    const auto cached = files_.find(cached_);
    if (cached != files_.end() && &cached->second == &file) {
        cached_ = 0;
        sequential_ = false;
        changed_.notify_all();
    }
    throw Failure::fromErrno(ESTALE);
}

std::int64_t WorkerSession::sizeOf(File& file, bool lookAgain) {
    if (file.size >= 0 && !lookAgain) return file.size;
    const auto handle = handleOf(file);
    struct stat st {};
    errno = 0;
    if (fileStatus(handle, st) != 0) throw broken(errno);
    file.size = static_cast<std::int64_t>(st.st_size);
    return file.size;
}

std::int64_t WorkerSession::readAt(File& file, std::int64_t offset, std::uint8_t* into, std::int64_t size) {
    const auto handle = handleOf(file);
    errno = 0;
    if (smbc_getFunctionLseek(context_)(context_, handle, static_cast<off_t>(offset), SEEK_SET) < 0) {
        throw broken(errno);
    }
    // One call: libsmbclient reads the whole range, or up to the end of the file. Asking again
    // there would ask past the end.
    errno = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto count = smbc_getFunctionRead(context_)(context_, handle, into, static_cast<std::size_t>(size));
    if (count < 0) throw broken(errno);
    heard();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (count > 0 && took.count() > 0) {
        pieceRate_ = static_cast<double>(count) / took.count();
        // The link's own rate, the round trip taken off, from a read long enough to tell it.
        const std::chrono::duration<double> carrying = took - roundTrip_;
        if (count >= farPiece && roundTrip_ != std::chrono::steady_clock::duration::max() && carrying.count() > 0) {
            linkRate_ = static_cast<double>(count) / carrying.count();
        }
    }
    if (count < size) {
        // The file has shrunk, and this read went past its end: an SMB 2.0.2 server may have left
        // the connection unusable, so the next call begins on a new one.
        file.size = offset + count;
        // Written in place (its modification time is not the one taken at open): the same file
        // all the same, as its id will show on the new connection.
        file.shrank = true;
        breakConnection(0);
    }
    return count;
}

ReadAnswer WorkerSession::answerAt(std::int64_t offset, std::int64_t count) const {
    ReadAnswer answer;
    answer.count = static_cast<std::uint32_t>(count);
    constexpr auto capacity = static_cast<std::int64_t>(sharedBufferSize);
    const auto at = static_cast<std::uint32_t>((offset - base_) % capacity);
    const auto first = std::min<std::uint32_t>(answer.count, static_cast<std::uint32_t>(capacity - at));
    if (first > 0) answer.pieces.push_back({at, first});
    if (answer.count > first) answer.pieces.push_back({0, answer.count - first});
    return answer;
}

void WorkerSession::answered(std::int64_t offset, std::uint32_t size, std::int64_t count) {
    // Two reads in a row, each where the last one ended: a stream, worth reading ahead.
    sequential_ = offset == lastEnd_ && count == size;
    lastEnd_ = offset + count;
    answered_ = offset;
    // Only when there is something to read ahead: each needless wake-up is a context switch per request.
    if (canReadAhead()) readAheadWanted_.notify_one();
    if (canReadSecond()) secondWanted_.notify_one();
}

std::optional<ReadAnswer> WorkerSession::readFromRing(std::uint32_t file, std::int64_t offset, std::uint32_t size) {
    const auto wanted = offset + static_cast<std::int64_t>(size);
    std::unique_lock lock(mutex_);
    if (file != cached_ || offset < start_ || offset > end_) return std::nullopt;
    // What the read-ahead brings before long is waited for; it never reads past a ring beyond the
    // last answer.
    changed_.wait(lock, [&] {
        return wanted <= end_ || !coming() || wanted > answered_ + static_cast<std::int64_t>(sharedBufferSize) ||
               file != cached_ || offset < start_;
    });
    if (file != cached_ || offset < start_ || wanted > end_) return std::nullopt;
    answered(offset, size, size);
    return answerAt(offset, size);
}

bool WorkerSession::canReadAhead() const {
    // Only a whole piece: a piece cut short by the host's last answer would cost a round trip for
    // less, and the host takes what the ring holds far faster than the link brings it.
    return sequential_ && !broken_ && !atEnd_ && cached_ != 0 && !hole_ && !own_.busy() && claimed_ < cachedSize_ &&
           claimed_ + piece_ <= answered_ + static_cast<std::int64_t>(sharedBufferSize);
}

bool WorkerSession::canReadSecond() const {
    // Far streams only, and never while a request has the library: a request may start the ring over.
    return sequential_ && !broken_ && !atEnd_ && cached_ != 0 && !hole_ && !second_.busy() && !secondOff_ &&
           !requestRunning_ && waiting_ == 0 && piece_ >= farPiece && cachedIdentity_ && claimed_ < cachedSize_ &&
           claimed_ + piece_ <= answered_ + static_cast<std::int64_t>(sharedBufferSize);
}

bool WorkerSession::coming() const { return own_.inFlight || second_.inFlight || canReadAhead() || canReadSecond(); }

bool WorkerSession::fillPiece(File& file, std::int64_t from, std::int64_t to) {
    constexpr auto capacity = static_cast<std::int64_t>(sharedBufferSize);
    const auto at = (from - base_) % capacity;
    // The ring is mapped twice in a row: a piece runs on past its end into its start.
    const auto length = std::min(to - from, readPiece());
    {
        std::lock_guard guard(mutex_);
        // What the ring held of [from - capacity, from + length - capacity) is written over.
        start_ = std::max(start_, from + length - capacity);
        own_ = Piece{from, from + length, -1, true};
        claimed_ = std::max(claimed_, from + length);
    }
    std::int64_t got = 0;
    try {
        got = readAt(file, from, ring_ + at, length);
    } catch (...) {
        std::lock_guard guard(mutex_);
        own_ = Piece{};
        hole_ = true;
        absorb();
        throw;
    }
    std::lock_guard guard(mutex_);
    own_.got = got;
    own_.inFlight = false;
    cachedSize_ = file.size;
    absorb();
    piece_ = readPiece();
    return got == length;
}

void WorkerSession::absorb() {
    for (bool moved = true; moved;) {
        moved = false;
        for (Piece* piece : {&own_, &second_}) {
            if (piece->inFlight || piece->got < 0 || piece->from != end_) continue;
            end_ = piece->from + piece->got;
            // Shorter than asked: the file ends there as far as this piece knows.
            if (piece->got < piece->to - piece->from) hole_ = true;
            *piece = Piece{};
            moved = true;
        }
    }
    if (!own_.inFlight && !second_.inFlight) {
        // Nothing under way: a piece that cannot join what the ring holds is dropped.
        own_ = Piece{};
        second_ = Piece{};
        claimed_ = end_;
        hole_ = false;
    }
    atEnd_ = end_ >= cachedSize_;
    changed_.notify_all();
    if (canReadAhead()) readAheadWanted_.notify_one();
    if (canReadSecond()) secondWanted_.notify_one();
}

ReadAnswer WorkerSession::read(std::uint32_t number, std::int64_t offset, std::uint32_t size) {
    if (offset < 0 || size > largestReadStep) throw Failure::fromErrno(EINVAL);
    auto& file = fileNumbered(number);
    file.sizeFromOpen = false;
    renewIfBroken();
    const auto wanted = offset + static_cast<std::int64_t>(size);
    // Asked for more than the file holds as far as known: it may have grown.
    const auto limit = std::min(wanted, sizeOf(file, wanted > file.size));
    std::int64_t from = 0;
    {
        std::unique_lock lock(mutex_);
        // The second connection's piece under way writes into the ring: it ends (within its
        // time-out) before this read reads into the ring or starts it over.
        changed_.wait(lock, [&] { return !second_.inFlight; });
        absorb();
        if (number != cached_ || offset < start_ || offset > end_) {
            // Another file or another place: the ring starts over here.
            if (number != cached_) lastEnd_ = -1;
            cached_ = number;
            cachedPath_ = file.path;
            cachedIdentity_ = file.identity;
            // From the ring's start: a read of its own stays in the same warm memory.
            base_ = start_ = end_ = claimed_ = offset;
            sequential_ = false;
        }
        cachedSize_ = file.size;
        atEnd_ = end_ >= file.size;
        from = end_;
    }
    try {
        while (from < limit && fillPiece(file, from, limit)) {
            std::lock_guard guard(mutex_);
            from = end_;
        }
    } catch (...) {
        std::lock_guard guard(mutex_);
        sequential_ = false;
        throw;
    }
    std::lock_guard guard(mutex_);
    const auto count = std::max<std::int64_t>(0, std::min(wanted, end_) - offset);
    answered(offset, size, count);
    return answerAt(offset, count);
}

void WorkerSession::readAhead() {
    File* file = nullptr;
    std::int64_t from = 0;
    std::int64_t to = 0;
    {
        std::lock_guard guard(mutex_);
        if (!canReadAhead()) return;
        file = &fileNumbered(cached_);
        from = claimed_;
        // Never past the end as known: a read past it can break an SMB 2.0.2 server's connection.
        to = std::min({claimed_ + piece_, answered_ + static_cast<std::int64_t>(sharedBufferSize), file->size});
        if (from >= to) {
            cachedSize_ = file->size;
            atEnd_ = end_ >= file->size;
            return;
        }
        // Taken now: the second connection takes the piece after it.
        own_ = Piece{from, from + std::min(to - from, readPiece()), -1, true};
        claimed_ = own_.to;
    }
    try {
        fillPiece(*file, from, to);
    } catch (const Failure&) {
        // The read the host asks for next makes a new connection, or reports why it cannot.
        std::lock_guard guard(mutex_);
        sequential_ = false;
        changed_.notify_all();
    }
}

void WorkerSession::withLibrary(const std::function<void()>& job) {
    {
        std::lock_guard guard(mutex_);
        ++waiting_;
    }
    std::lock_guard library(library_);
    {
        std::lock_guard guard(mutex_);
        --waiting_;
        requestRunning_ = true;
    }
    job();
    // The read-ahead may go on from wherever the job left the ring.
    std::lock_guard guard(mutex_);
    requestRunning_ = false;
    if (waiting_ == 0 && canReadAhead()) readAheadWanted_.notify_one();
    if (canReadSecond()) secondWanted_.notify_one();
}

void WorkerSession::runReader() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            readAheadWanted_.wait(lock, [&] { return waiting_ == 0 && canReadAhead(); });
        }
        std::lock_guard library(library_);
        readAhead();
    }
}

std::int64_t WorkerSession::size(std::uint32_t number) {
    auto& file = fileNumbered(number);
    renewIfBroken();
    // A size asked of a file just opened, before anything else, is the one the open looked up a
    // moment ago (a player asks it at once); any later one asks the server, for a file that grows.
    const auto size = sizeOf(file, !std::exchange(file.sizeFromOpen, false));
    std::lock_guard guard(mutex_);
    if (number == cached_) {
        cachedSize_ = size;
        atEnd_ = end_ >= size;
    }
    return size;
}

void WorkerSession::setDestination(std::uint32_t file, int descriptor) {
    File* entry = nullptr;
    try {
        entry = &fileNumbered(file);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    if (entry->destination >= 0) ::close(entry->destination);
    entry->destination = descriptor;
}

namespace {

// Writes all of [data, data + size) at `at`; 0 or the errno value that stopped it.
int writeAt(int fd, const std::uint8_t* data, std::int64_t size, std::int64_t at) {
    for (std::int64_t written = 0; written < size;) {
        const auto n = ::pwrite(fd, data + written, static_cast<std::size_t>(size - written), static_cast<off_t>(at + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        written += n;
    }
    return 0;
}

}  // namespace

std::int64_t WorkerSession::copy(std::uint32_t file, std::int64_t offset, std::uint32_t size) {
    auto& entry = fileNumbered(file);
    if (entry.destination < 0) throw Failure::fromErrno(EBADF);
    if (offset < 0 || size > largestCopyStep) throw Failure::fromErrno(EINVAL);
    entry.sizeFromOpen = false;
    renewIfBroken();
    const auto wanted = offset + static_cast<std::int64_t>(size);
    const auto limit = std::min(wanted, sizeOf(entry, wanted > entry.size));
    // Two buffers of a piece each, the far pieces of a stream's read-ahead being more than a
    // download's turn needs to keep the link busy.
    const auto piece = std::min(readPiece(), farPiece);
    for (auto& buffer : copyBuffers_) buffer.resize(static_cast<std::size_t>(piece));
    // A piece is written while the next one comes in: the link does not wait for the disk. The
    // future of a write in flight waits for it however this ends, so its buffer outlives it.
    std::future<int> writing;
    const auto written = [&] {
        if (!writing.valid()) return;
        if (const int code = writing.get(); code != 0) throw Failure::fromErrno(code);
    };
    std::int64_t copied = 0;
    for (std::size_t which = 0; offset + copied < limit; which ^= 1) {
        const auto length = std::min<std::int64_t>(piece, limit - offset - copied);
        auto* buffer = copyBuffers_[which].data();
        const auto got = readAt(entry, offset + copied, buffer, length);
        written();
        writing = std::async(std::launch::async, writeAt, entry.destination, buffer, got, offset + copied);
        copied += got;
        if (got < length) break;  // the file has shrunk
    }
    written();
    return copied;
}

void WorkerSession::close(std::uint32_t file) {
    const auto found = files_.find(file);
    if (found == files_.end()) return;
    // A handle on a failed connection goes with it.
    if (found->second.handle != nullptr && !broken_) smbc_getFunctionClose(context_)(context_, found->second.handle);
    if (found->second.destination >= 0) ::close(found->second.destination);
    files_.erase(found);
    std::lock_guard guard(mutex_);
    if (cached_ == file) {
        cached_ = 0;
        sequential_ = false;
    }
}

namespace {

bool sendWhole(int socket, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const auto n = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// All of `size` bytes, waiting at most `limit` for each part (-1: no limit).
bool receiveWhole(int socket, void* data, std::size_t size, int limit) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, limit);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const auto n = ::recv(socket, bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What the second connection is asked: a piece of the file at the path that follows it.
struct SecondRequest {
    std::int64_t from;
    std::int64_t length;
    std::int64_t at;
    std::int64_t id;
    std::int64_t modifiedSeconds;
    std::int64_t modifiedNanoseconds;
    std::uint64_t pathLength;
};

}  // namespace

void WorkerSession::startSecond() {
    std::vector<std::uint8_t> login;
    {
        std::lock_guard guard(mutex_);
        if (!login_) return;
        login = encode(*login_);
        secondLogin_ = logins_;
    }
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    int pair[2];
    if (error || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    // The worker program again, started afresh (a copy of this process would copy every page it
    // writes from then on), with the same shared ring.
    const auto process = platform::spawnWorkerProgram(
        program.string(), {"second"}, {{pair[1], socketDescriptor}, {sharedBufferDescriptor, sharedBufferDescriptor}});
    ::close(pair[1]);
    if (process < 0) {
        ::close(pair[0]);
        return;
    }
    secondProcess_ = process;
    secondSocket_ = pair[0];
    const bool sent = sendWhole(secondSocket_, login.data(), login.size());
    std::fill(login.begin(), login.end(), 0);
    if (!sent) stopSecond();
}

void WorkerSession::stopSecond() {
    if (secondProcess_ > 0) {
        ::kill(secondProcess_, SIGKILL);
        while (::waitpid(secondProcess_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (secondSocket_ >= 0) ::close(secondSocket_);
    secondProcess_ = -1;
    secondSocket_ = -1;
}

std::int64_t WorkerSession::askSecond(const std::string& path, const Identity& identity, std::int64_t from,
                                      std::int64_t length, std::int64_t at) {
    const SecondRequest request{from, length, at, static_cast<std::int64_t>(identity.id), identity.modified.tv_sec,
                                identity.modified.tv_nsec, path.size()};
    if (!sendWhole(secondSocket_, &request, sizeof request) || !sendWhole(secondSocket_, path.data(), path.size())) {
        return -1;
    }
    // Its reads end within the time-out (a piece is sized to come well within it): later, a read
    // waiting for the piece must not wait on, and the worker's connection reads it instead.
    const auto limit = static_cast<int>(std::min<std::int64_t>(timeoutMilliseconds_ + 5000, INT_MAX));
    std::int64_t count = -1;
    if (!receiveWhole(secondSocket_, &count, sizeof count, limit)) return -1;
    return count;
}

void WorkerSession::runSecond() {
    constexpr auto capacity = static_cast<std::int64_t>(sharedBufferSize);
    // A new connection's first pieces come slower than later ones: small at first, so that the
    // stream does not wait for them.
    constexpr std::int64_t firstPiece = 2 << 20;
    std::int64_t secondPiece = firstPiece;
    for (;;) {
        bool loggedInElsewhere = false;
        {
            std::unique_lock lock(mutex_);
            secondWanted_.wait(lock, [&] { return canReadSecond(); });
            loggedInElsewhere = secondSocket_ >= 0 && secondLogin_ != logins_;
        }
        // The session logged in again (perhaps to another share): so does its second connection.
        if (loggedInElsewhere) stopSecond();
        if (secondSocket_ < 0) {
            secondPiece = firstPiece;
            // Logged in before it takes a piece: meanwhile this connection reads on alone.
            startSecond();
            std::int64_t ready = -1;
            const auto limit = static_cast<int>(std::min<std::int64_t>(2 * timeoutMilliseconds_ + 5000, INT_MAX));
            if (secondSocket_ < 0 || !receiveWhole(secondSocket_, &ready, sizeof ready, limit) || ready != 0) {
                stopSecond();
                std::lock_guard guard(mutex_);
                secondOff_ = true;
                continue;
            }
        }
        std::int64_t from = 0;
        std::int64_t to = 0;
        std::int64_t at = 0;
        std::string path;
        Identity identity;
        {
            std::lock_guard guard(mutex_);
            if (!canReadSecond()) continue;
            from = claimed_;
            to = std::min({claimed_ + std::min(piece_, secondPiece), answered_ + capacity, cachedSize_});
            at = (from - base_) % capacity;
            start_ = std::max(start_, to - capacity);
            second_ = Piece{from, to, -1, true};
            claimed_ = to;
            path = cachedPath_;
            identity = *cachedIdentity_;
        }
        const auto got = askSecond(path, identity, from, to - from, at);
        // Failed, late, or another file by now: the worker's connection reads alone until it is renewed.
        if (got < 0) stopSecond();
        std::lock_guard guard(mutex_);
        if (got < 0) {
            second_ = Piece{};
            hole_ = true;
            secondOff_ = true;
        } else {
            second_.got = got;
            second_.inFlight = false;
            secondPiece = std::min(2 * secondPiece, largestPiece);
        }
        absorb();
    }
}

void WorkerSession::serveSecond(int socket) {
    std::uint32_t length = 0;
    if (!receiveWhole(socket, &length, sizeof length, -1) || length > 65536) ::_exit(0);
    std::vector<std::uint8_t> body(length);
    if (!receiveWhole(socket, body.data(), body.size(), -1)) ::_exit(0);
    auto login = decodeRequest(body.data(), body.size());
    std::fill(body.begin(), body.end(), 0);
    if (!login || login->operation != Operation::connectShare) ::_exit(0);
    try {
        connect(std::move(*login));
    } catch (...) {
        ::_exit(0);
    }
    const std::int64_t ready = 0;
    if (!sendWhole(socket, &ready, sizeof ready)) ::_exit(0);
    SMBCFILE* handle = nullptr;
    std::string opened;
    Identity openedIdentity;
    for (;;) {
        SecondRequest request{};
        constexpr auto capacity = static_cast<std::int64_t>(sharedBufferSize);
        // Only within the ring (mapped twice in a row): the worker is trusted no further than that.
        if (!receiveWhole(socket, &request, sizeof request, -1) || request.pathLength > 65536 || request.from < 0 ||
            request.at < 0 || request.at >= capacity || request.length <= 0 || request.length > capacity) {
            ::_exit(0);
        }
        std::string path(request.pathLength, '\0');
        if (!receiveWhole(socket, path.data(), path.size(), -1)) ::_exit(0);
        const Identity identity{static_cast<ino_t>(request.id), {request.modifiedSeconds, request.modifiedNanoseconds}};
        std::int64_t count = -1;
        if (handle == nullptr || path != opened || !(identity == openedIdentity)) {
            if (handle != nullptr) smbc_getFunctionClose(context_)(context_, handle);
            opened = path;
            openedIdentity = identity;
            handle = smbc_getFunctionOpen(context_)(context_, shareURL(path).c_str(), O_RDONLY, 0);
            struct stat st {};
            // Only the file the worker opened: another at its path by now is never read as it.
            if (handle != nullptr && (smbc_getFunctionFstat(context_)(context_, handle, &st) != 0 ||
                                      !(Identity{st.st_ino, st.st_mtim} == identity))) {
                smbc_getFunctionClose(context_)(context_, handle);
                handle = nullptr;
            }
        }
        if (handle != nullptr &&
            smbc_getFunctionLseek(context_)(context_, handle, static_cast<off_t>(request.from), SEEK_SET) >= 0) {
            count = smbc_getFunctionRead(context_)(context_, handle, ring_ + request.at,
                                                   static_cast<std::size_t>(request.length));
        }
        if (count < 0 || !sendWhole(socket, &count, sizeof count)) ::_exit(0);
    }
}

}  // namespace Ostrane::smbworker
