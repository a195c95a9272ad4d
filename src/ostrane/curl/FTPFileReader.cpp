#include "ostrane/curl/FTPFileReader.hpp"

#include "ostrane/curl/TransferExit.hpp"
#include "platform/net/IPv6Zone.hpp"
#include "platform/net/SigpipeHold.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace Ostrane {

namespace {

using Clock = std::chrono::steady_clock;
using Failure = FTPFileReader::Failure;

// Reads elsewhere than where the transfer stands: a little ahead is read through, anything else
// starts a new transfer.
constexpr std::int64_t kSkipLimit = 1 << 20;
constexpr std::size_t kMaxReplyLine = 64 * 1024;
constexpr int kMaxReplyLines = 1000;
// The longest single wait, so an exiting process is noticed.
constexpr int kPollSliceMs = 250;

struct Reply {
    int code = 0;
    std::string text;
    bool is(int first) const { return code / 100 == first; }
};

// TLS 1.2 or later, the peer's certificate chain checked against the system's trust (or
// SSL_CERT_FILE / SSL_CERT_DIR) as the client's curl requests check it: a certificate of the trust
// store is an anchor even when it is not a root (curl's partial chains). The host name is checked
// after the handshake, by hostRefusal.
std::shared_ptr<SSL_CTX> clientContext() {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), [](SSL_CTX* c) {
        if (!TransferActivity::librariesGone()) SSL_CTX_free(c);
    });
    if (!context) throw Failure("TLS could not be set up");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context.get());
    X509_STORE_set_flags(SSL_CTX_get_cert_store(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT);
    return context;
}

bool isAddress(const std::string& host) {
    in6_addr ip6;
    in_addr ip4;
    return ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A name of the certificate against the host, as curl matches them: equal but for letter case and
// a final dot; "*." as the whole first label of a name of three labels or more stands for one label
// of a host name, never of an address.
bool namesHost(std::string_view pattern, std::string_view host) {
    if (pattern.empty() || host.empty()) return false;
    if (host.back() == '.') host.remove_suffix(1);
    if (pattern.back() == '.') pattern.remove_suffix(1);
    if (pattern.substr(0, 2) != "*.") return equalNoCase(pattern, host);
    if (isAddress(std::string(host))) return false;
    const auto patternLabel = pattern.find('.');
    if (pattern.rfind('.') == patternLabel) return equalNoCase(pattern, host);
    const auto hostLabel = host.find('.');
    if (hostLabel == std::string_view::npos) return false;
    return equalNoCase(pattern.substr(patternLabel), host.substr(hostLabel));
}

// Why the certificate does not name the host, or none when it does; curl's decision and words.
// The subject alternative names decide when they hold a name or an address of any kind; only a
// certificate without them is judged by the last common name of its subject.
std::optional<std::string> hostRefusal(X509* certificate, const std::string& host) {
    if (!certificate) return "SSL: the server sent no certificate";
    unsigned char address[16];
    int addressLength = 0;
    int wanted = GEN_DNS;
    if (::inet_pton(AF_INET, host.c_str(), address) == 1) {
        wanted = GEN_IPADD;
        addressLength = 4;
    } else if (::inet_pton(AF_INET6, host.c_str(), address) == 1) {
        wanted = GEN_IPADD;
        addressLength = 16;
    }
    bool namesAny = false;
    bool matched = false;
    if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type != GEN_DNS && name->type != GEN_IPADD) continue;
            namesAny = true;
            if (name->type != wanted) continue;
            const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.ia5));
            const auto length = std::size_t(ASN1_STRING_length(name->d.ia5));
            if (wanted == GEN_DNS) {
                // A name with a NUL in it names nothing.
                matched = std::memchr(bytes, 0, length) == nullptr && namesHost({bytes, length}, host);
            } else {
                matched = length == std::size_t(addressLength) && std::memcmp(bytes, address, length) == 0;
            }
        }
        GENERAL_NAMES_free(names);
    }
    if (matched) return std::nullopt;
    if (namesAny) {
        return std::string("SSL: no alternative certificate subject name matches target host name '") + host + "'";
    }
    const X509_NAME* subject = X509_get_subject_name(certificate);
    int last = -1;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
    if (last < 0) return "SSL: unable to obtain common name from peer certificate";
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
    if (length < 0) return "SSL: unable to obtain common name from peer certificate";
    const std::string commonName(reinterpret_cast<const char*>(text), std::size_t(length));
    OPENSSL_free(text);
    if (commonName.find('\0') != std::string::npos) return "SSL: illegal cert name field";
    if (!namesHost(commonName, host)) {
        return "SSL: certificate subject name '" + commonName + "' does not match target host name '" + host + "'";
    }
    return std::nullopt;
}

