#pragma once
// The client of FTP server records. Listings (the login's too) run on the client's serial queue;
// downloads take turns on a queue of their own; a login runs on a thread of its own; open and read
// run on the caller's thread, each open file over its own connection. So no request waits for a
// download, and a caller waits for a login only as long as it chooses. Listings
// and open files go over control connections of the client's own (FTPFileReader): the login logs
// in and lists its folder on one, which then waits for the next listing or the next file opened or
// downloaded, and a file closed after its last transfer leaves its own in that place (one waits at
// most; one the server ended meanwhile is replaced by a new login). So a login followed by a
// stream or a download logs in once, and browsing keeps one login. An open file keeps its
// connection and one transfer for reads in order. Listing lines are read with
// parse_ftp_list_line. Downloads of what has no size go through curl.
//
// The host is read once, as [scheme://][user[:password]@]host[:port][/path], and every path of
// the client (listings, downloads, open files, addresses) uses that one reading. The scheme is one
// of FTP (any letter case): "ftp://" plain, the default; "ftps://" implicit TLS (TLS from the
// first byte, port 990 by default); "ftpes://" explicit TLS (AUTH TLS on the usual port). The host
// is a name, an address or an IPv6 literal ("::1", or "[::1]" when a port follows), which may
// carry a zone ("fe80::1%eth0", "[fe80::1%25eth0]"; IPv6Zone.hpp). The record's port and user
// name fields, when set, win over a port and a user written in the host; a password written
// there is used only when the keychain holds none. With TLS the control and data
// connections are protected, 1.2 or later, and the certificate and host name verified as curl does
// it, for listings, downloads and open files alike; the connection fails rather than fall back to
// plain text. address(of:) hands out the same scheme.
//
// The user name is read when the server address is first needed, the keychain password then and
// again at every login; both go as commands or curl options: no URL the client builds, traces or reports
// carries them.
// FTP media are not streamed through the client's handle: the host plays them from address(of:).
#include "ostrane/LoginGate.hpp"
#include "ostrane/NetworkFileDescriptor.hpp"
#include "ostrane/OstraneClient.hpp"
#include "ostrane/curl/CURLRequest.hpp"
#include "ostrane/curl/FTPFileReader.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class DispatchQueue;
}

namespace Ostrane {

class CURLClientFileDescriptor final : public NetworkFileDescriptor {
public:
    CURLClientFileDescriptor(std::shared_ptr<FTPFileReader> handle, std::int64_t size)
        : handle(std::move(handle)), size(size) {}

    /// The file's own connection, logged in by open(file:), reused by every read of the file;
    /// none once closed.
    std::shared_ptr<FTPFileReader> handle;
    const std::int64_t size;
    /// Guards `handle`: reads of one file take turns.
    std::mutex mutex;
};

class CURLClient final : public OstraneClient, public std::enable_shared_from_this<CURLClient> {
public:
    using DataCompletion = std::function<void(std::optional<Bytes>, OstraneErrorRef)>;

    explicit CURLClient(OstraneInfo info);
    static std::shared_ptr<CURLClient> make(const OstraneInfo& info) { return std::make_shared<CURLClient>(info); }
    ~CURLClient() override;

    const OstraneInfo& info() const override { return info_; }
    /// The record's baseDir, or "/".
    std::string baseDir() const override;
    std::shared_ptr<OstraneDirectory> baseDirItem() override;
    void setBaseDirItem(std::shared_ptr<OstraneDirectory> item);

    /// Logs in and lists baseDir on a connection kept for the next file opened or downloaded, on a
    /// thread of the client's own; a caller arriving meanwhile joins the login under way. `finish`
    /// is called on that thread (not before returning: a caller bounds its own wait).
    void login(LoginCompletion finish) override;
    /// A login's listing has succeeded.
    bool isConnected() const override { return isConnected_.load(); }

    void contents(std::shared_ptr<OstranePathComponent> of, ContentsCompletion finish) override;
    void contents(const std::string& dir, NamesCompletion finish) override;
    void listNames(const std::string& dir, NameSink sink, ListingCompletion finish) override;
    /// Streams into a temporary file beside `to`, renamed into place when complete; over a
    /// connection of the file's own, as an open file reads, or through curl for what has no size.
    void download(const std::string& file, const platform::URL& to, DownloadCompletion completion) override;

    /// Logs in on a connection of the file's own and asks its size; no descriptor when the server
    /// reports no size (a folder, a missing file) or cannot be reached or trusted; a trace line
    /// then says why.
    std::shared_ptr<NetworkFileDescriptor> open(const std::string& file) override;
    /// Exactly `size` bytes from `offset`, fewer only at the end of the file, none at or past it
    /// (and none for a size of 0); no value for a negative offset or size, on failure, or after close.
    std::optional<Bytes> read(const std::shared_ptr<NetworkFileDescriptor>& file, std::int64_t offset,
                              std::ptrdiff_t size) override;
    std::optional<std::int64_t> fileSize(const std::shared_ptr<NetworkFileDescriptor>& file) override;
    /// Ends the file's transfer; its connection, when no transfer was under way, waits for the next file.
    void close(const std::shared_ptr<NetworkFileDescriptor>& file) override;

