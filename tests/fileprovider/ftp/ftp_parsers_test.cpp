// test-labels: unit
#include "fileprovider/ftp/FTPListParser.hpp"
#include "fileprovider/ftp/FTPReply.hpp"
#include "fileprovider/ftp/FileProviderFTPError.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace RiridOzizevud;
using platform::URL;
using platform::URLFileResourceType;
using platform::URLResourceKey;

namespace {

// Every parse and address in this file is built against this base. Its path "/base/" is what entry
// URLs sit below, and it is what a full MLST path has taken off its front.
const std::optional<URL> base = URL::parse("ftp://files.example.com/base/");

// Splits a Date into local calendar fields, so LIST and DOS times, which carry no zone, can be
// checked as local wall-clock values.
std::tm localFields(const platform::Date& d) {
    // The cast keeps whole seconds only. That is enough, because only calendar and hour fields are
    // compared.
    const std::time_t t = static_cast<std::time_t>(d.timeIntervalSince1970());
    std::tm tm{};
    // localtime_r fills the caller's tm instead of a shared static buffer, so tests running side
    // by side do not overwrite each other's fields.
    localtime_r(&t, &tm);
    return tm;
}

} // namespace

TEST(FTPError, ReplyCodeAndDescriptionComeFromTheLastLine) {
    // Each case gives the raw reply, the expected replyCode (-1 when no code is taken) and the
    // expected serverDescription. When no code is taken, the description is the whole reply
    // unchanged. A lone "550-" line still gives 550, with the text after the code, dash included.
    // "000 x" gives code 0 but keeps all its text. An empty reply, text without a code, and a code
    // too large for int64 all give -1.
    struct Case {
        std::string reply;
        int64_t code;
        std::string description;
    } cases[] = {
        {"550 Permission denied", 550, "Permission denied"},
        {"550-Line one\r\n550 Line two", 550, "Line two"},
        {"550-Busy", 550, "-Busy"},
        // The "-" inside the text is found before the space.
        {"550 Can't open file-name", -1, "550 Can't open file-name"},
        {"Error", -1, "Error"},
        {"000 x", 0, "000 x"},
        {"", -1, ""},
        {"99999999999999999999 overflow", -1, "99999999999999999999 overflow"},
    };
    for (const auto& c : cases) {
        // The second argument is the path the error is about; it comes back unchanged from path().
        FileProviderFTPError e(c.reply, "/x");
        EXPECT_EQ(e.replyCode(), c.code) << c.reply;
        EXPECT_EQ(e.serverDescription(), c.description) << c.reply;
        // errorDescription and serverDescription are expected to be the same text, and
        // localizedDescription is expected to match the case's description.
        EXPECT_EQ(e.errorDescription(), e.serverDescription());
        EXPECT_EQ(e.path(), "/x");
        EXPECT_EQ(e.localizedDescription(), c.description);
        // The reply code never becomes the error's own code.
        EXPECT_EQ(e.code(), 1);
    }
}

