#include "ostrane/curl/CURLClient.hpp"

#include "keychain/ApplicationIdentity.hpp"
#include "ostrane/curl/FTPListing.hpp"
#include "ostrane/curl/TransferExit.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/base/Error.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "platform/net/IPv6Zone.hpp"
#include "platform/base/Trace.hpp"
#include "platform/text/Strings.hpp"
#include "platform/text/CharacterSet.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Ostrane {

namespace {

using platform::CURLRequest;
using platform::CURLResponse;

constexpr const char* kInvalidAddress = "invalid address";
constexpr std::size_t kMaxListingBytes = std::size_t(256) << 20;
constexpr std::size_t kDownloadWriteSize = std::size_t(1) << 20;
constexpr std::size_t kDownloadReadSize = std::size_t(4) << 20;

// A reader for a download, or none when the file cannot be read that way.
std::unique_ptr<FTPFileReader> directReader(FTPFileReader::Server server, std::string path,
                                            std::unique_ptr<FTPFileReader::Session> session) {
    if (path.empty()) return nullptr;
    try {
        return std::make_unique<FTPFileReader>(std::move(server), std::move(path), std::move(session));
    } catch (const FTPFileReader::Failure&) {
        return nullptr;
    }
}

OstraneErrorRef folderError(const std::string& path) {
    return OstraneError::make("Cannot download " + (path.empty() ? std::string("/") : path) + ": it is a folder");
}

OstraneErrorRef releasedError() { return OstraneError::make("The client was released"); }

using platform::startsWithNoCase;

std::string trimmedWhitespace(const std::string& text) {
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Each byte outside the unreserved set and "/" as %XX, so "#", "?", "%" and blanks in names reach
// the server as they are.
std::string encodePath(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// A path holding NUL names nothing (servers would read only the part before it): it fails as a
// missing file does, before the server is asked.
bool namesNothing(std::string_view path) { return path.find('\0') != std::string_view::npos; }
OstraneErrorRef noSuchFile() { return OstraneError::make("No such file or directory"); }

// A line end inside a path would end the FTP command early and start another.
bool holdsCommandBreak(std::string_view path) { return path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The whole file into a fresh file beside `destination`, then put in its place.
void fetchWhole(FTPFileReader& reader, const std::string& destination) {
    platform::PlacementFile placement(destination);
    std::vector<std::uint8_t> buffer(kDownloadReadSize);
    for (std::int64_t offset = 0; offset < reader.size();) {
        const auto count = reader.read(offset, buffer.data(), buffer.size());
        if (!count || *count == 0) {
            if (reader.isStale()) throw FTPFileReader::Stale(reader.lastFailure());
            throw FTPFileReader::Failure(reader.lastFailure());
        }
        placement.write(buffer.data(), *count);
        offset += std::int64_t(*count);
    }
    placement.place(true);
}

// A failure of the local file system (the destination's folder, its space), not of the server.
bool isLocal(const std::exception& e) {
    auto* platformError = dynamic_cast<const platform::Exception*>(&e);
    return platformError && dynamic_cast<const platform::CocoaError*>(platformError->error().get());
}

OstraneErrorRef errorOf(const std::exception& e, const std::string& destination) {
    if (isLocal(e)) {
        const auto& local = static_cast<const platform::Exception&>(e).error();
        const auto& cause = local->underlyingError() ? local->underlyingError() : local;
        return localDestinationError(destination, cause->localizedDescription());
    }
    if (auto* curl = dynamic_cast<const CURLResponse::Error*>(&e)) return OstraneError::make(curl->description());
    if (auto* platformError = dynamic_cast<const platform::Exception*>(&e); platformError && platformError->error()) {
        return OstraneError::make(platformError->error()->localizedDescription());
    }
    return OstraneError::make(e.what());
}

}  // namespace

CURLClient::CURLClient(OstraneInfo info)
    : info_(std::move(info)),
      timeoutMilliseconds_(CURLRequest::defaultTimeout.count()),
      queue_(platform::DispatchQueue::make(KeychainStore::ApplicationIdentity::reverseDNSPrefix() + ".curl")),
      downloads_(platform::DispatchQueue::make(KeychainStore::ApplicationIdentity::reverseDNSPrefix() + ".curl.download")),
      logins_(platform::DispatchQueue::make(KeychainStore::ApplicationIdentity::reverseDNSPrefix() + ".curl.login")) {}

CURLClient::~CURLClient() = default;

std::string CURLClient::baseDir() const { return info_.baseDir.value_or("/"); }

std::shared_ptr<OstraneDirectory> CURLClient::baseDirItem() {
    std::lock_guard guard(mutex_);
    if (!baseDirItem_) baseDirItem_ = OstraneDirectory::make(baseDir());
    return baseDirItem_;
}

void CURLClient::setBaseDirItem(std::shared_ptr<OstraneDirectory> item) {
    std::lock_guard guard(mutex_);
    baseDirItem_ = std::move(item);
}

std::optional<CURLClient::ServerAddress> CURLClient::serverAddress() {
    std::lock_guard guard(mutex_);
    if (serverAddress_) return *serverAddress_;
    auto address = parseHost(info_);
    if (address) address->password = password(*address);
    serverAddress_ = address;
    return address;
}

std::optional<CURLClient::ServerAddress> CURLClient::parseHost(const OstraneInfo& info) {
    struct Scheme {
        const char* prefix;
        const char* name;
        const char* requestName;
        FTPFileReader::TLS tls;
        int port;
    };
    // One meaning of the FTP schemes for the whole library, the one players and curl share.
    static const Scheme ftpSchemes[] = {
        {"ftp://", "ftp", "ftp", FTPFileReader::TLS::none, 21},
        {"ftps://", "ftps", "ftps", FTPFileReader::TLS::implicit, 990},
        {"ftpes://", "ftpes", "ftp", FTPFileReader::TLS::explicit_, 21},
    };
    static const Scheme webSchemes[] = {
        {"http://", "http", "http", FTPFileReader::TLS::none, 80},
        {"https://", "https", "https", FTPFileReader::TLS::none, 443},
    };
    const bool ftp = info.type == OstraneType::ftp;
    Scheme scheme = ftp ? ftpSchemes[0] : webSchemes[0];
    std::string_view rest = info.host;
    bool written = false;
    for (const auto& s : ftp ? std::span<const Scheme>(ftpSchemes) : std::span<const Scheme>(webSchemes)) {
        if (startsWithNoCase(rest, s.prefix)) {
            scheme = s;
            rest.remove_prefix(std::string_view(s.prefix).size());
            written = true;
            break;
        }
    }
    // Another scheme is another protocol, not a host name.
    if (!written && rest.find("://") != std::string_view::npos) return std::nullopt;

    // scheme://[user[:password]@]host[:port][/path], the host a name, an address or an IPv6
    // literal (in brackets when a port follows).
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string path = platform::percentDecodedBytes(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    if (authority.find_first_of("?#") != std::string_view::npos) return std::nullopt;

    ServerAddress a;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userInfo = authority.substr(0, at);
        const auto colon = userInfo.find(':');
        const auto user = trimmedWhitespace(platform::percentDecodedBytes(userInfo.substr(0, colon)));
        if (!user.empty()) a.user = user;
        if (colon != std::string_view::npos) a.hostPassword = platform::percentDecodedBytes(userInfo.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
    } else if (const auto colon = authority.find(':');
               colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
        // One colon: a port. More: an IPv6 literal written without brackets, which has none.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;

    std::optional<int> explicitPort;
    if (info.port) {
        // The record's port field says more than a port written in the host.
        if (!OstraneInfo::isUsablePort(*info.port)) return std::nullopt;
        explicitPort = int(*info.port);
    } else if (!port.empty()) {
        int value = 0;
        const auto [stop, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || stop != port.data() + port.size() || !OstraneInfo::isUsablePort(value)) {
            return std::nullopt;
        }
        explicitPort = value;
    }
    std::string hostPort(host);
    if (host.find_first_of(":%") != std::string_view::npos) {
        // An IPv6 literal, its zone written "%" or "%25" alike.
        const auto literal = platform::IPv6Literal::read(host);
        if (!literal) return std::nullopt;
        a.host = literal->plain();
        hostPort = literal->urlHost();
    } else {
        a.host = std::string(host);
    }
    a.port = explicitPort.value_or(scheme.port);
    if (explicitPort) hostPort += ":" + std::to_string(*explicitPort);
    a.path = path;
    while (!a.path.empty() && a.path.back() == '/') a.path.pop_back();
    if (holdsCommandBreak(a.path)) return std::nullopt;
    const auto encodedPath = encodePath(a.path);
    a.base = std::string(scheme.name) + "://" + hostPort + encodedPath;
    a.requestBase = std::string(scheme.requestName) + "://" + hostPort + encodedPath;
    // The URL parser judges the host: no blanks, nothing a URL cannot carry.
    const auto url = platform::URL::parse(a.base);
    if (!url || !url->host() || *url->host() != a.host) return std::nullopt;
    a.tls = scheme.tls;
    // The record's user name field says more than a user written in the host.
    const auto user = trimmedWhitespace(info.username);
    if (!user.empty()) a.user = user;
    return a;
}

std::vector<CURLRequest::Option> CURLClient::requestOptions(const ServerAddress& address) const {
    std::vector<CURLRequest::Option> options;
    if (address.user) options.push_back(CURLRequest::userName(*address.user));
    if (address.password) options.push_back(CURLRequest::password(*address.password));
    options.push_back(CURLRequest::timeout(std::chrono::milliseconds(timeoutMilliseconds_.load())));
    if (address.tls != FTPFileReader::TLS::none) options.push_back(CURLRequest::useTLS(CURLRequest::TLS::required));
    return options;
}

std::optional<std::string> CURLClient::requestURL(const ServerAddress& address, const std::string& path,
                                                  bool isDirectory) {
    if (holdsCommandBreak(path)) return std::nullopt;
    // A file path ending in "/" would turn its download into a directory listing.
    if (!isDirectory && (path.empty() || path.back() == '/')) return std::nullopt;
    std::string url = address.requestBase + encodePath(path.empty() || path.front() != '/' ? "/" + path : path);
    if (isDirectory && url.back() != '/') url += '/';
    return url;
}

OstraneErrorRef CURLClient::listEach(const std::string& path, const LineSink& line, const AfterListing& after,
                                     const std::function<void()>& clear) {
    if (namesNothing(path)) return noSuchFile();
    const auto address = serverAddress();
    if (!address || !requestURL(*address, path, true)) return OstraneError::make(kInvalidAddress);
    auto [server, folder] = readerTarget(*address, path);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    OstraneErrorRef error;
    // On the connection that waits for a file, else on a new login kept afterwards in its place.
    auto session = takeIdle();
    for (bool waited = session != nullptr;; waited = false) {
        try {
            if (!session) session = FTPFileReader::logIn(server);
            // Lines are read as they arrive: only what the caller keeps of each stays.
            FTPListingLines lines;
            FTPFileReader::list(*session, folder, kMaxListingBytes,
                                [&](std::string_view bytes) { lines.add(bytes, line); });
            lines.finish(line);
            after(*session, folder);
            error = nullptr;
        } catch (const FTPFileReader::Refusal& e) {
            clear();
            error = OstraneError::make(e.what());
        } catch (const FTPFileReader::Failure& e) {
            clear();
            error = OstraneError::make(e.what());
            session.reset();
            // A connection that waited may have been ended by the server: once more on a new login.
            if (waited && !TransferActivity::exiting()) continue;
        }
        break;
    }
    if (session) keepIdle(std::move(session)).reset();
    return error;
}

CURLClient::Listing CURLClient::list(const std::string& path, const std::shared_ptr<OstraneDirectory>& parent,
                                     Links links) {
    Listing listing;
    listing.error = listEach(
        path,
        [&](std::string_view line) {
            if (auto child = ftpListingComponent(line, parent)) listing.entries.push_back(std::move(child));
        },
        [&](FTPFileReader::Session& session, const std::string& folder) {
            if (links != Links::resolve) return;
            for (const auto& entry : listing.entries) {
                if (auto link = std::dynamic_pointer_cast<OstraneSymbolicLink>(entry)) resolveLink(session, folder, link);
            }
        },
        [&] { listing.entries.clear(); });
    return listing;
}

OstraneErrorRef CURLClient::listFileNames(const std::string& path, const NameSink& sink) {
    // Names straight from the lines, without a tree, each handed over as its line arrives. Whether
    // a link counts is asked only once the listing is read, so the names from the first link on
    // wait for that, in order.
    std::vector<std::string> held;
    std::vector<std::size_t> links;
    return listEach(
        path,
        [&](std::string_view line) {
            const auto entry = ftpListingEntry(line);
            if (!entry || entry->kind == FTPListingEntry::Kind::directory) return;
            const bool link = entry->kind == FTPListingEntry::Kind::link;
            if (!link && held.empty()) {
                sink.add(entry->name);
                return;
            }
            if (link) links.push_back(held.size());
            held.emplace_back(entry->name);
        },
        [&](FTPFileReader::Session& session, const std::string& folder) {
            // A link counts as a file when the server gives a size through it, as a tree resolves it.
            auto link = links.begin();
            for (std::size_t i = 0; i < held.size(); ++i) {
                const auto& name = held[i];
                if (link != links.end() && *link == i) {
                    ++link;
                    if (!FTPFileReader::fileSize(session, folder.empty() ? name : folder + "/" + name)) continue;
                }
                sink.add(name);
            }
        },
        [&] {
            held.clear();
            links.clear();
            sink.restart();
        });
}

void CURLClient::resolveLink(FTPFileReader::Session& session, const std::string& folder,
                             const std::shared_ptr<OstraneSymbolicLink>& link) {
    // The server follows the link when asked through it, wherever the target lies in its own file
    // system, so the target stands at the link's own path: a file there plays, a folder lists.
    const std::string path = folder.empty() ? link->name() : folder + "/" + link->name();
    const auto parent = link->parent();
    if (const auto size = FTPFileReader::fileSize(session, path)) {
        link->setTarget(OstraneFile::make(link->name(), parent, *size));
        return;
    }
    // A link that leads nowhere keeps no target, so nobody lists into it.
    if (FTPFileReader::isFolder(session, path)) link->setTarget(OstraneDirectory::make(link->name(), parent));
}

template <class F>
auto CURLClient::onQueue(F&& work) -> decltype(work()) {
    // Called from a completion that already runs on the queue: it is ours already.
    if (queue_->isCurrent()) return work();
    return queue_->sync(std::forward<F>(work));
}

std::unique_ptr<FTPFileReader::Session> CURLClient::takeIdle() {
    std::lock_guard guard(mutex_);
    return std::move(idle_);
}

std::unique_ptr<FTPFileReader::Session> CURLClient::keepIdle(std::unique_ptr<FTPFileReader::Session> session) {
    std::lock_guard guard(mutex_);
    return std::exchange(idle_, std::move(session));
}

void CURLClient::login(LoginCompletion finish) {
    // On a thread of its own, so a caller waits only as long as it chooses (a handle's login limit);
    // callers that arrive meanwhile join the login under way.
    loginGate_.login(std::move(finish), [queue = logins_, weak = weak_from_this()](LoginGate::Finish done) {
        queue->async([weak, done] {
            auto self = weak.lock();
            if (!self) {
                done(releasedError());
                return;
            }
            auto error = self->logInAndList();
            self.reset();
            done(std::move(error));
        });
    });
}

OstraneErrorRef CURLClient::logInAndList() {
    auto address = serverAddress();
    if (!address) return OstraneError::make("Invalid url");
    // The password is read again at every login, so one corrected in the keychain after a
    // refused login is the one the next login uses.
    address->password = password(*address);
    {
        std::lock_guard guard(mutex_);
        if (serverAddress_ && *serverAddress_) (*serverAddress_)->password = address->password;
    }
    // A new login, with the password read now: the connection that waited for a file goes.
    takeIdle().reset();

    // The login's listing fills no tree: its directory goes when the login ends. Its connection
    // stays for the file that is likely opened next, and for later listings.
    const auto directory = OstraneDirectory::make(baseDir());
    auto listing = onQueue([&] { return list(directory->path(), directory, Links::leave); });
    std::optional<OstranePathComponent::Contents> listed;
    if (!listing.error) {
        sortByName(listing.entries);
        directory->setContents(listing.entries);
        listed = listing.entries;
    }
    Util::trace([listed] { return listed; }, "Ostrane/CURL/CURLClient", 44, "login(finish:)");
    // Connected only when the server took the login and listed the base directory.
    isConnected_.store(!listing.error);
    return listing.error;
}

void CURLClient::contents(std::shared_ptr<OstranePathComponent> of, ContentsCompletion finish) {
    auto directory = std::dynamic_pointer_cast<OstraneDirectory>(of);
    if (!directory) {
        finish(std::nullopt, nullptr);
        return;
    }
    queue_->async([weak = weak_from_this(), directory, finish = std::move(finish)] {
        auto self = weak.lock();
        if (!self) {
            finish(std::nullopt, releasedError());
            return;
        }
        if (auto cached = directory->contents()) {
            self.reset();
            finish(std::move(*cached), nullptr);
            return;
        }
        auto listing = self->list(directory->path(), directory, Links::resolve);
        self.reset();
        if (listing.error) {
            // Not listed stays not listed: the next request asks the server again.
            finish(std::nullopt, listing.error);
            return;
        }
        sortByName(listing.entries);
        directory->setContents(listing.entries);
        finish(std::move(listing.entries), nullptr);
    });
}

void CURLClient::contents(const std::string& dir, NamesCompletion finish) { gatheredNames(dir, std::move(finish)); }

void CURLClient::listNames(const std::string& dir, NameSink sink, ListingCompletion finish) {
    queue_->async([weak = weak_from_this(), dir, sink = std::move(sink), finish = std::move(finish)] {
        auto self = weak.lock();
        if (!self) {
            finish(releasedError());
            return;
        }
        auto error = self->listFileNames(dir, sink);
        self.reset();
        finish(std::move(error));
    });
}

void CURLClient::download(const std::string& file, const platform::URL& to, DownloadCompletion completion) {
    // Downloads take turns on a queue of their own: a listing, an open or a read never waits for one.
    downloads_->async([weak = weak_from_this(), file, to, completion = std::move(completion)] {
        auto self = weak.lock();
        if (self && namesNothing(file)) {
            self.reset();
            completion(noSuchFile());
            return;
        }
        const auto address = self ? self->serverAddress() : std::nullopt;
        if (address && !holdsCommandBreak(file) && (file.empty() || file.back() == '/')) {
            // The server would answer with the folder's listing, which is not the file asked for.
            self.reset();
            completion(folderError(file));
            return;
        }
        const auto url = address ? requestURL(*address, file, false) : std::nullopt;
        if (!url) {
            self.reset();
            completion(OstraneError::make(kInvalidAddress));
            return;
        }
        const auto destination = to.isFileURL() ? to.pathBytes() : std::string();
        if (destination.empty() || destination.back() == '/') {
            self.reset();
            completion(OstraneError::make("invalid destination"));
            return;
        }
        const auto options = self->requestOptions(*address);
        auto [server, path] = self->readerTarget(*address, file);
        auto idle = path.empty() ? nullptr : self->takeIdle();
        self.reset();
        TransferActivity activity;
        OstraneErrorRef error;
        // The file streams over a connection of its own, as an open file does: large reads straight
        // from the socket keep the link busy where curl hands over 16 KiB at a time. What cannot be
        // read so (no size: a folder, a missing file, a server without SIZE; a refused login) goes
        // through curl, whose answer says what is wrong.
        if (auto reader = directReader(server, path, std::move(idle))) {
            try {
                try {
                    fetchWhole(*reader, destination);
                } catch (const FTPFileReader::Stale&) {
                    // Replaced on the server while it came: once more from the start, as the file
                    // it is now, into a fresh file; a second change fails the download.
                    reader = directReader(server, path, nullptr);
                    if (!reader) throw;
                    fetchWhole(*reader, destination);
                }
            } catch (const std::exception& e) {
                error = errorOf(e, destination);
            }
            if (TransferActivity::exiting()) return;
            // The login, its transfer ended, waits for the next file.
            std::unique_ptr<FTPFileReader::Session> replaced;
            if (auto owner = weak.lock()) {
                if (auto session = reader->release()) replaced = owner->keepIdle(std::move(session));
            }
            reader.reset();
            replaced.reset();
            completion(error);
            return;
        }
        if (TransferActivity::exiting()) return;
        try {
            // Streamed beside the destination and moved into place when complete, replacing a file
            // there: a failed download leaves nothing behind and never a part of the file.
            platform::PlacementFile placement(destination);
            CURLRequest request(*url, options);
            // curl hands the body over in pieces of 16 KiB: gathered, they go out in large writes.
            std::vector<std::uint8_t> pending;
            pending.reserve(kDownloadWriteSize);
            request.perform([&](const std::uint8_t* bytes, std::size_t count) {
                if (pending.size() + count > kDownloadWriteSize && !pending.empty()) {
                    placement.write(pending.data(), pending.size());
                    pending.clear();
                }
                if (count >= kDownloadWriteSize) {
                    placement.write(bytes, count);
                } else {
                    pending.insert(pending.end(), bytes, bytes + count);
                }
                return true;
            });
            if (!pending.empty()) placement.write(pending.data(), pending.size());
            placement.place(true);
        } catch (const std::exception& e) {
            error = errorOf(e, destination);
            if (!isLocal(e) && isFolder(*address, file, options)) error = folderError(file);
        }
        // Nobody is left to hear of a download that the process's exit cut short.
        if (TransferActivity::exiting()) return;
        completion(error);
    });
}

bool CURLClient::isFolder(const ServerAddress& address, const std::string& path,
                          const std::vector<CURLRequest::Option>& options) {
    if (TransferActivity::exiting()) return false;
    const auto url = requestURL(address, path, true);
    if (!url) return false;
    try {
        // Changing into it is enough; nothing is listed.
        CURLRequest probe(*url, options);
        probe.addOption(CURLRequest::httpMethod(CURLRequest::HTTPMethod::head));
        probe.perform();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::pair<FTPFileReader::Server, std::string> CURLClient::readerTarget(const ServerAddress& address,
                                                                      const std::string& file) const {
    FTPFileReader::Server server;
    server.host = address.host;
    server.port = address.port;
    server.user = address.user;
    server.password = password(address);
    server.tls = address.tls;
    server.timeout = std::chrono::milliseconds(timeoutMilliseconds_.load());
    // Relative to the login's folder, as curl reads the path of an FTP URL.
    std::string path = address.path + (!file.empty() && file.front() == '/' ? file : "/" + file);
    path.erase(0, path.find_first_not_of('/'));
    return {std::move(server), std::move(path)};
}

std::shared_ptr<NetworkFileDescriptor> CURLClient::open(const std::string& file) {
    if (namesNothing(file)) return nullptr;
    const auto address = serverAddress();
    if (!address || !requestURL(*address, file, false)) return nullptr;
    auto [server, path] = readerTarget(*address, file);
    if (path.empty()) return nullptr;
    // On the caller's thread, over a connection of the file's own: nothing else of the client waits.
    try {
        auto reader = std::make_shared<FTPFileReader>(std::move(server), std::move(path), takeIdle());
        const auto size = reader->size();
        return std::make_shared<CURLClientFileDescriptor>(std::move(reader), size);
    } catch (const FTPFileReader::Failure& e) {
        // The caller gets no descriptor and no error: the trace is where the reason goes.
        Util::trace([reason = std::string(e.what())] { return reason; }, "Ostrane/CURL/CURLClient", __LINE__,
                    "open(file:)");
        return nullptr;
    }
}

std::optional<OstraneClient::Bytes> CURLClient::read(const std::shared_ptr<NetworkFileDescriptor>& file,
                                                     std::int64_t offset, std::ptrdiff_t size) {
    auto descriptor = std::dynamic_pointer_cast<CURLClientFileDescriptor>(file);
    if (!descriptor || size < 0 || offset < 0) return std::nullopt;
    if (offset > std::numeric_limits<std::int64_t>::max() - std::int64_t(size)) return std::nullopt;
    // On the caller's thread; reads of one file take turns, other files and listings do not wait.
    std::lock_guard guard(descriptor->mutex);
    if (!descriptor->handle) return std::nullopt;
    return descriptor->handle->read(offset, std::size_t(size));
}

std::optional<std::int64_t> CURLClient::fileSize(const std::shared_ptr<NetworkFileDescriptor>& file) {
    auto descriptor = std::dynamic_pointer_cast<CURLClientFileDescriptor>(file);
    if (!descriptor) return std::nullopt;
    return descriptor->size;
}

void CURLClient::close(const std::shared_ptr<NetworkFileDescriptor>& file) {
    auto descriptor = std::dynamic_pointer_cast<CURLClientFileDescriptor>(file);
    if (!descriptor) return;
    std::shared_ptr<FTPFileReader> reader;
    std::unique_ptr<FTPFileReader::Session> replaced;
    {
        std::lock_guard guard(descriptor->mutex);
        reader = std::exchange(descriptor->handle, nullptr);
        // A file read to its end, or not read, leaves its login to the next file.
        if (reader) {
            if (auto session = reader->release()) replaced = keepIdle(std::move(session));
        }
    }
    // Logged out outside the lock: a read of the file need not wait for the server's goodbye.
    reader.reset();
    replaced.reset();
}

std::optional<std::string> CURLClient::address(const platform::URL& of) {
    const auto address = serverAddress();
    if (!address) return std::nullopt;
    // The file's own bytes, encoded once: a name that is not UTF-8 stays the name it is.
    return address->base + encodePath(of.pathBytes());
}

std::optional<OstraneClient::UserPassword> CURLClient::userpassword(const platform::URL&) {
    // The login's own credentials, so the player logs in as the client does.
    if (const auto address = serverAddress()) return UserPassword{address->user, password(*address)};
    const auto user = trimmedWhitespace(info_.username);
    return UserPassword{user.empty() ? std::nullopt : std::optional<std::string>(user), info_.getPassword()};
}

std::optional<std::string> CURLClient::password(const ServerAddress& address) const {
    if (auto stored = info_.getPassword()) return stored;
    return address.hostPassword;
}

void CURLClient::data(const std::shared_ptr<OstranePathComponent>&, DataCompletion finish) {
    finish(std::nullopt, OstraneError::make("Reading a whole file is not supported for FTP servers"));
}

}  // namespace Ostrane
