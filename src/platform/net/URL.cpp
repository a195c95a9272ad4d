/*
 * Parses, resolves and edits URLs held as a single text plus a Layout of spans (offset, length,
 * present flag) that mark each piece, so accessors slice the text instead of storing separate
 * strings. layoutOf checks and splits text. make builds a URL's shared Data against an optional
 * base: either one merged text for a plain path under a base with an authority, or the owned Parts
 * of the reference resolved against the base and rendered with their layout. Accessors read
 * through absText/absLayout, editing methods change relParts and rebuild through
 * withRelativeParts, and URLComponents converts to and from Parts with percent-encoding setters.
 */
#include "platform/net/URL.hpp"

#include "platform/net/IPv6Zone.hpp"

#include <array>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

// These classes are ASCII only: bytes 128 to 255 belong to none of them, so non-ASCII text must
// arrive percent-encoded.
constexpr bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
constexpr bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
constexpr bool isSubDelim(char c) {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=': return true;
    default: return false;
    }
}
constexpr bool isGenDelim(char c) {
    switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@': return true;
    default: return false;
    }
}

// The characters a URL may hold as they are, by byte: a listing parses a URL per entry.
constexpr auto urlCharacters = [] {
    // The table is built at compile time, so validURLText makes one lookup per byte. Bytes above
    // 127 become negative chars and match no class.
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = isUnreserved(static_cast<char>(c)) || isSubDelim(static_cast<char>(c)) ||
                                             isGenDelim(static_cast<char>(c));
    return table;
}();

