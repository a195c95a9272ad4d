#include "fileprovider/webdav/DavResponse.hpp"

#include "fileprovider/core/FileObject.hpp"
#include "platform/text/Strings.hpp"

#include <expat.h>

#include <algorithm>

#include <cctype>
#include <cstdint>

namespace RiridOzizevud {

namespace {

using platform::lowercased;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

bool isURLCharacter(unsigned char c, bool pathOnly) {
    if (std::isalnum(c))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '@': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    case '?': case '#': case '[': case ']':
        return !pathOnly;
    default:
        return false;
    }
}

std::string encodeBytes(std::string_view text, bool pathOnly) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += '%';
            continue;
        }
        if (c != '%' && isURLCharacter(c, pathOnly)) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string stripLeadingSlashes(std::string text) {
    const auto first = text.find_first_not_of('/');
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string stripTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

/// Removes "." and ".." segments of a decoded path, never climbing above its start.
std::string withoutDotSegments(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty())
            out += '/';
        out += s;
    }
    return out;
}

/// What every response of a reply is read against, worked out once rather than per response.
struct Base {
    explicit Base(const std::optional<platform::URL>& url)
        : absolute(url ? std::optional(url->absoluteURL()) : std::nullopt),
          path(url ? decodedPath(*url) : std::string()) {}

    const std::optional<platform::URL> absolute;
    const std::string path;  // decoded, as pathBelowBase compares it
};

/// The reference resolved against the base; its path is the absolute one.
std::optional<platform::URL> parseHref(std::string_view text, const Base& base) {
    // A reference with a raw "[" or "#" in its path is tried again with those escaped as well.
    for (bool pathOnly : {false, true}) {
        const std::string encoded = encodeBytes(text, pathOnly);
        auto url = base.absolute ? platform::URL::parse(encoded, *base.absolute) : platform::URL::parse(encoded);
        if (url)
            return url;
    }
    return std::nullopt;
}

std::string pathBelowBase(const platform::URL& url, const std::string& basePath) {
    const std::string path = decodedPath(url);
    if (basePath.empty())
        return path;
    if (path == basePath)
        return {};
    // Only at a segment boundary: "/dav" is no prefix of "/dav2".
    if (path.size() > basePath.size() && path.compare(0, basePath.size(), basePath) == 0 && path[basePath.size()] == '/')
        return path.substr(basePath.size());
    return path;
}

bool isSuccess(const std::optional<int>& status) { return status && *status >= 200 && *status < 300; }

} // namespace

std::optional<int> davStatusCode(std::string_view statusLine) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < statusLine.size() && parts.size() < 2) {
        while (i < statusLine.size() && std::isspace(static_cast<unsigned char>(statusLine[i])))
            ++i;
        const std::size_t start = i;
        while (i < statusLine.size() && !std::isspace(static_cast<unsigned char>(statusLine[i])))
            ++i;
        if (i > start)
            parts.push_back(statusLine.substr(start, i - start));
    }
    if (parts.size() < 2 || parts[1].empty() || parts[1].size() > 3)
        return std::nullopt;
    int code = 0;
    for (char c : parts[1]) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        code = code * 10 + (c - '0');
    }
    return code;
}

std::string encodeHrefText(std::string_view text) { return encodeBytes(text, false); }

std::string decodedPath(const platform::URL& url) {
    const std::string encoded = url.percentEncodedPath();
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && isHex(encoded[i + 1]) && isHex(encoded[i + 2])) {
            out += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return stripTrailingSlashes(std::move(out));
}

std::string davProviderPath(const platform::URL& url, const std::optional<platform::URL>& baseURL) {
    return "/" + withoutDotSegments(stripLeadingSlashes(pathBelowBase(url, baseURL ? decodedPath(*baseURL) : std::string())));
}

namespace {

/// The part of a response element the reading needs: names, the text before the first child,
/// children down to the properties; deeper elements only mark a collection.
struct Node {
    std::string name;
    std::optional<std::string> value;
    std::vector<Node> children;
    bool collection = false;

