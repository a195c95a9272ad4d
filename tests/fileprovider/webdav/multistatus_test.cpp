// test-labels: unit
#include "fileprovider/webdav/DavResponse.hpp"
#include "fileprovider/webdav/WebDAVPropfind.hpp"
#include "fileprovider/webdav/WebDavFileObject.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace RiridOzizevud;
using platform::URL;
using platform::URLResourceKey;

namespace {

// Parses the text as the server's base URL and dereferences the result without a check, so every
// caller must pass a URL that parses. The default base path "/dav/" is what the test hrefs are
// stripped against.
URL base(const std::string& text = "http://dav.example:8080/dav/") { return *URL::parse(text); }

// Copies the bytes of a platform::Data into a std::string one for one, so a request body can be
// compared with a string literal.
std::string text(const platform::Data& data) { return std::string(data.begin(), data.end()); }

// Builds one response element with a single propstat. The prefix goes before every element name,
// so "D:" gives "<D:response><D:href>…", while an empty prefix gives bare names that only read as
// DAV elements under the default namespace set by multistatus. The props text is pasted in
// verbatim.
std::string response(const std::string& prefix, const std::string& href, const std::string& props,
                     const std::string& status = "HTTP/1.1 200 OK") {
    return "<" + prefix + "response><" + prefix + "href>" + href + "</" + prefix + "href><" + prefix + "propstat><" +
           prefix + "prop>" + props + "</" + prefix + "prop><" + prefix + "status>" + status + "</" + prefix +
           "status></" + prefix + "propstat></" + prefix + "response>";
}

// Wraps the responses in an XML declaration and a root element. The ns text is pasted in as the
// root's attribute, so it must bind the same prefix the responses use.
std::string multistatus(const std::string& prefix, const std::string& ns, const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><" + prefix + "multistatus " + ns + ">" + responses + "</" +
           prefix + "multistatus>";
}

// The responses a parser hands on when `body` arrives in pieces of `piece` bytes.
std::vector<DavResponse> readInPieces(const std::string& body, std::size_t piece) {
    std::vector<DavResponse> read;
    // The callback moves each finished response into read. The lambda captures read by reference,
    // which is sound because the parser is destroyed before read is returned.
    MultistatusParser parser(base(), [&read](DavResponse&& r) { read.push_back(std::move(r)); });
    // The last piece may be shorter than piece, because substr clamps to the end of the body.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string_view part = std::string_view(body).substr(at, piece);
        // A false last flag means more bytes follow, and every such feed must succeed for this
        // helper to match a whole-body parse.
        EXPECT_TRUE(parser.feed(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()), false))
            << "pieces of " << piece << ", at " << at;
    }
    // The empty final feed marks the end of the reply. It is the call that reports a document left
    // unclosed, as the truncated case in PiecesReadLikeTheWhole shows.
    EXPECT_TRUE(parser.feed({}, true)) << "pieces of " << piece;
    return read;
}

} // namespace

// Servers read the first prop element only, so every property goes into one.
TEST(PropfindBody, KnownKeysInOnePropThenResourceType) {
    // The props come out in the order the keys were given, and resourcetype is appended after
    // them.
    EXPECT_EQ(text(propfindBody({URLResourceKey::fileSizeKey, URLResourceKey::creationDateKey})),
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
              "<D:propfind xmlns:D=\"DAV:\">\n"
              "<D:prop><D:getcontentlength/><D:creationdate/><D:resourcetype/></D:prop>\n"
              "</D:propfind>");
}

// Neither an empty key list nor keys that map to no DAV property (nameKey, an unknown string)
// yields a prop list, so the body falls back to allprop.
TEST(PropfindBody, NoKnownKeyAsksForEverything) {
    const std::string all = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:propfind xmlns:D=\"DAV:\">\n"
                            "<D:allprop/>\n</D:propfind>";
    EXPECT_EQ(text(propfindBody({})), all);
    EXPECT_EQ(text(propfindBody({URLResourceKey::nameKey, "no such key"})), all);
    EXPECT_EQ(text(propfindBody({})).size(), 68u + 12u + 14u);
}

