#pragma once
// The libsmbclient side of one SMB session, inside the worker program: one context, one share,
// the files opened on it, and the read-ahead of a file read in order.
//
// libsmbclient is not thread-safe: its calls take turns under one lock. The thread that serves the
// host makes a request's calls itself (no hand-over to wait for), and answers reads of what the ring
// holds, or is about to, without the lock; a reader thread reads ahead of a stream, one piece per
// turn, and gives way to a request between pieces. So a stream's answers never wait for the
// network while the reader keeps it busy.
//
// A blocking libsmbclient read leaves the link idle for a round trip between pieces, and the library
// keeps one global state, so two threads may not call it at once even on contexts of their own. A
// far stream therefore also reads on a second connection, made by the worker program started again
// with the same shared ring, which reads the pieces it is asked for into it. Each connection takes the next piece as soon as it is free,
// never waiting for the other's: one piece's reply is on the link while the other's request is on
// its way.
#include "ostrane/smb/SMBWorkerProtocol.hpp"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <libsmbclient.h>

namespace Ostrane::smbworker {

// A failure to answer: an errno value and the English text the user will see.
struct Failure {
    int code;
    std::string text;
    static Failure fromErrno(int code);
};

using ConnectRequest = Request;

class WorkerSession {
public:
    // `ring` is the shared buffer (sharedBufferSize bytes) that read answers point into, mapped
    // twice in a row (2 * sharedBufferSize bytes).
    explicit WorkerSession(std::uint8_t* ring) : ring_(ring) {}
    ~WorkerSession();
    WorkerSession(const WorkerSession&) = delete;
    WorkerSession& operator=(const WorkerSession&) = delete;

    // Runs `job`, which calls libsmbclient, once the read-ahead has finished its piece.
    void withLibrary(const std::function<void()>& job);
    // The read-ahead's loop; never returns.
    [[noreturn]] void runReader();
    // The loop of the second connection's read-ahead (far streams only); never returns.
    [[noreturn]] void runSecond();
    // The second connection's program: takes the login from `socket`, logs in on a connection of its
    // own, and reads into the ring what the worker asks for there; ends when the worker does.
    [[noreturn]] void serveSecond(int socket);

    // Answers a read from the ring when it holds the bytes, or will once the read-ahead under way
    // brings them: no value when the reader must read them (read()). Any thread.
    std::optional<ReadAnswer> readFromRing(std::uint32_t file, std::int64_t offset, std::uint32_t size);

    // Within withLibrary() only; each throws Failure. After a failure of the connection, the next
    // call begins on a new one.
    void connect(ConnectRequest request);
    // Writes the folder's entries (without "." and "..") into `answer` as a listing.
    void list(const std::string& path, FrameWriter& answer);
    std::uint32_t open(const std::string& path);
    // Up to `size` (at most largestReadStep) bytes from `offset`, in the ring: all of them, or fewer
    // only at the end of the file. They stay where they are until the next request. The server is
    // never asked past the end of the file as last known (a read beyond it looks the size up again).
    ReadAnswer read(std::uint32_t file, std::int64_t offset, std::uint32_t size);
    std::int64_t size(std::uint32_t file);
    // Takes `descriptor` (closed on every path).
    void setDestination(std::uint32_t file, int descriptor);
    // Copies up to `size` bytes from `offset` into the file's destination at the same offset; fewer
    // only at the end of the file.
    std::int64_t copy(std::uint32_t file, std::int64_t offset, std::uint32_t size);
    void close(std::uint32_t file);

private:
    // What tells one file from another at the same path: a file replaced there (written beside it
    // and renamed into place) has another id, or, where the file system gave the new file the old
    // one's number again (or the server gives no id and libsmbclient makes one up from the path),
    // another modification time. Samba tells the time a file had at open through that open handle,
    // so a file written in place also shows another time only on a new one.
    struct Identity {
        ino_t id = 0;
        timespec modified{};
        bool operator==(const Identity& other) const {
            return id == other.id && modified.tv_sec == other.modified.tv_sec &&
                   modified.tv_nsec == other.modified.tv_nsec;
        }
    };
    struct File {
        std::string path;
        SMBCFILE* handle = nullptr;  // none after a new connection, until the file is used again
        std::int64_t size = -1;      // as last looked up, or where a read found the end; -1: unknown
        int destination = -1;
        bool opened = false;              // a handle of it was opened: any later one must prove its identity
        std::optional<Identity> identity; // as the server told it at open
        bool stale = false;               // opened again, it was another file: it fails from then on
        bool shrank = false;              // a read found it shorter: written in place since its identity was taken
        bool sizeFromOpen = false;        // size was looked up by the open, and not asked for since
    };
    static void authenticate(SMBCCTX* c, const char* server, const char* share, char* workgroup, int workgroupLength,
                             char* user, int userLength, char* password, int passwordLength);
    // libsmbclient asks it whether a connection is still there before each call that names a path.
    static int checkServer(SMBCCTX* c, SMBCSRV* server);
    // The server answered a call just now.
    void heard();
    void makeContext();
    // Lets the connection go, with every handle on it.
    void dropContext();
    void openShare(const std::string& share);
    // A new connection, when the last one failed.
    void renewIfBroken();
    // Marks the connection unusable: `code` is the errno value it failed with, 0 when it may be.
    void breakConnection(int code);
    void setBroken(bool broken);
    // The failure of a call that leaves the connection unusable.
    Failure broken(int code);
    // The failure of a listing that failed with `code` after `took`.
    Failure listingFailure(int code, std::chrono::steady_clock::duration took);
    std::string shareURL(const std::string& path) const;
    File& fileNumbered(std::uint32_t file);
    // The file's handle on the current connection. Opened again after a new connection, it must be
    // the file first opened, else the file goes stale (ESTALE, now and on every later call).
    SMBCFILE* handleOf(File& file);
    // libsmbclient's fstat, which asks the server: its time tells the round trip.
    int fileStatus(SMBCFILE* handle, struct stat& status);
    // The bytes of one libsmbclient read, as far as the round trip asks.
    std::int64_t readPiece() const;
    // Forgets what the ring holds of `file`, and fails.
    [[noreturn]] void goStale(File& file);
    // The file's size, looked up on the server when unknown or when `lookAgain`.
    std::int64_t sizeOf(File& file, bool lookAgain);
    // Reads one piece of [from, to) of the cached file into the ring; false at the end of the file.
    bool fillPiece(File& file, std::int64_t from, std::int64_t to);
    // Reads one piece ahead of a stream.
    void readAhead();
    // With mutex_ held.
    bool canReadAhead() const;
    // With mutex_ held: the second connection may take the next piece.
    bool canReadSecond() const;
    // With mutex_ held: bytes are on their way into the ring, or the read-ahead will ask for them.
    bool coming() const;
    // With mutex_ held: end_ moves over the finished pieces that now follow it.
    void absorb();
    // Starts the second connection's process, a copy of this one that reads into the same ring.
    void startSecond();
    void stopSecond();
    // Has the second connection read [from, from + length) of the file at `path`, which must be the
    // one of `identity`, into the ring at `at`: the count, or -1.
    std::int64_t askSecond(const std::string& path, const Identity& identity, std::int64_t from, std::int64_t length,
                           std::int64_t at);
    void answered(std::int64_t offset, std::uint32_t size, std::int64_t count);
    ReadAnswer answerAt(std::int64_t offset, std::int64_t count) const;
    // Reads `size` bytes at `offset`, within the file's known size: fewer only where the file has
    // shrunk, which then becomes its size.
    std::int64_t readAt(File& file, std::int64_t offset, std::uint8_t* into, std::int64_t size);