    /// The full name of the last child whose name ends with `word`, else `word` itself.
    std::string childName(std::string_view word) const {
        std::string found(word);
        for (const auto& child : children)
            if (endsWith(lowercased(child.name), word))
                found = child.name;
        return found;
    }
    const Node* firstChild(const std::string& exactName) const {
        for (const auto& child : children)
            if (child.name == exactName)
                return &child;
        return nullptr;
    }
    std::optional<std::string> childValue(const std::string& exactName) const {
        const Node* child = firstChild(exactName);
        return child ? child->value : std::nullopt;
    }
};

constexpr std::size_t propertyDepth = 3;  // response > propstat > prop > property

Node nodeOf(const XMLElement& element, std::size_t depth) {
    Node node{element.name, element.value, {}, false};
    for (const auto& child : element.children) {
        if (depth < propertyDepth) {
            node.children.push_back(nodeOf(*child, depth + 1));
        } else {
            std::vector<const XMLElement*> pending{child.get()};
            while (!pending.empty()) {
                const XMLElement* e = pending.back();
                pending.pop_back();
                if (endsWith(lowercased(e->name), "collection"))
                    node.collection = true;
                for (const auto& c : e->children)
                    pending.push_back(c.get());
            }
        }
    }
    return node;
}

void readProperties(const Node& prop, std::map<std::string, std::string>& into) {
    for (const auto& child : prop.children) {
        const auto colon = child.name.rfind(':');
        std::string key = lowercased(colon == std::string::npos ? child.name : child.name.substr(colon + 1));
        if (into.count(key))
            continue;
        if (child.value)
            into[key] = *child.value;
        if (key == "resourcetype" && child.collection)
            into["getcontenttype"] = "httpd/unix-directory";
    }
}

std::optional<DavResponse> responseOf(const Node& response, const Base& base) {
    const std::string propstatName = response.childName("propstat");
    const auto hrefValue = response.childValue(response.childName("href"));
    if (!hrefValue)
        return std::nullopt;
    const std::string& hrefText = *hrefValue;

    // The path below the base URL's path. Hosts are not compared: a server behind a proxy may
    // name itself differently from the address the provider was given.
    std::string relative;
    bool isCollection = !hrefText.empty() && hrefText.back() == '/';
    if (auto url = parseHref(hrefText, base)) {
        isCollection = url->hasDirectoryPath();
        relative = pathBelowBase(*url, base.path);
    } else {
        relative = hrefText;
    }
    relative = withoutDotSegments(stripLeadingSlashes(relative));

    std::optional<platform::URL> href;
    std::string encoded = percentEncodedPath(relative);
    if (isCollection && !relative.empty())
        encoded += '/';
    if (base.absolute) {
        href = relative.empty() ? base.absolute : platform::URL::parse(encoded, *base.absolute);
        if (!href)
            href = base.absolute;
    } else {
        href = platform::URL::parse("/" + encoded);
    }
    if (!href)
        return std::nullopt;

    DavResponse result{*href, hrefText, std::nullopt, {}, "/" + relative};

    const std::optional<int> responseStatus =
        davStatusCode(response.childValue(response.childName("status")).value_or(""));
    std::optional<int> firstStatus;
    std::optional<int> successStatus;
    bool first = true;
    for (const auto& propstat : response.children) {
        if (propstat.name != propstatName)
            continue;
        const auto status = davStatusCode(propstat.childValue(propstat.childName("status")).value_or(""));
        if (first)
            firstStatus = status;
        first = false;
        if (isSuccess(status) && !successStatus)
            successStatus = status;
        // A propstat without a readable status is taken as found: some servers leave it out.
        if (isSuccess(status) || !status)
            if (const Node* prop = propstat.firstChild(propstat.childName("prop")))
                readProperties(*prop, result.prop);
    }
    result.status = successStatus ? successStatus : firstStatus ? firstStatus : responseStatus;
    return result;
}

std::string trimmedText(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}


/// nginx writes a name's raw bytes into its replies (in "displayname"), and expat refuses the whole
/// reply when they are not UTF-8 or not XML characters (controls, U+FFFE). So before expat, each
/// such byte becomes the code point U+EF00 + byte (private use, which XML text takes), and so does
/// each byte of a real code point of that set: every one of them in the parsed text then stands for
/// one byte, and reads back as exactly that byte. A well-formed UTF-8 document without them reaches
/// expat unchanged. Left: a character reference to one ("&#xEF80;") reads as the byte it stands for.
/// A document in another encoding (declared, or UTF-16) goes to expat as it is.
class ByteEscaper {
public:
    /// The next piece as expat is to read it (valid until the next call). Holds back the start of
    /// the document until its encoding is known, and a sequence the piece leaves unfinished.
    std::span<const uint8_t> translate(std::span<const uint8_t> piece, bool last);
    /// Whether the parsed text holds escaped bytes to read back.
    bool escapes() const { return encoding_ == Encoding::utf8; }

private:
    enum class Encoding { unknown, utf8, other };
    static Encoding encodingOf(std::span<const uint8_t> start, bool last);

