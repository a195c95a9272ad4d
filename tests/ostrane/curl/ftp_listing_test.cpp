// test-labels: unit
// LIST replies as the FTP client keeps them: which lines become entries, of what kind and name.
#include "ostrane/curl/FTPListing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace Ostrane;

// Renders each entry as its kind word and description; any type other than directory or symbolic
// link counts as a file.
std::vector<std::string> described(const OstranePathComponent::Contents& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        const char* kind = e->type() == OstraneFileType::directory      ? "dir "
                           : e->type() == OstraneFileType::symbolicLink ? "link "
                                                                        : "file ";
        // In the table a file's description is its name then its size, while a directory's or a
        // link's is its name alone.
        out.push_back(kind + e->description());
    }
    return out;
}

// Rows show what is dropped: summary lines, hidden and dot names, names holding "/", empty names
// and names that are not UTF-8; a size the line does not give shows as 0.
TEST(FTPListing, KeepsEntriesDropsTheRest) {
    const struct {
        const char* what;
        std::string body;
        std::vector<std::string> entries;
    } cases[] = {
        {"summary, a file and a folder, CR LF",
         "total 8\r\n-rw-r--r-- 1 u g 10 Jan  1  2020 a b.mkv\r\ndrwxr-xr-x 2 u g 4096 Jan  1  2020 Movies\r\n",
         {"file a b.mkv 10", "dir Movies"}},
        {"LF, CR and no final line end",
         "-rw-r--r-- 1 u g 1 Jan  1  2020 one\r-rw-r--r-- 1 u g 2 Jan  1  2020 two\n-rw-r--r-- 1 u g 3 Jan  1  2020 three",
         {"file one 1", "file two 2", "file three 3"}},
        {"hidden names, dot entries", "-rw-r--r-- 1 u g 10 Jan 1 2020 .hidden\ndrwxr-xr-x 2 u g 1 Jan 1 2020 .\n"
                                      "drwxr-xr-x 2 u g 1 Jan 1 2020 ..\n",
         {}},
        {"a link is named before the arrow", "lrwxrwxrwx 1 u g 6 Jan 1 2020 latest -> Movies\n",
         {"link latest"}},
        {"a link whose name holds an arrow's blanks", "lrwxrwxrwx 1 u g 6 Jan 1 2020 a  b -> c -> d\n",
         {"link a  b"}},
        {"runs of blanks in names are kept", "-rw-r--r-- 1 u g 10 Jan  1  2020   two  blanks  \n",
         {"file " "  two  blanks   10"}},
        {"names no folder can hold", "+/,\tsub/dir\n+r,\t\n+r,s1,\tfine\n", {"file fine 1"}},
        {"a name that is not UTF-8", "-rw-r--r-- 1 u g 1 Jan 1 2020 \xE9t\xE9.mkv\n-rw-r--r-- 1 u g 1 Jan 1 2020 été.mkv\n",
         {"file été.mkv 1"}},
        {"sizes the line does not give are unknown",
         "03-14-21  07:45PM  12k dos.mkv\r\n+i8388621.48594,m825718503,r,\teplf.mkv\r\n",
         {"file dos.mkv 0", "file eplf.mkv 0"}},
        {"empty reply", "", {}},
    };
    // Each body is parsed twice, once under a parent folder and once under none, to check the
    // parent link both ways.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parent = OstraneDirectory::make("/");
        const auto entries = ftpListingComponents(c.body, parent);
        EXPECT_EQ(described(entries), c.entries);
        for (const auto& e : entries) EXPECT_EQ(e->parent(), parent);
        // With a null parent every entry's parent stays null.
        for (const auto& e : ftpListingComponents(c.body, nullptr)) EXPECT_EQ(e->parent(), nullptr);
    }
}

TEST(FTPListing, WellFormedUTF8) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"plain", true},
        {"\xC3\xA9t\xC3\xA9", true},
        {"\xF0\x9F\x8E\xAC", true},          // U+1F3AC
        {"\xC3", false},                      // cut short
        {"\xC0\xAF", false},                  // overlong "/"
        {"\xE0\x80\xAF", false},              // overlong
        {"\xED\xA0\x80", false},              // surrogate
        {"\xF4\x90\x80\x80", false},          // past U+10FFFF
        {"\xFF", false},
        {"a\x80", false},
    };
    // Streams the input on failure, so the message names the byte sequence that was judged
    // wrongly.
    for (const auto& c : cases) EXPECT_EQ(isWellFormedUTF8(c.text), c.ok) << c.text;
}

// A reply read as it arrives: wherever the pieces are cut (within a line, between CR and LF), the
// lines are those of the whole reply, and no more than the line not yet ended is held.
TEST(FTPListing, LinesOfAReplyInPieces) {
    const struct {
        const char* what;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF", "total 8\r\n-rw-r--r-- 1 u g 10 Jan  1  2020 a b.mkv\r\n", {"total 8", "-rw-r--r-- 1 u g 10 Jan  1  2020 a b.mkv"}},
        {"LF, CR, no final end", "one\rtwo\nthree", {"one", "two", "three"}},
        {"empty lines stay lines", "a\n\r\n\rb\r\n", {"a", "", "", "b"}},
        {"CR CR LF is two ends", "a\r\r\nb", {"a", "", "b"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        // Piece sizes run from 1 byte to the whole body, cutting every line at every place, CR LF
        // pairs included; the max with 1 makes the empty body run once.
        for (std::size_t piece = 1; piece <= std::max<std::size_t>(c.body.size(), 1); ++piece) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            std::vector<std::string> lines;
            std::size_t held = 0;
            const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
            FTPListingLines reader;
            for (std::size_t at = 0; at < c.body.size(); at += piece) {
                // Each piece is a substr view of the body; the reader calls keep for each line
                // that the piece ends.
                reader.add(std::string_view(c.body).substr(at, piece), keep);
                // Records the most bytes the reader ever held between pieces.
                held = std::max(held, reader.pending());
            }
            // Passes on the last line when the reply does not end in a line end.
            reader.finish(keep);
            EXPECT_EQ(lines, c.lines);
            std::size_t longest = 0;
            for (const auto& line : c.lines) longest = std::max(longest, line.size());
            // The peak held must not exceed the longest line: the reader keeps only the unfinished
            // line, never lines it has already passed to keep.
            EXPECT_LE(held, longest);
        }
    }
}

}  // namespace