// An entry's URL is its path below the base, encoded, with "." and ".." segments worked out and
// never climbing above the base's host.
TEST(FTPListParser, EntryURLs) {
    // Each case gives a path as a listing names it, then the URL string relative to the base, then
    // the absolute one. "../../up.txt" stops at the base and gives "up.txt". "docs/.." and "" both
    // resolve to the base itself, with an empty relative string. "a..b", ".x" and "x." only
    // contain dots and are not dot segments, so they stay as written.
    const struct {
        const char* path;
        const char* relative;
        const char* absolute;
    } cases[] = {
        {"docs/notes.txt", "docs/notes.txt", "ftp://files.example.com/base/docs/notes.txt"},
        {"//docs/a b%.txt", "docs/a%20b%25.txt", "ftp://files.example.com/base/docs/a%20b%25.txt"},
        {"docs/../x.txt", "x.txt", "ftp://files.example.com/base/x.txt"},
        {"docs/./x.txt", "docs/x.txt", "ftp://files.example.com/base/docs/x.txt"},
        {"../../up.txt", "up.txt", "ftp://files.example.com/base/up.txt"},
        {"docs/..", "", "ftp://files.example.com/base/"},
        {"a..b/.x/x.", "a..b/.x/x.", "ftp://files.example.com/base/a..b/.x/x."},
        {"", "", "ftp://files.example.com/base/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto url = ftpURL(c.path, base);
        // The relative string is the encoded form. A space becomes "%20" and a literal "%" becomes
        // "%25", while the leading "//" of the second case is dropped.
        EXPECT_EQ(url.relativeString(), c.relative);
        EXPECT_EQ(url.absoluteString(), c.absolute);
    }
}

TEST(FTPListParser, FactLines) {
    // Facts come before the first "; ", as key=value pairs split at ";". "/docs" is the listed
    // folder, and the entry's path joins it with the name.
    auto e = parseMLSTLine("type=file;size=1234;modify=20240102143005;perm=rw;unique=abc;media-type=text/plain; notes.txt",
                           "/docs", base);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name(), "notes.txt");
    EXPECT_EQ(e->path(), "/docs/notes.txt");
    EXPECT_EQ(e->url().absoluteString(), "ftp://files.example.com/base/docs/notes.txt");
    EXPECT_EQ(e->type(), URLFileResourceType::regular);
    EXPECT_EQ(e->size(), 1234);
    // RFC 3659 times are UTC.
    ASSERT_TRUE(e->modifiedDate());
    // The 14-digit stamp is read as UTC. So the expected second count, 1704205805, does not depend
    // on the test machine's zone.
    EXPECT_EQ(e->modifiedDate()->timeIntervalSince1970(), 1704205805);
    // perm=rw: the "r" gives isReadable true and the "w" gives isWritable true.
    EXPECT_EQ(*e->allValues().at(URLResourceKey::isReadableKey).asBool(), true);
    EXPECT_EQ(*e->allValues().at(URLResourceKey::isWritableKey).asBool(), true);
    // The "unique" fact is kept under fileResourceIdentifierKey, and "media-type" is kept under
    // mimeTypeKey.
    EXPECT_EQ(*e->allValues().at(fileResourceIdentifierKey).asString(), "abc");
    EXPECT_EQ(*e->allValues().at(mimeTypeKey).asString(), "text/plain");

    // Fact names and the type value match whatever their case, as "Type=DIR" still gives a
    // directory.
    auto dir = parseMLSTLine("Type=DIR;Size=0;perm=R; x", "/", base);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->isDirectory());
    // The perm letters, unlike fact names, are expected to be case-sensitive: an uppercase "R"
    // does not make the entry readable.
    EXPECT_EQ(*dir->allValues().at(URLResourceKey::isReadableKey).asBool(), false);
    // A fact named twice counts as written last; facts the entry does not take are passed over.
    auto twice = parseMLSTLine("size=1;x.custom=7;UNIX.mode=0644;Size=2;type=dir;type=file; f", "/", base);
    ASSERT_TRUE(twice);
    // "Size=2" replaces the earlier "size=1" although its case differs. The later "type=file"
    // replaces "type=dir". The unknown "x.custom" and "UNIX.mode" facts neither fail the line nor
    // change the entry.
    EXPECT_EQ(twice->size(), 2);
    EXPECT_EQ(twice->type(), URLFileResourceType::regular);

    // No "; " separator means there is no name, so there is no entry.
    EXPECT_FALSE(parseMLSTLine("no facts here", "/", base));
    // A line that ends at its last ";" has no name either, so it is refused.
    EXPECT_FALSE(parseMLSTLine("type=file;size=1;", "/", base));
    // "cdir" and "pdir" entries describe the listed folder itself and its parent; they give no
    // entry.
    EXPECT_FALSE(parseMLSTLine("type=cdir;perm=el; .", "/", base));
    EXPECT_FALSE(parseMLSTLine("type=pdir;perm=el; ..", "/", base));

    // The name is all the text after the first "; ": ";" and runs of spaces stay in it.
    auto odd = parseMLSTLine("type=OS.unix=block;size=x;modify=20240102143005.123; a;b", "/", base);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->name(), "a;b");
    EXPECT_EQ(odd->path(), "/a;b");
    // The type value "OS.unix=block" holds a "=" of its own and is still recognised as a block
    // device.
    EXPECT_EQ(odd->type(), URLFileResourceType::blockSpecial);
    // A size that is not a number leaves the size at -1; the entry is not refused.
    EXPECT_EQ(odd->size(), -1);
    // RFC 3659 lets a time carry a fraction of a second.
    ASSERT_TRUE(odd->modifiedDate());
    // The ".123" fraction is dropped, so the stamp gives the same whole second as the first line.
    EXPECT_EQ(odd->modifiedDate()->timeIntervalSince1970(), 1704205805);
    // These stamps are refused: 13 digits, 15 digits, a dot with no digits after it, a fraction
    // holding a non-digit, and a letter among the digits. Each one still gives an entry, which the
    // next line dereferences, but the entry has no modifiedDate.
    for (const char* time : {"2024010214300", "202401021430055", "20240102143005.", "20240102143005.1x", "2024O102143005"})
        EXPECT_FALSE(parseMLSTLine(std::string("type=file;modify=") + time + "; f", "/", base)->modifiedDate()) << time;
    // Each name is kept byte for byte: an inner "; ", a run of spaces, a trailing space and a
    // leading space all survive into name and path.
    for (const std::string name : {"a; b", "a  b ", " lead", "x; y; z"}) {
        auto e = parseMLSTLine("type=file;size=1; " + name, "/d", base);
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->name(), name);
        EXPECT_EQ(e->path(), "/d/" + name);
    }

    // "MLST" names the full path; the base URL's path is taken off its front.
    auto full = parseMLSTLine("type=file;size=3; /base/dir/file", "/dir", base);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->name(), "file");
    // The full path "/base/dir/file" loses the base path "/base" and then its folder part. The
    // name "file" is then joined to the listed folder "/dir".
    EXPECT_EQ(full->path(), "/dir/file");
}

