// test-labels: unit tsan
#include "ostrane/curl/ftp_list_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a UTC epoch-second count for a calendar time; seconds and every unset tm field stay zero,
// and timegm reads the fields as UTC without the local time zone.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return int64_t(timegm(&t));
}

// Noon UTC on 9 December 2026: the clock of every table case.
const int64_t kNow = utc(2026, 12, 9, 12, 0);

// A null pointer gives the empty string whatever n is, so a record with no name or id compares
// equal to an expected "".
std::string view(const char *p, int32_t n) { return p ? std::string(p, std::size_t(n)) : std::string(); }

// The first call in the process sets the process-wide base and year; several threads race for it.
TEST(FTPListParser, FirstUseFromManyThreadsAgrees) {
    // The date has no year, so the parser takes the year from the process-wide clock that this
    // race sets up.
    const std::string line = "-rw-r--r-- 1 u g 5 Mar  3 14:05 clip.mkv";
    std::vector<int64_t> times(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Each thread writes only its own slot of times, so the threads share nothing but the
        // read-only line; -1 marks a rejected line.
        threads.emplace_back([&, i] {
            ftp_list_record r;
            times[i] = parse_ftp_list_line(&r, line.data(), int32_t(line.size())) ? r.mtime : -1;
        });
    }
    for (auto &t : threads) t.join();
    // All threads must get one answer, whichever of them set the shared base first.
    for (auto t : times) EXPECT_EQ(t, times[0]);
    std::tm parts{};
    const std::time_t when = std::time_t(times[0]);
    ASSERT_TRUE(gmtime_r(&when, &parts));
    // tm_mon counts from 0, so 2 is March; the year is left unchecked because it depends on the
    // day the test runs.
    EXPECT_EQ(parts.tm_mon, 2);
    EXPECT_EQ(parts.tm_hour, 14);
    EXPECT_EQ(parts.tm_min, 5);
}

// One expected parse per row; a rejected row gives only what, line and ok, and its other fields
// keep the zero defaults.
struct Case {
    const char *what;
    std::string line;
    // Expected return of parseAt: 1 for an accepted line, 0 for a rejected one.
    int ok;
    std::string name = {};
    int dir = 0, file = 0;
    // Expected size_kind: in the table 1 where the line gives a size, and 0 for DOS and VMS
    // directories and VMS files.
    int sizeKind = 0;
    int64_t size = 0;
    // Expected time_kind: in the table 3 for a date with a year, 2 for one with a clock time, 1
    // for an EPLF m fact and 0 where no time is given.
    int timeKind = 0;
    std::optional<int64_t> mtime = {};  // absent: any value will do
    // Empty means the record must carry no id (id_kind 0).
    std::string id = {};
};

// The size expected when the digits overflow 64 bits: the parser saturates instead of wrapping.
constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();

