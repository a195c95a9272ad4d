#include "ostrane/smb/AMSMB2.hpp"

#include "ostrane/OstraneError.hpp"
#include "ostrane/smb/SMBWorker.hpp"
#include "ostrane/smb/SMBWorkerProtocol.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/base/Error.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Strings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <system_error>

namespace Ostrane {

namespace {

using smbworker::FrameReader;
using smbworker::Operation;
using smbworker::Request;

Request requestFor(Operation operation, std::uint32_t file = 0) {
    Request request;
    request.operation = operation;
    request.file = file;
    return request;
}

using platform::startsWithNoCase;

bool allDigits(const std::string& text) {
    return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), ::isdigit);
}

AMSMB2Error notConnectedError() { return AMSMB2Error(ENOTCONN, "Not connected to a share"); }

// SMB names are Unicode: bytes that are not UTF-8 name nothing on the server (libsmbclient would
// fail to convert them with a misleading "Cannot allocate memory"). Nor does a path holding NUL:
// libsmbclient would take the part before it for the whole.
bool namesNothing(const std::string& path) {
    return path.find('\0') != std::string::npos || !platform::isValidUTF8(path);
}

// A download's local side could not be written (a folder that is not there, one that may not be
// written, a full disk): the error names the local path.
AMSMB2Error destinationError(const platform::Exception& failure, const std::string& destination) {
    const auto& error = failure.error();
    const auto& cause = error && error->underlyingError() ? error->underlyingError() : error;
    const auto code = std::dynamic_pointer_cast<const platform::POSIXError>(cause);
    return AMSMB2Error(code ? code->errnoCode() : EIO,
                       localDestinationError(destination, cause ? cause->localizedDescription() : "I/O error")->description());
}
AMSMB2Error brokenAnswerError() { return AMSMB2Error(EPROTO, "The SMB worker process answered wrongly"); }

// The server answered a login with a no, rather than the link, the worker or the share failing.
bool refusedByTheServer(const AMSMB2Error& failure) {
    switch (failure.code()) {
    case ETIMEDOUT:
    case ECANCELED:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPIPE:
    case ENOENT:
        return false;
    default:
        return true;
    }
}

}  // namespace

AMSMB2Error::AMSMB2Error(int code, const std::string& description)
    : std::runtime_error(description), code_(code), description_(description) {}

AMSMB2Error AMSMB2Error::fromErrno(int code) {
    if (code == 0) {
        code = EIO;
    }
    return AMSMB2Error(code, std::generic_category().message(code));
}

SMB2FileHandle::~SMB2FileHandle() {
    worker_->post(smbworker::encode(requestFor(Operation::closeFile, number_)));
}

std::shared_ptr<AMSMB2> AMSMB2::make(const std::string& url, const std::string& domain, const AMSMB2Credential& credential,
                                     std::chrono::milliseconds timeout) {
    if (!startsWithNoCase(url, "smb://")) {
        return nullptr;
    }
    std::string authority = url.substr(6);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Credentials never travel in the URL: the worker's callback gives them.
    if (authority.empty() || authority.find('@') != std::string::npos) {
        return nullptr;
    }
    std::string host = authority;
    std::optional<int> port;
    if (authority.front() == '[') {
        const auto bracket = authority.find(']');
        if (bracket == std::string::npos) {
            return nullptr;
        }
        host = authority.substr(0, bracket + 1);
        if (bracket + 1 < authority.size()) {
            if (authority[bracket + 1] != ':' || !allDigits(authority.substr(bracket + 2))) {
                return nullptr;
            }
            port = std::stoi(authority.substr(bracket + 2));
        }
    } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
        // One colon only: an IPv6 literal must be in brackets here.
        host = authority.substr(0, colon);
        if (!allDigits(authority.substr(colon + 1))) {
            return nullptr;
        }
        port = std::stoi(authority.substr(colon + 1));
    }
    if (host.empty() || host == "[]" || (port && (*port < 1 || *port > 65535))) {
        return nullptr;
    }
    // A "%" only as the zone of an IPv6 literal, which the worker checks with the rest of it.
    const bool bracketed = host.front() == '[';
    for (unsigned char c : host) {
        if (c <= ' ' || c == 0x7F || c == '\\' || (c == '%' && !bracketed) || c == '/') {
            return nullptr;
        }
    }
    return std::shared_ptr<AMSMB2>(new AMSMB2(authority, host, static_cast<std::uint16_t>(port.value_or(0)), domain,
                                              credential, timeout));
}