TEST(FTPListParser, UnixLines) {
    // The fields read in order are mode, link count, owner, group, size, month, day, year or time,
    // and then the name.
    auto f = parseUnixListLine("-rw-r--r--    1 owner group     4096 Mar 05  2021 Album  One.flac", "/music", base);
    ASSERT_TRUE(f);
    // The name is the raw text after the fixed fields: its runs of spaces stay.
    EXPECT_EQ(f->name(), "Album  One.flac");
    EXPECT_EQ(f->path(), "/music/Album  One.flac");
    EXPECT_EQ(f->size(), 4096);
    EXPECT_EQ(f->type(), URLFileResourceType::regular);
    // The link count column is stored as an int64 under linkCountKey.
    EXPECT_EQ(*f->allValues().at(linkCountKey).asInt64(), 1);
    // Writability is expected to follow the owner's "w" in the mode string: "-rw-r--r--" is
    // writable and "dr-xr-xr-x" is not.
    EXPECT_TRUE(*f->allValues().at(URLResourceKey::isWritableKey).asBool());
    ASSERT_TRUE(f->modifiedDate());
    // A date given with a year and no time is expected at local midnight. tm_mon counts months
    // from 0, so March is 2.
    const std::tm tm = localFields(*f->modifiedDate());
    EXPECT_EQ(tm.tm_year + 1900, 2021);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 5);
    EXPECT_EQ(tm.tm_hour, 0);

    auto d = parseUnixListLine("dr-xr-xr-x 3 o g 4096 Jan 1 12:00 Movies", "/", base);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isDirectory());
    // A directory's size is -1 whatever the size column says; here it says 4096.
    EXPECT_EQ(d->size(), -1);
    EXPECT_FALSE(*d->allValues().at(URLResourceKey::isWritableKey).asBool());
    // A time without a year never lies in the future.
    ASSERT_TRUE(d->modifiedDate());
    EXPECT_LE(d->modifiedDate()->timeIntervalSince1970(), platform::Date::now().timeIntervalSince1970());

    // The "l" mode makes a symbolic link, and the name is cut before " -> target".
    auto l = parseUnixListLine("lrwxrwxrwx 1 o g 7 Jan 1 2020 link -> target", "/", base);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->isSymLink());
    EXPECT_EQ(l->name(), "link");
    // Only a link's name loses its " -> target"; an arrow in a file's name stays.
    auto spaced = parseUnixListLine("lrwxrwxrwx 1 o g 7 Jan 1 2020 my  link -> a -> b", "/", base);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->name(), "my  link");
    auto arrow = parseUnixListLine("-rw-r--r-- 1 o g 7 Jan 1 2020 a -> b ", "/", base);
    ASSERT_TRUE(arrow);
    // A regular file keeps " -> " and the trailing blank in its name, because only links are cut
    // at the arrow.
    EXPECT_EQ(arrow->name(), "a -> b ");

    // The "total" summary line that LIST output starts with gives no entry.
    EXPECT_FALSE(parseUnixListLine("total 12", "/", base));
    // "." and ".." entries give nothing.
    EXPECT_FALSE(parseUnixListLine("drwxr-xr-x 2 o g 4096 Jan 1 2020 .", "/", base));
    EXPECT_FALSE(parseUnixListLine("drwxr-xr-x 2 o g 4096 Jan 1 2020 ..", "/", base));
    // Bad numeric fields weaken the entry instead of refusing it. A link count of "x" gives 0, a
    // size of "big" gives -1, and the month "Foo" gives no date, yet the entry named "odd" is
    // still returned.
    auto bad = parseUnixListLine("-rw-r--r-- x o g big Foo 99 2020 odd", "/", base);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->size(), -1);
    EXPECT_EQ(*bad->allValues().at(linkCountKey).asInt64(), 0);
    EXPECT_FALSE(bad->modifiedDate());
}