// Shared by ListingStyles and TruncatedLinesStayInside, so every row is checked both whole and in
// each of its prefixes.
const std::vector<Case> &cases() {
    // A function-local static, so the table and the utc values in it are built once, on first use.
    static const std::vector<Case> table = {
        {"summary line", "total 24", 0},
        {"one byte", "d", 0},
        {"empty", "", 0},
        {"blank line", "   ", 0},
        {"ls file, time this year", "-rw-r--r--   1 anna  staff  1048576 Mar  3 14:05 holiday clip.mkv", 1,
         "holiday clip.mkv", 0, 1, 1, 1048576, 2, utc(2026, 3, 3, 14, 5)},
        {"ls directory with year", "drwxr-xr-x   5 anna  staff      160 Oct 12  2019 Movies", 1, "Movies", 1, 0, 1,
         160, 3, utc(2019, 10, 12)},
        {"ls without group column", "drwxr-xr-x   5 anna      160 Oct 12  2019 Movies", 1, "Movies", 1, 0, 1, 160, 3,
         utc(2019, 10, 12)},
        {"ls link", "lrwxr-xr-x   1 anna  staff       11 Jan  2 09:30 latest -> 2024/final", 1, "latest", 1, 1, 1,
         11, 2, utc(2026, 1, 2, 9, 30)},
        {"ls link without target", "lrwxrwxrwx 1 u g 3 Jan  1  2020 a ->", 1, "a ->", 1, 1, 1, 3, 3,
         utc(2020, 1, 1)},
        {"one-digit hour", "-rw-r--r-- 1 u g 7 Jun  1 9:07 a", 1, "a", 0, 1, 1, 7, 2, utc(2026, 6, 1, 9, 7)},
        {"two-digit hour", "-rw-r--r-- 1 u g 7 Jun  1 09:07 a", 1, "a", 0, 1, 1, 7, 2, utc(2026, 6, 1, 9, 7)},
        {"time field too short", "-rw-r--r-- 1 u g 7 Jun  1 123 a", 0},
        {"line ends in the date", "-rw-r--r-- 1 u g 7 Jun  1 2020", 0},
        {"blanks belong to the name", "-rw-r--r-- 1 u g 10 Jan  1  2020   spaced  name ", 1, "  spaced  name ", 0, 1,
         1, 10, 3, utc(2020, 1, 1)},
        {"upper-case month", "-rw-r--r-- 1 u g 10 JAN  1  2020 x", 1, "x", 0, 1, 1, 10, 3, utc(2020, 1, 1)},
        {"unknown month", "-rw-r--r-- 1 u g 10 Jnu  1  2020 x", 0},
        {"day past the month's end runs on", "-rw-r--r-- 1 u g 10 Apr 31  2020 x", 1, "x", 0, 1, 1, 10, 3,
         utc(2020, 5, 1)},
        {"block device", "brw-rw----  1 root disk 8, 0 Jan  1  2020 sda", 1, "sda", 0, 0, 1, 0, 3, utc(2020, 1, 1)},
        {"folder column in place of link count", "drwxrwxrwx               folder        2 May 10  1996 network", 1,
         "network", 1, 0, 1, 2, 3, utc(1996, 5, 10)},
        {"NetWare", "d [RWCEAFMS] admin        512       Jan 16 18:53    shared", 1, "shared", 1, 0, 1, 512, 2,
         utc(2026, 1, 16, 18, 53)},
        {"NetWare file", "- [RWCEAFMS] admin     2048       Feb  1  2024    a b", 1, "a b", 0, 1, 1, 2048, 3,
         utc(2024, 2, 1)},
        {"size past 64 bits saturates", "-rw-r--r-- 1 u g 99999999999999999999999 Jan  1  2020 big", 1, "big", 0, 1,
         1, kHuge, 3, utc(2020, 1, 1)},
        {"year past 64 bits", "-rw-r--r-- 1 u g 1 Jan  1 99999999999999999999999 x", 1, "x", 0, 1, 1, 1, 3},
        {"negative-looking day", "-rw-r--r-- 1 u g 1 Jan --99999999999999999999 2020 x", 1, "x", 0, 1, 1, 1, 3},
        {"DOS directory", "03-14-21  07:45PM       <DIR>          Shows", 1, "Shows", 1, 0, 0, 0, 2,
         utc(2021, 3, 14, 19, 45)},
        {"DOS file after midnight", "03-14-21  12:05AM            4096 a.txt", 1, "a.txt", 0, 1, 1, 4096, 2,
         utc(2021, 3, 14, 0, 5)},
        {"DOS file at noon", "03-14-21  12:05PM            4096 a.txt", 1, "a.txt", 0, 1, 1, 4096, 2,
         utc(2021, 3, 14, 12, 5)},
        {"DOS 1990s year", "12-31-99  11:59PM  1 old name.txt", 1, "old name.txt", 0, 1, 1, 1, 2,
         utc(1999, 12, 31, 23, 59)},
        {"DOS four-digit year", "01-02-2023  01:00AM  5 n", 1, "n", 0, 1, 1, 5, 2, utc(2023, 1, 2, 1, 0)},
        {"DOS without name", "03-14-21  07:45PM       <DIR>   ", 0},
        // Servers set to a 24-hour clock write no AM or PM: a letter in the name is no part of the time.
        {"DOS 24-hour directory", "03-14-21  07:45       <DIR> x", 1, "x", 1, 0, 0, 0, 2, utc(2021, 3, 14, 7, 45)},
        {"DOS 24-hour file, a name holding an A", "03-14-21  19:45                1234 Archive 2020.zip", 1,
         "Archive 2020.zip", 0, 1, 1, 1234, 2, utc(2021, 3, 14, 19, 45)},
        {"DOS 24-hour directory, a name beginning with P", "03-14-21  19:45       <DIR>          PAL Movies", 1,
         "PAL Movies", 1, 0, 0, 0, 2, utc(2021, 3, 14, 19, 45)},
        {"DOS 24-hour noon", "03-14-21  12:30            5 n", 1, "n", 0, 1, 1, 5, 2, utc(2021, 3, 14, 12, 30)},
        {"DOS time run into the size", "03-14-21  07:45x  5 n", 0},
        // Sizes grouped by separators are read whole; a size column that is no number is unknown.
        {"DOS size with commas", "03-14-21  07:45PM      1,234,567 big file.mkv", 1, "big file.mkv", 0, 1, 1, 1234567,
         2, utc(2021, 3, 14, 19, 45)},
        {"DOS size with one comma", "03-14-21  07:45PM  1,234 a", 1, "a", 0, 1, 1, 1234, 2, utc(2021, 3, 14, 19, 45)},
        {"DOS size with dots", "03-14-21  07:45  1.234.567 a", 1, "a", 0, 1, 1, 1234567, 2, utc(2021, 3, 14, 7, 45)},
        {"DOS size that is no number", "03-14-21  07:45PM  12k a", 1, "a", 0, 1, 0, -1, 2, utc(2021, 3, 14, 19, 45)},
        {"DOS huge numbers", "99999999999999999999-99999999999999999999-99999999999999999999  "
                             "99999999999999999999:99999999999999999999PM 99999999999999999999 x",
         1, "x", 0, 1, 1, kHuge, 2},
        {"VMS directory", "MOVIES.DIR;1   3  8-SEP-2020 16:09 [MEDIA] (RWE,RWE,RE,RE)", 1, "MOVIES", 1, 0, 0, 0, 2,
         utc(2020, 9, 8, 16, 9)},
        {"VMS file", "NOTES.TXT;3  2 30-DEC-2019 17:44 [X]", 1, "NOTES.TXT", 0, 1, 0, 0, 2, utc(2019, 12, 30, 17, 44)},
        {"VMS minute at line end", "NOTES.TXT;3  2 30-DEC-2019 17:44", 0},
        {"VMS bad month", "NOTES.TXT;3  2 30-DEX-2019 17:44 [X]", 0},
        {"EPLF directory", "+i7721.3301,m1600000000,/,\tfilms", 1, "films", 1, 0, 0, 0, 1, 1600000000, "7721.3301"},
        {"EPLF without TAB", "+i7721.3301,m1600000000,/,films", 0},
        {"EPLF file", "+r,s1234,\tclip one.mkv", 1, "clip one.mkv", 0, 1, 1, 1234, 0, 0},
        {"EPLF empty facts", "+,,r,\tx", 1, "x", 0, 1},
        {"EPLF huge size", "+s999999999999999999999999,\tx", 1, "x", 0, 0, 1, kHuge},
        // Lines as pyftpdlib and vsftpd write them.
        {"pyftpdlib file", "-rw-r--r--   1 root     root            2 Dec 10 13:57 a b.mkv", 1, "a b.mkv", 0, 1,
         1, 2, 2, utc(2026, 12, 10, 13, 57)},
        {"pyftpdlib directory", "drwxr-xr-x   2 root     root         4096 Jan 02  2020 Movies", 1, "Movies", 1, 0,
         1, 4096, 3, utc(2020, 1, 2)},
        {"pyftpdlib link", "lrwxrwxrwx   1 root     root            6 Jan 02  2020 latest -> Movies", 1, "latest",
         1, 1, 1, 6, 3, utc(2020, 1, 2)},
        {"vsftpd file", "-rw-r--r--    1 0        0               2 Dec 10 13:57 a b.mkv", 1, "a b.mkv", 0, 1, 1, 2,
         2, utc(2026, 12, 10, 13, 57)},
        {"vsftpd directory", "drwxr-xr-x    2 0        0            4096 Jan 02  2020 Movies", 1, "Movies", 1, 0, 1,
         4096, 3, utc(2020, 1, 2)},
        {"vsftpd link", "lrwxrwxrwx    1 0        0               6 Jan 02  2020 latest -> Movies", 1, "latest", 1, 1,
         1, 6, 3, utc(2020, 1, 2)},
        {"vsftpd summary", "total 8", 0},
    };
    return table;
}

