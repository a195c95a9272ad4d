#include "ostrane/sftp/NMSSHClient.hpp"

#include "keychain/ApplicationIdentity.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/base/Error.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "platform/net/IPv6Zone.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Strings.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

namespace Ostrane {

namespace {

OstraneErrorRef notConnectedError() { return OstraneError::make("Not connected"); }

// A path holding NUL names nothing: libssh would send only the part before it, another file.
bool namesNothing(const std::string& path) { return path.find('\0') != std::string::npos; }
OstraneErrorRef noSuchFileError() { return OstraneError::make("No such file or directory"); }

// The local system's own reason, without the wrapping of the file error that carries it.
std::string localCause(std::exception_ptr thrown) {
    const auto error = platform::errorFromException(std::move(thrown));
    return (error->underlyingError() ? error->underlyingError() : error)->localizedDescription();
}

OstraneErrorRef errorOf(const NMSSHSession& session, const std::string& fallback) {
    return OstraneError::make(session.lastError().value_or(fallback));
}

// What a host that does not read is refused with. It never repeats the host: a password
// written in it would be in the text.
constexpr const char* unreadableHost = "Invalid host: it does not read as [sftp://][user@]host[:port]";

// Users write an SFTP host as they write the others: "sftp://" in any case, a user, a port, an
// IPv6 literal in brackets (with a zone or not), a trailing "/". The record's port and user name
// fields say more than what the host carries. None for a host that does not read as one of these.
struct WrittenHost {
    std::string host;
    std::optional<std::int64_t> port;
    std::string user;
};

std::optional<WrittenHost> readHost(const OstraneInfo& info) {
    std::string_view rest = info.host;
    if (platform::startsWithNoCase(rest, "sftp://")) rest.remove_prefix(7);
    std::string_view authority = rest.substr(0, rest.find('/'));
    WrittenHost written{{}, std::nullopt, info.username};
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userInfo = authority.substr(0, at);
        if (written.user.empty()) written.user = platform::percentDecodedBytes(userInfo.substr(0, userInfo.find(':')));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close != std::string_view::npos && (close + 1 == authority.size() || authority[close + 1] == ':')) {
            host = authority.substr(1, close - 1);
            if (close + 1 < authority.size()) port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.find(':');
               colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
        // One colon: a port. More: an IPv6 literal written without brackets, which has none.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    if (int value = 0; !port.empty()) {
        const auto [stop, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // A port that is not one makes the whole host unreadable, rather than choosing 22.
        if (error != std::errc() || stop != port.data() + port.size() || !OstraneInfo::isUsablePort(value)) {
            return std::nullopt;
        }
        written.port = value;
    }
    if (info.port) written.port = info.port;
    // An IPv6 zone goes on in one form, whichever the user wrote; a malformed one the session refuses.
    written.host = std::string(host);
    if (const auto literal = platform::IPv6Literal::read(host)) written.host = literal->plain();
    return written;
}

// A host that does not read gets a session with no host, which connects nowhere; the client
// refuses it before that (startChannel).
std::shared_ptr<NMSSHSession> sessionFor(const OstraneInfo& info) {
    auto written = readHost(info).value_or(WrittenHost{{}, info.port, info.username});
    return written.port ? NMSSHSession::make(std::move(written.host), *written.port, std::move(written.user))
                        : NMSSHSession::make(std::move(written.host), std::move(written.user));
}

}  // namespace

class NMSSHClient::Pending {
public:
    // `keep` holds the counter's owner for a request that waits on the queue.
    explicit Pending(std::atomic<std::size_t>& count, std::shared_ptr<const void> keep = nullptr)
        : count_(count), keep_(std::move(keep)) {
        ++count_;
    }
    ~Pending() { --count_; }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

private:
    std::atomic<std::size_t>& count_;
    const std::shared_ptr<const void> keep_;
};

NMSSHClient::NMSSHClient(OstraneInfo info)
    : info_(std::move(info)),
      queue_(platform::DispatchQueue::make(KeychainStore::ApplicationIdentity::reverseDNSPrefix() + ".nmssh")),
      transfers_(platform::DispatchQueue::make(KeychainStore::ApplicationIdentity::reverseDNSPrefix() +
                                                   ".nmssh.download",
                                               platform::DispatchQueue::Attributes::concurrent)),
      listings_(platform::DispatchQueue::make(KeychainStore::ApplicationIdentity::reverseDNSPrefix() +
                                              ".nmssh.listing")),
      session_(sessionFor(info_)) {}

NMSSHClient::~NMSSHClient() = default;

std::string NMSSHClient::baseDir() const { return info_.baseDir.value_or("/"); }

std::shared_ptr<OstraneDirectory> NMSSHClient::baseDirItem() {
    std::lock_guard guard(mutex_);
    if (!baseDirItem_) baseDirItem_ = OstraneDirectory::make(baseDir());
    return baseDirItem_;
}

std::shared_ptr<NMSSHSession> NMSSHClient::session() const {
    std::lock_guard guard(mutex_);
    return session_;
}

std::shared_ptr<NMSFTP> NMSSHClient::sftp() const {
    std::lock_guard guard(mutex_);
    return sftp_;
}

bool NMSSHClient::isConnected() const {
    std::lock_guard guard(mutex_);
    return (sftp_ && sftp_->isConnected()) || (lent_ && lent_->isConnected());
}

void NMSSHClient::login(LoginCompletion finish) {
    loginGate_.login(std::move(finish), [weak = weak_from_this(), queue = queue_](LoginGate::Finish done) {
        queue->async([weak, done = std::move(done)] {
            auto self = weak.lock();
            if (!self) {
                done(OstraneError::make("Failed to connect"));
                return;
            }
            auto error = self->connectSteps();
            self.reset();
            done(std::move(error));
        });
    });
}

OstraneErrorRef NMSSHClient::connectSteps() {
    {
        std::lock_guard guard(mutex_);
        // Descriptors opened on a standing channel must stay usable: keep it. One that a download
        // holds still counts: the next request logs in anew, if one comes before it is back.
        if ((sftp_ && sftp_->isConnected()) || (lent_ && lent_->isConnected())) return nullptr;
    }
    return replaceChannel();
}

OstraneErrorRef NMSSHClient::replaceChannel() {
    std::shared_ptr<NMSSHSession> session;
    std::shared_ptr<NMSFTP> dead;
    {
        std::lock_guard guard(mutex_);
        dead = std::move(sftp_);
        if (sessionUsed_ || !session_) {
            session_ = sessionFor(info_);
        }
        sessionUsed_ = true;
        session = session_;
    }
    dead.reset();  // outside our lock: letting a channel go may talk to the server
    std::shared_ptr<NMSFTP> channel;
    if (auto error = startChannel(session, channel)) return error;
    {
        std::lock_guard guard(mutex_);
        // A download may have given its channel back meanwhile: it goes, outside our lock.
        dead = std::exchange(sftp_, std::move(channel));
        session_ = std::move(session);
    }
    return nullptr;
}

std::shared_ptr<NMSFTP> NMSSHClient::channel(OstraneErrorRef& error) {
    {
        std::lock_guard guard(mutex_);
        if (!lent_ || !lent_->isConnected() || (sftp_ && sftp_->isConnected())) return sftp_;
    }
    // A download holds the client's channel, which still stands. This runs on the queue like every login of the
    // client, so it is the one login under way; logins that come meanwhile find its channel.
    error = replaceChannel();
    return error ? nullptr : sftp();
}

std::shared_ptr<NMSFTP> NMSSHClient::takeIdleChannel() {
    std::lock_guard guard(mutex_);
    // Every holder of the channel but the client (a descriptor, a request under way) takes its
    // copy from sftp_ under this lock, so a count of one means nobody else has it or can get it.
    if (lent_ || !sftp_ || !sftp_->isConnected() || pending_.load() != 0 || sftp_.use_count() != 1) return nullptr;
    lent_ = std::move(sftp_);
    return lent_;
}

void NMSSHClient::giveBack(std::shared_ptr<NMSFTP> channel) {
    std::shared_ptr<NMSFTP> dead;
    std::lock_guard guard(mutex_);
    lent_.reset();
    if (!channel->isConnected() || (sftp_ && sftp_->isConnected())) return;  // let go outside our lock
    dead = std::exchange(sftp_, channel);
    session_ = channel->session();
    sessionUsed_ = true;
}

std::shared_ptr<NMSFTP> NMSSHClient::sharedChannel() const {
    std::lock_guard guard(mutex_);
    return sftp_ ? sftp_ : lent_;
}

OstraneErrorRef NMSSHClient::startChannel(const std::shared_ptr<NMSSHSession>& session,
                                          std::shared_ptr<NMSFTP>& channel) const {
    if (!readHost(info_)) return OstraneError::make(unreadableHost);
    session->setTimeout(std::chrono::milliseconds(timeoutMs_.load()));
    // The host key is checked inside connect(): a refused key ends here, before any password.
    if (!session->connect()) return errorOf(*session, "Failed to connect");
    {
        auto password = info_.getPassword().value_or("");
        session->authenticateByPassword(password);
        std::fill(password.begin(), password.end(), '\0');
    }
    if (!session->isConnected()) return errorOf(*session, "Failed to connect");
    // The channel would be refused anyway; the authentication's own reason says more.
    if (!session->isAuthorized()) return errorOf(*session, "Authentication failed");
    auto started = NMSFTP::make(session);
    started->connect();
    if (!started->isConnected()) return errorOf(*session, "Failed to connect");
    channel = std::move(started);
    return nullptr;
}

std::shared_ptr<NMSFTP> NMSSHClient::transferChannel() const {
    std::shared_ptr<NMSFTP> channel;
    if (startChannel(sessionFor(info_), channel)) return nullptr;
    return channel;
}

std::shared_ptr<OstranePathComponent> NMSSHClient::component(const NMSFTPFile& file,
                                                             const std::shared_ptr<OstraneDirectory>& parent) {
    const std::string& name = file.filename;
    if (name.empty() || name.front() == '.' || (name.find('/') != std::string::npos && name != "/")) return nullptr;
    if (file.isDirectory) return OstraneDirectory::make(name, parent);
    if (file.isSymbolicLink) return OstraneSymbolicLink::make(name, parent);
    return OstraneFile::make(name, parent, file.fileSize.value_or(0));
}

std::string NMSSHClient::resolveLinkTarget(const std::string& directory, const std::string& target) {
    std::string joined;
    if (!target.empty() && target.front() == '/') {
        joined = target;
    } else if (directory.empty()) {
        joined = target;
    } else {
        joined = directory + (directory.back() == '/' ? "" : "/") + target;
    }
    const bool absolute = !joined.empty() && joined.front() == '/';
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= joined.size()) {
        auto slash = joined.find('/', at);
        if (slash == std::string::npos) slash = joined.size();
        const std::string part = joined.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) result += "/";
        result += parts[i];
    }
    if (result.empty()) result = ".";
    return result;
}