// LIST lines as servers and NAS boxes write them: the size is the column before the date and the
// name every byte after the date's single separating blank, whatever stands before the date.
TEST(FTPListParser, UnixLinesAsServersWriteThem) {
    // Each case has a label, a raw line and the expected name. It also has the size (-1 unless
    // given), the type (regular unless given) and whether a date is expected (yes unless given).
    struct Case {
        const char* what;
        std::string line;
        std::string name;  // empty: no entry
        int64_t size = -1;
        URLFileResourceType type = URLFileResourceType::regular;
        bool dated = true;
    };
    const auto dir = URLFileResourceType::directory;
    // The columns before the date vary here: no group, extra owner columns, numeric ids, a group
    // spelt like a month. Device lines carry major and minor numbers instead of a size, so they
    // keep -1. Words after the date that look like a date belong to the name. An unknown month
    // spelling keeps the entry but undated. A line that stops at the date has no name and gives
    // nothing.
    const std::vector<Case> cases = {
        {"leading blank in the name", "-rw-r--r--   1 anna  staff        5 Mar  3 14:05  lead.txt", " lead.txt", 5},
        {"leading blanks after a year", "-rw-r--r--   1 anna  staff        5 Oct 12  2019   two.txt", "  two.txt", 5},
        {"no group column", "-rw-r--r--   1 anna     1048576 Mar  3 14:05 no group.mkv", "no group.mkv", 1048576},
        {"no group column, one-word name", "-rw-r--r-- 1 anna 1000 Mar  3 14:05 clip.mkv", "clip.mkv", 1000},
        {"no group column, directory", "drwxr-xr-x   5 anna      160 Oct 12  2019 Movies", "Movies", -1, dir},
        {"more owner columns", "-rw-r--r--   1 anna  staff  domain  users  5678 Mar  3 14:05 clip.mkv", "clip.mkv", 5678},
        {"numeric owner and group", "-rw-r--r--    1 1000     1000         5678 Mar  3 14:05 clip.mkv", "clip.mkv", 5678},
        {"a group named like a month", "-rw-r--r--   1 anna  jan          12 Mar  3 14:05 x", "x", 12},
        {"character device", "crw-rw-rw-   1 root  root     1,   3 Oct 12  2020 null", "null"},
        {"block device without blank", "brw-rw----   1 root  disk     8,0 Jan  1  2020 sda", "sda"},
        {"NetWare", "d [RWCEAFMS] admin        512       Jan 16 18:53    shared", "shared", -1, dir},
        {"a name made of date-like words", "-rw-r--r-- 1 o g 9 Jan  1  2020 Mar  3 14:05 x", "Mar  3 14:05 x", 9},
        {"German month keeps the entry undated", "-rw-r--r-- 1 anna staff 100 M\xC3\xA4r  3 14:05 x", "x", 100,
         URLFileResourceType::regular, false},
        {"French day first keeps the entry undated", "-rw-r--r-- 1 anna staff 100 3 mars 14:05 x", "x", 100,
         URLFileResourceType::regular, false},
        {"line ends at the date", "-rw-r--r-- 1 anna 1000 Mar  3 14:05", ""},
        {"DOS line with many words", "01-15-21  03:45PM            7 a b c d e f g", "a b c d e f g", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // false means the lines are not machine listings, so each line goes to the LIST parsers.
        // The last case shows a DOS line taken through the same call.
        const auto entries = parseFTPListLines({c.line}, false, "/dir", base);
        if (c.name.empty()) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        const auto& f = entries.front();
        EXPECT_EQ(f->name(), c.name);
        // The path joins the folder "/dir" with the name as given, leading blanks included.
        EXPECT_EQ(f->path(), "/dir/" + c.name);
        EXPECT_EQ(f->size(), c.size);
        EXPECT_EQ(f->type(), c.type);
        EXPECT_EQ(f->modifiedDate().has_value(), c.dated);
    }
}

TEST(FTPListParser, DOSLinesAndTheComposition) {
    // "<DIR>" in the size column marks a directory, whose size stays -1; the name is the rest of
    // the line, with its inner space.
    auto d = parseDOSListLine("01-15-21  03:45PM       <DIR>          My Folder", "/", base);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isDirectory());
    EXPECT_EQ(d->size(), -1);
    EXPECT_EQ(d->name(), "My Folder");
    auto spacedDOS = parseDOSListLine("01-15-21  03:45PM   12 a  b", "/", base);
    ASSERT_TRUE(spacedDOS);
    // As with LIST lines, the runs of spaces inside a DOS name are kept.
    EXPECT_EQ(spacedDOS->name(), "a  b");
    ASSERT_TRUE(d->modifiedDate());
    // The two-digit year "21" is expected to give 2021, and "03:45PM" to give hour 15 local time.
    const std::tm tm = localFields(*d->modifiedDate());
    EXPECT_EQ(tm.tm_year + 1900, 2021);
    EXPECT_EQ(tm.tm_hour, 15);
    // A four-digit year is taken as it is, and "12:05AM" gives hour 0, not 12.
    auto f = parseDOSListLine("12-31-1999  12:05AM   1024 file.bin", "/", base);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 1024);
    EXPECT_EQ(localFields(*f->modifiedDate()).tm_hour, 0);

    const std::vector<std::string> lines = {"total 2", "-rw-r--r-- 1 o g 5 Jan 1 2020 a.txt",
                                            "01-15-21  03:45PM  7 b.txt", "", "garbage"};
    // The "total" line, the empty line and "garbage" are dropped. The two lines that parse keep
    // their order.
    auto entries = parseFTPListLines(lines, false, "/d", base);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->name(), "a.txt");
    EXPECT_EQ(entries[1]->name(), "b.txt");
    // With true, only fact lines are parsed, so the Unix line beside the fact line gives nothing
    // and the count is 1.
    EXPECT_EQ(parseFTPListLines({"type=file;size=1; x", lines[1]}, true, "/", base).size(), 1u);
}

