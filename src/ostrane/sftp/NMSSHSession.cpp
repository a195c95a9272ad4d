#include "ostrane/sftp/NMSSHSession.hpp"

#include "ostrane/sftp/SSHCallWatch.hpp"
#include "ostrane/sftp/SSHKnownHosts.hpp"
#include "platform/data/Base64.hpp"
#include "platform/net/IPv6Zone.hpp"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <utility>

namespace Ostrane {

namespace {

constexpr const char* preferredCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

std::string bareHost(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The server's key in SSH wire form, as the known-hosts file keeps it.
std::optional<std::string> serverKeyBlob(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) return std::nullopt;
    char* text = nullptr;
    const int rc = ssh_pki_export_pubkey_base64(key, &text);
    ssh_key_free(key);
    if (rc != SSH_OK || !text) return std::nullopt;
    const auto blob = platform::Base64::decode(text);
    ssh_string_free_char(text);
    if (!blob) return std::nullopt;
    return std::string(blob->begin(), blob->end());
}

// libssh lets the server send about 1.25 MB ahead on the channel. A receive buffer that holds it
// all never makes the server wait on TCP: the kernel keeps the buffer of a reader slower than its
// server small, and then the server's segments go out, and are dropped and sent again, on the
// reader's time at each window it opens.
constexpr int receiveBufferBytes = 2 << 20;

// A buffer set by hand is no longer tuned by the kernel: only one the system grants whole is set,
// since a smaller fixed one would do worse than the kernel's tuning over a long link.
bool receiveBufferGranted() {
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    long bytes = 0;
    return static_cast<bool>(limit >> bytes) && bytes >= receiveBufferBytes;
}

// Whether `fd` is open on the same socket as `socket` (which is still open, so its inode is
// not reused meanwhile).
bool sameOpenSocket(int fd, int socket) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::fstat(socket, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An address as numbers, as users see it in texts.
std::string numericAddress(const sockaddr_storage& address, socklen_t length) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
        return "?";
    }
    return text;
}

// The methods a server offers, by their protocol names.
std::string methodsText(int methods) {
    static constexpr std::pair<int, const char*> names[] = {
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
    };
    std::string text;
    for (const auto& [bit, name] : names) {
        if (methods & bit) text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text.empty() ? "no method" : text;
}

}  // namespace

// --- Call -----------------------------------------------------------------------------------------

NMSSHSession::Call::Call(const NMSSHSession& session) : session_(session), guard_(session.mutex_) {
    renew();
}

NMSSHSession::Call::Call(const NMSSHSession& session, std::chrono::steady_clock::time_point limit)
    : session_(session), guard_(session.mutex_), limit_(limit) {
    renew();
}

NMSSHSession::Call::~Call() {
    if (session_.socket_ >= 0 && SSHCallWatch::shared().disarm(&session_)) {
        session_.timedOut_ = true;
        session_.markDeadLocked();
    }
}

void NMSSHSession::Call::renew() {
    if (session_.socket_ < 0) return;
    const auto now = SSHCallWatch::Clock::now();
    deadline_ = std::min(now + std::chrono::milliseconds(session_.timeoutMs_.load()), limit_);
    bound_ = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    SSHCallWatch::shared().arm(&session_, session_.socket_, deadline_);
}

bool NMSSHSession::Call::usable() const {
    // The watch was armed before this check: an end of the process that began after it cuts us.
    return session_.session_ && session_.connected_.load() && !SSHCallWatch::shared().ending();
}

bool NMSSHSession::Call::transportFailed() const {
    if (!session_.session_ || session_.timedOut_ || SSHCallWatch::shared().ending()) return true;
    return ssh_get_error_code(session_.session_) == SSH_FATAL || !ssh_is_connected(session_.session_);
}

void NMSSHSession::Call::cork(bool on) {
    if (session_.socket_ < 0) return;
    const int value = on ? 1 : 0;
    ::setsockopt(session_.socket_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void NMSSHSession::Call::noteFailure(const std::string& context) {
    std::string text;
    if (SSHCallWatch::shared().ending()) {
        text = "The process is ending";
    } else if (session_.timedOut_ || SSHCallWatch::shared().wasCut(&session_) ||
               (deadline_ != SSHCallWatch::Clock::time_point{} && SSHCallWatch::Clock::now() >= deadline_)) {
        // libssh's own timer (whole seconds, never shorter than ours) may end the wait before the
        // watch cuts it: the same time-out, said the same way.
        session_.timedOut_ = true;
        text = "No answer from " + session_.whereText() + " within " + std::to_string(bound_.count()) + " ms";
    } else if (!session_.session_) {
        text = "Not connected";
    } else {
        const char* message = ssh_get_error(session_.session_);
        text = message && *message ? message : "Unknown SSH error";
    }
    const_cast<NMSSHSession&>(session_).setLastError(context.empty() ? text : context + ": " + text);
    if (transportFailed()) session_.markDeadLocked();
}

// --- NMSSHSession ----------------------------------------------------------------------------------

std::shared_ptr<NMSSHSession> NMSSHSession::make(std::string host, std::string username) {
    return std::make_shared<NMSSHSession>(std::move(host), std::nullopt, std::move(username));
}

std::shared_ptr<NMSSHSession> NMSSHSession::make(std::string host, std::int64_t port, std::string username) {
    return std::make_shared<NMSSHSession>(std::move(host), port, std::move(username));
}

NMSSHSession::NMSSHSession(std::string host, std::optional<std::int64_t> port, std::string username)
    : host_(std::move(host)), port_(port), username_(std::move(username)) {
    SSHCallWatch::shared();
}

NMSSHSession::~NMSSHSession() {
    std::lock_guard guard(mutex_);
    closeLocked(connected_.load());
}

bool NMSSHSession::processEnding() { return SSHCallWatch::shared().ending(); }

void NMSSHSession::abandon(void* libsshObject) { SSHCallWatch::shared().abandon(libsshObject); }

void NMSSHSession::setTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
    timeoutMs_.store(timeout.count());
}

void NMSSHSession::setKnownHostsFile(std::string file) {
    std::lock_guard guard(mutex_);
    knownHostsFile_ = std::move(file);
    knownHostsChosen_ = true;
}

std::optional<std::string> NMSSHSession::lastError() const {
    std::lock_guard guard(errorMutex_);
    return lastError_;
}

void NMSSHSession::setLastError(std::optional<std::string> text) {
    std::lock_guard guard(errorMutex_);
    lastError_ = std::move(text);
}

std::string NMSSHSession::whereText() const { return SSHKnownHosts::entryName(host_, static_cast<int>(port())); }

std::optional<std::vector<std::pair<sockaddr_storage, socklen_t>>> NMSSHSession::resolve(std::string& error) const {
    if (port() < 1 || port() > 65535) {
        error = "Invalid port " + std::to_string(port());
        return std::nullopt;
    }
    const std::string host = bareHost(host_);
    if (host.empty() || host.find('\0') != std::string::npos) {
        error = "Invalid host name";
        return std::nullopt;
    }
    // A "%" is only ever an IPv6 zone, and one that could name no interface is not looked up.
    if (host.find('%') != std::string::npos && !platform::IPv6Literal::read(host)) {
        error = "Invalid IPv6 zone in " + host;
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port());
    if (const int rc = ::getaddrinfo(platform::resolverHost(host).c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = "Cannot resolve " + host + ": " + ::gai_strerror(rc);
        return std::nullopt;
    }
    std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage address{};
        std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
        addresses.emplace_back(address, ai->ai_addrlen);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) {
        error = "Cannot resolve " + host + ": no address";
        return std::nullopt;
    }
    return addresses;
}

bool NMSSHSession::openSocket(const sockaddr_storage& address, socklen_t length,
                              std::chrono::steady_clock::time_point limit, std::string& error) {
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (receiveBufferGranted()) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        do {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
        } while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            int soError = 0;
            socklen_t size = sizeof soError;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size);
            rc = soError == 0 ? 0 : -1;
            errno = soError;
        } else {
            rc = -1;
            errno = ready == 0 ? ETIMEDOUT : errno;
        }
    }
    if (rc != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    socket_ = fd;
    return true;
}

