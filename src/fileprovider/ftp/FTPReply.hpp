// The control connection's byte stream cut into whole replies (RFC 959: one line "ddd text", or
// "ddd-" ... up to a line "ddd text" with the same code). A pure function of the bytes fed, so it
// can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace RiridOzizevud {

/// Keeps where its scan stopped, so a long reply that comes in many reads is looked at once, not
/// again from its start at every read; and refuses a reply that outgrows a bound, so a server cannot
/// fill memory with one.
class FTPReplyScanner {
public:
    /// Far above any reply the provider asks for (greetings, FEAT, HELP, MLST of one item, a path):
    /// folders are listed on data connections, never by STAT on the control connection.
    static constexpr std::size_t maxReplySize = std::size_t(16) << 20;

    explicit FTPReplyScanner(std::size_t maxReplySize = FTPReplyScanner::maxReplySize) : maxReplySize_(maxReplySize) {}

    /// Adds the bytes that came and takes every complete reply off the front, in order; what follows
    /// the last one stays as the unfinished reply. A line that does not start with a code stands as a
    /// reply of its own; blank lines between replies are dropped. Each reply keeps its line ends.
    /// A reply, or a line between replies, longer than the bound makes the scanner too long: the
    /// replies before it are still taken, then it takes nothing more and holds nothing.
    std::vector<std::string> take(std::string_view bytes);

    bool tooLong() const { return tooLong_; }
    /// The unfinished reply: the bytes after the last complete reply (blank lines dropped).
    std::string_view rest() const { return std::string_view(buffer_).substr(start_); }

private:
    std::size_t maxReplySize_;
    std::string buffer_;
    // Where the unfinished reply starts, where its next unread line starts, and how far that line has
    // been searched for its end.
    std::size_t start_ = 0;
    std::size_t lineStart_ = 0;
    std::size_t searched_ = 0;
    // The code of a multi-line reply whose first line has been read; its last line repeats it.
    std::string code_;
    bool multiLine_ = false;
    bool tooLong_ = false;
};

} // namespace RiridOzizevud
