/*
 * Runs an FTP client over stream tasks: each command goes out as one CR LF line, and a per-command
 * ReplyReader gathers bytes through FTPReplyScanner until a final reply, which it passes to a
 * completion. logIn chains the welcome, optional TLS setup, USER and PASS; openDataConnection
 * picks passive, extended passive or active mode and yields a second stream task for data. list,
 * retrieve and store send their command while reading or writing that data task, and a shared
 * TransferState joins the data end and the final reply into one completion. storeByREST splits an
 * upload into chunks, each stored by its own REST and STOR; because replies are matched to
 * commands only by order, one control task carries one command at a time.
 */
#include "fileprovider/ftp/FTPSession.hpp"

#include "fileprovider/ftp/FTPListParser.hpp"
#include "fileprovider/ftp/FTPReply.hpp"
#include "fileprovider/ftp/FileProviderFTPError.hpp"
#include "fileprovider/ftp/NetService.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/net/IPv6Zone.hpp"
#include "platform/net/URLCache.hpp"
#include "platform/net/URLSession.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

namespace RiridOzizevud {

using platform::Data;
using platform::ErrorRef;
using platform::URLError;

namespace {

// Strips characters that std::isspace accepts from both ends, e.g. "  226 OK\r\n" gives "226 OK";
// an empty or all-space input gives "".
std::string trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// rfind from position 0 can only match at the start, so this never scans the whole string; an
// empty prefix always matches.
bool hasPrefix(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Schemes are compared without case: "FTPES" must not log in in the clear.
std::string lowercasedScheme(const std::optional<platform::URL>& url) {
    // A missing URL or a URL without a scheme gives "", which matches none of the schemes compared
    // against later.
    std::string scheme = url ? url->scheme().value_or("") : "";
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

// The lines of a listing as its pieces arrive. CR LF, LF and CR alone each end a line (some
// servers end theirs with CR alone), also when a CR LF is split between two pieces; only the line
// end goes, since spaces at either end may belong to a name. One line is held at a time.
class ListingLines {
public:
    explicit ListingLines(FTPSession::LineHandler line) : line_(std::move(line)) {}

    // Trace with pieces "a\r" and "\nb": the first emits "a" and sets afterCR_ because the CR is
    // last; the second drops its leading LF and keeps "b" pending. Two CRs in a row ("x\r\ry")
    // emit "x", then an empty line.
    void add(std::string_view bytes) {
        if (bytes.empty()) return;
        // That LF completes a CR LF split across pieces; without dropping it the handler would get
        // a spurious empty line.
        if (afterCR_ && bytes.front() == '\n') bytes.remove_prefix(1);
        // Cleared even when the piece does not start with LF, since the CR was then a line end on
        // its own.
        afterCR_ = false;
        size_t start = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != '\n' && bytes[i] != '\r') continue;
            pending_.append(bytes.data() + start, i - start);
            line_(pending_);
            pending_.clear();
            if (bytes[i] == '\r') {
                // A CR at the very end of a piece cannot yet be told from the first half of CR LF,
                // so the decision waits for the next piece.
                if (i + 1 == bytes.size()) afterCR_ = true;
                else if (bytes[i + 1] == '\n') ++i;
            }
            start = i + 1;
        }
        // Bytes after the last line end stay pending until a later piece ends their line or
        // finish() flushes them.
        pending_.append(bytes.data() + start, bytes.size() - start);
    }
    /// What follows the last line end (empty when the listing ends with one).
    void finish() {
        // The handler is called even when pending_ is empty, so a line handler must accept an
        // empty line at the end of the listing.
        line_(pending_);
        pending_.clear();
    }

private:
    FTPSession::LineHandler line_;
    std::string pending_;
    bool afterCR_ = false;
};

// Reads one command's reply; each pending read captures shared_from_this(), so the reader lives
// exactly as long as reads are outstanding.
struct ReplyReader : std::enable_shared_from_this<ReplyReader> {
    std::weak_ptr<FTPSession> session;
    std::shared_ptr<FileProviderStreamTask> task;
    // Minimum byte count for the first read only; later reads ask for one byte.
    int64_t minLength = 4;
    // Run on every preliminary (1xx) reply; STOR uses it to start sending the file.
    std::function<void()> afterSend;
    FTPSession::ReplyHandler completion;
    FTPReplyScanner replies;
    // Switched to resourceTimeout after a preliminary reply, because the final reply may come only
    // after the whole transfer.
    double timeout = 60;
    double resourceTimeout = 60;
    std::optional<platform::URL> errorURL;

    // Reads at least min and at most 4096 bytes with the current timeout; the captured self keeps
    // the reader alive until the callback runs.
    void next(int64_t min) {
        auto self = shared_from_this();
        task->readData(min, 4096, timeout, [self](std::optional<Data> data, bool atEnd, ErrorRef error) {
            self->received(std::move(data), atEnd, std::move(error));
        });
    }

    // The completion is moved out before it runs, so a second finish does nothing and a handler
    // that re-enters cannot fire itself twice.
    void finish(std::optional<std::string> reply, ErrorRef error) {
        auto c = std::move(completion);
        completion = nullptr;
        if (c) c(std::move(reply), std::move(error));
    }

    // A reply is its bytes, joined whole from its reads: a name in it that is not UTF-8 (MLST of
    // such a file, the path a server echoes) is the name, not a fault.
    void deliver(std::string_view reply) { finish(trimmed(reply), nullptr); }