TEST(PropfindBody, PropertyTable) {
    // Maps each resource key to its DAV property name, or nullopt when the key has none. Two keys
    // share getcontenttype, and the total-capacity key is sent as quota-used-bytes.
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {URLResourceKey::fileSizeKey, "getcontentlength"},
        {URLResourceKey::creationDateKey, "creationdate"},
        {URLResourceKey::contentModificationDateKey, "getlastmodified"},
        {URLResourceKey::fileResourceTypeKey, "getcontenttype"},
        {mimeTypeKey, "getcontenttype"},
        {URLResourceKey::isHiddenKey, "ishidden"},
        {entryTagKey, "getetag"},
        {URLResourceKey::volumeTotalCapacityKey, "quota-used-bytes"},
        {URLResourceKey::volumeAvailableCapacityKey, "quota-available-bytes"},
        {URLResourceKey::nameKey, std::nullopt},
        {URLResourceKey::pathKey, std::nullopt},
    };
    for (const auto& [key, property] : table)
        EXPECT_EQ(davPropertyName(key), property) << key;
    // nameKey contributes nothing, ishidden stays, and resourcetype is still appended last.
    EXPECT_EQ(propfindProperties({URLResourceKey::nameKey, URLResourceKey::isHiddenKey}),
              "<D:prop><D:ishidden/><D:resourcetype/></D:prop>");
}

TEST(StatusLine, ReadsTheSecondToken) {
    // The code is the second whitespace-separated token. Extra or surrounding spaces and a missing
    // reason phrase are accepted. A missing, non-numeric, negative or overflowing token gives
    // nullopt.
    const std::vector<std::pair<std::string, std::optional<int>>> table = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/1.1 200", 200},
        {"  HTTP/1.1   423   Locked ", 423},
        {"HTTP/1.1", std::nullopt},
        {"", std::nullopt},
        {"HTTP/1.1 OK 200", std::nullopt},
        {"HTTP/1.1 99999999999999999999 Big", std::nullopt},
        {"HTTP/1.1 -20 Minus", std::nullopt},
    };
    for (const auto& [line, status] : table)
        EXPECT_EQ(davStatusCode(line), status) << line;
}