    Encoding encoding_ = Encoding::unknown;
    std::vector<uint8_t> held_;
    std::vector<uint8_t> out_;
};

/// Bytes that stand in no XML document as they are: controls other than tab and line ends, and
/// bytes of no well-formed UTF-8 sequence (those of valid sequences are told apart by the caller).
bool escapable(uint8_t byte) { return byte >= 0x80 || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r'); }

constexpr uint8_t escapeLead = 0xEE;  // U+EF00 + byte is EE, BC + byte / 64, 80 + byte % 64

/// Length of the well-formed UTF-8 sequence (RFC 3629) starting `bytes`; 0 when none starts there.
/// `unfinished` tells a sequence that is well-formed so far but cut by the end of `bytes`.
std::size_t sequenceLength(std::span<const uint8_t> bytes, bool& unfinished) {
    const uint8_t lead = bytes[0];
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong form
        if (lead == 0xED)
            high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k == bytes.size()) {
            unfinished = true;
            return 0;
        }
        if (bytes[k] < (k == 1 ? low : 0x80) || bytes[k] > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

void appendEscaped(std::vector<uint8_t>& out, uint8_t byte) {
    out.push_back(escapeLead);
    out.push_back(static_cast<uint8_t>(0xBC | (byte >> 6)));
    out.push_back(static_cast<uint8_t>(0x80 | (byte & 0x3F)));
}

/// Whether the well-formed sequence `bytes` (all of it) goes to expat escaped: a code point that
/// stands for a byte, or U+FFFE or U+FFFF (no XML characters).
bool escapedWhole(std::span<const uint8_t> bytes) {
    if (bytes.size() != 3)
        return false;
    if (bytes[0] == escapeLead && bytes[1] >= 0xBC && bytes[1] <= 0xBF)
        return escapable(static_cast<uint8_t>(((bytes[1] & 0x03) << 6) | (bytes[2] & 0x3F)));
    return bytes[0] == 0xEF && bytes[1] == 0xBF && bytes[2] >= 0xBE;
}

/// The bytes that escaped code points in `text` (well-formed UTF-8, as expat gives it) stand for.
std::string unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<uint8_t>(text[i]) == escapeLead && i + 2 < text.size()) {
            const auto second = static_cast<uint8_t>(text[i + 1]);
            const auto byte = static_cast<uint8_t>(((second & 0x03) << 6) | (static_cast<uint8_t>(text[i + 2]) & 0x3F));
            if (second >= 0xBC && second <= 0xBF && escapable(byte)) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

/// What expat will read the document as, as far as escaping goes: UTF-8 unless it starts as UTF-16
/// does or declares another encoding; unknown while too little of it has come.
ByteEscaper::Encoding ByteEscaper::encodingOf(std::span<const uint8_t> start, bool last) {
    const std::string_view text(reinterpret_cast<const char*>(start.data()), start.size());
    const Encoding more = last ? Encoding::utf8 : Encoding::unknown;
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.size() < bom.size() && bom.starts_with(text))
        return more;
    std::string_view rest = text.starts_with(bom) ? text.substr(bom.size()) : text;
    if (rest.empty())
        return more;
    const auto first = static_cast<unsigned char>(rest[0]);
    if (first == 0x00 || first == 0xFE || first == 0xFF)
        return Encoding::other;
    if (rest.size() < 2)
        return more;
    if (rest[1] == '\0')
        return Encoding::other;
    constexpr std::string_view open = "<?xml";
    if (!open.starts_with(rest.substr(0, open.size())))
        return Encoding::utf8;  // no declaration
    if (rest.size() <= open.size())
        return more;
    if (rest[open.size()] != ' ' && rest[open.size()] != '\t' && rest[open.size()] != '\r' && rest[open.size()] != '\n')
        return Encoding::utf8;  // a processing instruction, no declaration
    // A declaration is a few dozen bytes: one that does not end soon is left to expat.
    constexpr std::size_t longestDeclaration = 1024;
    const auto end = rest.substr(0, longestDeclaration).find("?>");
    if (end == std::string_view::npos)
        return last || rest.size() > longestDeclaration ? Encoding::other : Encoding::unknown;
    const std::string_view declaration = rest.substr(open.size(), end - open.size());
    auto at = declaration.find("encoding");
    if (at == std::string_view::npos)
        return Encoding::utf8;
    at = declaration.find_first_not_of(" \t\r\n=", at + 8);
    if (at == std::string_view::npos || (declaration[at] != '"' && declaration[at] != '\''))
        return Encoding::other;
    const auto close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos)
        return Encoding::other;
    return lowercased(std::string(declaration.substr(at + 1, close - at - 1))) == "utf-8" ? Encoding::utf8
                                                                                         : Encoding::other;
}

std::span<const uint8_t> ByteEscaper::translate(std::span<const uint8_t> piece, bool last) {
    std::vector<uint8_t> pending;
    std::span<const uint8_t> input = piece;
    if (!held_.empty()) {
        pending.swap(held_);
        pending.insert(pending.end(), piece.begin(), piece.end());
        input = pending;
    }
    if (encoding_ == Encoding::unknown) {
        encoding_ = encodingOf(input, last);
        if (encoding_ == Encoding::unknown) {
            held_.assign(input.begin(), input.end());
            return {};
        }
    }
    std::size_t at = 0;
    std::size_t copied = 0;  // input before this is in out_
    if (encoding_ == Encoding::utf8) {
        while (at < input.size()) {
            if (input[at] < 0x80 && !escapable(input[at])) {
                ++at;
                continue;
            }
            bool unfinished = false;
            const std::size_t length = input[at] < 0x80 ? 0 : sequenceLength(input.subspan(at), unfinished);
            if (unfinished && !last)
                break;
            if (length > 0 && !escapedWhole(input.subspan(at, length))) {
                at += length;
                continue;
            }
            if (copied == 0)
                out_.clear();
            out_.insert(out_.end(), input.begin() + static_cast<std::ptrdiff_t>(copied),
                        input.begin() + static_cast<std::ptrdiff_t>(at));
            for (const std::size_t end = at + std::max<std::size_t>(length, 1); at < end; ++at)
                appendEscaped(out_, input[at]);
            copied = at;
        }
    } else {
        at = input.size();
    }
    held_.assign(input.begin() + static_cast<std::ptrdiff_t>(at), input.end());
    if (copied == 0 && input.data() == piece.data())
        return input.first(at);
    if (copied == 0)
        out_.clear();
    out_.insert(out_.end(), input.begin() + static_cast<std::ptrdiff_t>(copied),
                input.begin() + static_cast<std::ptrdiff_t>(at));
    return out_;
}
} // namespace

