// fuzz-sources: src/ostrane/smb/SMBWorkerProtocol.cpp src/platform/net/IPv6Zone.cpp
// Any bytes as a frame body crossing the socket pair of the SMB worker, in either direction: a
// request as the worker reads it, an answer, a listing and a read answer as the host reads them,
// and a server as the worker writes it into a URL. What decodes encodes back to the same bytes
// (so nothing is dropped or invented), and a read answer never points outside the shared buffer.
#include "ostrane/smb/SMBWorkerProtocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Ostrane::smbworker;

namespace {

std::vector<std::uint8_t> bodyOf(std::vector<std::uint8_t> frame) {
    if (frame.size() < 4 || frameLength(frame.data()) != frame.size() - 4) std::abort();
    frame.erase(frame.begin(), frame.begin() + 4);
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::uint8_t> body(data, data + size);

    if (const auto request = decodeRequest(data, size)) {
        if (bodyOf(encode(*request)) != body) std::abort();
        if ((request->operation == Operation::readFile && request->size > largestReadStep) ||
            (request->operation == Operation::copyToDestination && request->size > largestCopyStep) ||
            request->offset < 0) {
            std::abort();
        }
    }

    if (const auto answer = decodeAnswer(data, size)) {
        if (answer->failed) {
            if (bodyOf(encodeFailure(answer->code, answer->text)) != body || answer->code <= 0) std::abort();
        } else if (answer->fields.size() + 1 != size) {
            std::abort();
        }
    }

    if (const auto listing = decodeListing(body)) {
        FrameWriter again;
        encodeListing(again, *listing);
        if (bodyOf(again.frame()) != body) std::abort();
    }

    if (const auto read = decodeReadAnswer(body, largestReadStep)) {
        std::uint64_t total = 0;
        for (const auto& piece : read->pieces) {
            if (piece.length == 0 || static_cast<std::uint64_t>(piece.at) + piece.length > sharedBufferSize) std::abort();
            total += piece.length;
        }
        if (total != read->count || read->count > largestReadStep) std::abort();
        // More bytes than were asked for are refused.
        if (read->count > 0 && decodeReadAnswer(body, read->count - 1)) std::abort();
        FrameWriter again;
        encodeReadAnswer(again, *read);
        if (bodyOf(again.frame()) != body) std::abort();
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto server = serverForURL(text)) {
        const bool literal = text.size() >= 2 && text.front() == '[' && text.back() == ']';
        if (!literal && *server != text) std::abort();
        if (literal && (server->find_first_of("[]:%") != std::string::npos ||
                        server->size() < 18 || server->compare(server->size() - 17, 17, ".ipv6-literal.net") != 0 ||
                        server->front() == '-')) {
            std::abort();
        }
    }
    return 0;
}
