// FileProviderStreamTask: TLS: the client contexts, the handshake, its settings, starting and
// stopping it, and the session a data connection resumes.
#include "fileprovider/ftp/FileProviderStreamTaskConnection.hpp"

#include "platform/base/ProcessOwner.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/net/IPv6Zone.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace RiridOzizevud {

using platform::DispatchTime;
using platform::ErrorRef;
using platform::URLError;

namespace {

// Never destroyed: connection threads may still hand-shake with them while the process exits.
struct LibraryUses {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
    bool ending = false;
};

LibraryUses& libraryUses() {
    static auto* uses = new LibraryUses;
    return *uses;
}

// The uses the calling thread is inside: the end of the process does not wait for its own.
thread_local int usesOfThisThread = 0;

// Refuses new uses and waits for those under way on other threads. Each is one call that does not
// block (the sockets are non-blocking), so it ends soon, however long a loaded machine takes to run
// it; the bound only guards against a hang.
// The process whose uses the end waits for: a forked child has none of them running.
const platform::ProcessOwner* usingProcess = nullptr;

void endUses() {
    if (!usingProcess->isThisProcess()) return;
    auto& uses = libraryUses();
    std::unique_lock lock(uses.mutex);
    uses.ending = true;
    uses.idle.wait_for(lock, std::chrono::seconds(60), [&uses] { return uses.count <= usesOfThisThread; });
}

struct EndOfProcess {
    ~EndOfProcess() { endUses(); }
};

void watchTheEndOfTheProcess() {
    // Made after OpenSSL has registered its own exit handler, so it runs before that one. OpenSSL's
    // clean-up may also come earlier, from a host's exit handler made after this one or from its
    // own call: that clean-up calls endUses first, whoever starts it.
    static EndOfProcess hook = [] {
        usingProcess = new platform::ProcessOwner;
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_atexit(endUses);
        return EndOfProcess{};
    }();
    (void)hook;
}

// What the library still holds when the process ends stays reachable from here instead of being
// freed: freeing it would touch the library while it is torn down.
void keepUntilTheEnd(void* object) {
    static auto* mutex = new std::mutex;
    static auto* kept = new std::vector<void*>;
    std::lock_guard lock(*mutex);
    kept->push_back(object);
}

// A thread that used the library lets go of its state in the library before it ends, while the
// library is still there. Once the process ends, the thread stays until the process is gone (or,
// should something wait for it, a while): its state is the library's clean-up's to free, and a
// thread ending beside that clean-up would free it twice.
struct ThreadLibraryState {
    bool used = false;
    ~ThreadLibraryState() {
        if (!used) return;
        if (TLSLibraryUse library; library) {
            OPENSSL_thread_stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }
};

thread_local ThreadLibraryState threadLibraryState;

// The index of the SSL's slot that holds where its new sessions go (a std::shared_ptr<TLSSessions>*).
int sessionsSlot() {
    static const int slot = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::shared_ptr<TLSSessions>*>(held);
        });
    return slot;
}

// Each session the server hands out (a TLS 1.3 ticket, or a TLS 1.2 session after a full
// handshake) is kept for the data connections still to come.
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* held = static_cast<std::shared_ptr<TLSSessions>*>(SSL_get_ex_data(ssl, sessionsSlot()));
    if (!held || !*held) return 0;
    unsigned int length = 0;
    SSL_SESSION_get_id(session, &length);
    (*held)->add(SSLPeerID{std::shared_ptr<SSL_SESSION>(session, releaseSSLSession), std::max<int64_t>(length, 1)});
    return 1;
}

// One client context per trust file, kept for the life of the process (and never freed), so a
// session taken from one connection can be resumed by another made with the same settings.
SSL_CTX* clientContext(const std::optional<std::string>& caFile) {
    static auto* mutex = new std::mutex;
    static auto* contexts = new std::map<std::string, SSL_CTX*>;
    const std::string key = caFile.value_or("");
    std::lock_guard lock(*mutex);
    auto found = contexts->find(key);
    if (found != contexts->end()) return found->second;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keepNewSession);
    if (caFile)
        SSL_CTX_load_verify_locations(ctx, caFile->c_str(), nullptr);
    else
        SSL_CTX_set_default_verify_paths(ctx);
    contexts->emplace(key, ctx);
    return ctx;
}

bool isNumericAddress(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

} // namespace

TLSLibraryUse::TLSLibraryUse() {
    watchTheEndOfTheProcess();
    auto& uses = libraryUses();
    std::lock_guard lock(uses.mutex);
    if (uses.ending) return;
    ++uses.count;
    ++usesOfThisThread;
    entered_ = true;
    threadLibraryState.used = true;
}

