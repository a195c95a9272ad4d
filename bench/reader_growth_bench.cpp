// Reading time per MiB of the readers of outside input, for inputs from 1 KiB to 64 MiB in the
// shapes that make a reader's cost outgrow its input: many small items side by side, nesting near
// the reader's bound, one long item. A linear reader keeps the figure flat as the input grows. Each
// line gives ours at that size and, as the reference, ours at 1 KiB: a ratio near 1 (or below, as
// fixed costs fade) is linear; one that grows with the size is not.
//
//   reader_growth_bench [largest MiB (64)] [text a reader's name must contain]
//
// A shape stops growing once one reading takes over a minute. At 64 MiB the program holds up to
// 3 GiB (the JSON and XML documents built).
#include "BenchSupport.hpp"
#include "fileprovider/core/XMLTree.hpp"
#include "fileprovider/ftp/FTPListParser.hpp"
#include "fileprovider/ftp/FTPReply.hpp"
#include "fileprovider/webdav/DavResponse.hpp"
#include "ostrane/OstranePathComponent.hpp"
#include "ostrane/curl/FTPListing.hpp"
#include "ostrane/smb/SMBWorkerProtocol.hpp"
#include "platform/data/JSON.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ostrane_bench;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = KiB * KiB;
constexpr double slowReading = 60;  // seconds

// Text of at least `size` bytes: `head`, then `item(i)` for i = 0, 1, ... as often as it takes, then `tail`.
std::string repeated(std::size_t size, const std::string& head, const std::function<std::string(std::size_t)>& item,
                     const std::string& tail, const std::string& separator = "") {
    std::string text = head;
    for (std::size_t i = 0; text.size() + tail.size() < size; ++i) {
        if (i > 0) text += separator;
        text += item(i);
    }
    return text + tail;
}

std::string filler(std::size_t size, const std::string& head, const std::string& tail) {
    return head + std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 1, 'a') + tail;
}

std::string sizeName(std::size_t size) {
    return size >= MiB ? std::to_string(size / MiB) + " MiB" : std::to_string(size / KiB) + " KiB";
}

// Seconds one reading takes: the mean over enough readings to fill a tenth of a second, best of three.
double secondsPerReading(const std::function<void()>& read) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        int count = 0;
        const auto started = Clock::now();
        double spent = 0;
        do {
            read();
            ++count;
            spent = seconds(Clock::now() - started);
        } while (spent < 0.1);
        best = std::min(best, spent / count);
        if (spent > slowReading / 3) break;
    }
    return best;
}

struct Shape {
    std::string reader;
    std::string shape;
    std::function<std::string(std::size_t)> make;
    // Reads the text; throws when the reader did not take it as expected.
    std::function<void(const std::string&)> read;
    // The largest input the reader takes: a larger one is refused by its bound, not read.
    std::size_t bound = SIZE_MAX;
};

void measure(const Shape& shape, std::size_t largest) {
    double first = 0;
    for (std::size_t size = KiB; size <= largest; size *= 16) {
        const std::string text = shape.make(size);
        if (text.size() > shape.bound) {
            std::printf("%s, %s: larger inputs skipped (over the reader's bound of %s)\n", shape.reader.c_str(),
                        shape.shape.c_str(), sizeName(shape.bound).c_str());
            break;
        }
        const double spent = secondsPerReading([&] { shape.read(text); });
        const double perMiB = spent * 1e3 / (static_cast<double>(text.size()) / MiB);
        if (first == 0) first = perMiB;
        line(shape.reader + ", " + shape.shape + ", " + sizeName(size) + ", ms per MiB", perMiB, first, "ms", 2);
        if (spent > slowReading) {
            std::printf("%s, %s: larger inputs skipped (%.0f s for %s)\n", shape.reader.c_str(), shape.shape.c_str(),
                        spent, sizeName(size).c_str());
            break;
        }
    }
}

void expect(bool taken, const char* what) {
    if (!taken) throw std::runtime_error(std::string("not read as expected: ") + what);
}

std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- JSON ----

void readJSON(const std::string& text) { expect(platform::JSON::parse(text).has_value(), "JSON"); }

std::string deepJSON(std::size_t size) {
    constexpr int depth = platform::JSON::maxDepth - 1;  // under the top-level array
    const std::string nest = std::string(depth, '[') + "\"x\"" + std::string(depth, ']');
    return repeated(size, "[", [&](std::size_t) { return nest; }, "]", ",");
}

