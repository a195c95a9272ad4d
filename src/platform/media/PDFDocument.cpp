#include "platform/media/PDFDocument.hpp"

#include "platform/media/ChildWork.hpp"
#include "platform/media/MediaDecoder.hpp"
#include "platform/media/MetadataText.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <sys/mman.h>

namespace platform {

namespace {

std::atomic<std::chrono::seconds::rep> workSeconds{10};

ChildLimits limits(std::size_t maxAnswer) {
    ChildLimits l;
    l.cpu = PDFDocument::workLimit();
    // A machine busy with other work may take several times the processor time to give it.
    l.wall = std::max(std::chrono::seconds(60), 6 * l.cpu);
    l.maxAnswer = maxAnswer;
    return l;
}

// poppler's own conversion gives nothing at all for a text holding half of a surrogate pair (a
// broken UTF-16 string in the file): each such half becomes U+FFFD and the rest is kept. The
// terminators some writers leave at the end are no part of the text.
std::string utf8Of(const poppler::ustring& units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUTF8(out, c);
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// ---- In the child ----

// The document over the input's bytes: a file is mapped, not read whole (a file cut short
// meanwhile ends only the child).
std::unique_ptr<poppler::document> load(const MediaInput& input) {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    const int64_t size = input.size();
    if (size <= 0 || size > PDFDocument::maxBytes) return nullptr;
    const char* bytes = reinterpret_cast<const char*>(input.bytes().data());
    if (input.descriptor() >= 0) {
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, input.descriptor(), 0);
        if (mapped == MAP_FAILED) return nullptr;
        bytes = static_cast<const char*>(mapped);  // the child's end unmaps it
    }
    return std::unique_ptr<poppler::document>(poppler::document::load_from_raw_data(bytes, static_cast<int>(size)));
}

// Answers travel as numbers in host order (the same program reads them) and sized texts.
struct Writer {
    std::vector<uint8_t> out;
    template <class T>
    void put(T value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        out.insert(out.end(), p, p + sizeof value);
    }
    void text(const std::string& s) {
        put<uint32_t>(static_cast<uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
};

struct Reader {
    const std::vector<uint8_t>& in;
    std::size_t at = 0;
    bool ok = true;
    template <class T>
    T get() {
        T value{};
        if (in.size() - at < sizeof value) {
            ok = false;
            return value;
        }
        std::memcpy(&value, in.data() + at, sizeof value);
        at += sizeof value;
        return value;
    }
    std::string text() {
        const auto n = get<uint32_t>();
        if (!ok || in.size() - at < n) {
            ok = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(in.data() + at), n);
        at += n;
        return s;
    }
};

// A locked poppler document holds no parsed file: only the locked state may be asked.
std::optional<std::vector<uint8_t>> description(const MediaInput& input) {
    const auto doc = load(input);
    if (!doc) return std::nullopt;
    Writer w;
    const bool locked = doc->is_locked();
    w.put<uint8_t>(locked);
    w.put<uint8_t>(locked || doc->is_encrypted());
    int major = 0, minor = 0;
    if (!locked) doc->get_pdf_version(&major, &minor);
    w.put<int32_t>(major);
    w.put<int32_t>(minor);
    const int pages = locked ? 0 : doc->pages();
    w.put<int32_t>(pages);
    std::unique_ptr<poppler::page> first(pages > 0 ? doc->create_page(0) : nullptr);
    w.put<uint8_t>(first != nullptr);
    const poppler::rectf box = first ? first->page_rect(poppler::media_box) : poppler::rectf();
    w.put<double>(box.width());
    w.put<double>(box.height());
    w.put<uint8_t>(!locked && doc->has_permission(poppler::perm_print));
    w.put<uint8_t>(!locked && doc->has_permission(poppler::perm_copy));
    const std::vector<std::string> keys = locked ? std::vector<std::string>() : doc->info_keys();
    w.put<uint8_t>(locked || !keys.empty());
    w.put<uint32_t>(static_cast<uint32_t>(keys.size()));
    for (const auto& key : keys) {
        w.text(key);
        w.text(utf8Of(doc->info_key(key)));
    }
    return std::move(w.out);
}

std::optional<std::vector<uint8_t>> drawing(const MediaInput& input, int index, double scale, int width, int height) {
    const auto doc = load(input);
    if (!doc || doc->is_locked() || index >= doc->pages()) return std::nullopt;
    std::unique_ptr<poppler::page> page(doc->create_page(index));
    if (!page) return std::nullopt;
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_argb32);
    const double dpi = 72.0 * scale;
    const poppler::image drawn = renderer.render_page(page.get(), dpi, dpi, 0, 0, width, height, poppler::rotate_0);
    if (!drawn.is_valid() || drawn.format() != poppler::image::format_argb32) return std::nullopt;
    // The drawn area may come out a pixel short of the request; the rest stays white.
    std::vector<uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0xff);
    const int rows = std::min(height, drawn.height()), cols = std::min(width, drawn.width());
    for (int y = 0; y < rows; ++y) {
        const auto* src = reinterpret_cast<const uint8_t*>(drawn.const_data()) + static_cast<std::size_t>(y) * drawn.bytes_per_row();
        uint8_t* dst = rgba.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < cols; ++x) {
            const uint8_t* p = src + x * 4; // 0xAARRGGBB in host (little-endian) order
            dst[x * 4] = p[2];
            dst[x * 4 + 1] = p[1];
            dst[x * 4 + 2] = p[0];
            dst[x * 4 + 3] = p[3];
        }
    }
    return rgba;
}

} // namespace