// Every character is one a URL may hold and every "%" starts a valid escape.
bool validURLText(std::string_view s) {
    // Empty text passes. "a%2" fails because the escape needs two more bytes, while "%41" passes
    // and its two hex digits are skipped.
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        } else if (!urlCharacters[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    return true;
}

bool validScheme(std::string_view s) {
    // An empty name, or one not starting with a letter, is refused. For example "svn+ssh" passes
    // and "1http" fails.
    if (s.empty() || !isAlpha(s[0])) return false;
    for (char c : s)
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

// One pass: find_first_of looks for each character of the text in the set in turn.
bool hasBracket(std::string_view s) {
    for (char c : s)
        if (c == '[' || c == ']') return true;
    return false;
}

// Byte-wise percent-encoding with an ASCII set (all URL sets are ASCII only, so this equals the
// scalar-wise encoding for UTF-8 and never fails).
std::string encodeBytes(std::string_view s, const CharacterSet& allowed) {
    // Hex digits are uppercase. A byte outside the set becomes "%XX", so the UTF-8 bytes C3 A9
    // become "%C3%A9".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto b = static_cast<uint8_t>(ch);
        if (b < 128 && allowed.contains(b)) {
            out += ch;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// When removingPercentEncoding gives no value, the text is returned still encoded, so accessors
// always have a string.
std::string decodeOrKeep(const std::string& s) {
    auto d = removingPercentEncoding(s);
    return d ? *d : s;
}

// Decoded path with a final "/" dropped unless the path is "/".
std::string displayPath(const std::string& encoded) {
    // "/a/b/" becomes "/a/b", while "/" and "" stay as they are.
    std::string p = encoded;
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return decodeOrKeep(p);
}

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }


} // namespace

// ---- Parts ------------------------------------------------------------------------------------

std::string URL::Parts::authority() const {
    // Userinfo is written when either a user or a password exists, so a password alone gives
    // ":pw@host". With user "u", host "h" and port "21" the result is "u@h:21".
    std::string a;
    if (user || password) {
        a += user.value_or("");
        if (password) a += ":" + *password;
        a += "@";
    }
    a += host;
    if (port) a += ":" + *port;
    return a;
}

namespace {

using url_detail::Layout;
using url_detail::Span;

// A span's size has 31 bits.
constexpr std::size_t maximumText = std::size_t(1) << 31;

// The text of `p`, and where each piece went when `layout` is given.
std::string render(const URL::Parts& p, Layout* layout) {
    // Pieces are written in URL order: scheme ":", "//", userinfo "@", host, ":" port, path, "?"
    // query, "#" fragment. Each span records the offset where its piece begins.
    std::string s;
    Layout l;
    // The span is set before the piece is appended, so its offset is the piece's start in the
    // final text.
    const auto put = [&s](Span& span, std::string_view piece) {
        span = Span{static_cast<std::uint32_t>(s.size()), static_cast<std::uint32_t>(piece.size()), true};
        s += piece;
    };
    if (p.scheme) {
        put(l.scheme, *p.scheme);
        s += ':';
    }
    if (p.hasAuthority) {
        l.hasAuthority = true;
        s += "//";
        if (p.user || p.password) {
            put(l.user, p.user.value_or(""));
            // With a password but no user, the user span is kept at the right offset but marked
            // absent, and ":" and the password follow.
            l.user.present = p.user.has_value();
            if (p.password) {
                s += ':';
                put(l.password, *p.password);
            }
            s += '@';
        }
        put(l.host, p.host);
        if (p.port) {
            s += ':';
            put(l.port, *p.port);
        }
    }
    // The path is always recorded as present, even when it is empty.
    put(l.path, p.path);
    if (p.query) {
        s += '?';
        put(l.query, *p.query);
    }
    if (p.fragment) {
        s += '#';
        put(l.fragment, *p.fragment);
    }
    if (layout) *layout = l;
    return s;
}

// An absent span gives no value, and a present empty span gives "".
std::optional<std::string> optionalPiece(std::string_view text, const Span& span) {
    if (!span.present) return std::nullopt;
    return std::string(text.substr(span.at, span.size));
}

// Host and path are plain strings, so they are copied whatever their present flag says. This
// inverts render: partsOf(render(p)) gives p back.
URL::Parts partsOf(std::string_view text, const Layout& l) {
    URL::Parts p;
    p.scheme = optionalPiece(text, l.scheme);
    p.hasAuthority = l.hasAuthority;
    p.user = optionalPiece(text, l.user);
    p.password = optionalPiece(text, l.password);
    p.host = std::string(text.substr(l.host.at, l.host.size));
    p.port = optionalPiece(text, l.port);
    p.path = std::string(text.substr(l.path.at, l.path.size));
    p.query = optionalPiece(text, l.query);
    p.fragment = optionalPiece(text, l.fragment);
    return p;
}

// Where the pieces of URL text lie, validating as URL::parse does; no value when it is not a URL.
std::optional<Layout> layoutOf(std::string_view text) {
    if (text.size() >= maximumText || !validURLText(text)) return std::nullopt;
    Layout p;
    const auto span = [text](std::string_view piece) {
        return Span{static_cast<std::uint32_t>(piece.data() - text.data()), static_cast<std::uint32_t>(piece.size()), true};
    };
    std::string_view rest = text;
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        std::string_view frag = rest.substr(h + 1);
        // A second "#" is refused, while "?" inside a fragment is kept, because the fragment is
        // split off first.
        if (frag.find('#') != std::string_view::npos) return std::nullopt;
        p.fragment = span(frag);
        rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        p.query = span(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // A scheme is taken only when the text before the first ":" has no "/" and forms a valid
    // scheme name. "a/b:c" stays a path, while "localhost:8080" reads as scheme "localhost" with
    // path "8080".
    if (auto c = rest.find(':'); c != std::string_view::npos) {
        std::string_view prefix = rest.substr(0, c);
        if (prefix.find('/') == std::string_view::npos && validScheme(prefix)) {
            p.scheme = span(prefix);
            rest = rest.substr(c + 1);
        }
    }
    // Query and fragment are already removed, so the authority runs to the next "/" or to the end.
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        p.hasAuthority = true;
        rest = rest.substr(2);
        std::size_t end = rest.find('/');
        std::string_view auth = rest.substr(0, end);
        rest = rest.substr(end == std::string_view::npos ? rest.size() : end);
        // The last "@" splits userinfo from the host, and any earlier "@" in the userinfo is
        // refused. The first ":" splits user from password, so a password may contain ":".
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = auth.substr(0, at);
            if (userinfo.find('@') != std::string_view::npos || hasBracket(userinfo)) return std::nullopt;
            auth = auth.substr(at + 1);
            if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
                p.user = span(userinfo.substr(0, colon));
                p.password = span(userinfo.substr(colon + 1));
            } else {
                p.user = span(userinfo);
            }
        }
        std::string_view portText;
        bool hasPort = false;
        if (!auth.empty() && auth[0] == '[') {
            auto close = auth.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view literal = auth.substr(1, close - 1);
            if (literal.empty()) return std::nullopt;
            if (literal[0] == 'v' || literal[0] == 'V') {
                // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
                auto dot = literal.find('.');
                // There must be at least one hex digit between "v" and ".", and something after
                // the dot. "v1.x" passes, while "v.x" and "v1." fail.
                if (dot == std::string_view::npos || dot < 2 || dot + 1 >= literal.size()) return std::nullopt;
                for (std::size_t i = 1; i < dot; ++i)
                    if (!isHex(literal[i])) return std::nullopt;
                for (std::size_t i = dot + 1; i < literal.size(); ++i)
                    if (!(isUnreserved(literal[i]) || isSubDelim(literal[i]) || literal[i] == ':')) return std::nullopt;
            } else {
                std::string_view address = literal;
                if (auto percent = literal.find('%'); percent != std::string_view::npos) {
                    // RFC 6874: the zone follows "%25", the "%" percent-encoded; it must name an interface.
                    if (literal.substr(percent, 3) != "%25") return std::nullopt;
                    if (!isValidIPv6Zone(percentDecodedBytes(literal.substr(percent + 3)))) return std::nullopt;
                    address = literal.substr(0, percent);
                }
                // The address must contain a ":" and only hex digits, ":" or "."; its full form is
                // not checked here.
                if (address.find(':') == std::string_view::npos) return std::nullopt;
                for (char c : address)
                    if (!(isHex(c) || c == ':' || c == '.')) return std::nullopt;
            }
            // The host span keeps the brackets, so percentEncodedHost returns them and host()
            // strips them.
            p.host = span(auth.substr(0, close + 1));
            std::string_view after = auth.substr(close + 1);
            if (!after.empty()) {
                // Only ":port" may follow "]"; any other text after the bracket refuses the URL.
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            // The first ":" splits host from port, so an unbracketed host cannot hold ":". A
            // bracket in such a host is refused.
            auto colon = auth.find(':');
            std::string_view host = auth.substr(0, colon);
            if (hasBracket(host)) return std::nullopt;
            p.host = span(host);
            if (colon != std::string_view::npos) {
                hasPort = true;
                portText = auth.substr(colon + 1);
            }
        }
        // Digits only and at most 9 of them, so std::stoi in port() and in fromParts stays within
        // int. A bare ":" gives a present but empty port, which port() reports as no value.
        if (hasPort) {
            for (char c : portText)
                if (!isDigit(c)) return std::nullopt;
            if (portText.size() > 9) return std::nullopt;
            p.port = span(portText);
        }
    }
    // The path is whatever remains, possibly empty, and may not contain brackets.
    if (hasBracket(rest)) return std::nullopt;
    p.path = span(rest);
    return p;
}

} // namespace

std::string URL::Parts::toString() const { return render(*this, nullptr); }

// Gives owned Parts, or no value when layoutOf refuses the text.
std::optional<URL::Parts> URL::split(std::string_view text) {
    auto layout = layoutOf(text);
    if (!layout) return std::nullopt;
    return partsOf(text, *layout);
}

// Removes dot segments as in RFC 3986. For "/a/b/../c/./d", the loop appends "/a" and "/b", then
// "/../" drops "/b", "/c" is appended, "/./" is skipped and "/d" is appended, giving "/a/c/d".
std::string URL::removeDotSegments(std::string_view path) {
    std::string in(path);
    std::string out;
    std::size_t i = 0;  // read position in `in`
    auto startsAt = [&](std::string_view s) { return in.compare(i, s.size(), s) == 0; };
    auto dropLastSegment = [&] {
        auto pos = out.rfind('/');
        // Erases from the last "/" in the output; when there is none, the output is emptied.
        out.erase(pos == std::string::npos ? 0 : pos);
    };
    while (i < in.size()) {
        if (startsAt("../")) { i += 3; }
        else if (startsAt("./")) { i += 2; }
        else if (startsAt("/./")) { i += 2; }
        else if (in.size() - i == 2 && startsAt("/.")) { in.replace(i, 2, "/"); }
        else if (startsAt("/../")) { i += 3; dropLastSegment(); }
        else if (in.size() - i == 3 && startsAt("/..")) { in.replace(i, 3, "/"); dropLastSegment(); }
        else if ((in.size() - i == 1 && startsAt(".")) || (in.size() - i == 2 && startsAt(".."))) { i = in.size(); }
        else {
            // Copies one segment together with its leading "/", up to the next "/" or the end.
            std::size_t next = in.find('/', i + (in[i] == '/' ? 1 : 0));
            if (next == std::string::npos) next = in.size();
            out.append(in, i, next - i);
            i = next;
        }
    }
    return out;
}

namespace {
URL::Parts resolveParts(const URL::Parts& b, const URL::Parts& r) {
    URL::Parts t;
    if (r.scheme) {
        t = r;
        t.path = URL::removeDotSegments(r.path);
        return t;
    }
    if (r.hasAuthority) {
        t = r;
        t.path = URL::removeDotSegments(r.path);
    } else {
        t.hasAuthority = b.hasAuthority;
        t.user = b.user;
        t.password = b.password;
        t.host = b.host;
        t.port = b.port;
        if (r.path.empty()) {
            t.path = b.path;
            // An empty reference path keeps the base path, and keeps the base query unless the
            // reference brings its own.
            t.query = r.query ? r.query : b.query;
        } else {
            if (r.path[0] == '/') {
                t.path = URL::removeDotSegments(r.path);
            } else {
                std::string merged;
                if (b.hasAuthority && b.path.empty()) {
                    merged = "/" + r.path;
                } else {
                    auto slash = b.path.rfind('/');
                    merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
                }
                t.path = URL::removeDotSegments(merged);
            }
            t.query = r.query;
        }
    }
    // Unless the reference had a scheme, the scheme always comes from the base and the fragment
    // always comes from the reference.
    t.scheme = b.scheme;
    t.fragment = r.fragment;
    return t;
}
} // namespace

// No value when either text fails to split.
std::optional<std::string> URL::resolve(std::string_view base, std::string_view reference) {
    auto b = split(base);
    auto r = split(reference);
    if (!b || !r) return std::nullopt;
    return resolveParts(*b, *r).toString();
}

// ---- URL ----------------------------------------------------------------------------------------

namespace {

// Every "/"-separated segment is checked, including the last one: "a/.." and "./b" are true and
// "a.b/c" is false.
bool hasDotSegment(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

// A path alone against a base with an authority, without dot segments (what a listing makes for
// each entry): the base's text up to its folder and the path, made in one piece. No value for any
// other reference, which the general resolution takes.
std::optional<std::pair<std::string, Layout>> mergedPath(std::string_view baseText, const Layout& b,
                                                         std::string_view relative, const Layout& r) {
    // Takes only a non-empty bare path under a base with an authority. Anything else goes to the
    // general resolution in make().
    if (!b.hasAuthority || r.hasAuthority || r.query.present || r.fragment.present || r.path.size == 0)
        return std::nullopt;
    const std::string_view path = relative.substr(r.path.at, r.path.size);
    const std::string_view basePath = baseText.substr(b.path.at, b.path.size);
    std::string_view folder;
    // An absolute path replaces the base path outright. A relative path keeps the base path up to
    // and including its last "/", or "/" when the base path is empty.
    if (path.front() != '/')
        folder = basePath.empty() ? std::string_view("/") : basePath.substr(0, basePath.rfind('/') + 1);
    // Dot segments would need removing, so they go to the general resolution instead. Texts at the
    // span limit are sent there too.
    if (hasDotSegment(folder) || hasDotSegment(path) || b.path.at + folder.size() + path.size() >= maximumText)
        return std::nullopt;
    std::pair<std::string, Layout> out;
    out.first.reserve(b.path.at + folder.size() + path.size());
    out.first.append(baseText.substr(0, b.path.at)).append(folder).append(path);
    out.second = b;
    out.second.path = Span{b.path.at, static_cast<std::uint32_t>(folder.size() + path.size()), true};
    out.second.query = {};
    out.second.fragment = {};
    return out;
}

} // namespace

// A URL ends in one of three forms. With no base, text is the relative text. With a merged path,
// text is the full absolute text and relativeAt is set. Otherwise text is the relative text and
// resolved holds the absolute text and layout. A scheme in the reference discards the base, and
// empty text without a base is refused.
std::optional<URL> URL::make(std::string_view relative, std::shared_ptr<const Data> base) {
    const auto layout = layoutOf(relative);
    if (!layout) return std::nullopt;
    if (layout->scheme.present) base = nullptr;
    if (!base && relative.empty()) return std::nullopt;
    auto data = std::make_shared<Data>();
    data->rel = *layout;
    if (base) {
        const URL baseURL(base);
        if (auto merged = mergedPath(baseURL.absText(), baseURL.absLayout(), relative, *layout)) {
            // The merged text ends with the path, which is the whole relative text.
            data->text = std::move(merged->first);
            data->relativeAt = static_cast<std::uint32_t>(data->text.size() - relative.size());
            data->base = std::move(base);
            return URL(std::move(data));
        }
        Layout resolvedLayout;
        // Resolved parts are rendered with their layout, so the absolute text is sliced like any
        // other.
        auto text = render(resolveParts(baseURL.absParts(), partsOf(relative, *layout)), &resolvedLayout);
        data->resolved = std::make_unique<const Resolved>(Resolved{std::move(text), resolvedLayout});
        data->base = std::move(base);
    }
    data->text = std::string(relative);
    return URL(std::move(data));
}

// The base layout is reached recursively, so a base that is itself relative to another is handled.
// The merged text copies the base text up to its path, so the base's path offset holds in it too.
url_detail::Layout URL::absLayoutOf(const Data& data) {
    if (data.resolved) return data.resolved->layout;
    if (!data.relativeAt) return data.rel;
    // A merged path: the base's authority, the path to the end of the text, no query or fragment.
    Layout out = absLayoutOf(*data.base);
    out.path = Span{out.path.at, static_cast<std::uint32_t>(data.text.size() - out.path.at), true};
    out.query = {};
    out.fragment = {};
    return out;
}

std::optional<URL> URL::parse(std::string_view string) { return make(string, nullptr); }

std::optional<URL> URL::parse(std::string_view string, const URL& base) {
    return make(string, base.data_);
}

std::optional<URL> URL::parse(std::string_view string, const std::optional<URL>& base) {
    return base ? parse(string, *base) : parse(string);
}

URL URL::fileURLWithPath(std::string_view path, bool isDirectory) {
    std::string p(path);
    if (p.empty() || p[0] != '/') {
        std::error_code ec;
        std::string cwd = std::filesystem::current_path(ec).string();
        if (ec || cwd.empty()) cwd = "/";
        if (!endsWithSlash(cwd)) cwd += '/';
        p = cwd + p;
        if (path.empty()) isDirectory = true;
    }
    if (isDirectory && !endsWithSlash(p)) p += '/';
    auto u = make("file://" + encodeBytes(p, CharacterSet::urlPathAllowed()), nullptr);
    return u ? *u : *make("file:///", nullptr);
}

URL URL::fileURLWithPath(std::string_view path) {
    // A trailing "/" marks a directory; otherwise the filesystem is asked, and a failed check
    // counts as not a directory.
    bool dir = !path.empty() && path.back() == '/';
    if (!dir && !path.empty()) {
        std::error_code ec;
        dir = std::filesystem::is_directory(std::filesystem::path(std::string(path)), ec);
    }
    return fileURLWithPath(path, dir);
}

std::string URL::description() const {
    // A relative URL shows its relative text, " -- ", then its base's description, recursively.
    return data_->base ? std::string(relativeString()) + " -- " + URL(data_->base).description() : absText();
}

std::optional<URL> URL::baseURL() const { return data_->base ? std::optional<URL>(URL(data_->base)) : std::nullopt; }

URL URL::absoluteURL() const {
    if (!data_->base) return *this;
    // Reparses the absolute text without a base, and falls back to this URL if that fails.
    auto u = make(absText(), nullptr);
    return u ? *u : *this;
}

std::string_view URL::abs(const Span& span) const { return std::string_view(absText()).substr(span.at, span.size); }
std::optional<std::string> URL::absOptional(const Span& span) const { return optionalPiece(absText(), span); }
URL::Parts URL::absParts() const { return partsOf(absText(), absLayout()); }
URL::Parts URL::relParts() const { return partsOf(relativeString(), data_->rel); }

std::optional<std::string> URL::scheme() const { return absOptional(absLayout().scheme); }

std::optional<std::string> URL::user() const {
    if (!absLayout().user.present) return std::nullopt;
    return decodeOrKeep(std::string(abs(absLayout().user)));
}

std::optional<std::string> URL::password() const {
    if (!absLayout().password.present) return std::nullopt;
    return decodeOrKeep(std::string(abs(absLayout().password)));
}

// Brackets are stripped and the rest decoded, so "[fe80::1%25eth0]" gives "fe80::1%eth0". There is
// no value without an authority or with an empty host.
std::optional<std::string> URL::host() const {
    if (!absLayout().hasAuthority || absLayout().host.size == 0) return std::nullopt;
    const std::string_view h = abs(absLayout().host);
    // An IPv6 zone is the one part of a literal that may be percent-encoded.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return decodeOrKeep(std::string(h.substr(1, h.size() - 2)));
    return decodeOrKeep(std::string(h));
}

std::optional<int> URL::port() const {
    if (!absLayout().port.present || absLayout().port.size == 0) return std::nullopt;
    return std::stoi(std::string(abs(absLayout().port)));
}

std::string URL::path() const { return displayPath(std::string(abs(absLayout().path))); }
// Drops a trailing "/" except for the root, then decodes to raw bytes for use with file system
// calls.
std::string URL::pathBytes() const {
    std::string_view p = abs(absLayout().path);
    if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return percentDecodedBytes(p);
}
std::string URL::percentEncodedPath() const { return std::string(abs(absLayout().path)); }
std::optional<std::string> URL::query() const { return absOptional(absLayout().query); }
std::optional<std::string> URL::fragment() const { return absOptional(absLayout().fragment); }

std::optional<std::string> URL::percentEncodedAuthority() const {
    if (!absLayout().hasAuthority) return std::nullopt;
    return absParts().authority();
}
std::optional<std::string> URL::percentEncodedHost() const {
    if (!absLayout().hasAuthority) return std::nullopt;
    return std::string(abs(absLayout().host));
}
std::optional<std::string> URL::percentEncodedUser() const { return absOptional(absLayout().user); }
std::optional<std::string> URL::percentEncodedPassword() const { return absOptional(absLayout().password); }

std::string URL::relativePath() const { return displayPath(percentEncodedRelativePath()); }
std::string URL::percentEncodedRelativePath() const {
    return std::string(relativeString().substr(data_->rel.path.at, data_->rel.path.size));
}

bool URL::isFileURL() const {
    if (!absLayout().scheme.present || absLayout().scheme.size != 4) return false;
    const std::string_view s = abs(absLayout().scheme);
    // OR-ing 0x20 lower-cases ASCII letters, so "FILE" and "File" match. Among scheme characters
    // only "F" and "f" map to 'f'.
    return (s[0] | 0x20) == 'f' && (s[1] | 0x20) == 'i' && (s[2] | 0x20) == 'l' && (s[3] | 0x20) == 'e';
}

bool URL::hasDirectoryPath() const {
    const std::string_view p = abs(absLayout().path);
    return !p.empty() && p.back() == '/';
}

// Works on the decoded display path: "/a/b/" gives "b", "/" gives "/", and "" gives "".
std::string URL::lastPathComponent() const {
    std::string p = path();
    if (p.empty() || p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    auto dot = last.rfind('.');
    // "archive.tar.gz" gives "gz", while ".bashrc", "a." and "/" give "".
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size() || last == "/") return {};
    return last.substr(dot + 1);
}

// A leading "/" becomes its own "/" component, empty segments are skipped, and each segment is
// decoded. "/a//b/" gives "/", "a" and "b".
std::vector<std::string> URL::pathComponents() const {
    std::vector<std::string> out;
    const std::string p(abs(absLayout().path));
    if (!p.empty() && p[0] == '/') out.push_back("/");
    std::size_t i = 0;
    while (i < p.size()) {
        auto next = p.find('/', i);
        if (next == std::string::npos) next = p.size();
        if (next > i) out.push_back(decodeOrKeep(p.substr(i, next - i)));
        i = next + 1;
    }
    return out;
}

// Rebuilds the text against the same base. If it does not parse, this URL is returned unchanged.
URL URL::withRelativeParts(const Parts& p) const {
    auto u = make(p.toString(), data_->base);
    return u ? *u : *this;
}

URL URL::appendingPathComponent(std::string_view name, bool isDirectory) const {
    Parts p = relParts();
    std::string enc = encodeBytes(name, CharacterSet::urlPathAllowed());
    bool firstSegment = p.path.empty() && !p.hasAuthority;
    if (firstSegment && !p.scheme) {
        // A ":" in the first segment of a scheme-less reference would read as a scheme.
        std::string e;
        for (char c : enc) e += c == ':' ? std::string("%3A") : std::string(1, c);
        enc = e;
    }
    if (p.path.empty()) {
        if (p.hasAuthority) p.path = "/";
    } else if (!endsWithSlash(p.path)) {
        p.path += '/';
    }
    p.path += enc;
    if (isDirectory && !endsWithSlash(p.path)) p.path += '/';
    // A path that begins with "//" without an authority would read as one.
    if (!p.hasAuthority && p.path.size() >= 2 && p.path[0] == '/' && p.path[1] == '/') p.path = "/." + p.path;
    return withRelativeParts(p);
}

URL URL::appendingPathComponent(std::string_view name) const {
    URL u = appendingPathComponent(name, false);
    // Only for a file URL whose result is not already a directory path is the filesystem asked
    // whether the new path is a directory, adding a trailing "/" when it is.
    if (u.isFileURL() && !u.hasDirectoryPath()) {
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::path(u.pathBytes()), ec)) return appendingPathComponent(name, true);
    }
    return u;
}

