/*
 * Builds a PDF document from an opened file, or from bytes written into a memory file, then has
 * the worker program describe it once and draw each requested page, each in its own run. make
 * opens the input and hands over to describe, which sends a describe request over the descriptor
 * that document() picks and copies the decoded description into the fields. render sends a draw
 * request and takes only an answer of exactly width × height × 4 bytes as the image. Every run
 * reads the one process-wide work limit when it starts.
 */
#include "platform/media/PDFDocument.hpp"

#include "platform/base/WorkerProgram.hpp"
#include "platform/media/ChildWork.hpp"
#include "platform/media/MediaDecoder.hpp"
#include "platform/media/PDFWorkerProtocol.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

// Seconds of processor time per worker run, shared by all documents; atomic because the host may
// set it while another thread starts a run.
std::atomic<std::chrono::seconds::rep> workSeconds{10};

// The wall-clock limit is the larger of 60 s and six times the processor limit: 10 s gives max(60,
// 60) = 60 s, 20 s gives 120 s.
ChildLimits limits(std::size_t maxAnswer) {
    ChildLimits l;
    l.cpu = PDFDocument::workLimit();
    // A machine busy with other work may take several times the processor time to give it.
    l.wall = std::max(std::chrono::seconds(60), 6 * l.cpu);
    l.maxAnswer = maxAnswer;
    return l;
}

// The worker program: in this build tree while the code runs from there, else installed beside
// the library.
const std::string& workerProgram() {
    // A function-local static, so the path is worked out once, on first use, and that
    // initialization is thread-safe.
    static const std::string path = workerProgramPath(OSTRANE_BUILD_DIR, OSTRANE_PDF_WORKER_BUILD_PATH,
                                                      OSTRANE_PDF_WORKER_FROM_LIBRARY);
    return path;
}

// `document` is the descriptor the worker reads its document through; callers treat an empty
// result as failure.
std::optional<std::vector<uint8_t>> work(int document, const pdfworker::Request& request, std::size_t maxAnswer) {
    return runWorker(workerProgram(), pdfworker::arguments(request), document, limits(maxAnswer));
}

} // namespace

std::chrono::seconds PDFDocument::workLimit() { return std::chrono::seconds(workSeconds.load()); }
// Zero and negative limits are raised to one second.
void PDFDocument::setWorkLimit(std::chrono::seconds limit) { workSeconds.store(std::max<std::chrono::seconds::rep>(1, limit.count())); }

std::shared_ptr<PDFDocument> PDFDocument::make(const URL& url) {
    // Only a file URL: the worker reads through an open descriptor.
    if (!url.isFileURL()) return nullptr;
    std::shared_ptr<PDFDocument> document(new PDFDocument());
    document->input_ = MediaInput::open(url.pathBytes());
    if (!document->input_) return nullptr;
    // The worker maps exactly this many bytes of the document.
    document->size_ = document->input_->size();
    return describe(std::move(document));
}

std::shared_ptr<PDFDocument> PDFDocument::make(const std::vector<uint8_t>& data) {
    // An empty buffer, or one past maxBytes, is refused before any memory file is made.
    if (data.empty() || data.size() > static_cast<std::size_t>(maxBytes)) return nullptr;
    std::shared_ptr<PDFDocument> document(new PDFDocument());
    // The bytes go into a memory file so that the worker can read them through a descriptor, as it
    // does a file; MFD_CLOEXEC keeps it out of programs started meanwhile.
    document->memoryFile_ = ::memfd_create("ostrane-pdf", MFD_CLOEXEC);
    if (document->memoryFile_ < 0) return nullptr;
    // write may take fewer bytes than asked, so the loop runs until all are written, retries on
    // EINTR, and fails on any other error or a zero-byte write; the destructor then closes the
    // memory file.
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(document->memoryFile_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        done += static_cast<std::size_t>(n);
    }
    document->size_ = static_cast<int64_t>(data.size());
    return describe(std::move(document));
}

// The opened file's descriptor when there is one, else the memory file.
int PDFDocument::document() const { return input_ ? input_->descriptor() : memoryFile_; }

std::shared_ptr<PDFDocument> PDFDocument::describe(std::shared_ptr<PDFDocument> document) {
    // This also catches an empty file, or one past maxBytes, opened through a URL.
    if (document->size_ <= 0 || document->size_ > maxBytes) return nullptr;
    pdfworker::Request request;
    request.kind = pdfworker::Request::Kind::describe;
    request.size = document->size_;
    // The description may take up to 16 MiB (16 << 20).
    const auto answer = work(document->document(), request, 16u << 20);
    if (!answer) return nullptr;
    const auto description = pdfworker::decode(*answer);
    if (!description) return nullptr;
    PDFDocument& d = *document;
    d.locked_ = description->locked;
    d.encrypted_ = description->encrypted;
    d.version_ = {description->major, description->minor};
    d.pageCount_ = description->pages;
    d.firstPageBox_ = description->firstPageBox;
    d.allowsPrinting_ = description->allowsPrinting;
    d.allowsCopying_ = description->allowsCopying;
    d.hasInfo_ = description->hasInfo;
    for (const auto& [key, value] : description->info) {
        // Empty values are dropped, so infoString gives nullopt for them, as it does for an absent
        // key.
        if (!value.empty()) d.info_[key] = value;
    }
    return document;
}

PDFDocument::~PDFDocument() {
    if (memoryFile_ >= 0) ::close(memoryFile_);
}

std::optional<std::string> PDFDocument::infoString(const std::string& key) const {
    const auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<Image> PDFDocument::render(int index, double scale, int width, int height) const {
    // isfinite rejects a NaN or infinite scale.
    if (width <= 0 || height <= 0 || !std::isfinite(scale) || scale <= 0) return nullptr;
    // Multiplied in 64 bits, so 50000 × 50000 does not overflow int before it is compared.
    if (static_cast<int64_t>(width) * height > MediaDecoder::maxPixels) return nullptr;
    if (locked_ || index < 0 || index >= pageCount_) return nullptr;
    pdfworker::Request request;
    request.kind = pdfworker::Request::Kind::draw;
    request.size = size_;
    request.index = index;
    request.scale = scale;
    request.width = width;
    request.height = height;
    // Four bytes per pixel: 100 × 50 gives 20000. This is also the largest answer allowed.
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    auto answer = work(document(), request, bytes);
    // An answer of any other size is refused.
    if (!answer || answer->size() != bytes) return nullptr;
    return Image::make(width, height, std::move(*answer));
}

} // namespace platform