std::string tlsErrorText() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "the connection failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

// One TCP connection, with TLS once started; every wait bounded and broken off at process exit.
class FTPFileReader::Connection {
public:
    Connection(const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) : timeout_(timeout) {
        fd_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) throw Failure(std::string("Could not make a socket: ") + std::strerror(errno));
        try {
            if (::connect(fd_, address, length) != 0) {
                if (errno != EINPROGRESS) fail("Could not connect");
                wait(POLLOUT);
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0) {
                    errno = error;
                    fail("Could not connect");
                }
            }
        } catch (...) {
            // No destructor runs for an object whose constructor throws: the socket is ours to close.
            ::close(fd_);
            throw;
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    static std::unique_ptr<Connection> to(const std::string& host, int port, std::chrono::milliseconds timeout) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const auto service = std::to_string(port);
        if (::getaddrinfo(platform::resolverHost(host).c_str(), service.c_str(), &hints, &found) != 0 || !found) {
            throw Failure("Could not resolve host: " + host);
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
        std::string last = "Could not connect to " + host;
        for (auto* a = found; a; a = a->ai_next) {
            try {
                return std::make_unique<Connection>(a->ai_addr, a->ai_addrlen, timeout);
            } catch (const Failure& e) {
                last = e.what();
            }
        }
        // In curl's words as well, which a login has always reported.
        throw Failure("Failed to connect to " + host + " port " + service + ": Couldn't connect to server (" + last + ")");
    }

    ~Connection() {
        // Once the process exits the crypto library may be gone: the session is left to the exit.
        if (ssl_ && !TransferActivity::librariesGone()) {
            // A close_notify if it goes out at once; the peer learns of the end from the close anyway.
            platform::SigpipeHold guard;
            SSL_shutdown(ssl_);
            // A shutdown of a connection still in its handshake queues an error on this thread.
            ERR_clear_error();
            SSL_free(ssl_);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// The peer's address with another port: where a passive data connection goes.
    std::pair<sockaddr_storage, socklen_t> peerWithPort(int port) const {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            throw Failure("The control connection is gone");
        }
        if (peer.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(std::uint16_t(port));
        } else {
            reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(std::uint16_t(port));
        }
        return {peer, length};
    }

    void startTLS(SSL_CTX* context, const std::string& host, SSL_SESSION* resume) {
        ssl_ = SSL_new(context);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) throw Failure("TLS could not be set up");
        if (!isAddress(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());
        if (resume) SSL_set_session(ssl_, resume);
        while (true) {
            platform::SigpipeHold guard;
            ERR_clear_error();
            const int result = SSL_connect(ssl_);
            if (result == 1) break;
            const int error = SSL_get_error(ssl_, result);
            if (error == SSL_ERROR_SSL && SSL_get_verify_result(ssl_) != X509_V_OK) {
                ERR_clear_error();
                throw Failure(std::string("SSL certificate problem: ") +
                              X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
            }
            waitFor(error, "TLS handshake failed");
        }
        // A resumed session was checked with the connection that made it, for the same host.
        if (!SSL_session_reused(ssl_)) {
            if (auto refusal = hostRefusal(SSL_get0_peer_certificate(ssl_), host)) throw Failure(*refusal);
        }
    }
    SSL_SESSION* session() const { return ssl_ ? SSL_get_session(ssl_) : nullptr; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            if (ssl_) {
                platform::SigpipeHold guard;
                ERR_clear_error();  // SSL_get_error judges by this thread's queue
                const int n = SSL_write(ssl_, bytes.data(), int(std::min<std::size_t>(bytes.size(), 1 << 30)));
                if (n > 0) {
                    bytes.remove_prefix(std::size_t(n));
                } else {
                    waitFor(SSL_get_error(ssl_, n), "Could not send");
                }
                continue;
            }
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                bytes.remove_prefix(std::size_t(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait(POLLOUT);
            } else if (errno != EINTR) {
                fail("Could not send");
            }
        }
    }

    /// Some bytes, or 0 at the end of the stream.
    std::size_t receive(void* into, std::size_t count) {
        while (true) {
            if (ssl_) {
                platform::SigpipeHold guard;
                ERR_clear_error();  // SSL_get_error judges by this thread's queue
                const int n = SSL_read(ssl_, into, int(std::min<std::size_t>(count, 1 << 30)));
                if (n > 0) return std::size_t(n);
                const int error = SSL_get_error(ssl_, n);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                // A peer that closes without close_notify: the byte count tells whether all came.
                if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
                waitFor(error, "Could not receive");
                continue;
            }
            const auto n = ::recv(fd_, into, count, 0);
            if (n >= 0) return std::size_t(n);
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait(POLLIN);
            } else if (errno != EINTR) {
                fail("Could not receive");
            }
        }
    }

    /// One reply, its lines joined; preliminary replies are returned like any other.
    Reply reply() {
        Reply r;
        std::string first = line();
        if (first.size() < 3 || !std::all_of(first.begin(), first.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
            throw Failure("The server's reply could not be read");
        }
        r.code = std::stoi(first.substr(0, 3));
        r.text = first;
        if (first.size() > 3 && first[3] == '-') {
            const std::string end = first.substr(0, 3) + " ";
            for (int n = 0;; ++n) {
                if (n > kMaxReplyLines) throw Failure("The server's reply is too long");
                std::string next = line();
                r.text += "\n" + next;
                if (next.compare(0, 4, end) == 0) break;
            }
        }
        return r;
    }

    /// A command and its final reply.
    Reply command(const std::string& text) {
        send(text + "\r\n");
        Reply r = reply();
        while (r.is(1)) r = reply();
        return r;
    }

private:
    std::string line() {
        while (true) {
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (!text.empty() && text.back() == '\r') text.pop_back();
                return text;
            }
            if (pending_.size() > kMaxReplyLine) throw Failure("The server's reply is too long");
            char buffer[4096];
            const auto n = receive(buffer, sizeof buffer);
            if (n == 0) throw Failure("The server closed the connection");
            pending_.append(buffer, n);
        }
    }

    void waitFor(int sslError, const char* what) {
        if (sslError == SSL_ERROR_WANT_READ) {
            wait(POLLIN);
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
            wait(POLLOUT);
        } else {
            throw Failure(std::string(what) + ": " + tlsErrorText());
        }
    }

    void wait(short events) {
        const auto deadline = Clock::now() + timeout_;
        while (true) {
            if (TransferActivity::exiting()) throw Failure("The process is exiting");
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) throw Failure("The server did not answer in time");
            pollfd p{fd_, events, 0};
            const int n = ::poll(&p, 1, int(std::min<long long>(left, kPollSliceMs)));
            if (n > 0) return;
            if (n < 0 && errno != EINTR) fail("Could not wait for the server");
        }
    }

    [[noreturn]] void fail(const char* what) { throw Failure(std::string(what) + ": " + std::strerror(errno)); }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::chrono::milliseconds timeout_;
    std::string pending_;
};