URL URL::deletingLastPathComponent() const {
    Parts p = relParts();
    std::string& P = p.path;
    if (P.empty()) {
        // An empty path moves up: "/" with an authority, "../" without.
        P = p.hasAuthority ? "/" : "../";
    } else if (P == "/") {
        // the root stays the root
    } else {
        // "/a/b" and "/a/b/" give "/a/". A single segment "b" gives "./". A last segment of "." or
        // ".." cannot be dropped by text, so "a/.." becomes "a/../../".
        std::string core = endsWithSlash(P) ? P.substr(0, P.size() - 1) : P;
        auto slash = core.rfind('/');
        std::string last = slash == std::string::npos ? core : core.substr(slash + 1);
        if (last == ".." || last == ".") {
            P = core + "/../";
        } else if (slash == std::string::npos) {
            P = "./";
        } else {
            P = core.substr(0, slash + 1);
        }
    }
    return withRelativeParts(p);
}

URL URL::appendingPathExtension(std::string_view ext) const {
    Parts p = relParts();
    // An empty path, the root, or an empty extension leaves the URL unchanged. The extension goes
    // before a trailing slash: "/a/b/" plus "txt" gives "/a/b.txt/".
    if (p.path.empty() || p.path == "/" || ext.empty()) return *this;
    bool slash = endsWithSlash(p.path);
    std::string core = slash ? p.path.substr(0, p.path.size() - 1) : p.path;
    // "/" is taken out of the allowed set, so the extension is escaped and cannot add a segment.
    core += "." + encodeBytes(ext, CharacterSet::urlPathAllowed().removing("/"));
    p.path = core + (slash ? "/" : "");
    return withRelativeParts(p);
}