TEST(FTPListParser, ListingStyles) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        ftp_list_record r;
        // The fixed kNow makes dates without a year resolve the same way on any day; ASSERT stops
        // this case on a wrong accept or reject, since the other fields would say nothing then.
        ASSERT_EQ(Ostrane::ftplist::parseAt(&r, c.line.data(), int32_t(c.line.size()), kNow), c.ok);
        if (!c.ok) continue;
        // Compares the name by its pointer and length, so the name's bytes need not be followed by
        // a terminator.
        EXPECT_EQ(view(r.name, r.name_length), c.name);
        EXPECT_EQ(r.may_be_directory, c.dir);
        EXPECT_EQ(r.may_be_file, c.file);
        EXPECT_EQ(r.size_kind, c.sizeKind);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.time_kind, c.timeKind);
        // Rows whose year or day overflows leave mtime out: only the rest of their record is
        // pinned.
        if (c.mtime) {
            EXPECT_EQ(r.mtime, *c.mtime);
        }
        // A row with an id expects id_kind 1, any other row id_kind 0.
        EXPECT_EQ(r.id_kind, c.id.empty() ? 0 : 1);
        EXPECT_EQ(view(r.id, r.id_length), c.id);
    }
}

// A date without a year takes the year of the clock unless it lies too far ahead; e.g., with now 5
// January 2026, Jan 20 (15 days ahead) stays in 2026 while Feb 1 (27 days ahead) falls back to
// 2025.
TEST(FTPListParser, YearOfDatesWithoutYear) {
    struct Guess {
        int64_t now;
        const char *date;
        int month, day;
        int year;
    };
    const int64_t january = utc(2026, 1, 5, 12, 0);
    const Guess guesses[] = {
        {kNow, "Dec 20", 12, 20, 2026},  // 11 days ahead; a year back would be 354 days
        {kNow, "Dec 28", 12, 28, 2025},  // 346 days back
        {kNow, "Jun  1", 6, 1, 2026},
        {kNow, "Dec  9", 12, 9, 2026},
        {january, "Feb  1", 2, 1, 2025},
        {january, "Jan 20", 1, 20, 2026},
        {january, "Dec 31", 12, 31, 2025},
    };
    for (const Guess &g : guesses) {
        // The same size, name and 10:00 clock on every line, so only the year can differ from one
        // guess to the next.
        const std::string line = std::string("-rw-r--r-- 1 u g 1 ") + g.date + " 10:00 f";
        SCOPED_TRACE(line);
        ftp_list_record r;
        ASSERT_EQ(Ostrane::ftplist::parseAt(&r, line.data(), int32_t(line.size()), g.now), 1);
        EXPECT_EQ(r.mtime, utc(g.year, g.month, g.day, 10, 0));
    }
}

