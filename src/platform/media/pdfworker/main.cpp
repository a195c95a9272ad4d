// ostrane-pdf-worker: does one piece of poppler work on a document for the library that started it
// (PDFDocument): poppler has no way to stop, so its work runs where the kernel can stop it.
//
// Started with the starting process's id and the request (PDFWorkerProtocol) as arguments, the
// document on descriptor 3 and the answer pipe on 4. It answers once and exits; the starting
// process limits its processor time and kills it when it is late.
#include "platform/media/MetadataText.hpp"
#include "platform/media/PDFWorkerProtocol.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

using namespace platform::pdfworker;

namespace {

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
        platform::appendUTF8(out, c);
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// The document over the file's bytes, mapped, not read whole: a file cut short meanwhile ends
// only this process. poppler takes documents in memory of fewer than 2 GiB.
std::unique_ptr<poppler::document> load(int64_t size) {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    if (size <= 0 || size > INT32_MAX) return nullptr;
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, documentDescriptor, 0);
    if (mapped == MAP_FAILED) return nullptr;
    return std::unique_ptr<poppler::document>(
        poppler::document::load_from_raw_data(static_cast<const char*>(mapped), static_cast<int>(size)));
}

// A locked poppler document holds no parsed file: only the locked state may be asked.
std::optional<std::vector<uint8_t>> description(poppler::document& doc) {
    Description d;
    d.locked = doc.is_locked();
    d.encrypted = d.locked || doc.is_encrypted();
    if (!d.locked) {
        doc.get_pdf_version(&d.major, &d.minor);
        d.pages = std::max(0, doc.pages());
        std::unique_ptr<poppler::page> first(d.pages > 0 ? doc.create_page(0) : nullptr);
        if (first) {
            const poppler::rectf box = first->page_rect(poppler::media_box);
            d.firstPageBox = std::make_pair(box.width(), box.height());
        }
        d.allowsPrinting = doc.has_permission(poppler::perm_print);
        d.allowsCopying = doc.has_permission(poppler::perm_copy);
        for (const auto& key : doc.info_keys()) d.info.emplace_back(key, utf8Of(doc.info_key(key)));
    }
    d.hasInfo = d.locked || !d.info.empty();
    return encode(d);
}

std::optional<std::vector<uint8_t>> drawing(poppler::document& doc, const Request& r) {
    if (doc.is_locked() || r.index < 0 || r.index >= doc.pages() || r.width <= 0 || r.height <= 0) return std::nullopt;
    std::unique_ptr<poppler::page> page(doc.create_page(r.index));
    if (!page) return std::nullopt;
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_argb32);
    const double dpi = 72.0 * r.scale;
    const poppler::image drawn = renderer.render_page(page.get(), dpi, dpi, 0, 0, r.width, r.height, poppler::rotate_0);
    if (!drawn.is_valid() || drawn.format() != poppler::image::format_argb32) return std::nullopt;
    // The drawn area may come out a pixel short of the request; the rest stays white.
    std::vector<uint8_t> rgba(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 4, 0xff);
    const int rows = std::min(r.height, drawn.height()), cols = std::min(r.width, drawn.width());
    for (int y = 0; y < rows; ++y) {
        const auto* src = reinterpret_cast<const uint8_t*>(drawn.const_data()) + static_cast<std::size_t>(y) * drawn.bytes_per_row();
        uint8_t* dst = rgba.data() + static_cast<std::size_t>(y) * r.width * 4;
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

bool writeAll(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(answerDescriptor, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Gone with the process that started it, also when that one ended before this line.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2 || ::getppid() != static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))) return 3;
    const std::vector<std::string> words(argv + 2, argv + argc);
    const auto r = request(words);
    if (!r) return 2;
    ::close_range(answerDescriptor + 1, ~0u, 0);

    std::optional<std::vector<uint8_t>> answer;
    if (const auto doc = load(r->size)) answer = r->kind == Request::Kind::describe ? description(*doc) : drawing(*doc, *r);
    if (!answer) std::_Exit(1);
    const uint64_t length = answer->size();
    const bool sent = writeAll(&length, sizeof length) && writeAll(answer->data(), answer->size());
    // Nothing of poppler's needs tearing down: the answer is all that counts.
    std::_Exit(sent ? 0 : 1);
}