URL URL::deletingPathExtension() const {
    Parts p = relParts();
    if (p.path.empty() || p.path == "/") return *this;
    bool slash = endsWithSlash(p.path);
    std::string core = slash ? p.path.substr(0, p.path.size() - 1) : p.path;
    auto segStart = core.rfind('/');
    segStart = segStart == std::string::npos ? 0 : segStart + 1;
    auto dot = core.rfind('.');
    // Only a dot inside the last segment, not at its start and not at its end, counts.
    // "/a/b.tar.gz" gives "/a/b.tar", while "/a/.profile" and "/a.b/c" stay unchanged.
    if (dot == std::string::npos || dot <= segStart || dot + 1 == core.size()) return *this;
    p.path = core.substr(0, dot) + (slash ? "/" : "");
    return withRelativeParts(p);
}

URL URL::standardized() const {
    // Works on the absolute URL. When dot removal changes nothing, that absolute URL is returned
    // without reparsing.
    URL a = absoluteURL();
    Parts p = a.relParts();
    std::string s = removeDotSegments(p.path);
    if (s == p.path) return a;
    p.path = s;
    // After dot removal a path like "//x" without an authority would read as an authority, so "/."
    // is put in front.
    if (!p.hasAuthority && p.path.size() >= 2 && p.path[0] == '/' && p.path[1] == '/') p.path = "/." + p.path;
    auto u = make(p.toString(), nullptr);
    return u ? *u : a;
}

