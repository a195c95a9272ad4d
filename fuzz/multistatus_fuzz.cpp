// fuzz-area: fpproviders
// Any bytes as a multistatus reply: every response read from it gives an entry whose path starts
// with "/" and holds no dot segment, and whose URL stays below the base URL. The same bytes as a
// name written raw into a reply (as nginx writes names), less what no text may hold raw: the name
// reads back as exactly those bytes, whole or in pieces.
#include "fileprovider/webdav/DavResponse.hpp"
#include "fileprovider/webdav/WebDavFileObject.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

using namespace RiridOzizevud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto base = *platform::URL::parse("http://dav.example:8080/dav/");
    // Read whole and in two pieces split where the first byte says: both read alike.
    const auto whole = DavResponse::parse(std::span<const uint8_t>(data, size), base);
    if (size > 1) {
        const std::size_t split = data[0] % size;
        std::size_t count = 0;
        MultistatusParser parser(base, [&count](DavResponse&&) { ++count; });
        const bool ok = parser.feed(std::span<const uint8_t>(data, split), false) &&
                        parser.feed(std::span<const uint8_t>(data + split, size - split), true);
        if (ok && count != whole.size()) __builtin_trap();
        if (!ok && !whole.empty()) __builtin_trap();
    }
    std::string name;
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != '<' && data[i] != '&' && data[i] != ']' && data[i] != '\r')
            name += static_cast<char>(data[i]);
    const std::string reply = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response>"
                              "<D:href>/dav/x</D:href><D:propstat><D:prop><D:displayname>" + name +
                              "</D:displayname></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                              "</D:multistatus>";
    const auto first = name.find_first_not_of(" \t\n");
    const std::string trimmed = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t\n") - first + 1);
    const auto readsBack = [&trimmed](const DavResponse& response) {
        const auto found = response.prop.find("displayname");
        return trimmed.empty() ? found == response.prop.end() : found != response.prop.end() && found->second == trimmed;
    };
    const auto named = DavResponse::parse(reply, base);
    if (named.size() != 1 || !readsBack(named[0])) __builtin_trap();
    std::size_t pieces = 0;
    MultistatusParser pieceParser(base, [&](DavResponse&& response) {
        if (!readsBack(response)) __builtin_trap();
        ++pieces;
    });
    const std::size_t step = size > 0 ? data[size - 1] % 7 + 1 : 1;
    for (std::size_t at = 0; at < reply.size(); at += step) {
        const std::string_view part = std::string_view(reply).substr(at, step);
        if (!pieceParser.feed(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()), false)) __builtin_trap();
    }
    if (!pieceParser.feed({}, true) || pieces != 1) __builtin_trap();

    for (const auto& response : whole) {
        const WebDavFileObject entry(response);
        const std::string path = entry.path();
        if (path.empty() || path.front() != '/') __builtin_trap();
        if (path.find("/../") != std::string::npos || path.ends_with("/..")) __builtin_trap();
        if (!entry.url().absoluteString().starts_with(base.absoluteString())) __builtin_trap();
        (void)davStatusCode(response.hrefString);
    }
    return 0;
}
