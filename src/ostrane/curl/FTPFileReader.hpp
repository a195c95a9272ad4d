#pragma once
// Ranged reads of one FTP file over a control connection of its own, kept for the life of the
// open file: one login, then one transfer (REST once, RETR) that serves every read in order from
// where the last one stopped. A read elsewhere closes the data connection and starts another at the
// new offset on the same control connection. The socket buffers are the read-ahead: the server
// runs a few MiB ahead at most and is held back by the transport while nobody reads.
//
// libcurl is not used here: it closes the control connection after every transfer it does not read
// to the end, so each seek would cost a login.
//
// A Session is a logged-in control connection that no file holds: a client's login makes one (and
// lists its folder on it), a file closed after its last transfer leaves one, and the next file
// opened or downloaded takes it, so a login followed by a stream logs in once. One that went stale
// while it waited is replaced by a new login.
//
// Every transfer but the first of an open file opens the path anew (a seek, a resume after a lost
// connection), so it first proves that the path still names the file that was opened: the size and
// modification time the server gave at open (SIZE, MDTM) are asked again and must be the same. On a
// new connection only both prove it; a server that gives no modification time can then not be
// trusted. A file that changed fails its reads as Stale from then on: its bytes are never spliced
// with another file's.
//
// Not thread-safe: the caller serialises the reads of one file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;

namespace Ostrane {

class FTPFileReader {
    class Connection;

public:
    enum class TLS { none, implicit, explicit_ };
    struct Server {
        std::string host;  // a name or an address, without brackets; a zone after "%"
        int port = 21;
        std::optional<std::string> user;  // "anonymous" when absent
        std::optional<std::string> password;
        TLS tls = TLS::none;
        std::chrono::milliseconds timeout{60'000};  // bounds every wait
    };
    /// What went wrong, for the caller's own error.
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    /// The server refused a command: a session it came from is still good, in the login's folder.
    class Refusal : public Failure {
    public:
        using Failure::Failure;
    };
    /// The path no longer names the file that was opened (or that can no longer be proven).
    class Stale : public Failure {
    public:
        using Failure::Failure;
    };

    class Session {
    public:
        /// Logs out.
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

    private:
        friend class FTPFileReader;
        Session() = default;
        std::unique_ptr<Connection> control_;
        std::shared_ptr<ssl_ctx_st> context_;  // TLS set-up shared by the control and data connections
        std::chrono::milliseconds timeout_{60'000};
        std::string peerName_;  // the name a certificate must give
        bool tls_ = false;
        std::optional<std::string> home_;  // the login's folder, once asked
        // Each command is a round trip: REST is sent only when a transfer starts elsewhere than at
        // 0, or when an earlier REST may still stand.
        bool restartPending_ = false;
    };

    /// Logs in; throws Failure when the server cannot be reached, trusted or refuses the login.
    static std::unique_ptr<Session> logIn(const Server& server);
    /// Receives a listing's bytes as they arrive.
    using ListingSink = std::function<void(std::string_view bytes)>;
    /// What LIST answers for `folder` (relative to the login's folder; empty for that folder), at
    /// most `limit` bytes, handed to `sink` piece by piece as it arrives (a reply that fails
    /// afterwards still throws). Paths below are relative to the login's folder and hold no line
    /// break.
    static void list(Session& session, const std::string& folder, std::size_t limit, const ListingSink& sink);
    /// The size the server gives for `path`; none when it gives none (a folder, a missing file).
    static std::optional<std::int64_t> fileSize(Session& session, const std::string& path);
    /// Whether the server lets one change into `path`.
    static bool isFolder(Session& session, const std::string& path);
    // These three throw Refusal when the server refuses (the session stays good) and Failure when
    // the session is of no further use.

    /// Logs in, or takes `session` (made for the same server) when it is still good, and asks the
    /// file's size; throws Failure when the server refuses either (a folder has no size). `path`
    /// is relative to the login's folder and holds no line break.
    FTPFileReader(Server server, std::string path, std::unique_ptr<Session> session = nullptr);
    ~FTPFileReader();
    FTPFileReader(const FTPFileReader&) = delete;
    FTPFileReader& operator=(const FTPFileReader&) = delete;

    std::int64_t size() const { return size_; }
    /// Exactly min(size, end of file - offset) bytes from `offset` (none at or past the end), or no
    /// value when they could not all be read. `offset` >= 0.
    std::optional<std::vector<std::uint8_t>> read(std::int64_t offset, std::size_t size);
    /// The same into `into`, which holds `size` bytes: the count read, or no value.
    std::optional<std::size_t> read(std::int64_t offset, std::uint8_t* into, std::size_t size);

    /// Why the last read that gave no value failed.
    const std::string& lastFailure() const { return lastFailure_; }
    /// Whether the path was found to name another file than the one opened: every read fails.
    bool isStale() const { return stale_; }

    /// Logins made so far, a taken session not counted (for tests of connection reuse).
    int logins() const { return logins_; }

    /// The control connection when no transfer is under way on it, for another file to take; the
    /// reader logs in again if it reads afterwards.
    std::unique_ptr<Session> release();

private:
    /// A passive data connection, made before the command that uses it.
    static std::unique_ptr<Connection> openData(Session& session);
    /// TLS on the data connection once the server has accepted its command.
    static void protectData(Session& session, Connection& data);
    /// Into `folder`; false when the server refuses. Leave with leaveFolder.
    static bool enterFolder(Session& session, const std::string& folder);
    static void leaveFolder(Session& session);
    void connect();
    /// Throws Stale unless the path still names the file opened.
    void proveIdentity();
    void startTransfer(std::int64_t offset);
    void endTransfer();
    void drop();
    bool fill(std::uint8_t* into, std::size_t count);

    const Server server_;
    const std::string path_;
    std::int64_t size_ = 0;
    std::optional<std::string> modified_;  // MDTM's answer at open, when the server gives one
    bool opening_ = true;  // the next transfer is the first, on the connection that took the identity
    bool reconnected_ = false;  // logged in again since the identity was last proven
    bool stale_ = false;
    int logins_ = 0;
    std::unique_ptr<Session> session_;
    std::unique_ptr<Connection> data_;
    std::int64_t position_ = 0;  // the offset of the next byte of the data connection
    std::string lastFailure_ = "The transfer failed";
};

}  // namespace Ostrane