URL URL::standardizedFileURL() const { return isFileURL() ? standardized() : *this; }

bool URL::operator==(const URL& o) const {
    if (data_ == o.data_) return true;
    if (relativeString() != o.relativeString()) return false;
    if (!data_->base || !o.data_->base) return !data_->base && !o.data_->base;
    return URL(data_->base) == URL(o.data_->base);
}

bool URL::operator<(const URL& o) const {
    // Orders by absolute text, then by relative text when the absolute texts tie.
    if (absText() != o.absText()) return absText() < o.absText();
    return relativeString() < o.relativeString();
}

// ---- URLComponents ------------------------------------------------------------------------------

namespace {
// Nothing here sets ok to false. The host is set only when there is an authority, and an empty
// port gives no port.
URLComponents fromParts(const URL::Parts& p, bool& ok) {
    URLComponents c;
    ok = true;
    c.scheme = p.scheme;
    c.percentEncodedUser = p.user;
    c.percentEncodedPassword = p.password;
    if (p.hasAuthority) c.percentEncodedHost = p.host;
    if (p.port && !p.port->empty()) c.port = std::stoi(*p.port);
    c.percentEncodedPath = p.path;
    c.percentEncodedQuery = p.query;
    c.percentEncodedFragment = p.fragment;
    return c;
}
std::optional<std::string> decodeOpt(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return decodeOrKeep(*s);
}
} // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view string) {
    auto p = URL::split(string);
    if (!p) return std::nullopt;
    bool ok;
    auto c = fromParts(*p, ok);
    if (!ok) return std::nullopt;
    return c;
}