TEST(FTPListParser, PassiveReplies) {
    // Each case gives the reply, then the expected host (nullopt when the reply is refused), then
    // the port. The port is the fifth number times 256 plus the sixth: 19*256+137 = 5001, and
    // 4*256+1 = 1025. The numbers are found even without parentheses, as in "=10,0,0,1,4,1".
    struct Case {
        std::string reply;
        std::optional<std::string> host;
        // The refused replies are: five numbers only, a first field of 300, and port 0. Fields of
        // 555 after a valid first field are not refused: they give an empty host and keep the
        // port.
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (192,168,1,2,19,137).", "192.168.1.2", 5001},
        {"227 =10,0,0,1,4,1", "10.0.0.1", 1025},
        {"227 Entering Passive Mode (127,555,555,555,4,1)", "", 1025},
        {"227 Entering Passive Mode (192,168,1,2,19)", std::nullopt, 0},
        {"227 Entering Passive Mode (300,168,1,2,19,137)", std::nullopt, 0},
        {"227 Entering Passive Mode (1,2,3,4,0,0)", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto a = parsePASVReply(c.reply);
        ASSERT_EQ(a.has_value(), c.host.has_value()) << c.reply;
        if (!a) continue;
        EXPECT_EQ(a->host, *c.host);
        EXPECT_EQ(a->port, c.port);
    }
    // The EPSV form names only the port, between the "|||" and "|" delimiters, and gives an empty
    // host.
    auto e = parseEPSVReply("229 Entering Extended Passive Mode (|||6446|)");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->host, "");
    EXPECT_EQ(e->port, 6446);
    EXPECT_FALSE(parseEPSVReply("229 Entering Extended Passive Mode (||)"));
    // 99999 does not fit a TCP port (at most 65535), so the reply is refused, as are a missing
    // port and a non-digit one.
    EXPECT_FALSE(parseEPSVReply("229 (|||99999|)"));
    EXPECT_FALSE(parseEPSVReply("229 (|||x|)"));
}