/// Expat's callbacks and the state of the response being read.
struct MultistatusParser::Reader {
    Reader(std::optional<platform::URL> baseURL, ResponseHandler onResponse)
        : baseURL(std::move(baseURL)), base(this->baseURL), onResponse(std::move(onResponse)) {}

    static void start(void* user, const XML_Char* name, const XML_Char**) {
        auto& self = *static_cast<Reader*>(user);
        self.progressed();
        if (++self.depth > XMLTreeParser::maximumDepth) {
            self.failed = true;
            XML_StopParser(self.parser, XML_FALSE);
            return;
        }
        self.closeText();
        if (self.depth == 1) {
            self.sawRoot = true;
            return;
        }
        const std::string element = self.readBack(name);
        if (self.depth == 2) {
            if (!self.responseName && endsWith(lowercased(element), "response"))
                self.responseName = element;
            if (self.responseName && element == *self.responseName) {
                self.response = Node{element, std::nullopt, {}, false};
                self.open.assign(1, &*self.response);
                self.textOpen = true;
            }
            return;
        }
        if (!self.response)
            return;
        const std::size_t level = self.depth - 2;  // 1: in the response, 3: a property
        if (level <= propertyDepth) {
            Node* parent = self.open.back();
            // Room for a server's usual properties at once, rather than growing a copy at a time.
            if (parent->children.empty())
                parent->children.reserve(level == propertyDepth ? 16 : 4);
            parent->children.push_back(Node{element, std::nullopt, {}, false});
            self.open.push_back(&parent->children.back());
            self.textOpen = true;
        } else if (endsWith(lowercased(element), "collection")) {
            self.open.back()->collection = true;
        }
    }

    static void end(void* user, const XML_Char*) {
        auto& self = *static_cast<Reader*>(user);
        self.progressed();
        self.closeText();
        if (self.response) {
            const std::size_t level = self.depth >= 2 ? self.depth - 2 : 0;
            if (level == 0) {
                auto response = responseOf(*self.response, self.base);
                self.response.reset();
                self.open.clear();
                if (response && self.onResponse)
                    self.onResponse(std::move(*response));
            } else if (level <= propertyDepth) {
                self.open.pop_back();
            }
        }
        if (self.depth > 0)
            --self.depth;
    }

    static void characters(void* user, const XML_Char* text, int length) {
        auto& self = *static_cast<Reader*>(user);
        self.progressed();
        if (self.inCDATA || !self.textOpen || length <= 0 || self.open.empty())
            return;
        self.text.append(text, static_cast<std::size_t>(length));
    }