void releaseSSL(SSL* ssl) {
    if (TLSLibraryUse library; library)
        SSL_free(ssl);
    else
        keepUntilTheEnd(ssl);
}

void releaseSSLSession(SSL_SESSION* session) {
    if (TLSLibraryUse library; library)
        SSL_SESSION_free(session);
    else
        keepUntilTheEnd(session);
}

TLSLibraryUse::~TLSLibraryUse() {
    if (!entered_) return;
    auto& uses = libraryUses();
    std::lock_guard lock(uses.mutex);
    --usesOfThisThread;
    if (--uses.count == 0 || uses.ending) uses.idle.notify_all();
}

ErrorRef FileProviderStreamTask::Connection::handshake(const TLSConfig& config, DispatchTime deadline) {
    std::lock_guard io(ioMutex);
    if (ssl) return nullptr;
    if (fd < 0) return URLError::make(URLError::cancelled);
    // A stream task checks the host name whichever form of the default evaluation it was given.
    const ServerTrustPolicy effective = config.policy.kind() == ServerTrustPolicy::Case::disableEvaluation
                                            ? config.policy
                                            : ServerTrustPolicy::performDefaultEvaluation(true);
    SSL* s = nullptr;
    {
        TLSLibraryUse use;
        if (!use) return URLError::make(URLError::cancelled);
        SSL_CTX* ctx = clientContext(config.caFile);
        s = ctx ? SSL_new(ctx) : nullptr;
        if (!s) return URLError::make(URLError::secureConnectionFailed);
        SSL_set_fd(s, fd);
        SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        effective.apply(s, config.peerName);
        if (!config.peerName.empty() && !isNumericAddress(config.peerName))
            SSL_set_tlsext_host_name(s, config.peerName.c_str());
        if (config.peer.peerID && config.peer.peerIDLen > 0) SSL_set_session(s, config.peer.peerID.get());
        if (config.sessions) SSL_set_ex_data(s, sessionsSlot(), new std::shared_ptr<TLSSessions>(config.sessions));
    }
    // Once the process ends the library is not touched again; what it holds is left to the exit.
    for (;;) {
        short events = 0;
        {
            TLSLibraryUse use;
            if (!use) {
                keepUntilTheEnd(s);
                return URLError::make(URLError::cancelled);
            }
            ERR_clear_error();
            const int rc = SSL_connect(s);
            if (rc == 1) {
                if (effective.kind() != ServerTrustPolicy::Case::disableEvaluation && SSL_get_verify_result(s) != X509_V_OK) {
                    SSL_free(s);
                    return URLError::make(URLError::serverCertificateUntrusted);
                }
                break;
            }
            const int err = SSL_get_error(s, rc);
            if (err == SSL_ERROR_WANT_READ) events = POLLIN;
            else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
            if (events == 0 || isStopping()) {
                const bool untrusted = effective.kind() != ServerTrustPolicy::Case::disableEvaluation &&
                                       SSL_get_verify_result(s) != X509_V_OK;
                SSL_free(s);
                ERR_clear_error();
                if (isStopping()) return URLError::make(URLError::cancelled);
                return URLError::make(untrusted ? URLError::serverCertificateUntrusted : URLError::secureConnectionFailed);
            }
        }
        const int slice = pollSlice(deadline, 100);
        pollfd p{fd, events, 0};
        ::poll(&p, 1, slice);
        if (slice == 0) {
            releaseSSL(s);
            return URLError::make(URLError::timedOut);
        }
    }
    ssl = s;
    std::lock_guard lock(m);
    tlsOn = true;
    return nullptr;
}

StreamSocketSecurityLevel FileProviderStreamTask::securityLevel() const {
    std::lock_guard lock(mutex_);
    return securityLevel_;
}
void FileProviderStreamTask::setSecurityLevel(StreamSocketSecurityLevel level) {
    std::lock_guard lock(mutex_);
    securityLevel_ = level;
}
ServerTrustPolicy FileProviderStreamTask::serverTrustPolicy() const {
    std::lock_guard lock(mutex_);
    return serverTrustPolicy_;
}
void FileProviderStreamTask::setServerTrustPolicy(ServerTrustPolicy policy) {
    std::lock_guard lock(mutex_);
    serverTrustPolicy_ = policy;
}
SSLPeerID FileProviderStreamTask::peerID() const {
    std::lock_guard lock(mutex_);
    return peerID_;
}
void FileProviderStreamTask::setPeerID(SSLPeerID peerID) {
    std::lock_guard lock(mutex_);
    peerID_ = std::move(peerID);
}
std::string FileProviderStreamTask::defaultTLSPeerName() const {
    return host_ ? platform::withoutIPv6Zone(host_->first) : "";
}

