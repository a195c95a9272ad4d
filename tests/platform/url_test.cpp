// test-labels: unit
#include "platform/net/URL.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using platform::CharacterSet;
using platform::URL;
using platform::URLComponents;

namespace {

URL u(const std::string& s) {
    auto r = URL::parse(s);
    EXPECT_TRUE(r.has_value()) << s;
    return r ? *r : *URL::parse("x:");
}

URL rel(const std::string& s, const URL& base) {
    auto r = URL::parse(s, base);
    EXPECT_TRUE(r.has_value()) << s;
    return r ? *r : base;
}

using Opt = std::optional<std::string>;

struct ParseCase {
    std::string text;
    Opt scheme, user, password, host;
    std::optional<int> port;
    std::string path;
    Opt query, fragment;
};

TEST(URLParse, Components) {
    const ParseCase cases[] = {
        {"http://example.com", "http", {}, {}, "example.com", {}, "", {}, {}},
        {"http://example.com/", "http", {}, {}, "example.com", {}, "/", {}, {}},
        {"https://User:Pa%20ss@Host.Example.COM:8443/a/b%20c/?q=1&r=%2F#frag/x?y", "https", "User", "Pa ss",
         "Host.Example.COM", 8443, "/a/b c", "q=1&r=%2F", "frag/x?y"},
        {"smb://guest@192.168.1.10/share/dir/", "smb", "guest", {}, "192.168.1.10", {}, "/share/dir", {}, {}},
        {"ftp://[::1]:2121/pub", "ftp", {}, {}, "::1", 2121, "/pub", {}, {}},
        {"sftp://[fe80::1%25eth0]:22/x", "sftp", {}, {}, "fe80::1%eth0", 22, "/x", {}, {}},
        {"file:///tmp/a%20b.txt", "file", {}, {}, {}, {}, "/tmp/a b.txt", {}, {}},
        {"mailto:someone@example.com", "mailto", {}, {}, {}, {}, "someone@example.com", {}, {}},
        {"x:y", "x", {}, {}, {}, {}, "y", {}, {}},
        {"/dav/a%20b/", {}, {}, {}, {}, {}, "/dav/a b", {}, {}},
        {"a/b", {}, {}, {}, {}, {}, "a/b", {}, {}},
        {"?only", {}, {}, {}, {}, {}, "", "only", {}},
        {"#only", {}, {}, {}, {}, {}, "", {}, "only"},
        {"http://h:/p", "http", {}, {}, "h", {}, "/p", {}, {}},
        {"http://:secret@h/", "http", "", "secret", "h", {}, "/", {}, {}},
        {"HTTP://h/%7Euser", "HTTP", {}, {}, "h", {}, "/~user", {}, {}},
        {"http://h/caf%C3%A9", "http", {}, {}, "h", {}, "/caf\xC3\xA9", {}, {}},
        {"http://h/q?a=[1]", "http", {}, {}, "h", {}, "/q", "a=[1]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->relativeString(), c.text);
        EXPECT_FALSE(url->hasBaseURL());
    }
}

TEST(URLParse, Refuses) {
    const char* bad[] = {
        "",                      // empty without a base
        "http://h/a b",          // space
        "http://h/\"q\"",        // quotes
        "http://h/a%",           // truncated escape
        "http://h/a%4",          // truncated escape
        "http://h/a%zz",         // not hex
        "http://h/a#b#c",        // second "#"
        "http://h/caf\xC3\xA9",  // non-ASCII
        "http://h/a\\b",         // backslash
        "http://h/<x>",          // angle brackets
        "http://h/{x}",          // braces
        "http://h/a|b",          // bar
        "http://h/^",            // caret
        "http://h/`",            // back quote
        "http://h/a\nb",         // control character
        "http://h:8o/",          // port not digits
        "http://h:1234567890/",  // port too long
        "http://[::1/",          // unclosed literal
        "http://[]/",            // empty literal
        "http://[xyz]/",         // not an address
        "http://[::1]x/",        // junk after literal
        "http://h/[a]",          // brackets in the path
        "http://a[b]/",          // brackets in a host name
        "http://u@v@h/",         // "@" in user info
    };
    for (const char* b : bad) EXPECT_FALSE(URL::parse(b).has_value()) << b;
}

TEST(URLParse, HostCaseKeptAndIPv6) {
    auto a = u("http://MyNAS.Local:445/");
    EXPECT_EQ(a.host(), "MyNAS.Local");
    EXPECT_EQ(a.absoluteString(), "http://MyNAS.Local:445/");
    auto b = u("http://[2001:DB8::7]:8080/x");
    EXPECT_EQ(b.host(), "2001:DB8::7");
    EXPECT_EQ(b.percentEncodedHost(), "[2001:DB8::7]");
    EXPECT_EQ(b.port(), 8080);
    EXPECT_TRUE(URL::parse("http://[v1.fe]/").has_value());
    EXPECT_TRUE(URL::parse("http://[::ffff:10.0.0.1]/").has_value());
}

// RFC 6874: a zone follows "%25" and must be able to name an interface. host() gives the form
// the resolver takes; the URL text keeps "%25".
TEST(URLParse, IPv6Zones) {
    const struct {
        const char* text;
        Opt host;  // no value: refused
    } cases[] = {
        {"smb://[fe80::1%25eth0]/share/", "fe80::1%eth0"},
        {"ftp://u@[fe80::a:b%25enp3s0]:2121/x", "fe80::a:b%enp3s0"},
        {"http://[::1%25lo]/", "::1%lo"},
        {"http://[fe80::1%252]/", "fe80::1%2"},
        {"http://[fe80::1%25br-lan.10]/", "fe80::1%br-lan.10"},
        {"http://[fe80::1%25%65th0]/", "fe80::1%eth0"},  // a zone may be percent-encoded itself
        {"http://[fe80::1%eth0]/", {}},                   // "%" not written "%25"
        {"http://[fe80::1%]/", {}},
        {"http://[fe80::1%25]/", {}},                     // empty zone
        {"http://[fe80::1%25eth0%25x]/", {}},
        {"http://[fe80::1%25a%2Fb]/", {}},                // "/" can name no interface
        {"http://[fe80::1%25a%20b]/", {}},
        {"http://[fe80::1%25a%00b]/", {}},
        {"http://[fe80::1%25abcdefghijklmnop]/", {}},     // longer than an interface name
        {"http://[%25eth0]/", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = URL::parse(c.text);
        ASSERT_EQ(url.has_value(), c.host.has_value());
        if (!url) continue;
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->absoluteString(), c.text);
        // Relative references keep the base's zone.
        EXPECT_EQ(rel("other", *url).host(), c.host);
    }

    auto components = URLComponents::parse("smb://[fe80::1%25eth0]:445/share");
    ASSERT_TRUE(components);
    EXPECT_EQ(components->percentEncodedHost, "[fe80::1%25eth0]");
    EXPECT_EQ(components->host(), "[fe80::1%eth0]");
    components->port = 1445;
    EXPECT_EQ(components->string(), "smb://[fe80::1%25eth0]:1445/share");

    // A host given the way the resolver takes it becomes URL text, and reads back the same.
    URLComponents built;
    built.scheme = "sftp";
    built.setHost("fe80::1%eth0");
    EXPECT_EQ(built.percentEncodedHost, "[fe80::1%25eth0]");
    ASSERT_TRUE(built.url());
    EXPECT_EQ(built.url()->host(), "fe80::1%eth0");
    built.setHost("fe80::1%a/b");
    EXPECT_FALSE(built.url());
}

TEST(URLParse, PathKeepsFinalSlashOnlyInEncodedForm) {
    auto a = u("http://h/a/b/");
    EXPECT_EQ(a.path(), "/a/b");
    EXPECT_EQ(a.percentEncodedPath(), "/a/b/");
    EXPECT_TRUE(a.hasDirectoryPath());
    EXPECT_FALSE(u("http://h/a/b").hasDirectoryPath());
    EXPECT_EQ(u("file:///").path(), "/");
    // Bytes that are not UTF-8 after decoding: the encoded path is kept (no double decoding).
    EXPECT_EQ(u("http://h/%FF").path(), "/%FF");
}

TEST(URLParse, PathBytesDecodeOnceWhateverTheBytes) {
    const struct {
        const char* url;
        std::string bytes;
    } cases[] = {
        {"calvora-internal://ID/x%E9t%E9.mkv", "/x\xE9t\xE9.mkv"},           // Latin-1, not UTF-8
        {"calvora-internal://ID/x%25E9t%25E9.mkv", "/x%E9t%E9.mkv"},         // a name that holds "%E9" itself
        {"calvora-internal://ID/%C3%A9/a%20b/", "/\xC3\xA9/a b"},             // UTF-8, final "/" dropped
        {"calvora-internal://ID/", "/"},
        {"calvora-internal://ID", ""},
        {"file:///tmp/%FF%00x", std::string("/tmp/\xFF\0x", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = u(c.url);
        EXPECT_EQ(url.pathBytes(), c.bytes);
        // Where the bytes are UTF-8 both accessors agree.
        if (platform::isValidUTF8(c.bytes)) {
            EXPECT_EQ(url.path(), c.bytes);
        }
    }
    EXPECT_EQ(URL::fileURLWithPath("/tmp/x\xE9.mkv", false).pathBytes(), "/tmp/x\xE9.mkv");
}

// RFC 3986 section 5.4: base "http://a/b/c/d;p?q".
TEST(URLResolve, RFC3986Normal) {
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
    };
    auto base = u("http://a/b/c/d;p?q");
    for (auto [ref, want] : cases) {
        SCOPED_TRACE(ref);
        auto r = URL::parse(ref, base);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->absoluteString(), want);
        EXPECT_EQ(URL::resolve("http://a/b/c/d;p?q", ref), want);
    }
}

TEST(URLResolve, RFC3986Abnormal) {
    const std::pair<const char*, const char*> cases[] = {
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    auto base = u("http://a/b/c/d;p?q");
    for (auto [ref, want] : cases) {
        SCOPED_TRACE(ref);
        auto r = URL::parse(ref, base);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->absoluteString(), want);
    }
}

TEST(URLResolve, RelativeForm) {
    auto base = u("https://host/dav/");
    auto r = rel("a%20b/c.txt", base);
    EXPECT_EQ(r.relativeString(), "a%20b/c.txt");
    EXPECT_EQ(r.absoluteString(), "https://host/dav/a%20b/c.txt");
    EXPECT_EQ(r.relativePath(), "a b/c.txt");
    EXPECT_EQ(r.path(), "/dav/a b/c.txt");
    EXPECT_EQ(r.percentEncodedRelativePath(), "a%20b/c.txt");
    EXPECT_EQ(r.host(), "host");
    ASSERT_TRUE(r.baseURL().has_value());
    EXPECT_EQ(*r.baseURL(), base);
    EXPECT_EQ(r.description(), "a%20b/c.txt -- https://host/dav/");
    auto abs = r.absoluteURL();
    EXPECT_FALSE(abs.hasBaseURL());
    EXPECT_EQ(abs.relativeString(), "https://host/dav/a%20b/c.txt");
    // Equality follows the platform: relative string and base.
    EXPECT_NE(r, abs);
    EXPECT_EQ(r, rel("a%20b/c.txt", base));
    EXPECT_NE(r, rel("a%20b/c.txt", u("https://host/other/")));
    // A reference with a scheme keeps no base.
    auto a = rel("ftp://x/y", base);
    EXPECT_FALSE(a.hasBaseURL());
    EXPECT_EQ(a, u("ftp://x/y"));
    // The empty reference is the base.
    auto e = rel("", base);
    EXPECT_EQ(e.absoluteString(), "https://host/dav/");
    EXPECT_EQ(e.relativePath(), "");
    // A base without a final slash: its last segment is replaced.
    EXPECT_EQ(rel("x", u("https://host/dav")).absoluteString(), "https://host/x");
    // A base with only a host.
    EXPECT_EQ(rel("x", u("https://host")).absoluteString(), "https://host/x");
    // Relative to a relative base.
    auto rb = rel("c", rel("b/", u("http://h/a/")));
    EXPECT_EQ(rb.absoluteString(), "http://h/a/b/c");
}

TEST(URLPathOps, AppendingPathComponentEncodes) {
    auto base = u("https://host/dav/");
    const std::pair<const char*, const char*> cases[] = {
        {"a b", "https://host/dav/a%20b"},
        {"quote\"s'", "https://host/dav/quote%22s'"},
        {"what?", "https://host/dav/what%3F"},
        {"hash#tag", "https://host/dav/hash%23tag"},
        {"100%", "https://host/dav/100%25"},
        {"caf\xC3\xA9", "https://host/dav/caf%C3%A9"},
        {"semi;colon", "https://host/dav/semi%3Bcolon"},
        {"x:y", "https://host/dav/x:y"},
        {"a/b", "https://host/dav/a/b"},
        {"[x]", "https://host/dav/%5Bx%5D"},
    };
    for (auto [name, want] : cases) {
        SCOPED_TRACE(name);
        auto r = base.appendingPathComponent(name, false);
        EXPECT_EQ(r.absoluteString(), want);
        // Round trip: the last component reads back as given (for names without "/").
        if (std::string(name).find('/') == std::string::npos) {
            EXPECT_EQ(r.lastPathComponent(), name);
        }
    }
    EXPECT_EQ(base.appendingPathComponent("d", true).absoluteString(), "https://host/dav/d/");
    EXPECT_EQ(u("https://host/dav").appendingPathComponent("d", false).absoluteString(), "https://host/dav/d");
    EXPECT_EQ(u("https://host").appendingPathComponent("d", false).absoluteString(), "https://host/d");
    // Query and fragment stay.
    EXPECT_EQ(u("http://h/a?q#f").appendingPathComponent("b", false).absoluteString(), "http://h/a/b?q#f");
    // On a relative URL the base is kept.
    auto r = rel("sub", base).appendingPathComponent("f.txt", false);
    EXPECT_EQ(r.relativeString(), "sub/f.txt");
    EXPECT_EQ(r.absoluteString(), "https://host/dav/sub/f.txt");
    ASSERT_TRUE(r.baseURL().has_value());
    // In a scheme-less URL a ":" of the first segment is encoded so it is not taken for a scheme.
    auto e = rel("", base).appendingPathComponent("x:y", false);
    EXPECT_EQ(e.relativeString(), "x%3Ay");
    EXPECT_EQ(e.absoluteString(), "https://host/dav/x%3Ay");
    EXPECT_EQ(e.lastPathComponent(), "x:y");
}

TEST(URLPathOps, ComponentsAndExtensions) {
    auto a = u("http://h/dir/archive.tar.gz");
    EXPECT_EQ(a.lastPathComponent(), "archive.tar.gz");
    EXPECT_EQ(a.pathExtension(), "gz");
    EXPECT_EQ(a.deletingPathExtension().absoluteString(), "http://h/dir/archive.tar");
    EXPECT_EQ(a.deletingLastPathComponent().absoluteString(), "http://h/dir/");
    EXPECT_EQ(a.appendingPathExtension("bak").absoluteString(), "http://h/dir/archive.tar.gz.bak");
    EXPECT_EQ(u("http://h/dir/").deletingLastPathComponent().absoluteString(), "http://h/");
    EXPECT_EQ(u("http://h/").deletingLastPathComponent().absoluteString(), "http://h/");
    EXPECT_EQ(u("http://h/dir/").lastPathComponent(), "dir");
    EXPECT_EQ(u("http://h/").lastPathComponent(), "/");
    EXPECT_EQ(u("http://h").lastPathComponent(), "");
    EXPECT_EQ(u("http://h/.profile").pathExtension(), "");
    EXPECT_EQ(u("http://h/a.").pathExtension(), "");
    EXPECT_EQ(u("http://h/noext").pathExtension(), "");
    EXPECT_EQ(u("http://h/d.x/noext").pathExtension(), "");
    EXPECT_EQ(u("http://h/d.x/noext").deletingPathExtension().absoluteString(), "http://h/d.x/noext");
    EXPECT_EQ(u("http://h/dir.d/").deletingPathExtension().absoluteString(), "http://h/dir/");
    EXPECT_EQ(u("http://h/dir/").appendingPathExtension("d").absoluteString(), "http://h/dir.d/");
    EXPECT_EQ(u("http://h/a%20b.t%20xt").pathExtension(), "t xt");
    auto comps = u("http://h/a/b%20c/").pathComponents();
    EXPECT_EQ(comps, (std::vector<std::string>{"/", "a", "b c"}));
    auto r = rel("f", u("http://h/d/"));
    EXPECT_EQ(r.deletingLastPathComponent().relativeString(), "./");
    EXPECT_EQ(r.deletingLastPathComponent().absoluteString(), "http://h/d/");
}

TEST(URLStandardize, DotSegments) {
    EXPECT_EQ(URL::removeDotSegments("/a/b/c/./../../g"), "/a/g");
    EXPECT_EQ(URL::removeDotSegments("mid/content=5/../6"), "mid/6");
    EXPECT_EQ(URL::removeDotSegments("/../../x"), "/x");
    EXPECT_EQ(URL::removeDotSegments("/a/.."), "/");
    EXPECT_EQ(URL::removeDotSegments("/a/."), "/a/");
    EXPECT_EQ(u("http://h/a/./b/../c").standardized().absoluteString(), "http://h/a/c");
    EXPECT_EQ(u("file:///tmp/../etc/./x").standardizedFileURL().path(), "/etc/x");
    // With a base, the absolute form is standardized: never above the root.
    auto s = rel("../../../../x", u("http://h/dav/")).standardized();
    EXPECT_EQ(s.absoluteString(), "http://h/x");
    EXPECT_FALSE(s.hasBaseURL());
}

TEST(URLFile, FileURLWithPath) {
    auto f = URL::fileURLWithPath("/tmp/a b/c#d?e%f;g.txt", false);
    EXPECT_EQ(f.absoluteString(), "file:///tmp/a%20b/c%23d%3Fe%25f%3Bg.txt");
    EXPECT_TRUE(f.isFileURL());
    EXPECT_EQ(f.path(), "/tmp/a b/c#d?e%f;g.txt");
    EXPECT_EQ(f.lastPathComponent(), "c#d?e%f;g.txt");
    EXPECT_EQ(f.pathExtension(), "txt");
    auto d = URL::fileURLWithPath("/tmp/dir", true);
    EXPECT_EQ(d.absoluteString(), "file:///tmp/dir/");
    EXPECT_TRUE(d.hasDirectoryPath());
    EXPECT_EQ(d.path(), "/tmp/dir");
    EXPECT_EQ(URL::fileURLWithPath("/caf\xC3\xA9").absoluteString(), "file:///caf%C3%A9");
    // An existing directory becomes a directory URL.
    auto tmp = std::filesystem::temp_directory_path().string();
    EXPECT_TRUE(URL::fileURLWithPath(tmp).hasDirectoryPath());
    EXPECT_TRUE(URL::fileURLWithPath("/").hasDirectoryPath());
    // A relative path is made absolute.
    auto r = URL::fileURLWithPath("some/file", false);
    EXPECT_EQ(r.path(), (std::filesystem::current_path() / "some/file").string());
    EXPECT_FALSE(u("FILE:///x").path().empty());
    EXPECT_TRUE(u("FILE:///x").isFileURL());
    EXPECT_FALSE(u("http://h/x").isFileURL());
    EXPECT_EQ(u("file:///x").host(), std::nullopt);
}

TEST(URLEncoding, NamedSets) {
    const std::string hostile = "a b\"c'd?e#f%g/h:i;j@k[l]m&n=o+p~q\xC3\xA9r\x01";
    auto path = platform::addingPercentEncoding(hostile, CharacterSet::urlPathAllowed());
    EXPECT_EQ(path, "a%20b%22c'd%3Fe%23f%25g/h:i%3Bj@k%5Bl%5Dm&n=o+p~q%C3%A9r%01");
    auto filePath = CharacterSet::urlPathAllowed().removing(":");
    EXPECT_EQ(platform::addingPercentEncoding("x:y/z", filePath), "x%3Ay/z");
    EXPECT_EQ(platform::addingPercentEncoding(hostile, CharacterSet::urlQueryAllowed()),
              "a%20b%22c'd?e%23f%25g/h:i;j@k%5Bl%5Dm&n=o+p~q%C3%A9r%01");
    EXPECT_EQ(platform::addingPercentEncoding(hostile, CharacterSet::urlFragmentAllowed()),
              "a%20b%22c'd?e%23f%25g/h:i;j@k%5Bl%5Dm&n=o+p~q%C3%A9r%01");
    EXPECT_EQ(platform::addingPercentEncoding("[::1]:a@b", CharacterSet::urlHostAllowed()), "[::1]:a%40b");
    EXPECT_EQ(platform::addingPercentEncoding("us:er@x", CharacterSet::urlUserAllowed()), "us%3Aer%40x");
    EXPECT_EQ(platform::addingPercentEncoding("p/w", CharacterSet::urlPasswordAllowed()), "p%2Fw");
    for (const auto* set : {&CharacterSet::urlPathAllowed(), &CharacterSet::urlQueryAllowed(),
                            &CharacterSet::urlFragmentAllowed(), &CharacterSet::urlHostAllowed(),
                            &CharacterSet::urlUserAllowed(), &CharacterSet::urlPasswordAllowed()}) {
        auto enc = platform::addingPercentEncoding(hostile, *set);
        ASSERT_TRUE(enc.has_value());
        EXPECT_EQ(platform::removingPercentEncoding(*enc), hostile);
    }
    // The fragment set, character by character.
    std::string keep;
    for (int c = 0x21; c < 0x7F; ++c)
        if (CharacterSet::urlFragmentAllowed().contains(static_cast<char32_t>(c))) keep += static_cast<char>(c);
    EXPECT_EQ(keep, "!$&'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
    // Every character but the space.
    EXPECT_EQ(platform::addingPercentEncoding("a b\xC3\xA9%", CharacterSet::all().removing(" ")), "a%20b\xC3\xA9%");
    // Invalid UTF-8 cannot be encoded.
    EXPECT_FALSE(platform::addingPercentEncoding("a\xFF", CharacterSet::urlPathAllowed()).has_value());
}

TEST(URLEncoding, Decoding) {
    EXPECT_EQ(platform::removingPercentEncoding("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(platform::removingPercentEncoding("caf%c3%a9"), "caf\xC3\xA9");
    EXPECT_EQ(platform::removingPercentEncoding("plain+text"), "plain+text");
    EXPECT_FALSE(platform::removingPercentEncoding("%").has_value());
    EXPECT_FALSE(platform::removingPercentEncoding("a%2").has_value());
    EXPECT_FALSE(platform::removingPercentEncoding("%zz").has_value());
    EXPECT_FALSE(platform::removingPercentEncoding("%FF").has_value());     // not UTF-8
    EXPECT_FALSE(platform::removingPercentEncoding("%C3").has_value());     // truncated sequence
    EXPECT_EQ(platform::removingPercentEncoding("%2525"), "%25");            // once only
}

TEST(URLComponentsTest, ParseAndBuild) {
    auto c = URLComponents::parse("https://u:p@h.example:8443/a%20b?x=1&y=%26#f");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->scheme, "https");
    EXPECT_EQ(c->host(), "h.example");
    EXPECT_EQ(c->port, 8443);
    EXPECT_EQ(c->path(), "/a b");
    EXPECT_EQ(c->query(), "x=1&y=&");
    auto items = c->queryItems();
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[1].name, "y");
    EXPECT_EQ((*items)[1].value, "&");
    EXPECT_EQ(c->string(), "https://u:p@h.example:8443/a%20b?x=1&y=%26#f");

    URLComponents b;
    b.scheme = "https";
    b.setHost("api.example.com");
    b.setPath("/2/files/a b");
    b.setQueryItems(std::vector<platform::URLQueryItem>{{"q", "a&b=c d"}, {"flag", std::nullopt}});
    EXPECT_EQ(b.string(), "https://api.example.com/2/files/a%20b?q=a%26b%3Dc%20d&flag");
    ASSERT_TRUE(b.url().has_value());
    // A host with a relative path is no URL.
    b.percentEncodedPath = "rel";
    EXPECT_FALSE(b.string().has_value());
    // "file:///x" has an empty host in components.
    auto f = URLComponents::parse("file:///x");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->host(), "");
    // A path that merely looks like a host.
    auto p = URLComponents::parse("dir/file");
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->host().has_value());
    EXPECT_FALSE(URLComponents::parse("http://h/a b").has_value());
    auto fromURL = URLComponents::fromURL(rel("x", u("http://h/d/")));
    EXPECT_EQ(fromURL.host(), "h");
    EXPECT_EQ(fromURL.path(), "/d/x");
}

TEST(URLMisc, HashAndOrder) {
    std::hash<URL> h;
    EXPECT_EQ(h(u("http://h/a")), h(u("http://h/a")));
    EXPECT_TRUE(u("http://h/a") < u("http://h/b"));
}

} // namespace