namespace {

// The replies of `input` fed in pieces of `piece` bytes (all at once for 0), and the scanner after.
std::vector<std::string> repliesOf(FTPReplyScanner& scanner, std::string_view input, size_t piece) {
    // Replies are collected in the order take returns them, piece after piece.
    std::vector<std::string> replies;
    // With piece 0 the piece is made larger than the input, so the loop runs once over the whole
    // input. An empty input makes the loop not run at all.
    if (piece == 0) piece = input.size() + 1;
    for (size_t at = 0; at < input.size(); at += piece)
        for (auto& reply : scanner.take(input.substr(at, piece))) replies.push_back(std::move(reply));
    return replies;
}

} // namespace

TEST(FTPReplyScanner, RepliesAreTheSameWhereverTheReadsCut) {
    // rest is what the scanner still holds after the last piece, because it is the start of a
    // reply that is not finished.
    struct Case {
        std::string input;
        std::vector<std::string> replies;
        std::string rest;
    } cases[] = {
        {"220 ready\r\n", {"220 ready\r\n"}, ""},
        // Blank lines between replies are dropped.
        {"\r\n \r\n220 ready\r\n\r\n331 password\r\n", {"220 ready\r\n", "331 password\r\n"}, ""},
        // Only the code followed by a space (or nothing) ends a multi-line reply.
        {"211-Features:\r\n MDTM\r\n211-more\r\n212 other\r\n\r\n211 End\r\n",
         {"211-Features:\r\n MDTM\r\n211-more\r\n212 other\r\n\r\n211 End\r\n"}, ""},
        {"250-a\n250\n", {"250-a\n250\n"}, ""},
        {"garbage\r\n200 ok\r\n", {"garbage\r\n", "200 ok\r\n"}, ""},
        // The unfinished reply stays, its bytes as they came.
        {"200 ok\r\n257 \"/caf\xC3\xA9\" created", {"200 ok\r\n"}, "257 \"/caf\xC3\xA9\" created"},
        {"211-Features:\r\n MDTM\r\n", {}, "211-Features:\r\n MDTM\r\n"},
    };
    for (const auto& c : cases) {
        // Piece sizes 1, 2 and 5 cut the input at every byte and between CR and LF, and the
        // results must match the single read of size 0.
        for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(5)}) {
            FTPReplyScanner scanner;
            EXPECT_EQ(repliesOf(scanner, c.input, piece), c.replies) << c.input << " in pieces of " << piece;
            EXPECT_EQ(scanner.rest(), c.rest) << c.input << " in pieces of " << piece;
            // None of these inputs comes near the default bound, so tooLong stays false.
            EXPECT_FALSE(scanner.tooLong());
        }
    }
}