void NMSSHClient::resolveLinks(NMSFTP& sftp, const std::shared_ptr<OstraneDirectory>& directory,
                               const OstranePathComponent::Contents& list) {
    for (const auto& entry : list) {
        auto link = std::dynamic_pointer_cast<OstraneSymbolicLink>(entry);
        if (!link) continue;
        const auto stored = sftp.loadLink(link->path());
        if (!stored || stored->empty()) continue;
        const std::string resolved = resolveLinkTarget(directory->path(), *stored);
        const auto info = sftp.infoForFileAtPath(resolved);
        if (!info) continue;
        // The target hangs under its own directory, so its path (and so its URL) is the real one.
        std::shared_ptr<OstraneDirectory> parent;
        const auto slash = resolved.rfind('/');
        if (resolved != "/" && slash != std::string::npos) {
            const std::string folder = slash == 0 ? "/" : resolved.substr(0, slash);
            parent = folder == directory->path() ? directory : OstraneDirectory::make(folder);
        }
        if (auto target = component(*info, parent)) link->setTarget(std::move(target));
    }
}

void NMSSHClient::contents(std::shared_ptr<OstranePathComponent> of, ContentsCompletion finish) {
    auto directory = std::dynamic_pointer_cast<OstraneDirectory>(of);
    if (!directory) {
        finish(std::nullopt, nullptr);
        return;
    }
    if (namesNothing(directory->path())) {
        finish(std::nullopt, noSuchFileError());
        return;
    }
    listing([directory, finish = std::move(finish)](NMSSHClient& self, std::shared_ptr<NMSFTP> sftp,
                                                    OstraneErrorRef error) {
        if (auto cached = directory->contents()) {
            finish(std::move(*cached), nullptr);
            return;
        }
        if (!sftp) {
            finish(std::nullopt, std::move(error));
            return;
        }
        const std::string path = directory->path();
        auto files = sftp->contentsOfDirectoryAtPath(path);
        if (!files) {
            // Not listed stays not listed: the next request asks the server again.
            directory->setContents(std::nullopt);
            finish(std::nullopt, errorOf(*sftp->session(), "Cannot list " + path));
            return;
        }
        OstranePathComponent::Contents list;
        list.reserve(files->size());
        for (const auto& file : *files) {
            if (auto child = component(file, directory)) list.push_back(std::move(child));
        }
        files.reset();
        sortByName(list);
        self.resolveLinks(*sftp, directory, list);
        directory->setContents(list);
        finish(std::move(list), nullptr);
    });
}