    /// The server address without credentials (its scheme saying which TLS the client uses)
    /// followed by the bytes of the URL's path, percent-encoded once.
    std::optional<std::string> address(const platform::URL& of) override;
    /// The user name and password the client logs in with: the trimmed user name (none when empty)
    /// or the one written in the host, and the record's keychain password.
    std::optional<UserPassword> userpassword(const platform::URL& of) override;

    /// Reading a whole file at once is not offered: `finish` gets an error.
    void data(const std::shared_ptr<OstranePathComponent>& of, DataCompletion finish);

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    /// Where downloads take turns.
    const std::shared_ptr<platform::DispatchQueue>& downloadQueue() const { return downloads_; }
    /// Bounds each wait of a request (connect, every reply, every stall of a transfer); default
    /// 60 s; applies to requests made afterwards.
    void setTimeout(std::chrono::milliseconds timeout) { timeoutMilliseconds_.store(timeout.count()); }

private:
    struct ServerAddress {
        std::string base;  // scheme://host[:port][/path], no credentials, no final "/"
        std::string requestBase;  // the same as curl reads it ("ftpes" goes as "ftp" with TLS required)
        std::string host;  // without brackets; a zone after "%"
        int port = 21;
        std::string path;  // the base path's bytes, no final "/"
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::optional<std::string> hostPassword;  // written in the host
        FTPFileReader::TLS tls = FTPFileReader::TLS::none;
    };
    struct Listing {
        OstranePathComponent::Contents entries;
        OstraneErrorRef error;
    };

    std::optional<ServerAddress> serverAddress();
    /// The login's steps, on the login queue.
    OstraneErrorRef logInAndList();
    /// The record's host read once, with its fields; none when it names no server.
    static std::optional<ServerAddress> parseHost(const OstraneInfo& info);
    /// The server and path an FTPFileReader reads `file` from (an empty path names no file).
    std::pair<FTPFileReader::Server, std::string> readerTarget(const ServerAddress& address,
                                                               const std::string& file) const;
    /// The keychain's password, else the one written in the host.
    std::optional<std::string> password(const ServerAddress& address) const;
    std::vector<platform::CURLRequest::Option> requestOptions(const ServerAddress& address) const;
    /// The URL curl is given for a path (FTPS goes as ftp:// with TLS demanded).
    static std::optional<std::string> requestURL(const ServerAddress& address, const std::string& path,
                                                 bool isDirectory);
    /// Whether `path` names a folder on the server (the server lets one change into it).
    static bool isFolder(const ServerAddress& address, const std::string& path,
                         const std::vector<platform::CURLRequest::Option>& options);
    using LineSink = std::function<void(std::string_view line)>;
    using AfterListing = std::function<void(FTPFileReader::Session& session, const std::string& folder)>;
    /// One directory listing with the session, each line handed to `line` as it arrives, then
    /// `after` on the same session; `clear` drops what the lines gave when the listing fails.
    /// Runs on the queue.
    OstraneErrorRef listEach(const std::string& path, const LineSink& line, const AfterListing& after,
                             const std::function<void()>& clear);
    /// The names of the files in `path` (links that lead to a file count) to `sink`, in the server's
    /// order; the error when it cannot be listed. Runs on the queue.
    OstraneErrorRef listFileNames(const std::string& path, const NameSink& sink);
    enum class Links { leave, resolve };
    /// One directory listing with the session; runs on the queue. Resolving asks the server what
    /// each link leads to.
    Listing list(const std::string& path, const std::shared_ptr<OstraneDirectory>& parent, Links links);
    /// Gives the link a target of the kind the server finds through it; none when it leads nowhere.
    void resolveLink(FTPFileReader::Session& session, const std::string& folder,
                     const std::shared_ptr<OstraneSymbolicLink>& link);
    template <class F>
    auto onQueue(F&& work) -> decltype(work());
    /// The logged-in connection that waits for a file, if any; the caller owns it.
    std::unique_ptr<FTPFileReader::Session> takeIdle();
    /// Keeps `session` for the next file; the one it replaces is logged out by the caller.
    std::unique_ptr<FTPFileReader::Session> keepIdle(std::unique_ptr<FTPFileReader::Session> session);

    const OstraneInfo info_;
    std::atomic<bool> isConnected_{false};
    std::atomic<std::int64_t> timeoutMilliseconds_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::DispatchQueue> downloads_;
    const std::shared_ptr<platform::DispatchQueue> logins_;
    LoginGate loginGate_;

    mutable std::mutex mutex_;  // guards the three below
    std::shared_ptr<OstraneDirectory> baseDirItem_;
    std::optional<std::optional<ServerAddress>> serverAddress_;
    /// The logged-in connection that no file holds: listings run on it, the next file takes it.
    std::unique_ptr<FTPFileReader::Session> idle_;
};

}  // namespace Ostrane