namespace {

std::optional<int> passivePort(const Reply& reply) {
    if (reply.code == 229) {
        // "(|||port|)"
        const auto open = reply.text.find("(|||");
        if (open == std::string::npos) return std::nullopt;
        const auto close = reply.text.find('|', open + 4);
        if (close == std::string::npos) return std::nullopt;
        const auto digits = reply.text.substr(open + 4, close - open - 4);
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
        const int port = std::stoi(digits);
        if (port < 1 || port > 65535) return std::nullopt;
        return port;
    }
    if (reply.code == 227) {
        // "h1,h2,h3,h4,p1,p2" somewhere in the text; the host part is not used.
        int n[6];
        const auto at = reply.text.find_first_of("0123456789", 4);
        if (at == std::string::npos ||
            std::sscanf(reply.text.c_str() + at, "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6) {
            return std::nullopt;
        }
        if (n[4] < 0 || n[4] > 255 || n[5] < 0 || n[5] > 255) return std::nullopt;
        const int port = n[4] * 256 + n[5];
        if (port < 1) return std::nullopt;
        return port;
    }
    return std::nullopt;
}

// The reply as an error text: its first line.
std::string refused(const std::string& what, const Reply& reply) {
    return what + ": " + reply.text.substr(0, reply.text.find('\n'));
}

// A refusal, unless the server is closing the connection (421), which ends the session.
[[noreturn]] void refuse(const std::string& what, const Reply& reply) {
    if (reply.code == 421) throw Failure(refused(what, reply));
    throw FTPFileReader::Refusal(refused(what, reply));
}

// The folder a "257" reply names: the text between its first quote and the quote that ends it, a
// quote within written twice; none when it is not there or could not be sent back in a command.
std::optional<std::string> quotedFolder(const Reply& reply) {
    if (reply.code != 257) return std::nullopt;
    const std::string_view text = std::string_view(reply.text).substr(0, reply.text.find('\n'));
    auto at = text.find('"');
    if (at == std::string_view::npos) return std::nullopt;
    std::string folder;
    for (++at; at < text.size(); ++at) {
        if (text[at] != '"') {
            folder.push_back(text[at]);
        } else if (at + 1 < text.size() && text[at + 1] == '"') {
            folder.push_back('"');
            ++at;
        } else {
            if (folder.empty() || folder.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) break;
            return folder;
        }
    }
    return std::nullopt;
}

constexpr const char* kChanged = "The file changed on the server since it was opened";

// MDTM's time stamp as written ("YYYYMMDDHHMMSS[.sss]"), compared as text.
std::optional<std::string> modificationIn(const Reply& reply) {
    const auto line = reply.text.substr(0, reply.text.find('\n'));
    if (reply.code != 213 || line.size() <= 4) return std::nullopt;
    return line.substr(4);
}

std::optional<std::int64_t> sizeIn(const Reply& reply) {
    if (reply.code != 213) return std::nullopt;
    const std::string digits = reply.text.substr(std::min<std::size_t>(4, reply.text.size()));
    if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
    return std::stoll(digits);
}

bool holdsCommandBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

FTPFileReader::Session::~Session() {
    if (!control_ || TransferActivity::exiting()) return;
    try {
        TransferActivity activity;
        control_->send("QUIT\r\n");
    } catch (const Failure&) {
        // Gone already: nothing to end.
    }
}

std::unique_ptr<FTPFileReader::Session> FTPFileReader::logIn(const Server& server) {
    TransferActivity activity;
    std::unique_ptr<Session> session(new Session);
    session->timeout_ = server.timeout;
    // A certificate names an address, never the interface it is reached through.
    session->peerName_ = platform::withoutIPv6Zone(server.host);
    session->tls_ = server.tls != TLS::none;
    auto control = Connection::to(server.host, server.port, server.timeout);
    std::shared_ptr<SSL_CTX> context;
    if (server.tls != TLS::none) context = clientContext();
    if (server.tls == TLS::implicit) control->startTLS(context.get(), session->peerName_, nullptr);
    auto welcome = control->reply();
    while (welcome.is(1)) welcome = control->reply();
    if (!welcome.is(2)) refuse("The server refused the connection", welcome);
    if (server.tls == TLS::explicit_) {
        const auto r = control->command("AUTH TLS");
        if (!r.is(2)) refuse("The server refused TLS", r);
        control->startTLS(context.get(), session->peerName_, nullptr);
    }
    if (server.tls != TLS::none) {
        control->command("PBSZ 0");
        const auto r = control->command("PROT P");
        if (!r.is(2)) refuse("The server refused to protect the data connection", r);
    }
    auto r = control->command("USER " + server.user.value_or("anonymous"));
    if (r.code == 331) r = control->command("PASS " + server.password.value_or(""));
    if (!r.is(2)) refuse("Access denied", r);
    r = control->command("TYPE I");
    if (!r.is(2)) refuse("The server refused binary transfers", r);
    session->context_ = std::move(context);
    session->control_ = std::move(control);
    return session;
}

std::unique_ptr<FTPFileReader::Connection> FTPFileReader::openData(Session& session) {
    auto& control = *session.control_;
    auto r = control.command("EPSV");
    auto port = passivePort(r);
    if (!port) {
        r = control.command("PASV");
        port = passivePort(r);
    }
    if (!port) refuse("No passive data connection", r);
    const auto [address, length] = control.peerWithPort(*port);
    return std::make_unique<Connection>(reinterpret_cast<const sockaddr*>(&address), length, session.timeout_);
}

void FTPFileReader::protectData(Session& session, Connection& data) {
    if (session.tls_) data.startTLS(session.context_.get(), session.peerName_, session.control_->session());
}

bool FTPFileReader::enterFolder(Session& session, const std::string& folder) {
    if (holdsCommandBreak(folder)) return false;
    auto& control = *session.control_;
    if (!session.home_) {
        const auto r = control.command("PWD");
        session.home_ = quotedFolder(r);
        if (!session.home_) refuse("The server did not name its folder", r);
    }
    const auto r = control.command("CWD " + folder);
    if (r.code == 421) refuse("Server denied you to change to the given directory", r);
    return r.is(2);
}

void FTPFileReader::leaveFolder(Session& session) {
    const auto r = session.control_->command("CWD " + *session.home_);
    // Elsewhere, the session would read every later path wrongly.
    if (!r.is(2)) throw Failure(refused("Could not go back to " + *session.home_, r));
}

void FTPFileReader::list(Session& session, const std::string& folder, std::size_t limit, const ListingSink& sink) {
    TransferActivity activity;
    auto& control = *session.control_;
    // Listed from within the folder, as curl lists it (LIST with a path is read as options by some
    // servers), and back to where the login started, which the paths of files are relative to.
    const bool entered = !folder.empty();
    if (entered && !enterFolder(session, folder)) {
        throw Refusal("Server denied you to change to the given directory: " + folder);
    }
    bool text = false;
    const auto restore = [&] {
        if (text) {
            const auto r = control.command("TYPE I");
            if (!r.is(2)) throw Failure(refused("The server refused binary transfers", r));
        }
        if (entered) leaveFolder(session);
    };
    std::size_t received = 0;
    try {
        auto r = control.command("TYPE A");
        if (!r.is(2)) refuse("The server refused text transfers", r);
        text = true;
        auto data = openData(session);
        control.send("LIST\r\n");
        r = control.reply();
        if (r.is(1)) {
            protectData(session, *data);
            std::vector<char> buffer(64 * 1024);
            while (const auto n = data->receive(buffer.data(), buffer.size())) {
                // A server that never ends its reply must not take all memory.
                if (n > limit - received) throw Failure("The directory listing is too long");
                received += n;
                sink(std::string_view(buffer.data(), n));
            }
            data.reset();
            r = control.reply();
            while (r.is(1)) r = control.reply();
            if (!r.is(2)) refuse("The listing failed", r);
        } else if (r.code != 450) {
            // 450: nothing to list, as curl reads it.
            refuse("Could not list " + (folder.empty() ? std::string("the folder") : folder), r);
        }
    } catch (const Refusal&) {
        restore();
        throw;
    }
    restore();
}

std::optional<std::int64_t> FTPFileReader::fileSize(Session& session, const std::string& path) {
    TransferActivity activity;
    if (holdsCommandBreak(path)) return std::nullopt;
    const auto r = session.control_->command("SIZE " + path);
    if (r.code == 421) refuse("No size for " + path, r);
    return sizeIn(r);
}

bool FTPFileReader::isFolder(Session& session, const std::string& path) {
    TransferActivity activity;
    if (!enterFolder(session, path)) return false;
    leaveFolder(session);
    return true;
}

FTPFileReader::FTPFileReader(Server server, std::string path, std::unique_ptr<Session> session)
    : server_(std::move(server)), path_(std::move(path)) {
    TransferActivity activity;
    std::optional<Reply> r;
    if (session) {
        session_ = std::move(session);
        try {
            r = session_->control_->command("SIZE " + path_);
        } catch (const Failure&) {
            r.reset();
        }
        // A connection that waited may have been ended by the server, which may have said so
        // first (421): a new login then.
        if (!r || r->code == 421) {
            r.reset();
            drop();
        }
    }
    if (!r) {
        connect();
        r = session_->control_->command("SIZE " + path_);
    }
    const auto size = sizeIn(*r);
    if (!size) refuse("No size for " + path_, *r);
    size_ = *size;
    modified_ = modificationIn(session_->control_->command("MDTM " + path_));
    opening_ = true;
    reconnected_ = false;
}

FTPFileReader::~FTPFileReader() {
    if (!session_ || TransferActivity::exiting()) return;
    TransferActivity activity;
    data_.reset();
    session_.reset();
}

std::unique_ptr<FTPFileReader::Session> FTPFileReader::release() {
    // A transfer under way would still owe the server's answer to its RETR.
    if (data_) return nullptr;
    return std::move(session_);
}

void FTPFileReader::connect() {
    session_ = logIn(server_);
    ++logins_;
    reconnected_ = true;
    opening_ = false;
}

void FTPFileReader::proveIdentity() {
    auto& control = *session_->control_;
    const auto size = control.command("SIZE " + path_);
    if (size.code == 421) refuse("No size for " + path_, size);
    if (sizeIn(size) != size_) throw Stale(kChanged);
    if (reconnected_ && !modified_) throw Stale("The server cannot show that the file is unchanged since it was opened");
    if (!modified_) return;
    const auto modified = control.command("MDTM " + path_);
    if (modified.code == 421) refuse("No modification time for " + path_, modified);
    if (modificationIn(modified) != modified_) throw Stale(kChanged);
    reconnected_ = false;
}

void FTPFileReader::startTransfer(std::int64_t offset) {
    if (!opening_) proveIdentity();
    opening_ = false;
    auto data = openData(*session_);
    auto& control = *session_->control_;
    // A transfer starts at 0 unless told otherwise, also on a server that takes no REST.
    if (offset != 0 || session_->restartPending_) {
        const auto r = control.command("REST " + std::to_string(offset));
        if (r.code != 350) refuse("The server cannot read from an offset", r);
        session_->restartPending_ = offset != 0;
    }
    control.send("RETR " + path_ + "\r\n");
    const auto r = control.reply();
    if (!r.is(1)) refuse("Could not read " + path_, r);
    session_->restartPending_ = false;
    protectData(*session_, *data);
    data_ = std::move(data);
    position_ = offset;
}

void FTPFileReader::endTransfer() {
    if (!data_) return;
    // Closing the data connection ends the transfer; the server then answers the RETR (226 when
    // it had sent everything, else 426 or 451) and the control connection is ready again.
    data_.reset();
    session_->control_->reply();
}

void FTPFileReader::drop() {
    data_.reset();
    // A connection that failed is closed, not logged out: it may not take another command.
    if (session_) session_->control_.reset();
    session_.reset();
}

bool FTPFileReader::fill(std::uint8_t* into, std::size_t count) {
    while (count > 0) {
        const auto n = data_->receive(into, count);
        if (n == 0) return false;
        into += n;
        count -= n;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> FTPFileReader::read(std::int64_t offset, std::size_t size) {
    if (offset < 0) return std::nullopt;
    if (offset >= size_ || size == 0) return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> bytes(std::size_t(std::min<std::int64_t>(std::int64_t(size), size_ - offset)));
    if (!read(offset, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

std::optional<std::size_t> FTPFileReader::read(std::int64_t offset, std::uint8_t* into, std::size_t size) {
    if (offset < 0) return std::nullopt;
    if (stale_) {
        lastFailure_ = kChanged;
        return std::nullopt;
    }
    if (offset >= size_ || size == 0) return 0;
    const auto want = std::size_t(std::min<std::int64_t>(std::int64_t(size), size_ - offset));
    TransferActivity activity;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A connection that sat idle may have been closed by the server: one more try on a new one.
        const bool reused = session_ != nullptr;
        try {
            if (!session_) connect();
            if (data_ && (offset < position_ || offset > position_ + kSkipLimit)) endTransfer();
            if (!data_) startTransfer(offset);
            if (offset > position_) {
                std::vector<std::uint8_t> skipped(std::size_t(offset - position_));
                if (!fill(skipped.data(), skipped.size())) throw Failure("The transfer ended early");
                position_ = offset;
            }
            if (!fill(into, want)) throw Failure("The transfer ended early");
            position_ += std::int64_t(want);
            if (position_ >= size_) endTransfer();
            return want;
        } catch (const Stale& e) {
            lastFailure_ = e.what();
            stale_ = true;
            drop();
            return std::nullopt;
        } catch (const Failure& e) {
            lastFailure_ = e.what();
            drop();
            if (!reused || TransferActivity::exiting()) return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace Ostrane
