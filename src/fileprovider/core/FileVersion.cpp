#include "fileprovider/core/FileVersion.hpp"

#include "fileprovider/core/RFCStandards.hpp"

#include <charconv>

namespace RiridOzizevud {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A decimal count of digits only (no sign, no space), or none when it is no such count or does
// not fit.
std::optional<int64_t> count(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

const platform::HTTPURLResponse* http(const platform::URLResponse& response) {
    return dynamic_cast<const platform::HTTPURLResponse*>(&response);
}

// The opaque part of an entity tag, which weak comparison compares.
std::string_view opaque(std::string_view tag) { return tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag; }

// A date within a second of the answer that sent it (or after it) tells no version apart: the
// file may change again within the second, or the server sends its own time for a file dated
// ahead of its clock. A date that cannot be read against the answer's is taken as sent.
bool namesAVersion(const platform::HTTPURLResponse& answer, const std::string& lastModified) {
    const auto sent = answer.value("Date");
    if (!sent) return true;
    const auto modified = dateFromRFCString(lastModified);
    const auto now = dateFromRFCString(*sent);
    return !modified || !now || now->timeIntervalSince(*modified) >= 1.0;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trimmed(value);
    const auto space = value.find_first_of(" \t");
    if (space == std::string_view::npos || !equalsIgnoringCase(value.substr(0, space), "bytes")) return std::nullopt;
    const std::string_view spec = trimmed(value.substr(space));
    const auto dash = spec.find('-');
    const auto slash = spec.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    const auto first = count(spec.substr(0, dash));
    const auto last = count(spec.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, -1};
    if (const std::string_view total = spec.substr(slash + 1); total != "*") {
        const auto stated = count(total);
        if (!stated || *last >= *stated) return std::nullopt;
        range.total = *stated;
    }
    return range;
}

std::optional<ContentRange> contentRange(const platform::URLResponse& response) {
    const auto* answer = http(response);
    if (!answer) return std::nullopt;
    const auto value = answer->value("Content-Range");
    return value ? parseContentRange(*value) : std::nullopt;
}

FileVersion FileVersion::of(const platform::URLResponse& response) {
    FileVersion version;
    const auto* answer = http(response);
    if (!answer) return version;
    if (auto tag = answer->value("ETag"); tag && !tag->empty()) version.entityTag = std::move(tag);
    if (auto date = answer->value("Last-Modified"); date && !date->empty() && namesAVersion(*answer, *date))
        version.lastModified = std::move(date);
    if (answer->statusCode() == 206) {
        if (const auto range = contentRange(response)) version.size = range->total;
    } else if (answer->statusCode() == 200) {
        version.size = response.expectedContentLength();
    }
    return version;
}

void FileVersion::bind(platform::URLRequest& request) const {
    if (hasStrongTag()) {
        request.setValue(*entityTag, "If-Match");
        request.setValue(*entityTag, "If-Range");
    } else if (lastModified) {
        request.setValue(*lastModified, "If-Unmodified-Since");
        request.setValue(*lastModified, "If-Range");
    }
}

bool FileVersion::describes(const platform::URLResponse& response) const {
    const auto* answer = http(response);
    if (!answer) return false;
    // A date this version has lies in the past: an answer with another date, even one of its own
    // time, is of a file changed since.
    if (const auto tag = answer->value("ETag"); entityTag && tag && opaque(*tag) != opaque(*entityTag)) return false;
    if (const auto date = answer->value("Last-Modified"); lastModified && date && *date != *lastModified) return false;
    if (size < 0) return true;
    if (answer->statusCode() == 206) {
        const auto range = contentRange(response);
        return range && range->total == size;
    }
    const int64_t length = response.expectedContentLength();
    return length < 0 || length == size;
}

}  // namespace RiridOzizevud