// The same listing written by different servers reads the same.
TEST(Multistatus, PrefixesAndHrefSpellingsReadAlike) {
    // A prefix with the namespace binding that makes it mean DAV:, plus the file href spelled the
    // way one kind of server writes it.
    struct Case {
        const char* name;
        std::string prefix;
        std::string ns;
        std::string fileHref;
    };
    // Relative hrefs, full URLs, and full URLs naming another host or scheme must all resolve to
    // the same path and to an href on the base's host.
    const std::vector<Case> cases = {
        {"D: and escaped space", "D:", "xmlns:D=\"DAV:\"", "/dav/Music/My%20Song.mp3"},
        {"d: and full URL", "d:", "xmlns:d=\"DAV:\"", "http://dav.example:8080/dav/Music/My%20Song.mp3"},
        {"no prefix and raw space", "", "xmlns=\"DAV:\"", "/dav/Music/My Song.mp3"},
        {"www. host", "D:", "xmlns:D=\"DAV:\"", "http://www.dav.example:8080/dav/Music/My%20Song.mp3"},
        {"other host behind a proxy", "D:", "xmlns:D=\"DAV:\"", "https://internal:443/dav/Music/My%20Song.mp3"},
        {"lower-case escape", "D:", "xmlns:D=\"DAV:\"", "/dav/Music/My%20Song.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.prefix;
        const std::string fileProps = "<" + p + "getcontentlength>12</" + p + "getcontentlength>";
        // The directory comes first and is marked only by a collection inside resourcetype.
        const auto body = multistatus(p, c.ns,
                                      response(p, "/dav/Music/", "<" + p + "resourcetype><" + p + "collection/></" + p +
                                                                     "resourcetype>") +
                                          response(p, c.fileHref, fileProps));
        const auto responses = DavResponse::parse(body, base());
        ASSERT_EQ(responses.size(), 2u);
        // The base path "/dav" and the trailing slash are removed, so "/dav/Music/" becomes
        // "/Music".
        EXPECT_EQ(responses[0].path, "/Music");
        // The server sent no content type, so this value is filled in because the resource is a
        // collection.
        EXPECT_EQ(responses[0].prop.at("getcontenttype"), "httpd/unix-directory");
        // Path is percent-decoded, so "%20" and a raw space both give "My Song.mp3".
        EXPECT_EQ(responses[1].path, "/Music/My Song.mp3");
        EXPECT_EQ(responses[1].status, 200);
        EXPECT_EQ(responses[1].prop.at("getcontentlength"), "12");
        // hrefString keeps the server's own spelling, while href is rebuilt on the base's scheme,
        // host and port.
        EXPECT_EQ(responses[1].hrefString, c.fileHref);
        EXPECT_EQ(responses[1].href.absoluteString(), "http://dav.example:8080/dav/Music/My%20Song.mp3");
        // The entry's name is the last path segment, since no displayname was sent.
        const WebDavFileObject entry(responses[1]);
        EXPECT_EQ(entry.name(), "My Song.mp3");
        EXPECT_EQ(entry.path(), "/Music/My Song.mp3");
        EXPECT_EQ(entry.size(), 12);
        EXPECT_TRUE(entry.isRegularFile());
    }
}

// Apache binds the live properties to the prefix lp1 at response level, so elements must be
// matched by namespace, not by prefix text.
TEST(Multistatus, ApacheLiveProperties) {
    const std::string body = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/dav/Caf%c3%a9%20%23%3f%25/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:creationdate>2024-03-01T10:20:30Z</lp1:creationdate>
<lp1:getlastmodified>Fri, 01 Mar 2024 10:20:30 GMT</lp1:getlastmodified>
<lp1:getetag>"1000-5f2"</lp1:getetag>
<D:getcontenttype>httpd/unix-directory</D:getcontenttype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/dav/Caf%c3%a9%20%23%3f%25/a%27b%22.txt</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>1234567890123</lp1:getcontentlength>
<lp1:getetag>"6-5f3"</lp1:getetag>
<lp2:executable>F</lp2:executable>
<D:getcontenttype>text/plain</D:getcontenttype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>)";
    const auto responses = DavResponse::parse(body, base());
    ASSERT_EQ(responses.size(), 2u);
    const WebDavFileObject folder(responses[0]);
    // Decoding turns the UTF-8 escape into é and also yields '#', '?' and '%', which are kept
    // literally in the path.
    EXPECT_EQ(folder.path(), "/Café #?%");
    EXPECT_EQ(folder.name(), "Café #?%");
    EXPECT_TRUE(folder.isDirectory());
    // A collection without getcontentlength reports a size of -1.
    EXPECT_EQ(folder.size(), -1);
    // The entity tag keeps its surrounding quotes.
    EXPECT_EQ(folder.entryTag(), "\"1000-5f2\"");
    ASSERT_TRUE(folder.creationDate());
    ASSERT_TRUE(folder.modifiedDate());
    // The ISO 8601 creationdate and the HTTP-date getlastmodified describe the same instant, so
    // both must parse to equal values.
    EXPECT_EQ(*folder.creationDate(), *folder.modifiedDate());

    const WebDavFileObject file(responses[1]);
    EXPECT_EQ(file.path(), "/Café #?%/a'b\".txt");
    EXPECT_EQ(file.name(), "a'b\".txt");
    // A thirteen-digit length needs the 64-bit size to hold it.
    EXPECT_EQ(file.size(), 1234567890123);
    EXPECT_EQ(file.contentType().rawValue, "text/plain");
    EXPECT_TRUE(file.isRegularFile());
    // The rebuilt URL uses upper-case hex escapes, encodes the double quote as %22 and leaves the
    // apostrophe raw.
    EXPECT_EQ(file.url().absoluteString(), "http://dav.example:8080/dav/Caf%C3%A9%20%23%3F%25/a'b%22.txt");
}

// Properties from a 404 propstat are dropped even when it comes first. The 200 propstats are
// merged, including one whose status line has no reason phrase.
TEST(Multistatus, NotFoundPropstatFirstStillGivesTheFoundProperties) {
    const std::string body = R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/dav/a.txt</D:href>
<D:propstat><D:prop><D:quota-used-bytes/><D:ishidden/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
<D:propstat><D:prop><D:getcontentlength>5</D:getcontentlength><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
<D:propstat><D:prop><D:displayname>Label</D:displayname></D:prop><D:status>HTTP/1.1 200</D:status></D:propstat>
</D:response></D:multistatus>)";
    const auto responses = DavResponse::parse(body, base());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200);
    EXPECT_EQ(responses[0].prop.at("getcontentlength"), "5");
    EXPECT_EQ(responses[0].prop.at("displayname"), "Label");
    EXPECT_FALSE(responses[0].prop.count("ishidden"));
    const WebDavFileObject entry(responses[0]);
    EXPECT_EQ(entry.size(), 5);
    // A displayname takes over the entry's name, while resourceName still comes from the href.
    EXPECT_EQ(entry.name(), "Label");
    EXPECT_EQ(entry.resourceName(), "a.txt");
}