    /// Expat has read the input up to the end of the event it reports.
    void progressed() {
        const auto at = XML_GetCurrentByteIndex(parser);
        if (at >= 0)
            read = static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(XML_GetCurrentByteCount(parser));
    }

    /// Parsed text with the bytes the escaper stood in for.
    std::string readBack(std::string_view parsed) const {
        return escaper.escapes() ? unescaped(parsed) : std::string(parsed);
    }

    /// The open element's value is its text up to here: the first child or its end.
    void closeText() {
        if (textOpen && !open.empty()) {
            std::string value = readBack(trimmedText(text));
            if (!value.empty())
                open.back()->value = std::move(value);
        }
        textOpen = false;
        text.clear();
    }

    const std::optional<platform::URL> baseURL;
    const Base base;
    const ResponseHandler onResponse;
    XML_Parser parser = nullptr;
    std::size_t depth = 0;
    bool sawRoot = false;
    bool failed = false;
    bool finished = false;
    bool inCDATA = false;
    bool textOpen = false;
    std::string text;
    std::optional<std::string> responseName;
    std::optional<Node> response;
    std::vector<Node*> open;
    std::uint64_t given = 0;  // bytes handed to expat
    std::uint64_t read = 0;   // of those, the bytes it has reported events for
    std::vector<uint8_t> waiting;
    ByteEscaper escaper;
};

MultistatusParser::MultistatusParser(std::optional<platform::URL> baseURL, ResponseHandler onResponse)
    : reader_(std::make_unique<Reader>(std::move(baseURL), std::move(onResponse))) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        reader_->failed = true;
        return;
    }
    reader_->parser = parser;
    XML_SetUserData(parser, reader_.get());
    XML_SetElementHandler(parser, &Reader::start, &Reader::end);
    XML_SetCharacterDataHandler(parser, &Reader::characters);
    XML_SetCdataSectionHandler(parser, [](void* self) { static_cast<Reader*>(self)->inCDATA = true; },
                               [](void* self) { static_cast<Reader*>(self)->inCDATA = false; });
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(parser, [](XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                               const XML_Char*) { return static_cast<int>(XML_STATUS_ERROR); });
}

MultistatusParser::~MultistatusParser() {
    if (reader_->parser)
        XML_ParserFree(reader_->parser);
}

bool MultistatusParser::feed(std::span<const uint8_t> piece, bool last) {
    auto& reader = *reader_;
    if (reader.failed || reader.finished)
        return !reader.failed;
    const std::span<const uint8_t> data = reader.escaper.translate(piece, last);
    // Expat reads a token left unfinished at the end of a piece again from its start with every
    // later piece, so a long token (an attribute, a comment) cut into network pieces would cost its
    // length squared. Pieces wait here while they are shorter than what expat holds unread: every
    // byte is then read at most about twice.
    const std::uint64_t unread = reader.given - reader.read;
    std::span<const uint8_t> input = data;
    if (!reader.waiting.empty() || (!last && data.size() < unread)) {
        reader.waiting.insert(reader.waiting.end(), data.begin(), data.end());
        if (!last && reader.waiting.size() < unread)
            return true;
        input = reader.waiting;
    }
    // Expat takes an int length: larger input goes in slices.
    constexpr std::size_t slice = std::size_t{1} << 30;
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(slice, input.size() - offset);
        const bool final = last && offset + length == input.size();
        if (XML_Parse(reader.parser, reinterpret_cast<const char*>(input.data() + offset), static_cast<int>(length),
                      final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            reader.failed = true;
            return false;
        }
        offset += length;
        reader.given += length;
    } while (offset < input.size());
    reader.waiting.clear();
    if (last) {
        reader.finished = true;
        if (!reader.sawRoot)
            reader.failed = true;
    }
    return !reader.failed;
}

bool MultistatusParser::failed() const { return reader_->failed; }


std::optional<DavResponse> DavResponse::make(const XMLElement& response, const std::optional<platform::URL>& baseURL) {
    return responseOf(nodeOf(response, 0), Base(baseURL));
}

std::vector<DavResponse> DavResponse::parse(std::span<const uint8_t> data, const std::optional<platform::URL>& baseURL) {
    std::vector<DavResponse> responses;
    MultistatusParser parser(baseURL, [&responses](DavResponse&& response) { responses.push_back(std::move(response)); });
    if (!parser.feed(data, true))
        return {};
    return responses;
}

std::vector<DavResponse> DavResponse::parse(std::string_view data, const std::optional<platform::URL>& baseURL) {
    return parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), baseURL);
}

} // namespace RiridOzizevud
