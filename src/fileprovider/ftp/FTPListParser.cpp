/*
 * Turns FTP server replies into values: LIST lines in ls or DOS style, MLST/MLSD fact lines, PASV
 * and EPSV data addresses, and RFC 3659 time values. parseFTPListLines runs each line through
 * parseFTPListLine, which uses only the MLST parser when the listing is a machine one and
 * otherwise tries the ls parser, then the DOS parser. Each line parser returns nullptr for a line
 * it cannot read or for "." and "..", and every entry is built by makeEntry, whose URL comes from
 * ftpURL against the base URL. The ls date reader keeps a per-thread cache of its last result.
 */
#include "fileprovider/ftp/FTPListParser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

namespace RiridOzizevud {

using platform::URLFileResourceType;
using platform::URLResourceKey;
using platform::Value;

namespace {

std::string trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Empty pieces are dropped, so "a;;b" gives two pieces and a string of only separators gives none;
// the loop still runs once for an empty string.
std::vector<std::string> split(std::string_view s, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t at = s.find(separator, start);
        const size_t end = at == std::string_view::npos ? s.size() : at;
        if (end > start) out.emplace_back(s.substr(start, end - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The whole text must be a number: "12x" gives nothing, "+12" gives 12, and a value beyond int64_t
// fails through from_chars' error code.
std::optional<int64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string stripLeadingSlashes(std::string s) {
    size_t i = 0;
    while (i < s.size() && s[i] == '/') ++i;
    return s.substr(i);
}

// A segment of `path` is "." or "..".
bool hasDotSegment(std::string_view path) {
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const auto segment = path.substr(at, end - at);
        if (segment == "." || segment == "..") return true;
        at = end + 1;
    }
    return false;
}

// An empty directory gives the bare name, and a directory ending in "/" gets no second one.
std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// The URL is made from the path without a leading "/", while the entry's own path always gets
// exactly one, so "docs/a.txt" and "/docs/a.txt" give the same entry.
FileObjectRef makeEntry(const std::string& name, std::string path, const std::optional<platform::URL>& baseURL) {
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    return std::make_shared<FileObject>(ftpURL(path, baseURL), name, "/" + path);
}

// Calendar fields as local time; nothing for fields that name no day.
std::optional<platform::Date> localDate(int year, int month, int day, int hour, int minute, int second) {
    // Only the year is checked here; what fromCalendar does with a month or day out of range is
    // its own affair.
    if (year < 1 || year > 9999) return std::nullopt;
    return platform::Date::fromCalendar(year, month, day, hour, minute, second, true);
}

std::optional<platform::Date> utcDate(int year, int month, int day, int hour, int minute, int second) {
    return platform::Date::fromCalendar(year, month, day, hour, minute, second, false);
}

int monthOf(const std::string& text) {
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string l = lower(text);
    for (int i = 0; i < 12; ++i)
        if (l == months[i]) return i + 1;
    return 0;
}

// The digit limit keeps std::stoi within int range, so it cannot throw on text that passed the
// check.
std::optional<int> smallNumber(const std::string& s, size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoi(s);
}

int currentLocalYear() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r is the POSIX thread-safe form, since the parser may run on several queues at
    // once.
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

// "MMM dd HH:mm" in the current year (a year back when that lies ahead), or "MMM dd yyyy".
std::optional<platform::Date> readUnixDate(const std::string& month, const std::string& day, const std::string& timeOrYear) {
    const int m = monthOf(month);
    const auto d = smallNumber(day, 2);
    if (!m || !d) return std::nullopt;
    const size_t colon = timeOrYear.find(':');
    if (colon != std::string::npos) {
        const auto h = smallNumber(timeOrYear.substr(0, colon), 2);
        const auto mi = smallNumber(timeOrYear.substr(colon + 1), 2);
        if (!h || !mi) return std::nullopt;
        const int year = currentLocalYear();
        auto date = localDate(year, m, *d, *h, *mi, 0);
        // A time column without a year means the last twelve months: "Dec 31 23:00" read on
        // January 1 lies ahead in the current year, so it is taken from the year before.
        if (date && *date > platform::Date::now()) date = localDate(year - 1, m, *d, *h, *mi, 0);
        return date;
    }
    const auto y = smallNumber(timeOrYear, 4);
    if (!y) return std::nullopt;
    return localDate(*y, m, *d, 0, 0, 0);
}

// Every local-time conversion reads the time-zone file again, and the lines of a listing share few
// dates: the last date read on this thread is reused for the same columns within a second.
std::optional<platform::Date> unixDate(const std::string& month, const std::string& day, const std::string& timeOrYear) {
    struct Last {
        std::string month, day, timeOrYear;
        std::optional<platform::Date> date;
        std::chrono::steady_clock::time_point at;
        bool valid = false;
    };
    // thread_local keeps the cache free of locks; the one-second limit makes a date read just
    // before midnight or New Year stale soon after.
    thread_local Last last;
    const auto now = std::chrono::steady_clock::now();
    if (last.valid && now - last.at < std::chrono::seconds(1) && last.month == month && last.day == day &&
        last.timeOrYear == timeOrYear)
        return last.date;
    last.date = readUnixDate(month, day, timeOrYear);
    last.month = month;
    last.day = day;
    last.timeOrYear = timeOrYear;
    last.at = now;
    last.valid = true;
    return last.date;
}

// Where an ls line's columns are: the three date columns, found by their shape since the columns
// before them vary (no group column, a device's two numbers, NetWare's rights), and where the name
// begins, right after the single blank that ends the date.
struct UnixColumns {
    std::vector<std::pair<size_t, size_t>> fields; // start and length of each blank-separated field
    size_t date = 0;                               // index of the month column
    size_t nameStart = 0;
};

bool isMonthName(std::string_view s) { return s.size() == 3 && monthOf(std::string(s)) != 0; }

bool isDayOfMonth(std::string_view s) {
    return !s.empty() && s.size() <= 2 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isTimeOrYear(std::string_view s) {
    const auto digits = [](std::string_view d) {
        return !d.empty() && std::all_of(d.begin(), d.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return s.size() == 4 && digits(s);
    return (colon == 1 || colon == 2) && s.size() == colon + 3 && digits(s.substr(0, colon)) && digits(s.substr(colon + 1));
}

// For "-rw-r--r-- 1 owner group 1234 Jan 05 12:30 my file.txt", fields 0 to 7 are mode, links,
// owner, group, size, "Jan", "05", "12:30"; the English-month search finds month index 5, and the
// name starts one character after "12:30" ends, giving "my file.txt".
std::optional<UnixColumns> unixColumns(const std::string& line) {
    UnixColumns out;
    for (size_t pos = 0; pos < line.size();) {
        // Only the space character separates columns here; a tab stays inside a field.
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        const size_t end = std::min(line.find(' ', pos), line.size());
        out.fields.emplace_back(pos, end - pos);
        pos = end;
    }
    const auto field = [&](size_t i) { return std::string_view(line).substr(out.fields[i].first, out.fields[i].second); };
    // The date needs a name after it: its last column ends before the line does.
    const auto dateAt = [&](size_t m) {
        const auto& last = out.fields[m + 2];
        return isDayOfMonth(field(m + 1)) && isTimeOrYear(field(m + 2)) && last.first + last.second + 1 < line.size();
    };
    // A month by its English name first; then a month in another language, a word after a number;
    // last the classic nine columns, the entry then without a date.
    std::optional<size_t> date;
    // The search starts at index 3 because mode, link count and owner come first at the least; the
    // number search starts at 4 so that the column before the month can be checked for a size.
    for (size_t m = 3; !date && m + 2 < out.fields.size(); ++m)
        if (isMonthName(field(m)) && dateAt(m)) date = m;
    for (size_t m = 4; !date && m + 2 < out.fields.size(); ++m)
        if (decimal(field(m - 1)) && dateAt(m)) date = m;
    // This fallback does not check the three date columns, so an entry found this way may get no
    // date when unixDate cannot read them.
    if (!date && out.fields.size() > 8) date = 5;
    if (!date) return std::nullopt;
    out.date = *date;
    const auto& last = out.fields[*date + 2];
    out.nameStart = last.first + last.second + 1;
    // A line that ends right after its date has no name, so it is refused rather than given an
    // empty one.
    if (out.nameStart >= line.size()) return std::nullopt;
    return out;
}

// "M-d-y hh:mmAM"; two-digit years fall in 1970...2069.
std::optional<platform::Date> dosDate(const std::string& date, const std::string& time) {
    const auto parts = split(date, '-');
    if (parts.size() != 3) return std::nullopt;
    const auto m = smallNumber(parts[0], 2), d = smallNumber(parts[1], 2);
    auto y = smallNumber(parts[2], 4);
    if (!m || !d || !y) return std::nullopt;
    if (parts[2].size() <= 2) *y += *y < 70 ? 2000 : 1900;
    // The time needs room for at least "h:mm" plus the two-letter marker.
    if (time.size() < 6) return std::nullopt;
    const std::string marker = lower(time.substr(time.size() - 2));
    if (marker != "am" && marker != "pm") return std::nullopt;
    const std::string clock = time.substr(0, time.size() - 2);
    const size_t colon = clock.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto h = smallNumber(clock.substr(0, colon), 2);
    const auto mi = smallNumber(clock.substr(colon + 1), 2);
    if (!h || !mi || *h < 1 || *h > 12) return std::nullopt;
    *h = *h % 12 + (marker == "pm" ? 12 : 0);
    return localDate(*y, *m, *d, *h, *mi, 0);
}

// The facts an entry is made of, looked up by name once per fact rather than kept in a map built for
// every line; a fact named twice keeps the value written last.
struct Facts {
    std::optional<std::string> type, unique, modify, create, perm, size, mediaType;

    void set(const std::string& name, std::string value) {
        std::optional<std::string>* fact = name == "type"         ? &type
                                           : name == "unique"     ? &unique
                                           : name == "modify"     ? &modify
                                           : name == "create"     ? &create
                                           : name == "perm"       ? &perm
                                           : name == "size"       ? &size
                                           : name == "media-type" ? &mediaType
                                                                  : nullptr;
        if (fact) *fact = std::move(value);
    }
};

// The first `count` space-separated fields of a line and the raw text after them: a name keeps its
// runs of spaces, which splitting and joining would collapse.
struct FieldsAndRest {
    std::vector<std::string> fields;
    std::string rest;
};

// For "03-15-21  02:05PM  <DIR>  My  Folder" with three fields, the rest is "My  Folder", its
// double blank kept; a line with nothing after the fields gives nothing.
std::optional<FieldsAndRest> fieldsAndRest(const std::string& line, size_t count) {
    FieldsAndRest out;
    size_t pos = 0;
    while (out.fields.size() < count) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos == line.size()) return std::nullopt;
        const size_t end = std::min(line.find(' ', pos), line.size());
        out.fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos == line.size()) return std::nullopt;
    out.rest = line.substr(pos);
    return out;
}

} // namespace

// "yyyyMMddHHmmss", fourteen digits, and the fraction of a second RFC 3659 allows after them
// (dropped: the second is as fine as any listing gives).
std::optional<platform::Date> parseFTPTimeValue(std::string_view s) {
    const auto digits = [](std::string_view d) {
        return std::all_of(d.begin(), d.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    // "20210315140500.123" has a dot at index 14 and digits after it, so only its first fourteen
    // digits are read; any other length or a non-digit fails.
    if (s.size() > 15 && s[14] == '.' && digits(s.substr(15))) s = s.substr(0, 14);
    if (s.size() != 14 || !digits(s)) return std::nullopt;
    auto n = [&](size_t at, size_t len) {
        int v = 0;
        // The digits are checked above, so from_chars cannot fail on these spans.
        std::from_chars(s.data() + at, s.data() + at + len, v);
        return v;
    };
    // Machine listings give times in UTC, unlike the local times of LIST lines.
    return utcDate(n(0, 4), n(4, 2), n(6, 2), n(8, 2), n(10, 2), n(12, 2));
}

platform::URL ftpURL(const std::string& path, const std::optional<platform::URL>& baseURL) {
    const std::string encoded = percentEncodedPath(path);
    if (!baseURL) {
        // Without a base URL the encoded path itself is the URL, and "/" when it does not parse.
        if (auto u = platform::URL::parse(encoded)) return *u;
        return *platform::URL::parse("/");
    }
    const platform::URL absoluteBase = baseURL->absoluteURL();
    std::string_view relative = encoded;
    // Leading slashes are removed so the path resolves below the base URL's folder, not from the
    // server's root.
    relative.remove_prefix(std::min(relative.find_first_not_of('/'), relative.size()));
    // A listed entry's path rarely holds a "." or ".." segment: only then is there any to remove.
    std::string cleaned;
    if (hasDotSegment(relative)) {
        // Dot segments are removed on a rooted copy and the root taken off again, so the text that
        // reaches the resolution holds neither "." nor "..".
        cleaned = stripLeadingSlashes(platform::URL::removeDotSegments("/" + std::string(relative)));
        relative = cleaned;
    }
    if (auto u = platform::URL::parse(relative, absoluteBase)) return *u;
    // A path that will not parse against the base gives the base URL itself.
    return absoluteBase;
}

// For "type=file;size=1024;modify=20210315140500; report.txt" in directory "docs", the facts are
// the three pieces before "; " and the entry is "/docs/report.txt" of 1024 bytes.
FileObjectRef parseMLSTLine(const std::string& line, const std::string& directory,
                            const std::optional<platform::URL>& baseURL) {
    // Facts end with "; " before the name; the name is all that follows, ";" and spaces included.
    const size_t separator = line.find("; ");
    if (separator == std::string::npos) return nullptr;
    const auto pieces = split(std::string_view(line).substr(0, separator), ';');
    if (pieces.empty()) return nullptr;
    std::string name = line.substr(separator + 2);
    if (name.empty()) return nullptr;
    std::string path;
    // An absolute name loses the base URL's path when it starts with it at a segment boundary:
    // with base "/home/u/", "/home/u/docs/a.txt" becomes "/docs/a.txt" named "a.txt", while
    // "/home/user2/a.txt" keeps its whole path.
    if (name.front() == '/') {
        path = name;
        const std::string basePath = baseURL ? baseURL->path() : "";
        std::string prefix = basePath;
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (!prefix.empty() && path.rfind(prefix, 0) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/'))
            path.erase(0, prefix.size());
        std::string trimmedName = name;
        while (trimmedName.size() > 1 && trimmedName.back() == '/') trimmedName.pop_back();
        name = trimmedName.substr(trimmedName.find_last_of('/') + 1);
        // A name of only slashes names the root, so it is called "/".
        if (name.empty()) name = "/";
    } else {
        path = joinPath(directory, name);
    }

    Facts facts;
    for (const auto& piece : pieces) {
        const auto parts = split(piece, '=');
        if (parts.size() < 2 || parts[0].empty()) continue;
        std::string value = parts[1];
        // A value holding "=" is put back together: "type=OS.unix=block" splits into three parts
        // and keeps "OS.unix=block", which the type check below reads in lower case.
        for (size_t j = 2; j < parts.size(); ++j) value += "=" + parts[j];
        facts.set(lower(trimmed(parts[0])), std::move(value));
    }

    auto entry = makeEntry(name, path, baseURL);
    if (facts.type) {
        const std::string type = lower(*facts.type);
        // Entries for the listed folder itself and its parent are left out, as "." and ".." are in
        // LIST output.
        if (type == "cdir" || type == "pdir") return nullptr;
        URLFileResourceType kind = URLFileResourceType::unknown;
        if (type == "file") kind = URLFileResourceType::regular;
        else if (type == "dir") kind = URLFileResourceType::directory;
        else if (type == "link") kind = URLFileResourceType::symbolicLink;
        else if (type == "os.unix=block") kind = URLFileResourceType::blockSpecial;
        // Any other type, such as "OS.unix=slink", is marked unknown.
        entry->setType(kind);
    }
    if (facts.unique) entry->setValue(fileResourceIdentifierKey, Value(*facts.unique));
    // A modify fact that cannot be read leaves the date as makeEntry gave it, while a create fact
    // sets the creation date even when it cannot be read.
    if (facts.modify)
        if (auto d = parseFTPTimeValue(*facts.modify)) entry->setModifiedDate(*d);
    if (facts.create) entry->setCreationDate(parseFTPTimeValue(*facts.create));
    if (facts.perm) {
        const std::string& p = *facts.perm;
        // Read rights come from "r" (retrieve) or "l" (list), write rights from "w" (write) or "a"
        // (append).
        entry->setValue(URLResourceKey::isReadableKey, Value(p.find_first_of("rl") != std::string::npos));
        entry->setValue(URLResourceKey::isWritableKey, Value(p.find_first_of("wa") != std::string::npos));
    }
    // A size that is no number is stored as -1, the value used elsewhere here for "no size".
    if (facts.size) entry->setSize(decimal(*facts.size).value_or(-1));
    if (facts.mediaType) entry->setValue(mimeTypeKey, Value(*facts.mediaType));
    return entry;
}

FileObjectRef parseUnixListLine(const std::string& line, const std::string& directory,
                                const std::optional<platform::URL>& baseURL) {
    // The first byte is the type of an ls mode column; other lines are another style's.
    if (line.empty() || std::string_view("bcdlps-").find(line.front()) == std::string_view::npos) return nullptr;
    const auto columns = unixColumns(line);
    if (!columns) return nullptr;
    const auto field = [&](size_t i) { return std::string_view(line).substr(columns->fields[i].first, columns->fields[i].second); };
    const std::string mode(field(0));
    const char first = mode.front();
    const int64_t links = columns->fields.size() > 1 ? decimal(field(1)).value_or(0) : 0;
    // A device has its major and minor numbers where a file has its size.
    const int64_t size = first == 'b' || first == 'c' ? -1 : decimal(field(columns->date - 1)).value_or(-1);
    std::string name = line.substr(columns->nameStart);
    // A link is listed as "name -> target"; the entry is the link itself.
    if (first == 'l')
        if (const size_t arrow = name.find(" -> "); arrow != std::string::npos && arrow > 0) name.resize(arrow);
    // NetWare pads its name column with three blanks.
    if ((line[1] == ' ' || line[1] == '[') && name.size() > 3 && name.compare(0, 3, "   ") == 0) name.erase(0, 3);
    if (name == "." || name == "..") return nullptr;
    auto entry = makeEntry(name, joinPath(directory, name), baseURL);
    entry->setType(first == 'd'   ? URLFileResourceType::directory
                   : first == 'l' ? URLFileResourceType::symbolicLink
                                  : URLFileResourceType::regular);
    entry->setValue(URLResourceKey::isWritableKey, Value(mode.find('w') != std::string::npos));
    // A directory is given no size, whatever its column shows.
    entry->setSize(entry->isDirectory() ? -1 : size);
    entry->setValue(linkCountKey, Value(links));
    if (auto d = unixDate(std::string(field(columns->date)), std::string(field(columns->date + 1)),
                          std::string(field(columns->date + 2))))
        entry->setModifiedDate(*d);
    return entry;
}

FileObjectRef parseDOSListLine(const std::string& line, const std::string& directory,
                               const std::optional<platform::URL>& baseURL) {
    // A DOS line begins with its date; an ls line that did not fit is no DOS line.
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line.front()))) return nullptr;
    const auto parsed = fieldsAndRest(line, 3);
    if (!parsed) return nullptr;
    const auto& fields = parsed->fields;
    // The third field is either a size or "<DIR>"; "<DIR>" is no number, so folders get -1.
    const int64_t size = decimal(fields[2]).value_or(-1);
    const std::string& name = parsed->rest;
    if (name == "." || name == "..") return nullptr;
    auto entry = makeEntry(name, joinPath(directory, name), baseURL);
    entry->setType(fields[2] == "<DIR>" ? URLFileResourceType::directory : URLFileResourceType::regular);
    entry->setSize(size);
    entry->setModifiedDate(dosDate(fields[0], fields[1]));
    return entry;
}

// With useMLST no LIST style is tried, so a machine line that cannot be read gives nothing.
FileObjectRef parseFTPListLine(const std::string& line, bool useMLST, const std::string& directory,
                               const std::optional<platform::URL>& baseURL) {
    if (useMLST) return parseMLSTLine(line, directory, baseURL);
    if (auto entry = parseUnixListLine(line, directory, baseURL)) return entry;
    return parseDOSListLine(line, directory, baseURL);
}

std::vector<FileObjectRef> parseFTPListLines(const std::vector<std::string>& lines, bool useMLST,
                                             const std::string& directory, const std::optional<platform::URL>& baseURL) {
    std::vector<FileObjectRef> out;
    out.reserve(lines.size());
    // Lines that give no entry are skipped; the rest keep the server's order.
    for (const auto& line : lines)
        if (auto entry = parseFTPListLine(line, useMLST, directory, baseURL)) out.push_back(std::move(entry));
    return out;
}

// For "227 Entering Passive Mode (192,168,1,2,4,18).", the last word is split on commas and each
// piece keeps only its digits, so "(192" is 192 and "18)." is 18; the port is 4 * 256 + 18 = 1042.
std::optional<FTPDataAddress> parsePASVReply(const std::string& reply) {
    const auto words = split(trimmed(reply), ' ');
    if (words.empty()) return std::nullopt;
    std::vector<int64_t> numbers;
    for (const auto& piece : split(words.back(), ',')) {
        std::string digits;
        for (char c : piece)
            if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        // Pieces without digits, or with more digits than a 32-bit number can have, are skipped
        // rather than failing the reply.
        if (digits.empty() || digits.size() > 10) continue;
        const int64_t v = std::stoll(digits);
        if (v > 0xFFFFFFFFLL) continue;
        numbers.push_back(v);
    }
    // Exactly six numbers are needed: four for the host and two for the port.
    if (numbers.size() != 6) return std::nullopt;
    FTPDataAddress address;
    address.host = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) +
                   "." + std::to_string(numbers[3]);
    if (address.host == "127.555.555.555") address.host.clear();
    // Every number must fit in a byte, except the four host numbers once the host has been cleared
    // above.
    for (int i = 0; i < 6; ++i)
        if (numbers[i] > 255 && !(address.host.empty() && i < 4)) return std::nullopt;
    address.port = static_cast<int>(numbers[4] * 256 + numbers[5]);
    if (address.port < 1) return std::nullopt;
    return address;
}

// For "229 Entering Extended Passive Mode (|||6446|)", the last word splits into "(", "", "",
// "6446" and ")": the port is 6446 and the host is the empty third piece.
std::optional<FTPDataAddress> parseEPSVReply(const std::string& reply) {
    const auto words = split(trimmed(reply), ' ');
    if (words.empty()) return std::nullopt;
    // Empty pieces count here: "(|||6446|)" is five pieces.
    std::vector<std::string> pieces;
    size_t start = 0;
    const std::string& word = words.back();
    for (;;) {
        const size_t at = word.find('|', start);
        pieces.push_back(word.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    // At least four pieces are needed for the port to be the fourth.
    if (pieces.size() <= 3) return std::nullopt;
    std::string digits;
    for (char c : pieces[3])
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    const int port = std::stoi(digits);
    if (port < 1 || port > 65535) return std::nullopt;
    // The host is the raw third piece, so it is empty in the usual reply.
    return FTPDataAddress{pieces[2], port};
}

} // namespace RiridOzizevud