AMSMB2::AMSMB2(std::string server, std::string host, std::uint16_t port, std::string domain, AMSMB2Credential credential,
               std::chrono::milliseconds timeout)
    : server_(std::move(server)),
      host_(std::move(host)),
      port_(port),
      domain_(std::move(domain)),
      credential_(std::move(credential)),
      timeout_(std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(1), std::chrono::hours(24))) {}

AMSMB2::~AMSMB2() { std::fill(credential_.password.begin(), credential_.password.end(), '\0'); }

// The worker's own time-out bounds each server request; this only ends a worker that stopped
// answering altogether: neither an answer nor word of progress for longer than the few requests
// to the server that one step of an operation may make.
std::chrono::milliseconds AMSMB2::replyLimit() const { return timeout_ * 2 + std::chrono::seconds(10); }

std::shared_ptr<SMBWorker> AMSMB2::worker() const {
    std::lock_guard guard(mutex_);
    return worker_;
}

std::shared_ptr<SMBWorker> AMSMB2::connectedWorker() const {
    std::lock_guard guard(mutex_);
    return shareConnected_ ? worker_ : nullptr;
}

bool AMSMB2::hasEnded() const {
    auto worker = this->worker();
    return worker && !worker->isAlive();
}

std::optional<int> AMSMB2::workerProcessID() const {
    auto worker = this->worker();
    return worker ? std::optional<int>(worker->processID()) : std::nullopt;
}

std::optional<AMSMB2Error> AMSMB2::logIn(SMBWorker& worker, const std::string& share, bool encrypted) const {
    Request request;
    request.operation = Operation::connectShare;
    request.share = share;
    request.server = host_;
    request.port = port_;
    request.domain = domain_;
    request.user = credential_.user;
    request.password = credential_.password;
    request.timeoutMilliseconds = timeout_.count();
    request.encrypted = encrypted;
    auto frame = smbworker::encode(request);
    std::fill(request.password.begin(), request.password.end(), '\0');
    const auto reply = worker.call(frame, replyLimit());
    std::fill(frame.begin(), frame.end(), 0);  // the password was in it
    // The server was found and took the login: what it lacks is the share.
    if (reply.error && reply.error->code() == ENOENT) return AMSMB2Error(ENOENT, "No such share: " + share);
    return reply.error;
}

std::optional<AMSMB2Error> AMSMB2::connect(const std::string& name, bool encrypted) {
    auto worker = this->worker();
    if (!worker) {
        try {
            worker = SMBWorker::start();
        } catch (const AMSMB2Error& error) {
            return error;
        }
        std::lock_guard guard(mutex_);
        worker_ = worker;
    }
    auto failure = logIn(*worker, name, encrypted);
    std::lock_guard guard(mutex_);
    if (failure) {
        // A failed login keeps nothing: its worker is ended and reaped, its shared buffer unmapped,
        // when the last of the two references goes, on return.
        shareConnected_ = false;
        worker_.reset();
    } else {
        shareConnected_ = true;
        share_ = name;
        encrypted_ = encrypted;
    }
    return failure;
}