// ---- XML tree and multistatus ----

void readXMLTree(const std::string& text) {
    auto document = RiridOzizevud::XMLDocument::make();
    document->load(text);
    expect(!document->rootElement()->error, "XML tree");
}

std::string deepXML(std::size_t size, std::size_t depth, const std::string& head, const std::string& tail) {
    std::string nest;
    for (std::size_t i = 0; i < depth; ++i) nest += "<d>";
    nest += "x";
    for (std::size_t i = 0; i < depth; ++i) nest += "</d>";
    return repeated(size, head, [&](std::size_t) { return nest; }, tail);
}

const std::string multistatusHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
const std::string multistatusTail = "</D:multistatus>\n";

std::string response(const std::string& href, const std::string& property) {
    return "<D:response><D:href>/media/" + href + "</D:href><D:propstat><D:prop><D:resourcetype/>"
           "<D:getcontentlength>1000000</D:getcontentlength><D:displayname>" + property +
           "</D:displayname></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
}

// As a listing reads a reply: in the pieces the network hands over.
void readMultistatus(const std::string& text) {
    constexpr std::size_t piece = 16 * KiB;
    std::size_t responses = 0;
    RiridOzizevud::MultistatusParser parser(platform::URL::parse("http://127.0.0.1/media/"),
                                            [&](RiridOzizevud::DavResponse&&) { ++responses; });
    const auto all = bytes(text);
    for (std::size_t at = 0; at < all.size(); at += piece) {
        const auto length = std::min(piece, all.size() - at);
        parser.feed(all.subspan(at, length), at + length == all.size());
    }
    expect(!parser.failed() && responses > 0, "multistatus");
}

// ---- FTP listings ----

std::string unixLine(std::size_t i) {
    return "-rw-r--r--   1 owner    group    " + std::to_string(1000000 + i) + " May  1 12:00 film " + std::to_string(i) +
           ".mkv\r\n";
}
std::string mlsdLine(std::size_t i) {
    return "type=file;size=" + std::to_string(1000000 + i) + ";modify=20240501120000;perm=r; film " + std::to_string(i) +
           ".mkv\r\n";
}

// As the provider reads a listing: split into lines, then parsed.
void readProviderListing(const std::string& text, bool machine) {
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        const auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    expect(!RiridOzizevud::parseFTPListLines(lines, machine, "/", platform::URL::parse("ftp://127.0.0.1/")).empty(),
           "FTP listing");
}

void readClientListing(const std::string& text) {
    expect(!Ostrane::ftpListingComponents(text, nullptr).empty(), "FTP listing");
}

// As the provider reads its control connection: the replies taken off what has come so far, piece
// by piece.
void readProviderReplies(const std::string& text) {
    constexpr std::size_t piece = 16 * KiB;
    RiridOzizevud::FTPReplyScanner scanner;
    std::size_t replies = 0;
    for (std::size_t at = 0; at < text.size(); at += piece)
        replies += scanner.take(std::string_view(text).substr(at, piece)).size();
    expect(replies > 0 && scanner.rest().empty() && !scanner.tooLong(), "FTP replies");
}

// ---- SMB worker frames ----

// A listing answer as the worker sends it; the reading is the host's: the answer, then its entries.
std::string listingFrame(std::size_t size, std::size_t nameLength) {
    std::vector<Ostrane::smbworker::ListedEntry> entries;
    std::size_t total = 0;
    for (std::size_t i = 0; total < size; ++i) {
        std::string name = "film " + std::to_string(i) + ".mkv";
        if (name.size() < nameLength) name.append(nameLength - name.size(), 'a');
        total += name.size() + 14;
        entries.push_back({std::move(name), 1, static_cast<std::int64_t>(i)});
    }
    Ostrane::smbworker::FrameWriter answer;
    answer.u8(0);
    Ostrane::smbworker::encodeListing(answer, entries);
    const auto& frame = answer.frame();
    return std::string(frame.begin() + 4, frame.end());
}