NMSSHSession::Attempt NMSSHSession::attempt(const sockaddr_storage& address, socklen_t length, bool nameAddress,
                                            std::chrono::steady_clock::time_point limit) {
    // Where the host name has several addresses, the texts say which one failed.
    const std::string where = whereText() + (nameAddress ? " (" + numericAddress(address, length) + ")" : "");
    {
        std::lock_guard guard(mutex_);
        if (SSHCallWatch::shared().ending()) {
            setLastError(std::string("The process is ending"));
            return Attempt::refused;
        }
        std::string error;
        if (!openSocket(address, length, limit, error)) {
            setLastError("Cannot connect to " + where + ": " + error);
            return Attempt::failed;
        }
        session_ = ssh_new();
        // libssh gets a duplicate of its own, so that the watch and markDead() never act on a
        // number that libssh closed and the process reused.
        libsshSocket_ = session_ ? ::fcntl(socket_, F_DUPFD_CLOEXEC, 0) : -1;
        if (libsshSocket_ < 0) {
            setLastError(std::string("Cannot start an SSH session"));
            closeLocked(false);
            return Attempt::refused;
        }
        // libssh only names the server with it (the socket is ours), and it refuses a zone given
        // as an interface's index.
        const std::string host = platform::withoutIPv6Zone(bareHost(host_));
        const bool noConfig = false;
        const auto share = std::chrono::ceil<std::chrono::seconds>(limit - std::chrono::steady_clock::now());
        const long seconds = std::clamp<long>(static_cast<long>(share.count()), 1,
                                              static_cast<long>((timeoutMs_.load() + 999) / 1000));
        // The user's ~/.ssh/config must not change where or how this record connects.
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
        ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
        ssh_options_set(session_, SSH_OPTIONS_USER, username_.c_str());
        ssh_options_set(session_, SSH_OPTIONS_FD, &libsshSocket_);
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
        // AES-GCM first: with the processors' AES instructions it costs both ends far less per
        // byte than ChaCha20-Poly1305, libssh's first choice; the 128-bit key first, as OpenSSH
        // orders them (fewer rounds: a fast stream is held by the server's CPU). The rest is
        // libssh's own list.
        ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, preferredCiphers);
        ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, preferredCiphers);
    }
    Call call(*this, limit);
    if (!call.raw()) return Attempt::refused;
    if (ssh_connect(call.raw()) != SSH_OK) {
        call.noteFailure("SSH handshake with " + where + " failed");
        closeLocked(false);
        // The next address starts afresh.
        timedOut_ = false;
        return Attempt::failed;
    }
    const auto key = serverKeyBlob(call.raw());
    if (!key || key->empty()) {
        setLastError("The server " + where + " showed no host key");
        closeLocked(false);
        return Attempt::failed;
    }
    const std::string file = knownHostsChosen_ ? knownHostsFile_ : SSHKnownHosts::path();
    const auto verdict = SSHKnownHosts::check(file, host_, static_cast<int>(port()), *key);
    if (!verdict.accepted()) {
        setLastError(verdict.message);
        closeLocked(false);
        return Attempt::refused;
    }
    connected_.store(true);
    return Attempt::connected;
}

