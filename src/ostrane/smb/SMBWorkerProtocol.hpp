#pragma once
// What the library and its SMB worker program (one process per SMB session, see SMBWorker.hpp) say
// to each other over their socket pair.
//
// Every message is a frame: a 32-bit little-endian length, then that many bytes. A request begins
// with its Operation; the worker answers each request in order, except closeFile, which has no
// answer. An answer begins with a status byte: 0 and the operation's fields, or 1, an errno value
// and its English text; while a long request makes progress, frames of the one status byte 2 may
// come before its answer. Bytes read from a file travel through the shared buffer, not the socket;
// bytes downloaded go straight from the worker into the destination's descriptor, which travels
// with its request (SCM_RIGHTS).
//
// Both sides decode what the other sent with the functions below, and trust none of it: a frame
// that does not decode is a broken peer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrane::smbworker {

enum class Operation : std::uint8_t {
    // share, server, port (0: default), domain, user, password, timeout in ms, encrypted -> nothing
    connectShare = 1,
    // path -> count, then per entry: name, type (URLFileResourceType), has size, size
    listDirectory = 2,
    // path -> file number
    openFile = 3,
    // file number, offset, size (at most largestReadStep) -> count, then the pieces of the shared
    // buffer that hold the bytes, in order (at most two: the buffer is a ring)
    readFile = 4,
    // file number -> size
    sizeOfFile = 5,
    // file number; no answer
    closeFile = 6,
    // file number, with a descriptor open for writing attached -> nothing. The file's bytes are
    // copied there from now on; the descriptor closes with the file.
    setDestination = 7,
    // file number, offset, size (at most largestCopyStep) -> count of bytes written to the
    // destination at that offset (fewer only at the end of the file)
    copyToDestination = 8,
};

// The descriptors the worker finds open: its end of the socket pair, and the shared read buffer.
constexpr int socketDescriptor = 3;
constexpr int sharedBufferDescriptor = 4;
// The shared buffer: a ring the worker reads ahead into while the host takes what it asked for.
constexpr std::size_t sharedBufferSize = 32u << 20;
// One read request; larger reads are several requests. Half the ring, so that the worker can read
// the next request's bytes while the host copies the last one's.
constexpr std::uint32_t largestReadStep = 8u << 20;
// One turn of a download: long enough that a turn costs little, short enough that a stream of the
// same session waits little behind it.
constexpr std::uint32_t largestCopyStep = 32u << 20;
// Longer frames are a broken peer (a listing of a huge folder stays far below it).
constexpr std::uint32_t largestFrame = 256u << 20;

// Builds one frame.
class FrameWriter {
public:
    FrameWriter() : bytes_(4, 0) {}
    explicit FrameWriter(Operation operation) : FrameWriter() { u8(static_cast<std::uint8_t>(operation)); }

    FrameWriter& u8(std::uint8_t value);
    FrameWriter& u32(std::uint32_t value);
    FrameWriter& i64(std::int64_t value);
    FrameWriter& text(std::string_view value);
    // A u32 written later (a count known at the end): where it is.
    std::size_t placeholderU32();
    void fillU32(std::size_t at, std::uint32_t value);
    // The frame with its length filled in.
    std::vector<std::uint8_t>& frame();

private:
    std::vector<std::uint8_t> bytes_;
};

// Reads the fields of one frame body; any read past its end leaves the reader failed.
class FrameReader {
public:
    FrameReader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
    explicit FrameReader(const std::vector<std::uint8_t>& body) : FrameReader(body.data(), body.size()) {}

    std::uint8_t u8();
    std::uint32_t u32();
    std::int64_t i64();
    std::string text();
    bool failed() const { return failed_; }
    bool atEnd() const { return at_ == end_; }
    // Read to its end without a failure.
    bool complete() const { return !failed_ && at_ == end_; }

private:
    bool take(void* into, std::size_t count);

    const std::uint8_t* at_;
    const std::uint8_t* end_;
    bool failed_ = false;
};

// One request, as the host sends it and the worker reads it. Only the fields of its operation count.
struct Request {
    Operation operation = Operation::connectShare;
    // connectShare
    std::string share;
    std::string server;  // as written in a URL: a name, an IPv4 address or a bracketed IPv6 literal
    std::uint32_t port = 0;  // 0: the default
    std::string domain;
    std::string user;
    std::string password;
    std::int64_t timeoutMilliseconds = 0;
    bool encrypted = false;
    // listDirectory, openFile
    std::string path;
    // the other operations
    std::uint32_t file = 0;
    std::int64_t offset = 0;
    std::uint32_t size = 0;
};

// The whole frame of a request.
std::vector<std::uint8_t> encode(const Request& request);
// No value when the body is not exactly one request (unknown operation, missing or extra bytes, a
// step larger than its operation allows, a negative offset or time-out).
std::optional<Request> decodeRequest(const std::uint8_t* body, std::size_t size);