// In /dav/a the propstat's 404 wins over the response-level 200. In /dav/b the response status
// alone gives 423. In /dav/c, with neither status, the status is nullopt.
TEST(Multistatus, StatusOfResponseAndPropstat) {
    const std::string body = R"(<D:multistatus xmlns:D="DAV:">
<D:response><D:href>/dav/a</D:href><D:status>HTTP/1.1 200 OK</D:status>
<D:propstat><D:prop/><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>
<D:response><D:href>/dav/b</D:href><D:status>HTTP/1.1 423 Locked</D:status></D:response>
<D:response><D:href>/dav/c</D:href></D:response>
<D:response><D:status>HTTP/1.1 200 OK</D:status></D:response>
</D:multistatus>)";
    const auto responses = DavResponse::parse(body, base());
    ASSERT_EQ(responses.size(), 3u) << "a response without an href is left out";
    EXPECT_EQ(responses[0].status, 404);
    EXPECT_EQ(responses[1].status, 423);
    EXPECT_EQ(responses[2].status, std::nullopt);
}

TEST(Multistatus, BasePathIsStrippedOnlyAtASegmentBoundary) {
    const std::string body = R"(<D:multistatus xmlns:D="DAV:">
<D:response><D:href>/dav</D:href></D:response>
<D:response><D:href>/dav2/x.txt</D:href></D:response>
<D:response><D:href>/dav/%2E%2E/%2E%2E/etc/passwd</D:href></D:response>
<D:response><D:href>/dav/sub/../y.txt</D:href></D:response>
</D:multistatus>)";
    const auto responses = DavResponse::parse(body, base("http://h/dav/"));
    ASSERT_EQ(responses.size(), 4u);
    EXPECT_EQ(responses[0].path, "/");
    EXPECT_EQ(responses[1].path, "/dav2/x.txt");
    // Escaped dot segments are decoded and resolved but stop at the base, so the two ".." climbs
    // end at the base and leave "/etc/passwd" beneath it.
    EXPECT_EQ(responses[2].path, "/etc/passwd") << "dot segments never climb above the base";
    EXPECT_EQ(responses[3].path, "/y.txt");
    // However the href was spelled, every resolved href stays under the base URL.
    for (const auto& r : responses)
        EXPECT_EQ(r.href.absoluteString().rfind("http://h/dav/", 0), 0u) << r.href.absoluteString();
}

TEST(Multistatus, EntryDefaultsAndFlags) {
    // Only "1" turns on ishidden or isreadonly in these rows, and "true" does not. A non-numeric
    // or empty getcontentlength gives -1. A directory content type alone makes an entry a
    // directory. The name defaults to the href's last segment, "x".
    const std::vector<std::tuple<std::string, std::string, bool, bool, bool, int64_t>> table = {
        // props, name, hidden, read-only, directory, size
        {"<D:resourcetype><D:collection/></D:resourcetype>", "x", false, false, true, -1},
        {"<D:ishidden>1</D:ishidden>", "x", true, false, false, -1},
        {"<D:ishidden>true</D:ishidden><D:isreadonly>true</D:isreadonly>", "x", false, false, false, -1},
        {"<D:isreadonly>1</D:isreadonly><D:getcontentlength>abc</D:getcontentlength>", "x", false, true, false, -1},
        {"<D:getcontentlength></D:getcontentlength><D:displayname>Shown</D:displayname>", "Shown", false, false,
         false, -1},
        {"<D:getcontenttype>httpd/unix-directory</D:getcontenttype>", "x", false, false, true, -1},
    };
    for (const auto& [props, name, hidden, readOnly, directory, size] : table) {
        SCOPED_TRACE(props);
        const auto responses = DavResponse::parse(
            multistatus("D:", "xmlns:D=\"DAV:\"", response("D:", "/dav/x", props)), base());
        ASSERT_EQ(responses.size(), 1u);
        const WebDavFileObject entry(responses[0]);
        EXPECT_EQ(entry.name(), name);
        EXPECT_EQ(entry.isHidden(), hidden);
        EXPECT_EQ(entry.isReadOnly(), readOnly);
        EXPECT_EQ(entry.isDirectory(), directory);
        EXPECT_EQ(entry.size(), size);
        // A non-directory with no content type falls back to application/octet-stream.
        if (!directory) {
            EXPECT_EQ(entry.contentType().rawValue, "application/octet-stream");
        }
    }
}

