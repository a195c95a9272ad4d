/*
 * Carries requests to the worker as text arguments and carries its description back as one binary
 * message. arguments and request are inverses for both kinds of request. encode writes the fields
 * in a fixed order through Writer, and decode reads them back in that same order through Reader,
 * so a field added to one must be added to the other at the same place. Reader keeps going after a
 * short read and records the failure in ok, which decode checks at the points where it matters.
 */
#include "platform/media/PDFWorkerProtocol.hpp"

#include <charconv>
#include <cstring>

// GCC 12 at -O3 reports the growth of a fresh byte vector (Writer::put inlined into encode) as a
// write past its end; nothing here indexes by hand, and the sanitizer builds check the same code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

namespace platform::pdfworker {

namespace {

// Numbers travel as locale-free text; a double as its shortest form that reads back the same.
template <class T>
std::string text(T value) {
    // 64 characters hold any of these integers and the shortest form of any double.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

template <class T>
bool number(const std::string& text, T& value) {
    // Only a whole-text match counts: "12x", an empty text, or a value out of T's range gives
    // false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Numbers in host order (both ends are the same build) and sized texts.
struct Writer {
    std::vector<uint8_t> out;
    template <class T>
    void put(T value) {
        // Raw bytes in host order, so the message is read correctly only by the same build.
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        out.insert(out.end(), p, p + sizeof value);
    }
    void put(const std::string& s) {
        // A 32-bit length and then the bytes, with no terminator: "Title" is the length 5 followed
        // by five bytes.
        put<uint32_t>(static_cast<uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
};

struct Reader {
    std::span<const uint8_t> in;
    bool ok = true;
    template <class T>
    void get(T& value) {
        // A short read leaves the value as it was; once false, ok is never set back.
        if (in.size() < sizeof value) {
            ok = false;
            return;
        }
        std::memcpy(&value, in.data(), sizeof value);
        in = in.subspan(sizeof value);
    }
    void get(bool& value) {
        uint8_t byte = 0;
        get(byte);
        // A byte other than 0 or 1 makes the message invalid, so a bool has exactly one encoding.
        ok = ok && byte <= 1;
        value = byte == 1;
    }
    void get(std::string& s) {
        uint32_t n = 0;
        get(n);
        // The length is checked against the bytes left before anything is assigned, so a length of
        // 0xFFFFFFFF fails without any allocation.
        if (!ok || in.size() < n) {
            ok = false;
            return;
        }
        s.assign(reinterpret_cast<const char*>(in.data()), n);
        in = in.subspan(n);
    }
};

} // namespace

std::vector<std::string> arguments(const Request& r) {
    // A describe request carries only the size.
    if (r.kind == Request::Kind::describe) return {"describe", text(r.size)};
    return {"draw", text(r.size), text(r.index), text(r.scale), text(r.width), text(r.height)};
}

std::optional<Request> request(std::span<const std::string> a) {
    Request r;
    // The argument count must match the kind exactly: two words for describe, six for draw.
    if (a.size() == 2 && a[0] == "describe") {
        r.kind = Request::Kind::describe;
        if (!number(a[1], r.size)) return std::nullopt;
    } else if (a.size() == 6 && a[0] == "draw") {
        r.kind = Request::Kind::draw;
        if (!number(a[1], r.size) || !number(a[2], r.index) || !number(a[3], r.scale) || !number(a[4], r.width) ||
            !number(a[5], r.height))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    return r;
}

std::vector<uint8_t> encode(const Description& d) {
    Writer w;
    // Each bool is one byte, 0 or 1, which is what Reader::get(bool) accepts.
    w.put<uint8_t>(d.locked);
    w.put<uint8_t>(d.encrypted);
    w.put<int32_t>(d.major);
    w.put<int32_t>(d.minor);
    w.put<int32_t>(d.pages);
    // The two box values are always written, as zeros when there is no box, so the layout stays
    // fixed.
    w.put<uint8_t>(d.firstPageBox.has_value());
    w.put<double>(d.firstPageBox ? d.firstPageBox->first : 0);
    w.put<double>(d.firstPageBox ? d.firstPageBox->second : 0);
    w.put<uint8_t>(d.allowsPrinting);
    w.put<uint8_t>(d.allowsCopying);
    w.put<uint8_t>(d.hasInfo);
    w.put<uint32_t>(static_cast<uint32_t>(d.info.size()));
    for (const auto& [key, value] : d.info) {
        w.put(key);
        w.put(value);
    }
    return std::move(w.out);
}

std::optional<Description> decode(std::span<const uint8_t> bytes) {
    Reader r{bytes};
    Description d;
    r.get(d.locked);
    r.get(d.encrypted);
    int32_t major = 0, minor = 0, pages = 0;
    r.get(major);
    r.get(minor);
    r.get(pages);
    d.major = major;
    d.minor = minor;
    d.pages = pages;
    bool hasBox = false;
    double width = 0, height = 0;
    r.get(hasBox);
    r.get(width);
    r.get(height);
    if (hasBox) d.firstPageBox = std::make_pair(width, height);
    r.get(d.allowsPrinting);
    r.get(d.allowsCopying);
    r.get(d.hasInfo);
    uint32_t count = 0;
    r.get(count);
    // Each entry takes at least its two lengths: a count past that is no description.
    if (!r.ok || count > r.in.size() / 8) return std::nullopt;
    for (uint32_t i = 0; i < count && r.ok; ++i) {
        std::string key, value;
        r.get(key);
        r.get(value);
        d.info.emplace_back(std::move(key), std::move(value));
    }
    // A failed read anywhere, trailing bytes, or a negative page count rejects the whole message.
    if (!r.ok || !r.in.empty() || d.pages < 0) return std::nullopt;
    return d;
}

} // namespace platform::pdfworker

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