std::shared_ptr<SMBWorker> AMSMB2::listingWorker() {
    // One login at a time; listings would take turns on the worker all the same.
    std::lock_guard turn(listerTurn_);
    std::string share;
    bool encrypted = false;
    {
        std::lock_guard guard(mutex_);
        if (!shareConnected_) throw notConnectedError();
        if (oneConnection_) return worker_;
        if (lister_ && lister_->isAlive()) return lister_;
        share = share_;
        encrypted = encrypted_;
    }
    auto worker = SMBWorker::start();
    if (auto failure = logIn(*worker, share, encrypted)) {
        // A share limited to one connection at a time (a NAS share's user limit, Samba's "max
        // connections") refuses a second one: the session's own connection lists then, reads waiting
        // behind its listings. A link or a worker that failed is no refusal.
        if (!refusedByTheServer(*failure)) throw *failure;
        std::lock_guard guard(mutex_);
        if (!shareConnected_) throw notConnectedError();
        oneConnection_ = true;
        return worker_;
    }
    std::lock_guard guard(mutex_);
    lister_ = worker;
    return worker;
}

void AMSMB2::connectShare(const std::string& name, bool encrypted, AMSMB2Completion completionHandler) {
    platform::DispatchQueue::global()->async(
        [self = shared_from_this(), name, encrypted, completionHandler = std::move(completionHandler)]() mutable {
            auto failure = self->connect(name, encrypted);
            self.reset();
            completionHandler(std::move(failure));
        });
}

std::vector<SMB2DirectoryEntry> AMSMB2::contentsOfDirectory(const std::string& atPath) {
    if (!connectedWorker()) {
        throw notConnectedError();
    }
    if (namesNothing(atPath)) {
        throw AMSMB2Error::fromErrno(ENOENT);
    }
    // On a connection of its own: reads and opens of the session answer while a large folder is
    // listed.
    const auto worker = listingWorker();
    auto request = requestFor(Operation::listDirectory);
    request.path = atPath;
    const auto reply = worker->call(smbworker::encode(request), replyLimit());
    if (reply.error) {
        throw *reply.error;
    }
    std::vector<SMB2DirectoryEntry> entries;
    entries.reserve(smbworker::listingCapacity(reply.body));
    const auto listed = smbworker::decodeListing(reply.body, [&](smbworker::ListedEntry&& item) {
        auto& entry = entries.emplace_back();
        entry.name = std::move(item.name);
        entry.type = item.type <= static_cast<std::uint8_t>(URLFileResourceType::unknown)
                         ? static_cast<URLFileResourceType>(item.type)
                         : URLFileResourceType::unknown;
        entry.size = item.size;
    });
    if (!listed) {
        throw brokenAnswerError();
    }
    return entries;
}

std::shared_ptr<SMB2FileHandle> AMSMB2::open(const std::string& atPath, std::optional<AMSMB2Error>& failure) {
    auto worker = connectedWorker();
    if (!worker) {
        failure = notConnectedError();
        return nullptr;
    }
    if (namesNothing(atPath)) {
        failure = AMSMB2Error::fromErrno(ENOENT);
        return nullptr;
    }
    auto request = requestFor(Operation::openFile);
    request.path = atPath;
    const auto reply = worker->call(smbworker::encode(request), replyLimit());
    if (reply.error) {
        failure = reply.error;
        return nullptr;
    }
    FrameReader fields(reply.body);
    const auto number = fields.u32();
    if (!fields.complete()) {
        failure = brokenAnswerError();
        return nullptr;
    }
    return std::shared_ptr<SMB2FileHandle>(new SMB2FileHandle(worker, number));
}

std::shared_ptr<SMB2FileHandle> AMSMB2::openFile(const std::string& atPath) {
    std::optional<AMSMB2Error> failure;
    return open(atPath, failure);
}