TEST(FTPReplyScanner, ALongMultiLineReplyInSmallPieces) {
    // A megabyte of feature lines, cut by the reads anywhere, CR and LF apart included; the
    // scanner is asked after every piece, as the control connection's reader does.
    std::string reply = "211-Features:\r\n";
    // The loop adds lines until the reply reaches 1 MiB (1u << 20 bytes).
    for (int i = 0; reply.size() < (1u << 20); ++i) reply += " FEAT" + std::to_string(i) + "\r\n";
    reply += "211 End\r\n";
    const std::string input = reply + "200 next\r\n";
    FTPReplyScanner scanner;
    // Pieces of 13 bytes fall at shifting offsets against the feature lines, so many cuts land
    // inside a line or inside a CR LF pair.
    const auto replies = repliesOf(scanner, input, 13);
    ASSERT_EQ(replies.size(), 2u);
    // The whole multi-line reply, over a megabyte, comes back byte for byte as one string.
    EXPECT_EQ(replies[0], reply);
    EXPECT_EQ(replies[1], "200 next\r\n");
    EXPECT_TRUE(scanner.rest().empty());
    EXPECT_FALSE(scanner.tooLong());
}

TEST(FTPReplyScanner, AReplyLongerThanTheBoundIsRefused) {
    // A bound of 64 bytes, passed to the scanner's constructor, stands in for the default size
    // limit.
    constexpr size_t bound = 64;
    // 64 - 4 - 2 - 9 = 49 'a's, so "211-" (4 bytes), the 49 letters, CR LF (2 bytes) and "211
    // End\r\n" (9 bytes) add up to exactly 64. A reply exactly at the bound is taken.
    const std::string fits = "211-" + std::string(bound - 4 - 2 - 9, 'a') + "\r\n211 End\r\n";
    ASSERT_EQ(fits.size(), bound);
    // 68 bytes with no line end at all, already past the bound.
    const std::string endless = "211-" + std::string(bound, 'a');
    struct Case {
        std::string input;
        std::vector<std::string> replies;
        bool tooLong;
    } cases[] = {
        {fits + "200 ok\r\n", {fits, "200 ok\r\n"}, false},
        // One byte more; the reply before it is still taken.
        {"200 ok\r\n" + fits.substr(0, 4) + "a" + fits.substr(4) + "200 ok\r\n", {"200 ok\r\n"}, true},
        // A line that never ends, a reply that never ends, blank lines that outgrow the bound.
        {endless, {}, true},
        {"211-Features:\r\n" + std::string(bound, ' ') + "\r\n", {}, true},
        {std::string(bound, ' ') + "\r\n200 ok\r\n", {}, true},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
            // Each piece size gets a fresh scanner, so one refusal cannot carry into the next run.
            FTPReplyScanner scanner(bound);
            EXPECT_EQ(repliesOf(scanner, c.input, piece), c.replies) << c.input << " in pieces of " << piece;
            EXPECT_EQ(scanner.tooLong(), c.tooLong) << c.input << " in pieces of " << piece;
            if (!c.tooLong) continue;
            // Nothing is held or taken after the refusal.
            EXPECT_TRUE(scanner.rest().empty());
            // Once refused, the scanner takes nothing more, not even a well-formed reply, and it
            // keeps nothing back.
            EXPECT_TRUE(scanner.take("200 ok\r\n").empty());
            EXPECT_TRUE(scanner.rest().empty());
        }
    }
}