void NMSSHClient::contents(const std::string& dir, NamesCompletion finish) {
    if (namesNothing(dir)) {
        finish(std::nullopt, noSuchFileError());
        return;
    }
    listing([dir, finish = std::move(finish)](NMSSHClient&, std::shared_ptr<NMSFTP> sftp, OstraneErrorRef error) {
        if (!sftp) {
            finish(std::nullopt, std::move(error));
            return;
        }
        auto files = sftp->contentsOfDirectoryAtPath(dir);
        if (!files) {
            finish(std::nullopt, errorOf(*sftp->session(), "Cannot list " + dir));
            return;
        }
        std::vector<std::string> names;
        names.reserve(files->size());
        for (auto& file : *files) {
            if (!file.isDirectory) names.push_back(std::move(file.filename));
        }
        finish(std::move(names), nullptr);
    });
}

void NMSSHClient::listing(std::function<void(NMSSHClient&, std::shared_ptr<NMSFTP>, OstraneErrorRef)> work) {
    auto self = shared_from_this();
    auto pending = std::make_shared<Pending>(pending_, self);
    // The channel is found on the queue, in turn with logins; the listing itself runs on a queue
    // of its own, taking turns with the reads of open files on the connection, so that a long
    // one holds up none of them.
    queue_->async([self, pending, work = std::move(work)]() mutable {
        OstraneErrorRef error;
        auto sftp = self->channel(error);
        if (!sftp || !sftp->isConnected()) {
            if (!error) error = notConnectedError();
            sftp.reset();
        }
        self->listings_->async([self, pending, sftp = std::move(sftp), error = std::move(error),
                                work = std::move(work)]() mutable {
            work(*self, std::move(sftp), std::move(error));
        });
    });
}