    // Bytes go to the scanner, which returns every complete reply found so far; preliminary ones
    // are skipped and the first final one ends this reader. A read with no data but an error ends
    // it, except that a timed-out partial reply is delivered as it stands.
    void received(std::optional<Data> data, bool atEnd, ErrorRef error) {
        std::vector<std::string> taken;
        if (data && !data->empty()) {
            taken = replies.take(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        } else if (error) {
            // What came before the time-out is the reply, as far as there is one.
            if (error->is(platform::NSURLErrorDomain, URLError::timedOut) && !trimmed(replies.rest()).empty())
                return deliver(replies.rest());
            return finish(std::nullopt, error);
        }
        // Any replies after the first final one in the same read are not delivered by this reader.
        for (auto& reply : taken) {
            const std::string text = trimmed(reply);
            // For example "150 Opening data connection" is preliminary; "226 Transfer complete" is
            // final.
            if (hasPrefix(text, "1")) {
                // A preliminary reply: the final one follows, perhaps only after a whole transfer.
                timeout = resourceTimeout;
                if (afterSend) afterSend();
                continue;
            }
            return deliver(reply);
        }
        // The scanner reports a reply that grew past its limit; the control connection is
        // cancelled because its byte stream can no longer be split into replies.
        if (replies.tooLong()) {
            // The rest of that reply is still on its way: no later reply on this connection could be
            // told from it.
            task->cancel();
            return finish(std::nullopt, URLError::make(URLError::dataLengthExceedsMaximum, errorURL));
        }
        // The peer has closed: what it sent last is the reply, line end or not; nothing more comes.
        if (atEnd || (!data && !error)) {
            if (!trimmed(replies.rest()).empty()) return deliver(replies.rest());
            return finish(std::nullopt, URLError::make(URLError::cannotParseResponse, errorURL));
        }
        // After the first read any single byte can complete a reply, so later reads wait for just
        // one.
        next(1);
    }
};

} // namespace

// The trailing return covers values outside the four enumerators, which fall back to "default".
std::string FTPSession::rawValue(Mode mode) {
    switch (mode) {
    case Mode::default_: return "default";
    case Mode::passive: return "passive";
    case Mode::active: return "active";
    case Mode::extendedPassive: return "extendedPassive";
    }
    return "default";
}

// Inverse of rawValue by trying each mode: "passive" gives Mode::passive, an unknown or
// differently cased string gives nullopt.
std::optional<FTPSession::Mode> FTPSession::modeFromRawValue(const std::string& raw) {
    for (Mode m : {Mode::default_, Mode::passive, Mode::active, Mode::extendedPassive})
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

// Sessions live in a shared_ptr because every asynchronous step captures shared_from_this() and
// would fail on a session not owned that way.
std::shared_ptr<FTPSession> FTPSession::make(Configuration configuration) {
    return std::shared_ptr<FTPSession>(new FTPSession(std::move(configuration)));
}

// A flag given in the configuration is shared, so an MLSD refusal seen by one session is seen by
// every session holding the same flag; without one, a fresh flag starts true.
FTPSession::FTPSession(Configuration configuration)
    : configuration_(std::move(configuration)),
      supportsRFC3659_(configuration_.supportsRFC3659 ? configuration_.supportsRFC3659 : std::make_shared<std::atomic<bool>>(true)) {}

// Uses the URL session's request timeout in seconds; no session, zero or a negative value all give
// 60.
double FTPSession::requestTimeout() const {
    const double t = configuration_.session ? configuration_.session->configuration().timeoutIntervalForRequest : 60;
    return t > 0 ? t : 60;
}

// Same rule for the whole-resource timeout, which replaces the request timeout once a transfer's
// preliminary reply has arrived.
double FTPSession::resourceTimeout() const {
    const double t = configuration_.session ? configuration_.session->configuration().timeoutIntervalForResource : 60;
    return t > 0 ? t : 60;
}

platform::URL FTPSession::url(const std::string& of) const { return ftpURL(of, configuration_.baseURL); }

// Builds the cache key for a server path: the base URL without user, password, query or fragment,
// with the encoded path. If the base URL is missing or cannot be split and rebuilt, it falls back
// to url(serverPath).
platform::URL FTPSession::fileURL(const std::string& serverPath) const {
    // Byte by byte where the path is not UTF-8, so such a file has a key of its own.
    const std::string path = platform::addingPercentEncoding(serverPath, platform::CharacterSet::urlPathAllowed())
                                 .value_or(percentEncodedPath(serverPath));
    if (configuration_.baseURL) {
        if (auto parts = platform::URL::split(configuration_.baseURL->absoluteString())) {
            // The credential is passed to the cache separately in cachedFile, so the key itself
            // carries no user name or password.
            parts->user.reset();
            parts->password.reset();
            parts->query.reset();
            parts->fragment.reset();
            parts->path = path;
            if (auto url = platform::URL::parse(parts->toString())) return *url;
        }
    }
    return url(serverPath);
}

// Joins a client path under the base URL's path. With base path "/pub/" and path "../etc/x": base
// becomes "/pub", dot segments resolve "/../etc/x" to "/etc/x", result "/pub/etc/x". An empty path
// gives "/pub"; no base URL gives "/" for an empty path.
std::string FTPSession::serverPath(const std::string& path) const {
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    std::string base = configuration_.baseURL ? configuration_.baseURL->path() : "/";
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Dot segments are resolved inside the path alone, so they never climb above the base.
    std::string full = base + platform::URL::removeDotSegments("/" + relative);
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    // Guarantees a leading slash even when the base path and the resolved part together leave
    // none.
    if (full.empty() || full.front() != '/') full.insert(0, "/");
    return full;
}

// ftps, ftpes or port 990 count as secure; this choice drives the default data mode and whether
// data connections get TLS.
bool FTPSession::isSecureSession() const {
    const auto& base = configuration_.baseURL;
    if (!base) return false;
    const std::string scheme = lowercasedScheme(base);
    return scheme == "ftps" || scheme == "ftpes" || base->port() == 990;
}

// Port rule: an explicit port wins, otherwise 990 for ftps and 21 for anything else, including
// ftpes, which upgrades on the plain port.
std::shared_ptr<FileProviderStreamTask> FTPSession::makeControlTask() const {
    const auto& base = configuration_.baseURL;
    const std::string host = base ? base->host().value_or("") : "";
    const int port = base && base->port() ? *base->port() : (lowercasedScheme(base) == "ftps" ? 990 : 21);
    auto task = fpstreamTask(configuration_.session, host, port);
    task->setServerTrustPolicy(configuration_.serverTrustPolicy);
    return task;
}

// With a dispatch queue the report runs later on that queue, so the caller's handler never runs
// inside the call that failed; without one it runs at once.
void FTPSession::fail(std::function<void()> report) const {
    if (configuration_.dispatch_queue)
        configuration_.dispatch_queue->async(std::move(report));
    else
        report();
}

// A command is written as one CR LF line, then readReply waits for its final reply; afterSend runs
// on each preliminary reply of this command.
void FTPSession::sendCommand(const std::string& command, const std::shared_ptr<FileProviderStreamTask>& task,
                             int64_t minLength, std::function<void()> afterSend, ReplyHandler completionHandler) {
    // One command per line: a CR, LF or NUL would smuggle in a second one.
    if (command.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        // A rejected command reports at once, before anything is written, with badURL for the base
        // URL.
        if (completionHandler) completionHandler(std::nullopt, URLError::make(URLError::badURL, url("")));
        return;
    }
    const double timeout = requestTimeout();
    const std::string line = command + "\r\n";
    auto self = shared_from_this();
    auto handler = std::make_shared<ReplyHandler>(std::move(completionHandler));
    auto hook = std::make_shared<std::function<void()>>(std::move(afterSend));
    // The reply is read only after the write completes; a write error is handed to readReply,
    // which reports it instead of reading.
    task->write(Data(line.begin(), line.end()), timeout, [self, task, minLength, hook, handler](ErrorRef error) {
        self->readReply(error, task, minLength, *hook, *handler);
    });
}

// Also called directly with a null writeError by logIn, to read the welcome banner that arrives
// without any command.
void FTPSession::readReply(ErrorRef writeError, const std::shared_ptr<FileProviderStreamTask>& task, int64_t minLength,
                           std::function<void()> afterSend, ReplyHandler completionHandler) {
    if (writeError) {
        if (completionHandler) completionHandler(std::nullopt, writeError);
        return;
    }
    // Reads never progress on a suspended task, so it is resumed here.
    if (task->state() == FileProviderStreamTask::State::suspended) task->resume();
    auto reader = std::make_shared<ReplyReader>();
    reader->session = weak_from_this();
    reader->task = task;
    reader->minLength = minLength;
    reader->afterSend = std::move(afterSend);
    reader->completion = std::move(completionHandler);
    reader->timeout = requestTimeout();
    reader->resourceTimeout = resourceTimeout();
    // Errors that the reader makes itself name the base URL.
    reader->errorURL = url("");
    // Four bytes is enough for a three-digit reply code and the character after it.
    reader->next(minLength);
}

// Logs in on a fresh control task. Implicit TLS (ftps or port 990) starts before the welcome;
// ftpes sends AUTH TLS after it; both secure paths then send PBSZ and PROT before USER. A 23x to
// USER ends the login without a password, a 33x asks for PASS, anything else is an FTP error.
void FTPSession::logIn(const std::shared_ptr<FileProviderStreamTask>& task, std::function<void(ErrorRef)> completionHandler) {
    auto self = shared_from_this();
    auto done = std::make_shared<std::function<void(ErrorRef)>>(std::move(completionHandler));
    const auto& base = configuration_.baseURL;
    const std::string scheme = lowercasedScheme(base);
    // Held in a shared bool so the welcome callback sees whether implicit TLS already started.
    auto secure = std::make_shared<bool>(false);
    if ((base && base->port() == 990) || scheme == "ftps") {
        // TLS starts before the task is resumed, so the very first bytes, the welcome included,
        // are encrypted.
        task->startSecureConnection();
        *secure = true;
    }
    if (task->state() == FileProviderStreamTask::State::suspended) task->resume();

    const auto credential = configuration_.credential;
    auto sendUser = [self, task, done, credential] {
        // Without a credential user the login is anonymous.
        const std::string user = credential && credential->user() ? *credential->user() : "anonymous";
        self->sendCommand("USER " + user, task, 4, nullptr, [self, task, done, credential](std::optional<std::string> reply, ErrorRef error) {
            if (error) return (*done)(error);
            if (!reply) return (*done)(URLError::make(URLError::badServerResponse, self->url("")));
            if (hasPrefix(*reply, "23")) return (*done)(nullptr);
            if (!hasPrefix(*reply, "33")) return (*done)(FileProviderFTPError::make(*reply, ""));
            // Without a credential password a fixed fallback password is sent.
            const std::string password = credential && credential->password() ? *credential->password() : "rarezudevira@";
            self->sendCommand("PASS " + password, task, 4, nullptr, [self, done](std::optional<std::string> reply, ErrorRef error) {
                if (error) return (*done)(error);
                if (!reply) return (*done)(URLError::make(URLError::userAuthenticationRequired, self->url("")));
                if (hasPrefix(*reply, "23")) return (*done)(nullptr);
                (*done)(FileProviderFTPError::make(*reply, ""));
            });
        });
    };
    // PBSZ 0 then PROT; their reply text is not examined, only a transport error stops the login.
    auto protect = [self, task, done, sendUser] {
        self->sendCommand("PBSZ 0", task, 4, nullptr, [self, task, done, sendUser](std::optional<std::string>, ErrorRef error) {
            if (error) return (*done)(error);
            // PROT P asks for TLS on data connections, PROT C for clear data; it matches what
            // makeDataTask does with the same setting.
            const std::string prot = self->configuration_.securedDataConnection ? "PROT P" : "PROT C";
            self->sendCommand(prot, task, 4, nullptr, [done, sendUser](std::optional<std::string>, ErrorRef error) {
                if (error) return (*done)(error);
                sendUser();
            });
        });
    };

    // A welcome must be 22x (usually 220); a 4xx or 5xx greeting ends the login with an FTP error.
    readReply(nullptr, task, 4, nullptr, [self, task, done, secure, scheme, protect, sendUser](std::optional<std::string> welcome, ErrorRef error) {
        if (error) return (*done)(error);
        if (!welcome) return (*done)(URLError::make(URLError::cannotParseResponse, self->url("")));
        if (!hasPrefix(*welcome, "22")) return (*done)(FileProviderFTPError::make(*welcome, ""));
        // ftpes begins in the clear and upgrades here; ftps already started TLS above.
        if (!*secure && scheme == "ftpes") {
            self->sendCommand("AUTH TLS", task, 4, nullptr, [self, task, done, protect](std::optional<std::string> reply, ErrorRef error) {
                if (error) return (*done)(error);
                if (!reply) return (*done)(URLError::make(URLError::badServerResponse, self->url("")));
                // Without TLS there is no going on: the password would cross in plain text.
                if (!hasPrefix(*reply, "23")) return (*done)(FileProviderFTPError::make(*reply, ""));
                task->startSecureConnection();
                protect();
            });
            return;
        }
        if (*secure) return protect();
        sendUser();
    });
}

// For a secure session with secured data, the data task takes the control task's trust policy, TLS
// session and peer name, so its TLS matches the control connection's. Every data task then gets
// the TLSv1 security level.
std::shared_ptr<FileProviderStreamTask> FTPSession::makeDataTask(const std::shared_ptr<FileProviderStreamTask>& control,
                                                                 std::shared_ptr<FileProviderStreamTask> task) {
    const auto& base = configuration_.baseURL;
    if (isSecureSession() && configuration_.securedDataConnection) {
        task->setServerTrustPolicy(control->serverTrustPolicy());
        task->setPeerID(control->sessionToResume());
        task->shareTLSSessionsOf(*control);
        // The certificate names the server as the control connection reached it, never the
        // interface it went through.
        if (base && base->host()) task->setTlsPeerName(platform::withoutIPv6Zone(*base->host()));
        task->startSecureConnection();
    }
    task->setSecurityLevel(StreamSocketSecurityLevel::TLSv1);
    return task;
}

// The default mode resolves to extended passive on secure sessions and passive otherwise; active
// mode runs on the dispatch queue when one is set, since it binds and listens before any command
// goes out.
void FTPSession::openDataConnection(const std::shared_ptr<FileProviderStreamTask>& task, DataTaskHandler completionHandler) {
    auto self = shared_from_this();
    Mode mode = configuration_.mode;
    if (mode == Mode::default_) mode = isSecureSession() ? Mode::extendedPassive : Mode::passive;
    if (mode == Mode::active) {
        auto handler = std::make_shared<DataTaskHandler>(std::move(completionHandler));
        auto run = [self, task, handler] { self->openActiveDataConnection(task, *handler); };
        if (configuration_.dispatch_queue)
            configuration_.dispatch_queue->async(run);
        else
            run();
        return;
    }
    const bool extended = mode == Mode::extendedPassive;
    auto handler = std::make_shared<DataTaskHandler>(std::move(completionHandler));
    sendCommand(extended ? "EPSV" : "PASV", task, 4, nullptr,
                [self, task, extended, handler](std::optional<std::string> reply, ErrorRef error) {
                    self->handlePassiveReply(task, std::move(reply), std::move(error), extended, *handler);
                });
}

// A 50x to EPSV (e.g. "500" or "502") retries once with PASV; the retry passes extended=false, so
// it cannot loop. Other non-2xx replies end with an FTP error, and a 2xx that cannot be parsed
// ends with badServerResponse.
void FTPSession::handlePassiveReply(const std::shared_ptr<FileProviderStreamTask>& control, std::optional<std::string> reply,
                                    ErrorRef error, bool extended, DataTaskHandler completionHandler) {
    if (error) return completionHandler(nullptr, error);
    if (!reply) return completionHandler(nullptr, URLError::make(URLError::badServerResponse, url("")));
    if (extended && hasPrefix(trimmed(*reply), "50")) {
        auto self = shared_from_this();
        auto handler = std::make_shared<DataTaskHandler>(std::move(completionHandler));
        sendCommand("PASV", control, 4, nullptr, [self, control, handler](std::optional<std::string> reply, ErrorRef error) {
            self->handlePassiveReply(control, std::move(reply), std::move(error), false, *handler);
        });
        return;
    }
    // Only a positive reply carries an address; anything else is the server's refusal.
    if (!hasPrefix(*reply, "2")) return completionHandler(nullptr, FileProviderFTPError::make(*reply, ""));
    const auto address = extended ? parseEPSVReply(*reply) : parsePASVReply(*reply);
    if (!address) return completionHandler(nullptr, URLError::make(URLError::badServerResponse, url("")));
    std::string host = address->host;
    // An address without a host (an EPSV reply gives only a port) is reached at the base URL's
    // host.
    if (host.empty()) host = configuration_.baseURL ? configuration_.baseURL->host().value_or("") : "";
    auto data = makeDataTask(control, fpstreamTask(configuration_.session, host, address->port));
    // The data task is resumed before it is handed over, so the caller can read or write at once.
    data->resume();
    completionHandler(data, nullptr);
}

// Listens on a local port and tells the server to connect to it with PORT or EPRT; a port below 1
// means the listener did not start.
void FTPSession::openActiveDataConnection(const std::shared_ptr<FileProviderStreamTask>& task, DataTaskHandler completionHandler) {
    auto service = NetService::make("", "_tcp.", "", 0);
    // The server connects to the address it reaches us at: the control connection's own.
    const std::string local = task->localAddress();
    if (!local.empty()) service->setBindAddress(local);
    // The data comes from the server the control connection reached, from no one else.
    const std::string peer = task->peerAddress();
    if (!peer.empty()) service->setExpectedPeerAddress(peer);
    service->publish(NetService::listenForConnections);
    // Nothing has been sent on the control connection yet, so this failure leaves it free.
    if (service->port() < 1) return completionHandler(nullptr, URLError::make(URLError::cannotConnectToHost, url("")));
    auto data = makeDataTask(task, fpstreamTask(configuration_.session, service));
    data->resume();
    // RFC 959 wants the address and the port as six numbers; EPRT carries an IPv6 address.
    std::string command;
    const int port = service->port();
    // A colon marks an IPv6 address, which PORT cannot carry.
    if (local.find(':') != std::string::npos) {
        command = "EPRT |2|" + local + "|" + std::to_string(port) + "|";
    } else {
        // Without a local address the loopback address is announced.
        std::string numbers = local.empty() ? "127.0.0.1" : local;
        std::replace(numbers.begin(), numbers.end(), '.', ',');
        command = "PORT " + numbers + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
    }
    auto self = shared_from_this();
    auto handler = std::make_shared<DataTaskHandler>(std::move(completionHandler));
    // 5xx becomes cannotConnectToHost and 4xx an FTP error; either cancels the listening data
    // task. Any other final reply hands the data task over.
    sendCommand(command, task, 4, nullptr, [self, data, handler](std::optional<std::string> reply, ErrorRef error) {
        if (!error && !reply) error = URLError::make(URLError::badServerResponse, self->url(""));
        if (!error && hasPrefix(*reply, "5")) error = URLError::make(URLError::cannotConnectToHost, self->url(""));
        if (!error && hasPrefix(*reply, "4")) error = FileProviderFTPError::make(*reply, "");
        if (error) {
            data->cancel();
            return (*handler)(nullptr, error);
        }
        (*handler)(data, nullptr);
    });
}

namespace {

// What a transfer waits for: the data side and the final reply, whichever comes last. The
// completion runs once, with the first error. Pieces go to the receiver through hand(): none after
// the transfer ended, and an end that comes (a refusal on the control connection) while a piece is
// in hand waits for it, so the completion never runs beside a receiver still writing.
struct TransferState {
    // Guards every field below; completions and cancels run outside it so callbacks cannot
    // deadlock on it.
    std::mutex mutex;
    bool dataDone = false;
    bool replyDone = false;
    // Set by the first finish only; every later finish, markData or markReply is a no-op.
    bool finished = false;
    // True while a piece is inside hand(); an end that arrives then is deferred instead of
    // completing beside the receiver.
    bool handing = false;
    // An end that came while a piece was in hand: it completes once the piece is handed on.
    bool deferred = false;
    ErrorRef deferredError;
    // Cancelled when the transfer ends with an error; retrieve and store set it under the mutex
    // once the data task exists.
    std::shared_ptr<FileProviderStreamTask> data;
    std::function<void(ErrorRef)> completion;

    // The first call wins. If a piece is in hand, the completion is left for hand() to run with
    // this error; otherwise it runs here. A successful end does not cancel the data task.
    void finish(ErrorRef error) {
        std::function<void(ErrorRef)> c;
        std::shared_ptr<FileProviderStreamTask> d;
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            finished = true;
            d = data;
            if (handing) {
                deferred = true;
                deferredError = error;
            } else {
                c = std::move(completion);
            }
        }
        // The data connection stops at once, whoever completes.
        if (error && d) d->cancel();
        if (c) c(error);
    }
    /// Runs `give` unless the transfer has ended: false when it ended (before or during the
    /// piece) or `give` refused the piece or threw.
    bool hand(const std::function<bool()>& give) {
        {
            std::lock_guard lock(mutex);
            if (finished) return false;
            handing = true;
        }
        // A receiver that throws refuses the piece: the transfer still ends, once.
        bool taken = false;
        try {
            taken = give();
        } catch (...) {
            taken = false;
        }
        std::function<void(ErrorRef)> c;
        ErrorRef error;
        bool ended;
        {
            std::lock_guard lock(mutex);
            handing = false;
            ended = finished;
            if (deferred) {
                deferred = false;
                c = std::move(completion);
                error = std::move(deferredError);
            }
        }
        if (c) c(error);
        return taken && !ended;
    }
    // The second of markData and markReply completes the transfer successfully; if an error
    // already finished it, nothing happens.
    void markData() {
        bool both;
        {
            std::lock_guard lock(mutex);
            dataDone = true;
            both = replyDone;
        }
        if (both) finish(nullptr);
    }
    void markReply() {
        bool both;
        {
            std::lock_guard lock(mutex);
            replyDone = true;
            both = dataDone;
        }
        if (both) finish(nullptr);
    }
    bool isFinished() {
        std::lock_guard lock(mutex);
        return finished;
    }
};

// Reads the data task in pieces of up to 256 KiB and hands each to onData with the running total
// and the expected size, stopping at length bytes when length is not negative.
struct RetrieveReader : std::enable_shared_from_this<RetrieveReader> {
    std::shared_ptr<TransferState> state;
    std::shared_ptr<FileProviderStreamTask> data;
    FTPSession::ChunkHandler onData;
    // -1 means read to end of stream.
    int64_t length = -1;
    // Passed to onData as the total for progress only; -1 when unknown.
    int64_t expected = -1;
    int64_t received = 0;
    double timeout = 60;
    std::optional<platform::URL> url;

    // No further read is issued once the transfer has ended.
    void next() {
        if (state->isFinished()) return;
        auto self = shared_from_this();
        data->readData(1, 256 * 1024, timeout, [self](std::optional<Data> bytes, bool atEnd, ErrorRef error) {
            if (bytes && !bytes->empty()) {
                Data chunk = std::move(*bytes);
                bool enough = false;
                // Example: length 1000, received 900, a 300-byte piece is cut to 100 and marks the
                // transfer as complete.
                if (self->length >= 0 && self->received + static_cast<int64_t>(chunk.size()) >= self->length) {
                    chunk.resize(static_cast<size_t>(self->length - self->received));
                    enough = true;
                }
                self->received += static_cast<int64_t>(chunk.size());
                // A piece not taken (refused, or the transfer ended meanwhile) ends the transfer;
                // an end that came first stays the end.
                const auto give = [&] { return !self->onData || self->onData(chunk, self->received, self->expected); };
                if (!chunk.empty() && !self->state->hand(give))
                    return self->state->finish(URLError::make(URLError::cannotWriteToFile, self->url));
                if (enough) {
                    // The rest is not wanted: the data connection goes, and so does the wait for the reply.
                    self->data->cancel();
                    self->state->markReply();
                    return self->state->markData();
                }
            } else if (error) {
                // A read with no bytes but an error ends the transfer with that error, cancelling
                // the data task.
                return self->state->finish(error);
            }
            if (atEnd) return self->state->markData();
            self->next();
        });
    }
};

} // namespace

// Opens a data connection, sends LIST or MLSD for the path and reads the listing at the same time,
// splitting it into lines for line. Failures are reported through fail(); success runs from the
// transfer's completion after the last line is flushed.
void FTPSession::list(const std::shared_ptr<FileProviderStreamTask>& task, const std::string& path, bool useMLSD,
                      LineHandler line, std::function<void(ErrorRef error)> completionHandler) {
    auto self = shared_from_this();
    auto handler = std::make_shared<std::function<void(ErrorRef)>>(std::move(completionHandler));
    // Copies the handler so the dispatched report does not depend on the shared holder.
    auto failed = [self, handler](ErrorRef error) {
        auto h = *handler;
        self->fail([h, error] { h(error); });
    };
    auto lines = std::make_shared<ListingLines>(std::move(line));
    openDataConnection(task, [self, task, path, useMLSD, handler, failed, lines](std::shared_ptr<FileProviderStreamTask> data, ErrorRef error) {
        if (error) return failed(error);
        if (!data) return failed(URLError::make(URLError::badServerResponse, self->url(path)));
        // The listing is read while the reply is awaited: a server sends its final reply only
        // once the whole listing is out.
        auto state = std::make_shared<TransferState>();
        state->data = data;
        // On success the last unterminated line is flushed before the handler runs, so every line
        // reaches line before the completion.
        state->completion = [lines, handler, failed](ErrorRef error) {
            if (error) return failed(error);
            lines->finish();
            (*handler)(nullptr);
        };
        const std::string command = (useMLSD ? "MLSD " : "LIST ") + path;
        self->sendCommand(command, task, 4, nullptr, [self, path, useMLSD, state](std::optional<std::string> reply, ErrorRef error) {
            // The data side may already have ended the transfer with an error; the reply then
            // changes nothing.
            if (state->isFinished()) return;
            if (error) return state->finish(error);
            if (!reply) return state->finish(URLError::make(URLError::cannotParseResponse, self->url(path)));
            // A 500 to MLSD is taken as the server lacking it: the shared flag is cleared and the
            // listing ends with unsupportedURL.
            if (useMLSD && hasPrefix(*reply, "500")) {
                self->setSupportsRFC3659(false);
                return state->finish(URLError::make(URLError::unsupportedURL, self->url(path)));
            }
            // Any positive completion ("226", "250") ends a listing well; a refused listing is an
            // error, never an empty directory.
            if (!hasPrefix(*reply, "2") && !hasPrefix(*reply, "1")) return state->finish(FileProviderFTPError::make(*reply, path));
            state->markReply();
        });
        auto reader = std::make_shared<RetrieveReader>();
        reader->state = state;
        reader->data = data;
        // Lines of bytes: a server serves names as they are on its disk, and one that is not
        // UTF-8 is listed by its bytes beside the others.
        reader->onData = [lines](const Data& chunk, int64_t, int64_t) {
            lines->add(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
            // Always accepting the piece means only a read error or a control-side end stops a
            // listing.
            return true;
        };
        reader->timeout = self->requestTimeout();
        reader->url = self->url(path);
        reader->next();
    });
}

// The control task is cancelled after any reply or error, so the connection closes even if QUIT is
// refused.
void FTPSession::quit(const std::shared_ptr<FileProviderStreamTask>& task) {
    sendCommand("QUIT", task, 4, nullptr, [task](std::optional<std::string>, ErrorRef) { task->cancel(); });
}


// Looks up the whole file in the URL cache only when caching is enabled and a cache and dispatch
// queue are both set; an entry with no bytes counts as a miss.
std::optional<Data> FTPSession::cachedFile(const std::string& serverPath) const {
    if (!configuration_.useCache || !configuration_.cache || !configuration_.dispatch_queue) return std::nullopt;
    const platform::URLRequest request(fileURL(serverPath), platform::URLRequest::CachePolicy::useProtocolCachePolicy, 60);
    auto cached = configuration_.cache->cachedResponse(request, configuration_.credential);
    if (!cached || cached->data().empty()) return std::nullopt;
    return cached->data();
}

// A zero length completes at once with success. A cached file is served from memory; otherwise
// TYPE I, SIZE, a data connection, onTask, an optional REST and RETR follow in that order, with
// the data read alongside the RETR reply.
void FTPSession::retrieve(const std::shared_ptr<FileProviderStreamTask>& task, const std::string& serverPath, int64_t offset,
                          int64_t length, TaskHook onTask, ChunkHandler onData, std::function<void(ErrorRef)> completionHandler) {
    auto self = shared_from_this();
    auto state = std::make_shared<TransferState>();
    state->completion = std::move(completionHandler);
    if (length == 0) return state->finish(nullptr);
    if (auto cached = cachedFile(serverPath)) {
        // The range of the kept file, not the whole of it: a read from an offset gets what it asked for.
        configuration_.dispatch_queue->async([self, serverPath, offset, length, state, onData = std::move(onData),
                                              cached = std::move(*cached)] {
            const auto size = static_cast<int64_t>(cached.size());
            // Example: a 100-byte file with offset 30 and length 50 gives bytes 30 to 79; length
            // -1 gives the 70 bytes from 30 on; an offset past the end gives an empty piece and
            // success without calling onData.
            const int64_t from = std::min(offset, size);
            const int64_t count = length < 0 ? size - from : std::min(length, size - from);
            const Data piece(cached.begin() + from, cached.begin() + from + count);
            // The piece goes through hand(), so a receiver that refuses or throws ends the read
            // with cannotWriteToFile; onData gets count as both received and expected.
            const bool taken = piece.empty() || !onData || state->hand([&] { return onData(piece, count, count); });
            state->finish(taken ? nullptr : URLError::make(URLError::cannotWriteToFile, self->url(serverPath)));
        });
        return;
    }
    auto hooks = std::make_shared<std::pair<TaskHook, ChunkHandler>>(std::move(onTask), std::move(onData));
    sendCommand("TYPE I", task, 4, nullptr, [self, task, serverPath, offset, length, state, hooks](std::optional<std::string> reply, ErrorRef error) {
        if (error) return state->finish(error);
        // Binary type is required; a non-2xx or missing reply ends the read before any data
        // connection is opened.
        if (!reply || !hasPrefix(*reply, "2"))
            return state->finish(reply ? ErrorRef(FileProviderFTPError::make(*reply, serverPath))
                                       : URLError::make(URLError::badServerResponse, self->url(serverPath)));
        self->sendCommand("SIZE " + serverPath, task, 4, nullptr, [self, task, serverPath, offset, length, state, hooks](std::optional<std::string> reply, ErrorRef error) {
            if (error) return state->finish(error);
            // SIZE only informs progress: a refusal or unparsable reply leaves expected at -1 and
            // the read goes on.
            int64_t expected = -1;
            if (reply && hasPrefix(*reply, "213 ")) {
                try {
                    // Example: "213 1000" with offset 200 gives 800; an offset past the size is
                    // raised to 0 below.
                    expected = std::stoll(reply->substr(4)) - offset;
                } catch (...) {
                    expected = -1;
                }
                if (expected < 0) expected = 0;
            }
            // Example: expected 800 and length 500 gives 500; an unknown size with length 500 also
            // gives 500.
            if (length >= 0 && (expected < 0 || expected > length)) expected = length;
            self->openDataConnection(task, [self, task, serverPath, offset, length, expected, state, hooks](std::shared_ptr<FileProviderStreamTask> data, ErrorRef error) {
                if (error || !data) return state->finish(error ? error : URLError::make(URLError::badServerResponse, self->url(serverPath)));
                {
                    // Stored under the mutex because finish reads data under it to cancel on
                    // error.
                    std::lock_guard lock(state->mutex);
                    state->data = data;
                }
                if (hooks->first) hooks->first(data);
                // RETR is sent and the reader started together, so the data is drained while the
                // final reply is still awaited.
                auto startRetrieve = [self, task, serverPath, length, expected, state, hooks, data] {
                    auto reader = std::make_shared<RetrieveReader>();
                    reader->state = state;
                    reader->data = data;
                    reader->onData = hooks->second;
                    reader->length = length;
                    reader->expected = expected;
                    reader->timeout = self->requestTimeout();
                    reader->url = self->url(serverPath);
                    self->sendCommand("RETR " + serverPath, task, 4, nullptr, [self, serverPath, state](std::optional<std::string> reply, ErrorRef error) {
                        if (state->isFinished()) return;
                        if (error) return state->finish(error);
                        if (!reply) return state->finish(URLError::make(URLError::badServerResponse, self->url(serverPath)));
                        if (!hasPrefix(*reply, "2")) return state->finish(FileProviderFTPError::make(*reply, serverPath));
                        state->markReply();
                    });
                    reader->next();
                };
                // With no positive offset REST is skipped; otherwise it must get a 3xx (the 350
                // that sets the restart point) before RETR.
                if (offset <= 0) return startRetrieve();
                self->sendCommand("REST " + std::to_string(offset), task, 4, nullptr, [self, serverPath, state, startRetrieve](std::optional<std::string> reply, ErrorRef error) {
                    if (error) return state->finish(error);
                    if (!reply || !hasPrefix(*reply, "3"))
                        return state->finish(reply ? ErrorRef(FileProviderFTPError::make(*reply, serverPath))
                                                   : URLError::make(URLError::badServerResponse, self->url(serverPath)));
                    startRetrieve();
                });
            });
        });
    });
}

namespace {

// Copies an input stream to the data task in pieces of up to 64 KiB, reporting progress after each
// write; started makes start run once even if STOR gets several preliminary replies.
struct StoreWriter : std::enable_shared_from_this<StoreWriter> {
    std::shared_ptr<TransferState> state;
    std::shared_ptr<FileProviderStreamTask> data;
    std::shared_ptr<platform::InputStream> stream;
    FTPSession::ProgressHook onProgress;
    int64_t size = -1;
    int64_t sent = 0;
    double timeout = 60;
    std::optional<platform::URL> url;
    std::atomic<bool> started{false};

    void start() {
        if (started.exchange(true)) return;
        if (stream->streamStatus() == platform::InputStream::Status::notOpen) stream->open();
        next();
    }

    void next() {
        // With a known size the last piece is cut to what remains: size 100000 gives 65536, then
        // 34464, then 0, which ends the upload.
        const size_t want = size >= 0 ? static_cast<size_t>(std::min<int64_t>(size - sent, 64 * 1024)) : 64 * 1024;
        Data chunk(want);
        std::ptrdiff_t n = 0;
        // The stream is read only while the store lasts: after its end it is the caller's again.
        if (!state->hand([&] {
                n = want ? stream->read(chunk.data(), chunk.size()) : 0;
                return true;
            }))
            return state->finish(URLError::make(URLError::cannotOpenFile, url));
        if (n < 0) {
            ErrorRef e = stream->streamError();
            return state->finish(e ? e : URLError::make(URLError::cannotOpenFile, url));
        }
        if (n == 0) {
            // Closing the write side tells the server the file is complete, after which it sends
            // its final reply.
            data->closeWrite();
            return state->markData();
        }
        chunk.resize(static_cast<size_t>(n));
        auto self = shared_from_this();
        // Progress counts only bytes whose write completed, and the next piece is read only after
        // that.
        data->write(chunk, timeout, [self, n](ErrorRef error) {
            if (error) return self->state->finish(error);
            const bool going = self->state->hand([&] {
                self->sent += n;
                if (self->onProgress) self->onProgress(self->sent, self->size);
                return true;
            });
            if (!going) return self->state->finish(URLError::make(URLError::cannotWriteToFile, self->url));
            self->next();
        });
    }
};

} // namespace

// Uploads a stream: TYPE I, a data connection, onTask, REST when restOffset is not negative, then
// STOR; the writer starts on STOR's preliminary reply, and the transfer completes when both the
// data side and the final reply are done.
void FTPSession::store(const std::shared_ptr<FileProviderStreamTask>& task, const std::string& serverPath,
                       std::shared_ptr<platform::InputStream> stream, int64_t size, int64_t restOffset, TaskHook onTask,
                       ProgressHook onProgress, std::function<void(ErrorRef)> completionHandler) {
    auto self = shared_from_this();
    auto state = std::make_shared<TransferState>();
    state->completion = std::move(completionHandler);
    // A null stream ends at once with cannotOpenFile, before any command is sent.
    if (!stream) return state->finish(URLError::make(URLError::cannotOpenFile, url(serverPath)));
    auto hooks = std::make_shared<std::pair<TaskHook, ProgressHook>>(std::move(onTask), std::move(onProgress));
    sendCommand("TYPE I", task, 4, nullptr, [self, task, serverPath, stream, size, restOffset, state, hooks](std::optional<std::string> reply, ErrorRef error) {
        if (error) return state->finish(error);
        if (!reply || !hasPrefix(*reply, "2"))
            return state->finish(reply ? ErrorRef(FileProviderFTPError::make(*reply, serverPath))
                                       : URLError::make(URLError::badServerResponse, self->url(serverPath)));
        self->openDataConnection(task, [self, task, serverPath, stream, size, restOffset, state, hooks](std::shared_ptr<FileProviderStreamTask> data, ErrorRef error) {
            if (error || !data) return state->finish(error ? error : URLError::make(URLError::badServerResponse, self->url(serverPath)));
            {
                std::lock_guard lock(state->mutex);
                state->data = data;
            }
            if (hooks->first) hooks->first(data);
            auto writer = std::make_shared<StoreWriter>();
            writer->state = state;
            writer->data = data;
            writer->stream = stream;
            writer->onProgress = hooks->second;
            writer->size = size;
            writer->timeout = self->requestTimeout();
            writer->url = self->url(serverPath);
            auto startStore = [self, task, serverPath, state, writer] {
                self->sendCommand("STOR " + serverPath, task, 4,
                                  [writer] { writer->start(); },
                                  [self, serverPath, state, writer](std::optional<std::string> reply, ErrorRef error) {
                                      if (state->isFinished()) return;
                                      if (error) return state->finish(error);
                                      if (!reply) return state->finish(URLError::make(URLError::badServerResponse, self->url(serverPath)));
                                      if (!hasPrefix(*reply, "2")) return state->finish(FileProviderFTPError::make(*reply, serverPath));
                                      // A server that took the file without a preliminary reply got nothing to store.
                                      if (!writer->started.load()) {
                                          writer->data->cancel();
                                          state->markData();
                                      }
                                      state->markReply();
                                  });
            };
            // A negative restOffset skips REST; zero still sends "REST 0".
            if (restOffset < 0) return startStore();
            self->sendCommand("REST " + std::to_string(restOffset), task, 4, nullptr, [self, serverPath, state, startStore](std::optional<std::string> reply, ErrorRef error) {
                if (error) return state->finish(error);
                if (!reply || !hasPrefix(*reply, "3"))
                    return state->finish(reply ? ErrorRef(FileProviderFTPError::make(*reply, serverPath))
                                               : URLError::make(URLError::badServerResponse, self->url(serverPath)));
                startStore();
            });
        });
    });
}

// Splits uploads into about 64 chunks within 32 KiB and 4 MiB: 10 MiB gives 160 KiB, 100 KB gives
// 32 KiB, 1 GiB is clamped to 4 MiB, and an unknown or zero size gives 32 KiB.
int64_t FTPSession::restChunkSize(int64_t fileSize) {
    constexpr int64_t smallest = 32 * 1024, largest = 4 * 1024 * 1024;
    if (fileSize <= 0) return smallest;
    return std::clamp<int64_t>(fileSize / 64, smallest, largest);
}

namespace {

// Uploads a stream as a series of stores, each chunk sent by its own store call with REST at the
// running offset; it holds the session strongly until done.
struct RestUpload : std::enable_shared_from_this<RestUpload> {
    std::shared_ptr<FTPSession> session;
    std::shared_ptr<FileProviderStreamTask> task;
    std::string path;
    std::shared_ptr<platform::InputStream> stream;
    int64_t size = -1;
    int64_t chunkSize = 32 * 1024;
    int64_t offset = 0;
    FTPSession::TaskHook onTask;
    FTPSession::ProgressHook onProgress;
    std::function<void(ErrorRef)> completion;

    // Fills one chunk fully before storing it, so a chunk comes short only at end of stream.
    void next() {
        Data chunk(static_cast<size_t>(chunkSize));
        size_t filled = 0;
        while (filled < chunk.size()) {
            const std::ptrdiff_t n = stream->read(chunk.data() + filled, chunk.size() - filled);
            if (n < 0) {
                ErrorRef e = stream->streamError();
                return done(e ? e : URLError::make(URLError::cannotOpenFile, session->url(path)));
            }
            if (n == 0) break;
            filled += static_cast<size_t>(n);
        }
        chunk.resize(filled);
        // The last chunk is the one that comes short; an empty file still gets its one store.
        if (filled == 0 && offset > 0) return done(nullptr);
        const bool last = static_cast<int64_t>(filled) < chunkSize;
        auto self = shared_from_this();
        const int64_t base = offset;
        // Each chunk becomes an in-memory stream, so the store's writer never touches the caller's
        // stream.
        session->store(task, path, platform::InputStream::make(std::move(chunk)), static_cast<int64_t>(filled), offset, onTask,
                       [self, base](int64_t sent, int64_t) {
                           // Progress adds this chunk's base offset, so it counts bytes of the
                           // whole file against the caller's size.
                           if (self->onProgress) self->onProgress(base + sent, self->size);
                       },
                       [self, filled, last](ErrorRef error) {
                           if (error) return self->done(error);
                           self->offset += static_cast<int64_t>(filled);
                           if (last) return self->done(nullptr);
                           self->next();
                       });
    }

    // The completion is moved out first, so it runs at most once.
    void done(ErrorRef error) {
        auto c = std::move(completion);
        completion = nullptr;
        if (c) c(error);
    }
};

} // namespace

// A null stream reports synchronously; otherwise the stream is opened once here and read chunk by
// chunk, each chunk sized from the given total by restChunkSize.
void FTPSession::storeByREST(const std::shared_ptr<FileProviderStreamTask>& task, const std::string& serverPath,
                             std::shared_ptr<platform::InputStream> stream, int64_t size, TaskHook onTask,
                             ProgressHook onProgress, std::function<void(ErrorRef)> completionHandler) {
    if (!stream) {
        if (completionHandler) completionHandler(URLError::make(URLError::cannotOpenFile, url(serverPath)));
        return;
    }
    if (stream->streamStatus() == platform::InputStream::Status::notOpen) stream->open();
    auto upload = std::make_shared<RestUpload>();
    upload->session = shared_from_this();
    upload->task = task;
    upload->path = serverPath;
    upload->stream = std::move(stream);
    upload->size = size;
    upload->chunkSize = restChunkSize(size);
    upload->onTask = std::move(onTask);
    upload->onProgress = std::move(onProgress);
    upload->completion = std::move(completionHandler);
    upload->next();
}

} // namespace RiridOzizevud