std::chrono::seconds PDFDocument::workLimit() { return std::chrono::seconds(workSeconds.load()); }
void PDFDocument::setWorkLimit(std::chrono::seconds limit) { workSeconds.store(std::max<std::chrono::seconds::rep>(1, limit.count())); }

std::shared_ptr<PDFDocument> PDFDocument::make(const URL& url) {
    if (!url.isFileURL()) return nullptr;
    std::shared_ptr<PDFDocument> document(new PDFDocument());
    document->input_ = MediaInput::open(url.pathBytes());
    if (!document->input_) return nullptr;
    return describe(std::move(document));
}

std::shared_ptr<PDFDocument> PDFDocument::make(const std::vector<uint8_t>& data) {
    std::shared_ptr<PDFDocument> document(new PDFDocument());
    document->data_ = data;
    document->input_ = MediaInput::of(document->data_);
    return describe(std::move(document));
}

std::shared_ptr<PDFDocument> PDFDocument::describe(std::shared_ptr<PDFDocument> document) {
    const MediaInput& input = *document->input_;
    if (input.size() <= 0 || input.size() > maxBytes) return nullptr;
    const auto answer = runInChild([&] { return description(input); }, {input.descriptor()}, limits(16u << 20));
    if (!answer) return nullptr;
    Reader r{*answer};
    PDFDocument& d = *document;
    d.locked_ = r.get<uint8_t>();
    d.encrypted_ = r.get<uint8_t>();
    d.version_.first = r.get<int32_t>();
    d.version_.second = r.get<int32_t>();
    d.pageCount_ = r.get<int32_t>();
    const bool hasBox = r.get<uint8_t>();
    const double w = r.get<double>(), h = r.get<double>();
    if (hasBox) d.firstPageBox_ = std::make_pair(w, h);
    d.allowsPrinting_ = r.get<uint8_t>();
    d.allowsCopying_ = r.get<uint8_t>();
    d.hasInfo_ = r.get<uint8_t>();
    const auto keys = r.get<uint32_t>();
    for (uint32_t i = 0; i < keys && r.ok; ++i) {
        std::string key = r.text();
        std::string value = r.text();
        if (!value.empty()) d.info_[std::move(key)] = std::move(value);
    }
    if (!r.ok) return nullptr;
    return document;
}

PDFDocument::~PDFDocument() = default;

std::optional<std::string> PDFDocument::infoString(const std::string& key) const {
    const auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<Image> PDFDocument::render(int index, double scale, int width, int height) const {
    if (width <= 0 || height <= 0 || !std::isfinite(scale) || scale <= 0) return nullptr;
    if (static_cast<int64_t>(width) * height > MediaDecoder::maxPixels) return nullptr;
    if (locked_ || index < 0 || index >= pageCount_) return nullptr;
    const MediaInput& input = *input_;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    auto answer = runInChild([&] { return drawing(input, index, scale, width, height); }, {input.descriptor()},
                             limits(bytes));
    if (!answer || answer->size() != bytes) return nullptr;
    return Image::make(width, height, std::move(*answer));
}

} // namespace platform
