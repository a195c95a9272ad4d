// platform::pdfworker — what PDFDocument and its worker program (ostrane-pdf-worker) say to each
// other. The worker is started with the document on descriptor 3 and the answer pipe on 4, and its
// request as arguments; it answers with one length-prefixed message and exits. The library trusts
// no answer it did not check: the worker reads hostile documents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::pdfworker {

inline constexpr int documentDescriptor = 3;
inline constexpr int answerDescriptor = 4;

/// One piece of work on the document of `size` bytes: describe it, or draw page `index` at `scale`
/// cut to width × height pixels (RGBA, rows top to bottom).
struct Request {
    enum class Kind { describe, draw } kind = Kind::describe;
    int64_t size = 0;
    int index = 0;
    double scale = 1;
    int width = 0, height = 0;
};

/// The arguments that carry `request`, after the program name and the starting process's id.
std::vector<std::string> arguments(const Request& request);
/// The request those arguments carry; nullopt when they carry none.
std::optional<Request> request(std::span<const std::string> arguments);

/// What a document says of itself. A locked document says only that it is locked (and encrypted).
struct Description {
    bool locked = false, encrypted = false;
    int major = 0, minor = 0;
    int pages = 0;
    std::optional<std::pair<double, double>> firstPageBox;
    bool allowsPrinting = false, allowsCopying = false;
    bool hasInfo = false;
    std::vector<std::pair<std::string, std::string>> info;  // key, UTF-8 text
};

std::vector<uint8_t> encode(const Description& description);
/// nullopt when `bytes` are not exactly one description.
std::optional<Description> decode(std::span<const uint8_t> bytes);

} // namespace platform::pdfworker
