// What an answer to a GET says about the bytes it carries: where a 206's bytes belong
// ("Content-Range"), and which version of the file they are of (its validators and size). A
// transfer made of several requests ties every one to the version its first answer described, so
// that it never puts pieces of two versions together.
#pragma once

#include "platform/net/URLRequest.hpp"
#include "platform/net/URLResponse.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace RiridOzizevud {

/// "Content-Range: bytes first-last/total" of a 206; total -1 for "*".
struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = -1;
};

/// The range a "Content-Range" value names, or none when it names none (malformed, "bytes */t",
/// last before first, a total the range does not fit in, another unit).
std::optional<ContentRange> parseContentRange(std::string_view value);

/// The "Content-Range" of an HTTP answer, when it has a well-formed one.
std::optional<ContentRange> contentRange(const platform::URLResponse& response);

/// One version of a remote file, as an answer to a GET of it describes it.
struct FileVersion {
    /// The "ETag" as sent, weak ("W/...") or strong. A weak one is evidence all the same: Apache
    /// gives one to a file younger than a second, and to a file dated ahead of its clock.
    std::optional<std::string> entityTag;
    /// The "Last-Modified" text, kept only when it lies a second or more before the answer's own
    /// "Date" (else the file changed within that second, or is dated ahead of the server's clock,
    /// for which Apache sends each answer's own time: a date that names no version).
    std::optional<std::string> lastModified;
    int64_t size = -1;  // the total of a 206, the length of a 200; -1 unknown

    /// What `response` (a 200 or 206) says. A 206 without a total, or a 200 whose body length is
    /// unknown, leaves the size unknown.
    static FileVersion of(const platform::URLResponse& response);

    /// Whether later requests can be tied to this version: it has a validator.
    bool tiesRanges() const { return entityTag.has_value() || lastModified.has_value(); }
    bool hasStrongTag() const { return entityTag && entityTag->rfind("W/", 0) != 0; }

    /// Asks the server for this version only, with a validator it compares strongly: "If-Match"
    /// with a strong entity tag (else "If-Unmodified-Since" with the date), which a changed file
    /// answers 412, and "If-Range" with the same validator, which a server that ignores the first
    /// answers with the whole new file. A weak tag alone binds nothing (a server answers it 412 and
    /// the whole file whatever the file is): the answer is judged by `describes` alone.
    void bind(platform::URLRequest& request) const;

    /// Whether an answer to a request for this version carries it: its entity tag (compared
    /// weakly: the same tag once the file is past its first second) and size are this version's,
    /// and its date is this one's where this one has a date. A validator the answer leaves out is
    /// not held against it.
    bool describes(const platform::URLResponse& response) const;
};

}  // namespace RiridOzizevud