bool NMSSHSession::connect() {
    std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
    {
        std::lock_guard guard(mutex_);
        if (used_) {
            setLastError(std::string("The session was used before; a new connection needs a new session"));
            return false;
        }
        used_ = true;
        setLastError(std::nullopt);
        if (SSHCallWatch::shared().ending()) {
            setLastError(std::string("The process is ending"));
            return false;
        }
        std::string error;
        auto found = resolve(error);
        if (!found) {
            setLastError(error);
            return false;
        }
        addresses = std::move(*found);
    }
    // Each address has its turn within the caller's limit, a share of what is left of it: an
    // address that never answers (a name's stale IPv6 address) leaves time for the next. The last
    // one tried has all that is left.
    const auto limit = std::chrono::steady_clock::now() + timeout();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto now = std::chrono::steady_clock::now();
        if (i > 0 && now >= limit) break;
        const auto share = (limit - now) / static_cast<std::int64_t>(addresses.size() - i);
        const auto& [address, length] = addresses[i];
        switch (attempt(address, length, addresses.size() > 1, now + share)) {
        case Attempt::connected: return true;
        case Attempt::refused: return false;
        case Attempt::failed: break;
        }
    }
    return false;
}

bool NMSSHSession::authenticateByPassword(const std::string& password) {
    Call call(*this);
    if (!call.usable()) {
        setLastError(std::string(SSHCallWatch::shared().ending() ? "The process is ending" : "Not connected"));
        return false;
    }
    if (password.find('\0') != std::string::npos || username_.find('\0') != std::string::npos) {
        setLastError(std::string("User name or password holds a NUL character"));
        return false;
    }
    const std::string failed = "Authentication of " + username_ + " at " + whereText() + " failed";
    // "none" asks which methods the server takes; a server that lets the user in without any is done.
    int rc = ssh_userauth_none(call.raw(), nullptr);
    if (rc == SSH_AUTH_SUCCESS) {
        authorized_.store(true);
        return true;
    }
    if (rc == SSH_AUTH_ERROR) {
        call.noteFailure(failed);
        return false;
    }
    const int methods = ssh_userauth_list(call.raw(), nullptr);
    call.renew();
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        rc = ssh_userauth_password(call.raw(), nullptr, password.c_str());
    } else if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
        // Hardened servers take the password only as the answer to a PAM prompt.
        const auto answer = authenticateInteractively(call, password, failed);
        if (!answer) return false;
        rc = *answer;
    } else {
        setLastError(failed + ": the server does not accept passwords (it offers " + methodsText(methods) + ")");
        return false;
    }
    if (rc == SSH_AUTH_SUCCESS) {
        authorized_.store(true);
        return true;
    }
    if (rc == SSH_AUTH_ERROR) {
        call.noteFailure(failed);
    } else if (rc == SSH_AUTH_PARTIAL) {
        setLastError(failed + ": the server asks for more than the password");
    } else {
        setLastError(failed + ": the password was refused");
    }
    return false;
}