std::optional<AMSMB2Error> AMSMB2::readInto(std::vector<std::uint8_t>& data, const SMB2FileHandle& file,
                                            std::int64_t offset, std::int64_t size) {
    if (offset < 0 || size < 0 || offset > std::numeric_limits<std::int64_t>::max() - size) {
        return AMSMB2Error::fromErrno(EINVAL);
    }
    if (file.worker_ != worker()) {
        return AMSMB2Error::fromErrno(EBADF);
    }
    data.reserve(data.size() + static_cast<std::size_t>(std::min<std::int64_t>(size, 64 << 20)));
    std::int64_t got = 0;
    while (got < size) {
        const auto step = static_cast<std::uint32_t>(std::min(transferStep, size - got));
        auto request = requestFor(Operation::readFile, file.number_);
        request.offset = offset + got;
        request.size = step;
        std::int64_t count = -1;
        const auto reply = file.worker_->call(smbworker::encode(request), replyLimit(),
                                              [&](const SMBWorker::Reply& reply, const std::uint8_t* shared) {
            if (reply.error) {
                return;
            }
            // The bytes leave the shared buffer before the next request can change it.
            if (const auto answer = smbworker::decodeReadAnswer(reply.body, step)) {
                for (const auto& piece : answer->pieces) {
                    data.insert(data.end(), shared + piece.at, shared + piece.at + piece.length);
                }
                count = answer->count;
            }
        });
        if (reply.error) {
            return reply.error;
        }
        if (count < 0) {
            return brokenAnswerError();
        }
        got += count;
        if (count < step) {
            break;  // the worker reads whole steps but at the end of the file
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> AMSMB2::read(const SMB2FileHandle& file, std::int64_t offset, std::int64_t size) {
    std::vector<std::uint8_t> data;
    if (readInto(data, file, offset, size)) {
        return std::nullopt;
    }
    return data;
}

std::optional<std::int64_t> AMSMB2::sizeOfFile(const SMB2FileHandle& file) {
    if (file.worker_ != worker()) {
        return std::nullopt;
    }
    const auto reply = file.worker_->call(smbworker::encode(requestFor(Operation::sizeOfFile, file.number_)), replyLimit());
    if (reply.error) {
        return std::nullopt;
    }
    FrameReader fields(reply.body);
    const auto size = fields.i64();
    return fields.complete() && size >= 0 ? std::optional(size) : std::nullopt;
}

std::optional<AMSMB2Error> AMSMB2::download(const std::string& atPath, const std::string& toPath) {
    if (toPath.empty() || toPath.back() == '/') {
        return AMSMB2Error::fromErrno(EISDIR);
    }
    std::optional<AMSMB2Error> failure;
    auto file = open(atPath, failure);
    if (!file) {
        return failure;
    }
    try {
        platform::PlacementFile placed(toPath);
        // The worker writes the file's bytes into the destination itself: they never pass through
        // this process. One step a turn, so that reads of the same session go on meanwhile.
        const auto reply = file->worker_->call(smbworker::encode(requestFor(Operation::setDestination, file->number_)),
                                               replyLimit(), nullptr, placed.fd());
        if (reply.error) {
            return reply.error;
        }
        // When the process exits, the next step never returns (SMBWorker) and the unplaced file
        // goes with the process.
        for (std::int64_t offset = 0;;) {
            auto request = requestFor(Operation::copyToDestination, file->number_);
            request.offset = offset;
            request.size = smbworker::largestCopyStep;
            const auto step = file->worker_->call(smbworker::encode(request), replyLimit());
            if (step.error) {
                return step.error;
            }
            FrameReader fields(step.body);
            const auto count = fields.i64();
            if (!fields.complete() || count < 0 || count > static_cast<std::int64_t>(request.size)) {
                return brokenAnswerError();
            }
            offset += count;
            if (count < static_cast<std::int64_t>(request.size)) {
                break;
            }
        }
        placed.place(true);
    } catch (const platform::Exception& error) {
        return destinationError(error, toPath);
    }
    return std::nullopt;
}

void AMSMB2::downloadItem(const std::string& atPath, const std::string& toPath, AMSMB2Completion completionHandler) {
    platform::DispatchQueue::global()->async(
        [self = shared_from_this(), atPath, toPath, completionHandler = std::move(completionHandler)]() mutable {
            auto failure = self->download(atPath, toPath);
            self.reset();
            completionHandler(std::move(failure));
        });
}

}  // namespace Ostrane