TEST(Multistatus, MalformedRepliesGiveNothing) {
    // Empty input, text that is not XML, an unclosed root, a root that is not multistatus, and a
    // DOCTYPE declaring an external entity each give an empty list, not an error.
    for (const std::string body : {"", "not xml", "<D:multistatus xmlns:D=\"DAV:\">", "<a/>",
                                   "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x>&e;</x>"}) {
        EXPECT_TRUE(DavResponse::parse(body, base()).empty()) << body;
    }
}

TEST(Multistatus, HrefBytesAreEncodedWhereNeeded) {
    // Space and non-ASCII bytes get upper-case escapes. A '%' not followed by two hex digits
    // becomes "%25", a valid escape such as "%41" is kept, and brackets stay raw.
    EXPECT_EQ(encodeHrefText("/a b/é/%zz/%41/[x]"), "/a%20b/%C3%A9/%25zz/%41/[x]");
    // Control bytes and DEL are escaped too.
    EXPECT_EQ(encodeHrefText(std::string("/\x01\x7f")), "/%01%7F");
}

// A listing is read as it arrives: any split of the reply reads like the whole.
TEST(Multistatus, PiecesReadLikeTheWhole) {
    // Fifty responses whose hrefs mix an escaped é with a raw space and an index, so the tokens
    // span many piece boundaries.
    std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    for (int i = 0; i < 50; ++i)
        body += response("D:", "/dav/f%C3%A9 " + std::to_string(i) + ".txt",
                         "<D:getcontentlength>" + std::to_string(i) + "</D:getcontentlength><D:displayname><![CDATA[x]]>"
                         "</D:displayname><D:resourcetype><D:nested><D:collection/></D:nested></D:resourcetype>");
    // Long tokens: a comment and an attribute far longer than the pieces.
    body += "<!--" + std::string(20000, 'c') + "-->";
    // This response has an href but no propstat, and it still counts as an entry.
    body += "<D:response class=\"" + std::string(20000, 'a') + "\"><D:href>/dav/long</D:href></D:response>";
    body += "</D:multistatus>";
    const auto whole = DavResponse::parse(body, base());
    // Fifty listed files plus the long response.
    ASSERT_EQ(whole.size(), 51u);
    // The collection sits inside another element under resourcetype and is still found.
    EXPECT_EQ(whole[7].prop.at("getcontenttype"), "httpd/unix-directory") << "a collection at any depth";
    EXPECT_FALSE(whole[7].prop.count("displayname")) << "CDATA is no text, as in the XML tree";
    // Pieces of 1, 7 and 4096 bytes split tags, escapes and the long comment and attribute at
    // different points.
    for (std::size_t piece : {1u, 7u, 4096u}) {
        const auto read = readInPieces(body, piece);
        ASSERT_EQ(read.size(), whole.size()) << piece;
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].path, whole[i].path);
            EXPECT_EQ(read[i].prop, whole[i].prop);
            EXPECT_EQ(read[i].status, whole[i].status);
        }
    }

    // A mismatched closing tag makes feed return false at once and leaves failed() set, before any
    // end-of-reply call.
    MultistatusParser broken(base(), nullptr);
    const std::string bad = "<D:multistatus xmlns:D=\"DAV:\"><D:response></D:href>";
    EXPECT_FALSE(broken.feed(std::span(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), false));
    EXPECT_TRUE(broken.failed());
    // A well-formed but unfinished prefix is accepted while more may follow. Only the final call
    // rejects it.
    MultistatusParser truncated(base(), nullptr);
    const std::string cut = "<D:multistatus xmlns:D=\"DAV:\"><D:response>";
    EXPECT_TRUE(truncated.feed(std::span(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()), false));
    EXPECT_FALSE(truncated.feed({}, true)) << "a reply cut short is no multistatus";
}

