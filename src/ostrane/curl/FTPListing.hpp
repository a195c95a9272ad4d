#pragma once
// A LIST reply as listing-tree components: one line at a time through parse_ftp_list_line.
// Lines the parser rejects are left out, and so are names that are not UTF-8, that begin with "."
// (hidden entries, "." and ".."), or that could not be a name within a folder ("", "/" or NUL in it).
// A reply is read as it arrives: FTPListingLines cuts the pieces into lines, so no more than one
// line of the reply is held beside what is kept of its entries.
#include "ostrane/OstranePathComponent.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Ostrane {

/// What one listing line says: the name (pointing into the line), what it is and its size.
struct FTPListingEntry {
    enum class Kind { file, directory, link };
    std::string_view name;
    Kind kind = Kind::file;
    /// 0 when the line gives none that can be read.
    std::int64_t size = 0;
};

/// The entry of one line (without its line end), or none. Links of ls lines are links without
/// their target; other entries that may be directories are directories.
std::optional<FTPListingEntry> ftpListingEntry(std::string_view line);

/// The lines of a reply that comes in pieces. Lines end with LF, CR LF or CR; a line end split
/// between two pieces counts once.
class FTPListingLines {
public:
    /// Calls `line` with each line the bytes complete.
    template <class F>
    void add(std::string_view bytes, F&& line) {
        if (afterCR_ && !bytes.empty()) {
            if (bytes.front() == '\n') bytes.remove_prefix(1);
            afterCR_ = false;
        }
        std::size_t start = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != '\n' && bytes[i] != '\r') continue;
            if (partial_.empty()) {
                line(bytes.substr(start, i - start));
            } else {
                partial_.append(bytes.data() + start, i - start);
                line(std::string_view(partial_));
                partial_.clear();
            }
            if (bytes[i] == '\r') {
                if (i + 1 == bytes.size()) afterCR_ = true;
                else if (bytes[i + 1] == '\n') ++i;
            }
            start = i + 1;
        }
        partial_.append(bytes.data() + start, bytes.size() - start);
    }
    /// Calls `line` with the last line when it has no line end.
    template <class F>
    void finish(F&& line) {
        if (!partial_.empty()) line(std::string_view(partial_));
        partial_.clear();
        afterCR_ = false;
    }
    /// The bytes of the line not yet ended.
    std::size_t pending() const { return partial_.size(); }

private:
    std::string partial_;
    bool afterCR_ = false;
};

/// The entry of one line as a component under `parent` (none when null), or none.
std::shared_ptr<OstranePathComponent> ftpListingComponent(std::string_view line,
                                                          const std::shared_ptr<OstraneDirectory>& parent);

/// The entries of `body`, in the server's order, each under `parent` (none when null). Links of
/// ls lines become symbolic links without a target, other entries that may be directories become
/// directories, the rest files of the parsed size (0 when the line gives none that can be read).
OstranePathComponent::Contents ftpListingComponents(std::string_view body,
                                                    const std::shared_ptr<OstraneDirectory>& parent);

/// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isWellFormedUTF8(std::string_view text);

}  // namespace Ostrane