// Every prefix of every line, in a buffer of exactly that size: the sanitizer reports any read
// past it, and whatever the parser points at lies inside it.
TEST(FTPListParser, TruncatedLinesStayInside) {
    // Rejected prefixes are skipped; only an accepted one has pointers to check.
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        // n runs from 0 to the full length inclusive, so the empty prefix and the whole line are
        // both tried.
        for (std::size_t n = 0; n <= c.line.size(); ++n) {
            // A copy of exactly n bytes with no terminator: any read past the prefix leaves the
            // heap block and shows under the sanitizer.
            std::vector<char> buffer(c.line.begin(), c.line.begin() + std::ptrdiff_t(n));
            const char *begin = buffer.data();
            ftp_list_record r;
            if (!Ostrane::ftplist::parseAt(&r, begin, int32_t(n), kNow)) continue;
            ASSERT_NE(r.name, nullptr) << n;
            ASSERT_GE(r.name, begin) << n;
            ASSERT_GE(r.name_length, 0) << n;
            // The name must end at or before the buffer's end, not merely start inside it.
            ASSERT_LE(r.name + r.name_length, begin + n) << n;
            // The id is checked only when set, since most listing styles give none.
            if (r.id) {
                ASSERT_GE(r.id, begin) << n;
                ASSERT_GE(r.id_length, 0) << n;
                ASSERT_LE(r.id + r.id_length, begin + n) << n;
            }
        }
    }
}

// Each bad argument (null record, null line, negative length) is refused with 0 before anything is
// parsed.
TEST(FTPListParser, BadArguments) {
    ftp_list_record r;
    EXPECT_EQ(parse_ftp_list_line(nullptr, "total 1", 7), 0);
    EXPECT_EQ(parse_ftp_list_line(&r, nullptr, 7), 0);
    EXPECT_EQ(parse_ftp_list_line(&r, "-rw-r--r-- 1 u g 1 Jan 1 2020 x", -5), 0);
    // The negative-length call must leave the record's name unset.
    EXPECT_EQ(r.name, nullptr);
}

// parse_ftp_list_line reads the real clock, but this line carries its own year, so its time must
// match parseAt at kNow.
TEST(FTPListParser, ClockEntryPointMatchesForDatedLines) {
    const std::string line = "drwxr-xr-x   5 anna  staff      160 Oct 12  2019 Movies";
    ftp_list_record a, b;
    ASSERT_EQ(parse_ftp_list_line(&a, line.data(), int32_t(line.size())), 1);
    ASSERT_EQ(Ostrane::ftplist::parseAt(&b, line.data(), int32_t(line.size()), kNow), 1);
    EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(view(a.name, a.name_length), "Movies");
}

}  // namespace