// nginx writes a name raw into its reply, bytes that are not UTF-8 or no XML characters too. Every
// entry is still read, each name as its bytes, and so is a real name in the private-use range that
// stands in for such bytes; a reply cut into pieces anywhere (inside a sequence too) reads alike.
TEST(Multistatus, NamesThatAreNotUTF8ReadAsTheirBytes) {
    const std::vector<std::string> names = {
        "caf\xE9.mkv",              // Latin-1
        "caf\xC3\xA9.mkv",          // UTF-8, unchanged
        "\xEF\xBE\x80\xEE\xBE\x80\xEE\xBF\xBF",  // real U+FF80, U+EF80 and U+EFFF
        "\xEE\xBE\x80\xE9",         // a real U+EF80 beside a raw byte
        "cut\xE2\x82",              // a sequence cut short by the end of the name
        "\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\x80\xFF\xC3",  // overlong, surrogate, past U+10FFFF, stray
        "a\x01\x1F\xEF\xBF\xBE\xEF\xBF\xBF.mkv",  // controls, U+FFFE and U+FFFF: no XML characters
        "\xEE\xBC\x81\xEE\xBC\x89\xEE\xBD\x80",  // real U+EF01 (stands for a control), U+EF09 and U+EF40
    };
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
    for (const auto& name : names)
        body += response("D:", "/dav/" + name, "<D:displayname>" + name + "</D:displayname>");
    body += "</D:multistatus>\n";

    const auto whole = DavResponse::parse(body, base());
    ASSERT_EQ(whole.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        // The path, the displayname and hrefString carry the name's bytes unchanged, while the
        // absolute href carries them through encodeHrefText.
        EXPECT_EQ(whole[i].path, "/" + names[i]);
        EXPECT_EQ(whole[i].prop.at("displayname"), names[i]);
        EXPECT_EQ(whole[i].hrefString, "/dav/" + names[i]);
        EXPECT_EQ(whole[i].href.absoluteString(), "http://dav.example:8080/dav/" + encodeHrefText(names[i]));
        EXPECT_EQ(WebDavFileObject(whole[i]).name(), names[i]);
    }
    // Piece sizes of one to five bytes cut the multi-byte sequences at different offsets.
    for (std::size_t piece : {1u, 2u, 3u, 5u}) {
        const auto read = readInPieces(body, piece);
        ASSERT_EQ(read.size(), names.size()) << piece;
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(read[i].prop.at("displayname"), names[i]) << piece;
    }
}

// Only a UTF-8 document is escaped: one in another encoding is read in that encoding, and raw bytes
// outside text still make a document no XML.
TEST(Multistatus, OtherEncodingsAreReadAsDeclared) {
    // The displayname holds single bytes above 0x7F, which are valid Latin-1 but not valid UTF-8.
    const auto latin1 = [](const std::string& declaration) {
        return declaration + "<D:multistatus xmlns:D=\"DAV:\">" +
               response("D:", "/dav/x", "<D:displayname>caf\xE9 \xEE\xBE\x80</D:displayname>") + "</D:multistatus>";
    };
    // The declaration is recognised whatever its quote style, letter case, spacing around '=' or a
    // following standalone attribute.
    for (const std::string declaration : {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
                                          "<?xml version='1.0' encoding = 'iso-8859-1' standalone='yes'?>"}) {
        const auto responses = DavResponse::parse(latin1(declaration), base());
        ASSERT_EQ(responses.size(), 1u) << declaration;
        // Under the Latin-1 declaration, each byte above 0x7F comes out as its two-byte UTF-8
        // form, including the bytes that would otherwise stand for a private-use character.
        EXPECT_EQ(responses[0].prop.at("displayname"), "caf\xC3\xA9 \xC3\xAE\xC2\xBE\xC2\x80") << declaration;
    }
    // A UTF-8 byte order mark with no declaration is read as UTF-8, so the raw byte in the text
    // comes back as itself.
    const std::string withMark = "\xEF\xBB\xBF<D:multistatus xmlns:D=\"DAV:\">" +
                                 response("D:", "/dav/x", "<D:displayname>caf\xE9</D:displayname>") + "</D:multistatus>";
    const auto marked = DavResponse::parse(withMark, base());
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].prop.at("displayname"), "caf\xE9");
    // A raw non-UTF-8 byte inside an element name, rather than in text, makes the whole reply
    // unreadable.
    EXPECT_TRUE(DavResponse::parse("<D:multistatus xmlns:D=\"DAV:\"><D:resp\xE9nse/></D:multistatus>", base()).empty());
    // An unfinished declaration with nothing after it gives an empty list.
    EXPECT_TRUE(DavResponse::parse("<?xml version=\"1.0\" encoding=\"utf-8\"", base()).empty());
}

TEST(Multistatus, DeepNestingIsRefused) {
    std::string body = "<D:multistatus xmlns:D=\"DAV:\">";
    // Three hundred nested elements exceed the depth the parser allows, and the whole reply then
    // gives nothing, not just the deep part.
    for (int i = 0; i < 300; ++i)
        body += "<a>";
    for (int i = 0; i < 300; ++i)
        body += "</a>";
    body += "</D:multistatus>";
    EXPECT_TRUE(DavResponse::parse(body, base()).empty());
}
