// platform::PDFDocument — a PDF file as the file-information code reads it: info strings, version,
// page count, the first page's box, security state and permissions, and a page drawn into a
// bitmap. Over poppler-cpp, which has no way to stop its work: a document built to take for ever (forms
// drawing forms) would hold its caller for ever. So poppler runs only in the worker program
// ostrane-pdf-worker (one run to describe the document, one per drawing), each run with a limit on
// its processor time; the file is opened once, here, and the worker reads it through that
// descriptor (a document given as bytes through a memory file).
#pragma once

#include "platform/data/Value.hpp"
#include "platform/media/Image.hpp"
#include "platform/media/MediaInput.hpp"
#include "platform/net/URL.hpp"

#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class PDFDocument {
public:
    /// Largest document read: poppler takes documents in memory of fewer than 2 GiB. A larger file
    /// is not opened at all (a huge sparse file named .pdf is not read through).
    static constexpr int64_t maxBytes = INT_MAX;

    /// nullptr when the URL is no file URL, names no regular file, or the file is no PDF poppler can
    /// open within the work limit (an encrypted file whose password is unknown opens locked).
    static std::shared_ptr<PDFDocument> make(const URL& url);
    /// The same over bytes held in memory (copied).
    static std::shared_ptr<PDFDocument> make(const std::vector<uint8_t>& data);
    ~PDFDocument();

    /// The processor time that describing or drawing one document may take (10 s by default);
    /// past it, that step fails. Settable by the host (and by tests).
    static std::chrono::seconds workLimit();
    static void setWorkLimit(std::chrono::seconds limit);

    /// Whether the trailer names an info dictionary (a locked file keeps its own).
    bool hasInfo() const { return hasInfo_; }
    /// An info dictionary text entry ("Title", "CreationDate"...) as UTF-8; nullopt when absent.
    std::optional<std::string> infoString(const std::string& key) const;
    /// {major, minor}.
    std::pair<int, int> version() const { return version_; }
    int pageCount() const { return pageCount_; }
    /// Width and height of the first page's media box in points; nullopt without pages.
    std::optional<std::pair<double, double>> firstPageMediaBox() const { return firstPageBox_; }
    bool isEncrypted() const { return encrypted_; }
    bool isLocked() const { return locked_; }
    bool allowsPrinting() const { return allowsPrinting_; }
    bool allowsCopying() const { return allowsCopying_; }
    /// The page (index from 0) drawn at `scale` on white, cut to width × height pixels; nullptr
    /// when the size is not positive or too large, or the page cannot be drawn within the work limit.
    std::shared_ptr<Image> render(int index, double scale, int width, int height) const;

private:
    PDFDocument() = default;
    static std::shared_ptr<PDFDocument> describe(std::shared_ptr<PDFDocument> document);

    int document() const;

    std::shared_ptr<const MediaInput> input_;  // the file
    int memoryFile_ = -1;                      // or a document given as bytes
    int64_t size_ = 0;
    bool hasInfo_ = false, encrypted_ = false, locked_ = false, allowsPrinting_ = false, allowsCopying_ = false;
    std::map<std::string, std::string> info_;
    std::pair<int, int> version_{0, 0};
    int pageCount_ = 0;
    std::optional<std::pair<double, double>> firstPageBox_;
};

} // namespace platform
