#pragma once
// One GET of a file, read in order: what a handle reads a server by that answers every range with
// the whole file (Apache with "MaxRanges none", a common hardening setting), and any HTTP file read
// in order across a long round trip. A window of ranged requests would fetch such a server's file
// from its first byte once per request, and each cancel would drop a connection (and pay a login
// challenge again on the next); across a long round trip it pays that round trip per request.
//
// The bytes before the first one wanted are skipped once, as they come; those ahead of the reader
// wait in a room of at most roomPieces recycled pieces. While the room is full the transfer is
// held, its connection open, and it goes on as reads free a piece. A read further on skips what
// lies between in the same transfer (a new GET would fetch those bytes too, and all before them);
// a read behind what the transfer still holds needs another one.
#include "ostrane/fileprovider/FileProviderReader.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RiridOzizevud {
class HTTPFileProvider;
}

namespace Ostrane {

class InOrderTransfer {
public:
    using Bytes = FileProviderReader::Bytes;
    using Room = FileProviderReader::Room;

    /// What the room holds at most: a window's worth of the reader's pieces.
    static constexpr int roomPieces = FileProviderReader::chunksAhead + 1;

    /// Starts the GET of the `size` bytes of `path` from `offset` on, tied to `version`; `pieces`
    /// (of FileProviderReader::pieceSize) are used for the room before any fresh memory.
    InOrderTransfer(RiridOzizevud::HTTPFileProvider& provider, const std::string& path, std::int64_t offset,
                    std::int64_t size, const RiridOzizevud::FileVersion& version, std::vector<Room> pieces,
                    std::chrono::milliseconds limit);
    /// Ends the transfer.
    ~InOrderTransfer();
    InOrderTransfer(const InOrderTransfer&) = delete;
    InOrderTransfer& operator=(const InOrderTransfer&) = delete;

    /// The first byte a read can still be given.
    std::int64_t start();
    /// Appends the file's bytes [from, to) to `into`, skipping what lies before `from` (which is
    /// start() or later). False when they did not all come: the transfer failed, ended short,
    /// answered for another version, or stood still for the limit.
    bool take(std::int64_t from, std::int64_t to, Bytes& into);
    /// The answer was of another version than the one the transfer is tied to.
    bool otherVersion();
    /// The transfer failed on its own (a dropped connection, say, after a long hold): another GET
    /// may read on.
    bool brokeOff();
    /// What the room holds of memory.
    std::int64_t heldBytes();
    /// Ends the transfer and gives back the room's pieces.
    std::vector<Room> close();

private:
    struct Flow;

    const std::shared_ptr<Flow> flow_;
    const std::chrono::milliseconds limit_;
    std::shared_ptr<platform::Progress> progress_;
};

}  // namespace Ostrane