std::optional<std::string> FileProviderStreamTask::tlsPeerName() const {
    std::lock_guard lock(mutex_);
    return tlsPeerName_;
}
void FileProviderStreamTask::setTlsPeerName(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    tlsPeerName_ = std::move(name);
}

SSLPeerID FileProviderStreamTask::getSSLPeerID() const {
    const auto c = currentConnection();
    if (!c) return {};
    std::lock_guard io(c->ioMutex);
    if (!c->ssl) return {};
    TLSLibraryUse use;
    if (!use) return {};
    SSL_SESSION* session = SSL_get1_session(c->ssl);
    if (!session) return {};
    unsigned int length = 0;
    SSL_SESSION_get_id(session, &length);
    // TLS 1.3 tickets carry no session identifier; the session still resumes.
    return SSLPeerID{std::shared_ptr<SSL_SESSION>(session, releaseSSLSession), std::max<int64_t>(length, 1)};
}

void TLSSessions::add(SSLPeerID session) {
    std::lock_guard lock(mutex_);
    fresh_.push_back(std::move(session));
    // A server hands out a few per connection; only the newest are worth resuming.
    if (fresh_.size() > 4) fresh_.erase(fresh_.begin());
}

SSLPeerID TLSSessions::take() {
    std::lock_guard lock(mutex_);
    if (fresh_.empty()) return {};
    SSLPeerID newest = std::move(fresh_.back());
    fresh_.pop_back();
    return newest;
}

SSLPeerID FileProviderStreamTask::sessionToResume() {
    std::shared_ptr<TLSSessions> sessions;
    {
        std::lock_guard lock(mutex_);
        sessions = tlsSessions_;
    }
    if (auto fresh = sessions->take(); fresh.peerID) return fresh;
    return getSSLPeerID();
}

void FileProviderStreamTask::shareTLSSessionsOf(const FileProviderStreamTask& control) {
    std::shared_ptr<TLSSessions> sessions;
    {
        std::lock_guard lock(control.mutex_);
        sessions = control.tlsSessions_;
    }
    std::lock_guard lock(mutex_);
    tlsSessions_ = std::move(sessions);
}

void FileProviderStreamTask::startSecureConnection() {
    isSecure_.store(true);
    std::shared_ptr<Connection> c;
    TLSConfig config;
    {
        std::lock_guard lock(mutex_);
        c = connection_;
        config = TLSConfig{serverTrustPolicy_, peerID_, tlsPeerName_.value_or(defaultTLSPeerName()),
                           session_ ? session_->configuration().tlsCAFile : std::nullopt, tlsSessions_};
    }
    if (!c) return;  // resume starts TLS with the connection
    {
        std::lock_guard lock(c->m);
        if (c->tlsOn || c->tlsPending) return;
        c->tlsPending = true;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    enqueue(
        [c, config, done](FileProviderStreamTask& self) {
            const DispatchTime deadline = DispatchTime::now() + self.requestTimeout();
            ErrorRef error;
            {
                std::unique_lock lock(c->m);
                platform::waitUntil(c->changed, lock, deadline,
                                    [&] { return c->phase != Connection::Phase::connecting || c->stopping; });
                if (c->phase == Connection::Phase::connecting) error = URLError::make(URLError::timedOut);
            }
            if (!error && c->phase == Connection::Phase::ready) error = c->handshake(config, deadline);
            if (error) c->fail(error);
            {
                std::lock_guard lock(c->m);
                c->tlsPending = false;
                done->store(true);
            }
            c->changed.notify_all();
            if (error)
                if (auto d = self.streamDelegate()) d->streamTaskDidCompleteWithError(self.session_, self.shared_from_this(), error);
        },
        [c, done] {
            {
                std::lock_guard lock(c->m);
                c->tlsPending = false;
                done->store(true);
            }
            c->changed.notify_all();
        });
    // Off the task's queue the caller waits for the handshake; on it, the handshake runs next.
    if (!dispatch_queue_->isCurrent() && state_.load() == State::running) {
        std::unique_lock lock(c->m);
        platform::waitUntil(c->changed, lock, DispatchTime::now() + requestTimeout() + 1,
                            [&] { return done->load() || c->stopping; });
    }
}

void FileProviderStreamTask::stopSecureConnection() {
    isSecure_.store(false);
    enqueue([](FileProviderStreamTask& self) {
        const auto c = self.currentConnection();
        if (!c) return;
        std::lock_guard io(c->ioMutex);
        if (!c->ssl) return;
        if (TLSLibraryUse library; library) SSL_shutdown(c->ssl);
        releaseSSL(c->ssl);
        c->ssl = nullptr;
        std::lock_guard lock(c->m);
        c->tlsOn = false;
    });
}

} // namespace RiridOzizevud