void NMSSHClient::download(const std::string& file, const platform::URL& to, DownloadCompletion completion) {
    if (namesNothing(file)) {
        completion(noSuchFileError());
        return;
    }
    if (!to.isFileURL()) {
        completion(localDestinationError(to.absoluteString(), "not a local file"));
        return;
    }
    std::shared_ptr<platform::PlacementFile> placement;
    try {
        placement = std::make_shared<platform::PlacementFile>(to.pathBytes());
    } catch (const std::exception&) {
        completion(localDestinationError(to.pathBytes(), localCause(std::current_exception())));
        return;
    }
    transfers_->async([self = shared_from_this(), file, placement, completion = std::move(completion)]() mutable {
        if (!self->isConnected()) {
            placement.reset();
            completion(notConnectedError());
            return;
        }
        // libssh awaits replies in the order of their requests: on a channel that other requests
        // share they would wait for the download's requests in flight, piece after piece. So the
        // download holds the client's channel alone, or logs in on one of its own.
        auto sftp = self->takeIdleChannel();
        const bool taken = sftp != nullptr;
        if (!sftp) sftp = self->transferChannel();
        if (!sftp) sftp = self->sharedChannel();
        if (!sftp || !sftp->isConnected()) {
            if (taken) self->giveBack(std::move(sftp));
            placement.reset();
            completion(notConnectedError());
            return;
        }
        auto error = copyInto(*sftp, file, *placement);
        // Nothing new stays at the destination: an unplaced file goes with its owner. The
        // download's own connection ends before the caller hears of it.
        placement.reset();
        if (taken) self->giveBack(std::move(sftp));
        sftp.reset();
        self.reset();
        completion(std::move(error));
    });
}