URLComponents URLComponents::fromURL(const URL& url, bool resolvingAgainstBaseURL) {
    // When the text does not split, the result is empty components.
    auto p = URL::split(resolvingAgainstBaseURL ? std::string_view(url.absoluteString()) : url.relativeString());
    bool ok;
    return p ? fromParts(*p, ok) : URLComponents();
}

std::optional<std::string> URLComponents::user() const { return decodeOpt(percentEncodedUser); }
std::optional<std::string> URLComponents::password() const { return decodeOpt(percentEncodedPassword); }
std::optional<std::string> URLComponents::host() const { return decodeOpt(percentEncodedHost); }
std::string URLComponents::path() const { return decodeOrKeep(percentEncodedPath); }
std::optional<std::string> URLComponents::query() const { return decodeOpt(percentEncodedQuery); }
std::optional<std::string> URLComponents::fragment() const { return decodeOpt(percentEncodedFragment); }

namespace {
std::optional<std::string> encodeOpt(const std::optional<std::string>& v, const CharacterSet& set) {
    if (!v) return std::nullopt;
    return encodeBytes(*v, set);
}
} // namespace

void URLComponents::setUser(const std::optional<std::string>& v) { percentEncodedUser = encodeOpt(v, CharacterSet::urlUserAllowed()); }
void URLComponents::setPassword(const std::optional<std::string>& v) {
    percentEncodedPassword = encodeOpt(v, CharacterSet::urlPasswordAllowed());
}
void URLComponents::setHost(const std::optional<std::string>& v) {
    // A host containing ":" that is not already bracketed is treated as an IPv6 literal:
    // "fe80::1%eth0" becomes "[fe80::1%25eth0]". A bracketed host goes through the host character
    // set like any other.
    if (v && v->find(':') != std::string::npos && v->front() != '[') {
        // An IPv6 literal; its zone's "%" is written "%25".
        std::string literal;
        for (char c : *v) literal += c == '%' ? std::string("%25") : std::string(1, c);
        percentEncodedHost = "[" + literal + "]";
        return;
    }
    percentEncodedHost = encodeOpt(v, CharacterSet::urlHostAllowed());
}
void URLComponents::setPath(std::string_view v) { percentEncodedPath = encodeBytes(v, CharacterSet::urlPathAllowed()); }
void URLComponents::setQuery(const std::optional<std::string>& v) { percentEncodedQuery = encodeOpt(v, CharacterSet::urlQueryAllowed()); }
void URLComponents::setFragment(const std::optional<std::string>& v) {
    percentEncodedFragment = encodeOpt(v, CharacterSet::urlFragmentAllowed());
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
    if (!percentEncodedQuery) return std::nullopt;
    std::vector<URLQueryItem> items;
    const std::string& q = *percentEncodedQuery;
    // A present empty query gives an empty list. A trailing "&" adds an item with an empty name,
    // so "a&" gives "a" and "".
    if (q.empty()) return items;
    std::size_t i = 0;
    while (i <= q.size()) {
        auto amp = q.find('&', i);
        if (amp == std::string::npos) amp = q.size();
        std::string pair = q.substr(i, amp - i);
        // The first "=" splits name and value: "k=a=b" gives value "a=b", a bare "b" has no value,
        // and "c=" has an empty value. "+" is not turned into a space.
        auto eq = pair.find('=');
        URLQueryItem item;
        if (eq == std::string::npos) {
            item.name = decodeOrKeep(pair);
        } else {
            item.name = decodeOrKeep(pair.substr(0, eq));
            item.value = decodeOrKeep(pair.substr(eq + 1));
        }
        items.push_back(std::move(item));
        i = amp + 1;
    }
    return items;
}