std::optional<int> NMSSHSession::authenticateInteractively(Call& call, const std::string& password,
                                                           const std::string& failed) {
    // OpenSSH with PAM asks once for the password and then sends a round without prompts; a few
    // more rounds are allowed, never an endless exchange.
    constexpr int maxRounds = 8;
    std::optional<std::string> answered;  // the prompt the password went to
    for (int round = 0; round < maxRounds; ++round) {
        call.renew();
        const int rc = ssh_userauth_kbdint(call.raw(), nullptr, nullptr);
        if (rc == SSH_AUTH_DENIED && !answered) {
            setLastError(failed + ": the server ended keyboard-interactive before it asked for the password");
            return std::nullopt;
        }
        if (rc != SSH_AUTH_INFO) return rc;
        const int prompts = ssh_userauth_kbdint_getnprompts(call.raw());
        if (prompts < 0) return SSH_AUTH_ERROR;
        for (int i = 0; i < prompts; ++i) {
            char echo = 0;
            const char* prompt = ssh_userauth_kbdint_getprompt(call.raw(), static_cast<unsigned>(i), &echo);
            if (!prompt) return SSH_AUTH_ERROR;
            // Only a hidden prompt is the password's, and it is given once: the same prompt again
            // asks anew after a wrong answer, another one for something else (a second factor).
            if (answered && *answered == prompt) return SSH_AUTH_DENIED;
            if (echo || answered) {
                setLastError(failed + ": the server asks for more than the password");
                return std::nullopt;
            }
            if (ssh_userauth_kbdint_setanswer(call.raw(), static_cast<unsigned>(i), password.c_str()) < 0) {
                return SSH_AUTH_ERROR;
            }
            answered = prompt;
        }
    }
    setLastError(failed + ": the server kept asking (" + std::to_string(maxRounds) + " rounds of keyboard-interactive)");
    return std::nullopt;
}

void NMSSHSession::disconnect() {
    std::lock_guard guard(mutex_);
    closeLocked(connected_.load());
}

void NMSSHSession::markDeadLocked() const {
    connected_.store(false);
    // Every later read or write on the socket fails at once instead of waiting for a time-out.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void NMSSHSession::closeLocked(bool sayGoodbye) {
    if (session_) {
        if (SSHCallWatch::shared().ending()) {
            // Freeing needs the crypto library that the end of the process tears down.
            SSHCallWatch::shared().abandon(std::exchange(session_, nullptr));
        } else {
            if (socket_ >= 0) {
                SSHCallWatch::shared().arm(this, socket_, SSHCallWatch::Clock::now() +
                                                              std::min(timeout(), std::chrono::milliseconds(2000)));
            }
            if (sayGoodbye) {
                ssh_disconnect(session_);
            } else if (socket_ >= 0) {
                ::shutdown(socket_, SHUT_RDWR);
            }
            ssh_free(std::exchange(session_, nullptr));
            SSHCallWatch::shared().disarm(this);
        }
    }
    if (libsshSocket_ >= 0) {
        // libssh 0.10 leaves a descriptor given with SSH_OPTIONS_FD open: without this the TCP
        // connection, and the server's session, would outlive the client. A libssh that did
        // close it may have seen the number reused, so only our own socket is closed.
        const int handed = std::exchange(libsshSocket_, -1);
        if (socket_ >= 0 && sameOpenSocket(handed, socket_)) ::close(handed);
    }
    if (socket_ >= 0) ::close(std::exchange(socket_, -1));
    connected_.store(false);
    authorized_.store(false);
}

}  // namespace Ostrane