// An answer's status: its fields, or the worker's failure.
struct Answer {
    bool failed = false;
    int code = 0;      // errno value, when failed
    std::string text;  // English text, when failed
    std::vector<std::uint8_t> fields;
};
std::vector<std::uint8_t> encodeFailure(int code, const std::string& text);
// The frame a worker sends, before a request's answer, each time it finds that the server has sent
// more bytes while the request is under way: the host's wait for the answer starts over.
std::vector<std::uint8_t> progressFrame();
bool isProgress(const std::uint8_t* body, std::size_t size);
// No value when the body is no answer.
std::optional<Answer> decodeAnswer(const std::uint8_t* body, std::size_t size);

struct ListedEntry {
    std::string name;
    std::uint8_t type = 0;  // a URLFileResourceType
    std::optional<std::int64_t> size;
    bool operator==(const ListedEntry&) const = default;
};
// Writes a listing's entries into an answer as they come, without holding them anywhere else.
class ListingWriter {
public:
    explicit ListingWriter(FrameWriter& answer);
    void add(std::string_view name, std::uint8_t type, std::optional<std::int64_t> size);
    // Fills in the count; the answer is whole after it.
    void finish();

private:
    FrameWriter& answer_;
    const std::size_t countAt_;
    std::uint32_t count_ = 0;
};
void encodeListing(FrameWriter& answer, const std::vector<ListedEntry>& entries);
// Hands each entry to `each` as it is read: the count, or no value when the fields are no listing
// (entries handed out before the fault was found are then worth nothing).
std::optional<std::size_t> decodeListing(const std::vector<std::uint8_t>& fields,
                                         const std::function<void(ListedEntry&&)>& each);
std::optional<std::vector<ListedEntry>> decodeListing(const std::vector<std::uint8_t>& fields);
// The count a listing's fields claim, as far as their size allows: room to reserve for its entries.
std::size_t listingCapacity(const std::vector<std::uint8_t>& fields);

// Where the answered bytes of a read are: pieces of the shared buffer, in file order.
struct Piece {
    std::uint32_t at = 0;
    std::uint32_t length = 0;
    bool operator==(const Piece&) const = default;
};
struct ReadAnswer {
    std::uint32_t count = 0;
    std::vector<Piece> pieces;
};
void encodeReadAnswer(FrameWriter& answer, const ReadAnswer& read);
// No value unless the pieces lie inside the shared buffer and add up to a count of at most `asked`.
std::optional<ReadAnswer> decodeReadAnswer(const std::vector<std::uint8_t>& fields, std::uint32_t asked);

// Writes all of `data` to a socket: no SIGPIPE, retried on EINTR. False when the peer is gone.
bool sendAll(int fd, const void* data, std::size_t size);
// The same with a descriptor attached to the first byte.
bool sendAllWithDescriptor(int fd, const void* data, std::size_t size, int attached);

// How one side waits for the other's next frame. A sleep and its wake-up cost tens of microseconds
// (more on a virtual machine), on each side of every request, so a side first looks again and again
// for a while; but only while the other's last frame came within that while, so that a slow server
// or an idle host costs no spinning.
class PeerWait {
public:
    static constexpr std::chrono::microseconds awake{200};
    // The frame is awaited from now on.
    void begin() { since_ = std::chrono::steady_clock::now(); }
    // Whether to look again at once rather than sleep until the frame comes.
    bool stayAwake() const { return quick_ && std::chrono::steady_clock::now() - since_ < awake; }
    // The frame came.
    void end() { quick_ = std::chrono::steady_clock::now() - since_ < awake; }

private:
    std::chrono::steady_clock::time_point since_;
    bool quick_ = false;
};

// The length field of a frame header.
std::uint32_t frameLength(const std::uint8_t header[4]);
// A length a frame may have.
inline bool usableFrameLength(std::uint32_t length) { return length != 0 && length <= largestFrame; }

// The server as libsmbclient's URLs take it. libsmbclient reads no bracketed IPv6 literal, but it
// reaches one written as a name under ipv6-literal.net: "[::1]" -> "0--1.ipv6-literal.net",
// "[fe80::1%25eth0]" -> "fe80--1seth0.ipv6-literal.net", a zone written as an index by its
// interface's name. Names and IPv4 addresses stay as they are; no value for a bracketed text that
// is no IPv6 literal.
std::optional<std::string> serverForURL(const std::string& server);

// What a request that got no answer within its time-out says, as the other clients say it.
inline constexpr const char* requestTimedOut = "The request timed out.";

// The English text of an errno value as the user sees it: the words the other clients use where
// they say the same ("Access denied"), else the system's.
std::string failureText(int code);

}  // namespace Ostrane::smbworker