    std::uint8_t* const ring_;
    std::mutex library_;  // held by whoever calls libsmbclient; taken before mutex_
    std::mutex mutex_;    // guards the ring's state and waiting_
    std::condition_variable changed_;          // the ring grew, or the read-ahead stopped
    std::condition_variable readAheadWanted_;  // the read-ahead has something to do
    int waiting_ = 0;     // requests waiting for the library: no new read-ahead piece meanwhile
    // What the ring holds: [start_, end_) of file number cached_ (0: none), byte o at (o - base_) % size.
    std::uint32_t cached_ = 0;
    std::int64_t base_ = 0;
    std::int64_t start_ = 0;
    std::int64_t end_ = 0;
    std::int64_t answered_ = 0;  // the start of the last answer, which the host may be copying
    bool sequential_ = false;    // the cached file is read in order: read ahead
    bool atEnd_ = false;         // end_ is the end of the file, as far as it is known
    std::int64_t lastEnd_ = -1;  // where the last read of the cached file ended
    std::int64_t piece_ = 4 << 20;  // the read-ahead's next piece, as the round trip and the link ask
    std::vector<std::uint8_t> copyBuffers_[2];
    // A piece of the ring that a connection reads: [from, to), finished once `got` is known.
    struct Piece {
        std::int64_t from = 0;
        std::int64_t to = 0;
        std::int64_t got = -1;
        bool inFlight = false;
        bool busy() const { return inFlight || got >= 0; }
    };
    Piece own_;      // this connection's
    Piece second_;   // the second connection's
    std::int64_t claimed_ = 0;   // the end of what the ring holds or pieces under way bring (>= end_)
    bool hole_ = false;          // a piece failed or came short: nothing after it joins, no new piece
    bool requestRunning_ = false;  // a request has the library: it may start the ring over
    bool secondOff_ = false;       // the second connection failed: none until this one is renewed
    std::condition_variable secondWanted_;
    std::optional<ConnectRequest> login_;  // the session's login, password included
    std::uint64_t logins_ = 0;              // how many there were
    std::uint64_t secondLogin_ = 0;         // the one the second connection logged in with
    // The cached file as the second connection needs it (files_ is the serving thread's).
    std::string cachedPath_;
    std::optional<Identity> cachedIdentity_;
    std::int64_t cachedSize_ = 0;
    pid_t secondProcess_ = -1;  // the second connection's thread alone touches these two
    int secondSocket_ = -1;

    SMBCCTX* context_ = nullptr;
    smbc_check_server_fn libraryCheck_ = nullptr;  // libsmbclient's own, which asks the server
    std::optional<std::chrono::steady_clock::time_point> heard_;  // the server's last answer on this context
    std::chrono::steady_clock::duration roundTrip_ = std::chrono::steady_clock::duration::max();  // the shortest seen
    double pieceRate_ = 0;  // bytes per second of the last read
    double linkRate_ = 0;   // bytes per second of the link, the round trip taken off; 0: not known
    bool broken_ = false;    // the connection failed: the next call makes a new one; written under mutex_ too
    int brokenBy_ = 0;       // the errno value it failed with
    std::uint32_t port_ = 0;
    std::int64_t timeoutMilliseconds_ = 0;
    bool encrypted_ = false;
    std::string server_;
    std::string domain_;
    std::string user_;
    std::string password_;
    std::string share_;
    bool shareConnected_ = false;
    std::map<std::uint32_t, File> files_;
    std::uint32_t nextFile_ = 1;
};

// Percent-encodes what libsmbclient would otherwise read as URL syntax ("?", "%", "#", ...).
std::string encodePath(const std::string& path);

}  // namespace Ostrane::smbworker