OstraneErrorRef NMSSHClient::copyInto(NMSFTP& sftp, const std::string& file, platform::PlacementFile& placement) {
    std::string localError;
    const bool copied = sftp.contentsAtPath(file, [&](const char* data, std::size_t size) {
        try {
            placement.write(data, size);
            return true;
        } catch (const std::exception&) {
            localError = localCause(std::current_exception());
            return false;
        }
    });
    if (copied) {
        try {
            placement.place(true);
            return nullptr;
        } catch (const std::exception&) {
            localError = localCause(std::current_exception());
        }
    }
    if (!localError.empty()) return localDestinationError(placement.destination(), localError);
    // Also when the library says nothing: a failed copy is never reported as success.
    return errorOf(*sftp.session(), "Download of " + file + " failed");
}

template <class F>
auto NMSSHClient::onQueue(F&& work) -> decltype(work()) {
    const Pending pending(pending_);
    if (queue_->isCurrent()) return work();
    return queue_->sync(std::forward<F>(work));
}

std::shared_ptr<NetworkFileDescriptor> NMSSHClient::open(const std::string& file) {
    if (namesNothing(file)) return nullptr;
    return onQueue([&]() -> std::shared_ptr<NetworkFileDescriptor> {
        OstraneErrorRef error;
        auto sftp = channel(error);
        if (!sftp || !sftp->isConnected()) return nullptr;
        auto handle = sftp->openFileAtPath(file);
        if (!handle) return nullptr;
        return std::make_shared<NMSSHFileDescriptor>(std::move(handle));
    });
}

std::optional<OstraneClient::Bytes> NMSSHClient::read(const std::shared_ptr<NetworkFileDescriptor>& file,
                                                      std::int64_t offset, std::ptrdiff_t size) {
    auto descriptor = std::dynamic_pointer_cast<NMSSHFileDescriptor>(file);
    if (!descriptor || !descriptor->fd || offset < 0 || size < 0) return std::nullopt;
    // Nothing to ask the server, wherever the file ends; the read-ahead stays as it is.
    if (size == 0) return descriptor->fd->isOpen() ? std::optional<Bytes>(Bytes{}) : std::nullopt;
    const auto wanted = static_cast<std::size_t>(size);
    return onQueue([&]() -> std::optional<Bytes> {
        Bytes buffer;
        while (buffer.size() < wanted) {
            const std::size_t at = buffer.size();
            const std::size_t piece = std::min(wanted - at, readPieceSize);
            buffer.resize(at + piece);
            const auto got = descriptor->fd->read(offset + static_cast<std::int64_t>(at),
                                                  reinterpret_cast<char*>(buffer.data() + at), piece);
            if (!got) return std::nullopt;
            buffer.resize(at + *got);
            if (*got < piece) break;  // the file ends here
        }
        return buffer;
    });
}

std::optional<std::int64_t> NMSSHClient::fileSize(const std::shared_ptr<NetworkFileDescriptor>& file) {
    auto descriptor = std::dynamic_pointer_cast<NMSSHFileDescriptor>(file);
    if (!descriptor || !descriptor->fd) return std::nullopt;
    return onQueue([&] { return descriptor->fd->fileSize(); });
}

void NMSSHClient::close(const std::shared_ptr<NetworkFileDescriptor>& file) {
    auto descriptor = std::dynamic_pointer_cast<NMSSHFileDescriptor>(file);
    if (!descriptor || !descriptor->fd) return;
    // Waited for, like open and read: the server has let the file go when the caller goes on.
    onQueue([&] { descriptor->fd->close(); });
}

std::optional<std::string> NMSSHClient::address(const platform::URL&) { return std::nullopt; }

std::optional<OstraneClient::UserPassword> NMSSHClient::userpassword(const platform::URL&) { return std::nullopt; }

}  // namespace Ostrane
