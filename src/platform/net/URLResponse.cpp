/*
 * Reads the MIME type, charset, expected length and suggested file name of an answer out of its
 * header fields. The HTTPURLResponse constructor runs mimeTypeOf, expectedLength and charsetOf
 * over the fields and hands their results to the base URLResponse, which stores only the derived
 * values. value() and suggestedFilename() later read the stored fields through the same
 * case-insensitive lookup. Repeated fields are joined with ", " before any parsing, and
 * parameter() splits a value on ';' to find one named parameter.
 */
#include "platform/net/URLResponse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace platform {

namespace {

// Lengths must match first; bytes are compared after std::tolower on each byte cast to unsigned
// char, so a negative char never reaches tolower.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips only spaces and tabs at both ends, the whitespace HTTP allows around field values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The value of one parameter ("charset", "filename") of a header value, unquoted.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
    // Starts after the first ';', so the leading value itself (the MIME type) is never taken for a
    // parameter: "text/html; charset=utf-8" yields "utf-8" for "charset". Each turn drops
    // everything up to the item just read; names compare case-insensitively and the first match
    // wins.
    size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        value.remove_prefix(pos + 1);
        const size_t next = value.find(';');
        std::string_view item = trim(value.substr(0, next));
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos && equalsIgnoringCase(trim(item.substr(0, eq)), name)) {
            std::string_view v = trim(item.substr(eq + 1));
            // Quotes are stripped only when both ends are '"'; a value quoted on one side only is
            // returned as it stands.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
        pos = next;
    }
    return std::nullopt;
}

// Collects every field whose name matches, in received order, joined with ", ": two
// "Cache-Control" lines "no-cache" and "max-age=5" give "no-cache, max-age=5". None when no field
// matches.
std::optional<std::string> field(const HTTPURLResponse::HeaderFields& fields, std::string_view name) {
    std::optional<std::string> out;
    for (const auto& [k, v] : fields) {
        if (!equalsIgnoringCase(k, name)) continue;
        if (out) *out += ", " + v;
        else out = v;
    }
    return out;
}

int64_t expectedLength(const HTTPURLResponse::HeaderFields& fields) {
    // Bodies arrive decoded, so an encoded length says nothing of what the caller receives.
    if (auto enc = field(fields, "Content-Encoding"); enc && !equalsIgnoringCase(trim(*enc), "identity"))
        return -1;
    // The whole trimmed value must parse as a non-negative integer: "12" gives 12, while "12abc",
    // "-3", "" or an out-of-range number give -1. Two Content-Length lines are joined as "12, 12",
    // and the comma stops the parse, so they always give -1.
    const auto len = field(fields, "Content-Length");
    if (!len) return -1;
    const std::string_view t = trim(*len);
    int64_t n = -1;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || p != t.data() + t.size() || n < 0) return -1;
    return n;
}

std::optional<std::string> mimeTypeOf(const HTTPURLResponse::HeaderFields& fields) {
    const auto ct = field(fields, "Content-Type");
    if (!ct) return std::nullopt;
    // Keeps what comes before the first ';', trimmed and lower-cased: "Text/HTML; charset=UTF-8"
    // gives "text/html"; an empty type gives none.
    const std::string_view t = trim(std::string_view(*ct).substr(0, ct->find(';')));
    if (t.empty()) return std::nullopt;
    return lower(t);
}

std::optional<std::string> charsetOf(const HTTPURLResponse::HeaderFields& fields) {
    const auto ct = field(fields, "Content-Type");
    if (!ct) return std::nullopt;
    // The charset keeps the case it was sent in: "UTF-8" stays "UTF-8".
    return parameter(*ct, "charset");
}

} // namespace

URLResponse::URLResponse(std::optional<URL> url, std::optional<std::string> mimeType, int64_t expectedContentLength,
                         std::optional<std::string> textEncodingName)
    : url_(std::move(url)), mimeType_(std::move(mimeType)), expectedContentLength_(expectedContentLength),
      textEncodingName_(std::move(textEncodingName)) {}

std::optional<std::string> URLResponse::suggestedFilename() const {
    if (!url_) return std::nullopt;
    std::string name = url_->lastPathComponent();
    // An empty last component, or "/" for a URL naming a root, gives no name.
    if (name.empty() || name == "/") return std::nullopt;
    return name;
}

// The base is built first, from the headerFields parameter, before headerFields_ takes it by move,
// so the helpers read the fields while they are still full.
HTTPURLResponse::HTTPURLResponse(std::optional<URL> url, int statusCode, HeaderFields headerFields,
                                 std::optional<Duration> answerDelay)
    : URLResponse(std::move(url), mimeTypeOf(headerFields), expectedLength(headerFields), charsetOf(headerFields)),
      statusCode_(statusCode), headerFields_(std::move(headerFields)), answerDelay_(answerDelay) {}

std::optional<std::string> HTTPURLResponse::value(std::string_view forHTTPHeaderField) const {
    return field(headerFields_, forHTTPHeaderField);
}

std::optional<std::string> HTTPURLResponse::suggestedFilename() const {
    if (const auto cd = value("Content-Disposition")) {
        if (auto name = parameter(*cd, "filename"); name && !name->empty()) {
            // Only the last component: a server cannot steer the name into another folder.
            const size_t slash = name->find_last_of("/\\");
            std::string base = slash == std::string::npos ? *name : name->substr(slash + 1);
            // An empty, "." or ".." base falls through to the URL's name: filename="a/b\c.txt"
            // gives "c.txt", while filename="dir/" leaves an empty base.
            if (!base.empty() && base != "." && base != "..") return base;
        }
    }
    return URLResponse::suggestedFilename();
}

} // namespace platform