void readListingFrame(const std::string& body) {
    const auto answer = Ostrane::smbworker::decodeAnswer(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    expect(answer && !answer->failed, "SMB answer");
    expect(Ostrane::smbworker::decodeListing(answer->fields).has_value(), "SMB listing");
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t largest = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64) * MiB;
    const std::string only = argc > 2 ? argv[2] : "";

    const std::vector<Shape> shapes = {
        {"JSON", "wide array",
         [](std::size_t size) { return repeated(size, "[", [](std::size_t i) { return "{\"n\":" + std::to_string(i % 1000) + "}"; }, "]", ","); },
         readJSON},
        {"JSON", "nests 511 deep", deepJSON, readJSON},
        {"JSON", "long string",
         [](std::size_t size) { return repeated(size, "[\"", [](std::size_t) { return std::string("film \\u00e9\\\" 1/2 "); }, "\"]"); },
         readJSON},

        {"XML tree", "wide",
         [](std::size_t size) { return repeated(size, "<r>", [](std::size_t i) { return "<e n=\"" + std::to_string(i % 1000) + "\">film</e>\n"; }, "</r>"); },
         readXMLTree},
        {"XML tree", "nests 255 deep", [](std::size_t size) { return deepXML(size, 255, "<r>", "</r>"); }, readXMLTree},
        {"XML tree", "long text", [](std::size_t size) { return filler(size, "<r>", "</r>"); }, readXMLTree},
        {"XML tree", "long attribute", [](std::size_t size) { return filler(size, "<r a=\"", "\"/>"); }, readXMLTree},

        {"multistatus", "many responses",
         [](std::size_t size) { return repeated(size, multistatusHead, [](std::size_t i) { return response("film%20" + std::to_string(i) + ".mkv", "film"); }, multistatusTail); },
         readMultistatus},
        {"multistatus", "properties nested 250 deep",
         [](std::size_t size) {
             return deepXML(size, 250, multistatusHead + "<D:response><D:href>/media/a</D:href><D:propstat><D:prop><D:resourcetype>",
                            "</D:resourcetype></D:prop></D:propstat></D:response>" + multistatusTail);
         },
         readMultistatus},
        {"multistatus", "long property text",
         [](std::size_t size) { return multistatusHead + response("a", std::string(size, 'a')) + multistatusTail; },
         readMultistatus},
        {"multistatus", "long attribute",
         [](std::size_t size) { return filler(size, "<D:multistatus xmlns:D=\"DAV:\" a=\"", "\">" + response("a", "b") + multistatusTail); },
         readMultistatus},

        {"FTP listing, provider", "LIST lines", [](std::size_t size) { return repeated(size, "", unixLine, ""); },
         [](const std::string& text) { readProviderListing(text, false); }},
        {"FTP listing, provider", "MLSD lines", [](std::size_t size) { return repeated(size, "", mlsdLine, ""); },
         [](const std::string& text) { readProviderListing(text, true); }},
        {"FTP listing, provider", "one long LIST line",
         [](std::size_t size) { return filler(size, "-rw-r--r--   1 owner    group    10 May  1 12:00 ", "\r\n"); },
         [](const std::string& text) { readProviderListing(text, false); }},
        {"FTP listing, client", "LIST lines", [](std::size_t size) { return repeated(size, "", unixLine, ""); }, readClientListing},
        {"FTP listing, client", "one long LIST line",
         [](std::size_t size) { return filler(size, "-rw-r--r--   1 owner    group    10 May  1 12:00 ", "\r\n"); },
         readClientListing},

        {"FTP control replies, provider", "one-line replies in 16 KiB pieces",
         [](std::size_t size) { return repeated(size, "", [](std::size_t i) { return "200 Command " + std::to_string(i) + " okay.\r\n"; }, ""); },
         readProviderReplies},
        {"FTP control replies, provider", "one multi-line reply in 16 KiB pieces",
         [](std::size_t size) { return repeated(size, "211-Features:\r\n", [](std::size_t i) { return " FEAT" + std::to_string(i) + "\r\n"; }, "211 End\r\n"); },
         readProviderReplies, RiridOzizevud::FTPReplyScanner::maxReplySize},

        {"SMB worker frame", "listing of many entries", [](std::size_t size) { return listingFrame(size, 0); }, readListingFrame},
        {"SMB worker frame", "listing of long names", [](std::size_t size) { return listingFrame(size, size / 4); }, readListingFrame},
    };
    for (const auto& shape : shapes) {
        if (shape.reader.find(only) == std::string::npos) continue;
        measure(shape, largest);
    }
    return 0;
}