void URLComponents::setQueryItems(const std::optional<std::vector<URLQueryItem>>& items) {
    // No value removes the query, while an empty list leaves a present empty query.
    if (!items) {
        percentEncodedQuery.reset();
        return;
    }
    // "&", "=" and "+" are escaped in names and values, so each item reads back intact through
    // queryItems. The set is built once.
    static const CharacterSet set = CharacterSet::urlQueryAllowed().removing("&=+");
    std::string q;
    for (std::size_t i = 0; i < items->size(); ++i) {
        if (i) q += '&';
        q += encodeBytes((*items)[i].name, set);
        if ((*items)[i].value) q += "=" + encodeBytes(*(*items)[i].value, set);
    }
    percentEncodedQuery = q;
}

std::optional<std::string> URLComponents::string() const {
    URL::Parts p;
    p.scheme = scheme;
    if (scheme && !validScheme(*scheme)) return std::nullopt;
    // An authority is written when any of host, user, password or port is set.
    p.hasAuthority = percentEncodedHost.has_value() || percentEncodedUser || percentEncodedPassword || port;
    p.user = percentEncodedUser;
    p.password = percentEncodedPassword;
    p.host = percentEncodedHost.value_or("");
    if (port) {
        if (*port < 0) return std::nullopt;
        p.port = std::to_string(*port);
    }
    p.path = percentEncodedPath;
    p.query = percentEncodedQuery;
    p.fragment = percentEncodedFragment;
    // A path after an authority must be empty or start with "/", and without an authority a path
    // starting with "//" would read as one. The final split refuses any text layoutOf would not
    // accept.
    if (p.hasAuthority && !p.path.empty() && p.path[0] != '/') return std::nullopt;
    if (!p.hasAuthority && p.path.size() >= 2 && p.path[0] == '/' && p.path[1] == '/') return std::nullopt;
    std::string s = p.toString();
    if (!URL::split(s)) return std::nullopt;
    return s;
}

std::optional<URL> URLComponents::url() const {
    auto s = string();
    if (!s) return std::nullopt;
    return URL::parse(*s);
}

std::optional<URL> URLComponents::url(const URL& relativeTo) const {
    auto s = string();
    if (!s) return std::nullopt;
    return URL::parse(*s, relativeTo);
}

} // namespace platform
