/*
 * Encodes and decodes the frames passed between the host and the SMB worker; each frame is a
 * four-byte little-endian length followed by its body. FrameWriter appends fields (a byte,
 * little-endian u32 and i64, and length-prefixed text), and frame() stamps the length last.
 * FrameReader reads fields in the same order and keeps a sticky failure flag, so a short body
 * gives zeros and a failed reader instead of reading past the end. A request body starts with an
 * operation byte and an answer body with a status byte (0 success, 1 failure, 2 progress).
 * Listings and read answers go inside success bodies; a read answer's pieces point into the shared
 * buffer.
 */
#include "ostrane/smb/SMBWorkerProtocol.hpp"

#include "platform/net/IPv6Zone.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <system_error>

namespace Ostrane::smbworker {

FrameWriter& FrameWriter::u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

namespace {

// Little-endian, whatever the machine's order.
template <class Unsigned>
void putLittleEndian(std::uint8_t* at, Unsigned value) {
    // Byte i holds bits 8i to 8i+7, so 0x01020304 is written as 04 03 02 01.
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

FrameWriter& FrameWriter::u32(std::uint32_t value) {
    const auto at = bytes_.size();
    bytes_.resize(at + 4);
    putLittleEndian(bytes_.data() + at, value);
    return *this;
}

FrameWriter& FrameWriter::i64(std::int64_t value) {
    const auto at = bytes_.size();
    bytes_.resize(at + 8);
    putLittleEndian(bytes_.data() + at, static_cast<std::uint64_t>(value));
    return *this;
}

FrameWriter& FrameWriter::text(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
}

// Returns the offset of a zeroed u32 that fillU32 overwrites later, once the value is known (a
// listing's entry count).
std::size_t FrameWriter::placeholderU32() {
    const auto at = bytes_.size();
    u32(0);
    return at;
}

// An offset with fewer than four bytes after it is ignored, so a bad offset cannot write past the
// buffer.
void FrameWriter::fillU32(std::size_t at, std::uint32_t value) {
    if (at + 4 <= bytes_.size()) putLittleEndian(bytes_.data() + at, value);
}

// The length counts only the bytes after the four header bytes: a header plus a five-byte body
// stamps 05 00 00 00.
std::vector<std::uint8_t>& FrameWriter::frame() {
    const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return bytes_;
}

// Once one take fails, every later take fails too, so callers can read all fields and check
// failed() once at the end.
bool FrameReader::take(void* into, std::size_t count) {
    if (failed_ || static_cast<std::size_t>(end_ - at_) < count) {
        failed_ = true;
        return false;
    }
    std::memcpy(into, at_, count);
    at_ += count;
    return true;
}

std::uint8_t FrameReader::u8() {
    std::uint8_t value = 0;
    take(&value, 1);
    return value;
}

std::uint32_t FrameReader::u32() {
    std::uint8_t raw[4] = {};
    take(raw, 4);
    return frameLength(raw);
}

// Bytes are folded from the last to the first, so raw[0] ends up as the lowest byte, matching
// putLittleEndian.
std::int64_t FrameReader::i64() {
    std::uint8_t raw[8] = {};
    take(raw, 8);
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | raw[i];
    return static_cast<std::int64_t>(bits);
}

// The length is checked against the bytes left before the string is built, so a claimed length of
// 4 GiB in a short body fails instead of allocating.
std::string FrameReader::text() {
    const auto size = u32();
    if (failed_ || static_cast<std::size_t>(end_ - at_) < size) {
        failed_ = true;
        return {};
    }
    std::string value(reinterpret_cast<const char*>(at_), size);
    at_ += size;
    return value;
}

// Bytes 05 01 00 00 give 261.
std::uint32_t frameLength(const std::uint8_t header[4]) {
    return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
           static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

// Keeps sending after partial sends and retries on EINTR. MSG_NOSIGNAL makes a closed peer return
// false instead of raising SIGPIPE. A size of zero returns true.
bool sendAll(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const auto sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

namespace {

// The operations whose request is a file number alone, and those with a path.
bool takesPath(Operation operation) {
    return operation == Operation::listDirectory || operation == Operation::openFile;
}

}  // namespace

// The field order of each case must match decodeRequest exactly, since neither side writes field
// names.
std::vector<std::uint8_t> encode(const Request& request) {
    FrameWriter frame(request.operation);
    switch (request.operation) {
    case Operation::connectShare:
        frame.text(request.share).text(request.server).u32(request.port).text(request.domain).text(request.user);
        frame.text(request.password).i64(request.timeoutMilliseconds).u8(request.encrypted ? 1 : 0);
        break;
    case Operation::listDirectory:
    case Operation::openFile:
        frame.text(request.path);
        break;
    case Operation::readFile:
    case Operation::copyToDestination:
        frame.u32(request.file).i64(request.offset).u32(request.size);
        break;
    case Operation::sizeOfFile:
    case Operation::closeFile:
    case Operation::setDestination:
        frame.u32(request.file);
        break;
    }
    return std::move(frame.frame());
}

std::optional<Request> decodeRequest(const std::uint8_t* body, std::size_t size) {
    FrameReader fields(body, size);
    Request request;
    const auto operation = fields.u8();
    // The range check relies on connectShare and copyToDestination being the lowest and highest
    // values of Operation.
    if (fields.failed() || operation < static_cast<std::uint8_t>(Operation::connectShare) ||
        operation > static_cast<std::uint8_t>(Operation::copyToDestination)) {
        return std::nullopt;
    }
    request.operation = static_cast<Operation>(operation);
    switch (request.operation) {
    case Operation::connectShare: {
        request.share = fields.text();
        request.server = fields.text();
        request.port = fields.u32();
        request.domain = fields.text();
        request.user = fields.text();
        request.password = fields.text();
        request.timeoutMilliseconds = fields.i64();
        const auto encrypted = fields.u8();
        // The port must fit 16 bits, a negative time-out is refused, and the encryption flag must
        // be exactly 0 or 1.
        if (request.port > 65535 || request.timeoutMilliseconds < 0 || encrypted > 1) return std::nullopt;
        request.encrypted = encrypted == 1;
        break;
    }
    case Operation::readFile:
    case Operation::copyToDestination: {
        request.file = fields.u32();
        request.offset = fields.i64();
        request.size = fields.u32();
        // Each operation has its own upper bound on the size of one step, so a worker never
        // accepts a step larger than its own limit.
        const auto largest = request.operation == Operation::readFile ? largestReadStep : largestCopyStep;
        if (request.offset < 0 || request.size > largest) return std::nullopt;
        break;
    }
    default:
        if (takesPath(request.operation)) {
            request.path = fields.text();
        } else {
            request.file = fields.u32();
        }
        break;
    }
    // A request is refused here if any field read failed or the reader does not report the body
    // complete.
    if (!fields.complete()) return std::nullopt;
    return request;
}

// Status 1, then the code as u32, then the text. decodeAnswer rejects a code of zero or below.
std::vector<std::uint8_t> encodeFailure(int code, const std::string& text) {
    FrameWriter answer;
    answer.u8(1).u32(static_cast<std::uint32_t>(code)).text(text);
    return std::move(answer.frame());
}

std::vector<std::uint8_t> progressFrame() {
    FrameWriter frame;
    frame.u8(2);
    return std::move(frame.frame());
}

// A progress body is exactly one byte, 2. receive skips these before decodeAnswer, which would
// refuse status 2.
bool isProgress(const std::uint8_t* body, std::size_t size) { return size == 1 && body[0] == 2; }

// On success the fields stay undecoded: everything after the status byte is copied out for the
// operation's own decoder.
std::optional<Answer> decodeAnswer(const std::uint8_t* body, std::size_t size) {
    FrameReader fields(body, size);
    Answer answer;
    const auto status = fields.u8();
    if (fields.failed() || status > 1) return std::nullopt;
    if (status == 0) {
        answer.fields.assign(body + 1, body + size);
        return answer;
    }
    answer.failed = true;
    answer.code = static_cast<int>(fields.u32());
    answer.text = fields.text();
    if (!fields.complete() || answer.code <= 0) return std::nullopt;
    return answer;
}

// Reserves the count before any entry; until finish runs, the count in the body stays 0.
ListingWriter::ListingWriter(FrameWriter& answer) : answer_(answer), countAt_(answer.placeholderU32()) {}

// Each entry takes at least 14 bytes (4 for the name length, 1 for the type, 1 for the size flag,
// 8 for the size). A missing size is written as flag 0 with size 0.
void ListingWriter::add(std::string_view name, std::uint8_t type, std::optional<std::int64_t> size) {
    answer_.text(name).u8(type).u8(size ? 1 : 0).i64(size.value_or(0));
    ++count_;
}

void ListingWriter::finish() { answer_.fillU32(countAt_, count_); }

void encodeListing(FrameWriter& answer, const std::vector<ListedEntry>& entries) {
    ListingWriter listing(answer);
    for (const auto& entry : entries) listing.add(entry.name, entry.type, entry.size);
    listing.finish();
}

// Entries go to `each` as they are decoded, so entries before a malformed one have already been
// delivered when this returns no value.
std::optional<std::size_t> decodeListing(const std::vector<std::uint8_t>& body,
                                         const std::function<void(ListedEntry&&)>& each) {
    FrameReader fields(body);
    const auto count = fields.u32();
    // Every entry takes at least 14 bytes: a count beyond that is a lie, not a reason to reserve.
    if (fields.failed() || count > body.size() / 14) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        ListedEntry entry;
        entry.name = fields.text();
        entry.type = fields.u8();
        const auto hasSize = fields.u8();
        const auto size = fields.i64();
        // A size is there or not: none is 0, and no file is smaller than nothing.
        if (fields.failed() || hasSize > 1 || size < 0 || (hasSize == 0 && size != 0)) return std::nullopt;
        if (hasSize == 1) entry.size = size;
        each(std::move(entry));
    }
    if (!fields.complete()) return std::nullopt;
    return count;
}

// Used only to reserve space: a 70-byte body claiming 1000 entries reserves 5.
std::size_t listingCapacity(const std::vector<std::uint8_t>& body) {
    // Every entry takes at least 14 bytes.
    return body.size() < 4 ? 0 : std::min<std::size_t>(frameLength(body.data()), body.size() / 14);
}

std::optional<std::vector<ListedEntry>> decodeListing(const std::vector<std::uint8_t>& body) {
    std::vector<ListedEntry> entries;
    entries.reserve(listingCapacity(body));
    if (!decodeListing(body, [&](ListedEntry&& entry) { entries.push_back(std::move(entry)); })) return std::nullopt;
    return entries;
}

// The count is followed by at most 255 pieces (one byte). Each piece gives an offset and a length
// in the shared buffer.
void encodeReadAnswer(FrameWriter& answer, const ReadAnswer& read) {
    answer.u32(read.count).u8(static_cast<std::uint8_t>(read.pieces.size()));
    for (const auto& piece : read.pieces) answer.u32(piece.at).u32(piece.length);
}

// A read answer is accepted only if its count is at most `asked`, it has at most two pieces, and
// the piece lengths add up to the count exactly.
std::optional<ReadAnswer> decodeReadAnswer(const std::vector<std::uint8_t>& body, std::uint32_t asked) {
    FrameReader fields(body);
    ReadAnswer read;
    read.count = fields.u32();
    const auto pieces = fields.u8();
    if (fields.failed() || read.count > asked || pieces > 2) return std::nullopt;
    std::uint64_t total = 0;
    for (std::uint8_t i = 0; i < pieces; ++i) {
        Piece piece;
        piece.at = fields.u32();
        piece.length = fields.u32();
        // Comparing the length with sharedBufferSize minus the offset keeps the sum from
        // overflowing. Zero-length pieces are refused.
        if (fields.failed() || piece.length == 0 || piece.at >= sharedBufferSize ||
            piece.length > sharedBufferSize - piece.at) {
            return std::nullopt;
        }
        total += piece.length;
        read.pieces.push_back(piece);
    }
    if (!fields.complete() || total != read.count) return std::nullopt;
    return read;
}

// The descriptor travels as SCM_RIGHTS ancillary data, which needs at least one ordinary byte to
// ride on, so an empty frame returns false.
bool sendAllWithDescriptor(int fd, const void* data, std::size_t size, int attached) {
    if (size == 0) return false;
    iovec part{const_cast<void*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &attached, sizeof(int));
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) return false;
    // The descriptor went with the first byte; the rest is plain data.
    return sendAll(fd, static_cast<const std::uint8_t*>(data) + sent, size - static_cast<std::size_t>(sent));
}

// Names without brackets pass through unchanged. A bracketed IPv6 literal becomes a host name,
// with ":" replaced by "-" and the zone appended after "s". For example, "[::1]" becomes "0::1"
// and then "0--1.ipv6-literal.net". A bracketed name that does not parse gives no value.
std::optional<std::string> serverForURL(const std::string& server) {
    if (server.size() < 2 || server.front() != '[' || server.back() != ']') return server;
    const auto literal = platform::IPv6Literal::read(server);
    if (!literal) return std::nullopt;
    std::string name = literal->address;
    // A name cannot begin or end with "-": an address that begins or ends with "::" gets its zero.
    if (name.front() == ':') name.insert(name.begin(), '0');
    if (name.back() == ':') name.push_back('0');
    std::replace(name.begin(), name.end(), ':', '-');
    if (!literal->zone.empty()) name += "s" + literal->zoneName();
    return name + ".ipv6-literal.net";
}

// EACCES and EPERM share one message. Code 0 is reported as EIO, so a failure always has a message
// for a real error.
std::string failureText(int code) {
    switch (code) {
    case EACCES:
    case EPERM:
        return "Access denied";
    default:
        return std::generic_category().message(code == 0 ? EIO : code);
    }
}

}  // namespace Ostrane::smbworker
