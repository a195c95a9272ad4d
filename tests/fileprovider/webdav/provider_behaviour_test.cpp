// test-labels: webdav
// test-rows: WebDAV lighttpd nginx WebDAV_with_cache
// The shared provider behaviour suite against every WebDAV dialect the tests run, one row each:
// Apache mod_dav and lighttpd mod_webdav with Digest authentication, nginx's WebDAV module (with
// dav-ext) with Basic, and Apache again with the answer cache on.
#include "fileprovider/local/LocalFileProvider.hpp"
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "platform/net/URLCache.hpp"
#include "support/ProviderBehaviourSuite.hpp"
#include "support/ServerScript.hpp"

namespace {

// One WebDAV server configuration: the script that starts it and what sets it apart.
struct DAVDialect {
    const char* name;
    const char* script;
    // lighttpd 1.4 ignores the resource tag of an "If" list and weighs every list against the
    // request URI (the source), so the tagged list that binds an overwrite to the file found at the
    // destination is refused (412): the copy or move fails and loses nothing.
    bool replacesOnCopyAndMove = true;
    // lighttpd answers a PROPFIND of a name that is not UTF-8 with 501, so nothing that looks
    // first can write one there.
    bool carriesNamesThatAreNotUTF8 = true;
    // Each provider keeps answers in a cache of its own and uses them unchecked: the checks that
    // guard data (before an overwrite, undo's look) must still ask the server.
    bool cached = false;
};

const DAVDialect apache{.name = "WebDAV", .script = "apache-dav-webdav.sh"};
const DAVDialect lighttpd{.name = "lighttpd", .script = "lighttpd-webdav.sh", .replacesOnCopyAndMove = false,
                          .carriesNamesThatAreNotUTF8 = false};
// nginx ignores preconditions on PUT ("If-None-Match: *" replaces the file all the same).
const DAVDialect nginx{.name = "nginx", .script = "nginx-webdav.sh"};
const DAVDialect apacheCached{.name = "WebDAV with cache", .script = "apache-dav-webdav.sh", .cached = true};

class WebDAVTarget : public ostrane_test::ProviderTarget {
public:
    static constexpr const char* user = "ostranedav";
    static constexpr const char* password = "Ostrane-Dav-Test-1";

    explicit WebDAVTarget(const DAVDialect& dialect) : dialect_(dialect), server_(dialect.script) {}

    std::string kind() const override { return dialect_.name; }
    bool carriesNamesThatAreNotUTF8() const override { return dialect_.carriesNamesThatAreNotUTF8; }
    bool replacesOnCopyAndMove() const override { return dialect_.replacesOnCopyAndMove; }
    void start() override { server_.start(); }
    void stop() override { server_.stop(); }
    std::filesystem::path contentRoot() const override { return server_.directory() / "dav"; }
    // Files the test writes become the server's, so it can change them.
    void handOver() override {
        ostrane_test::runCommand("[ \"$(id -u)\" != 0 ] || chown -R www-data:www-data " +
                                     ostrane_test::shellQuote(contentRoot().string()),
                                 ostrane_test::commandLimit());
    }
    std::shared_ptr<RiridOzizevud::FileProvider> makeProvider() override {
        const auto base = platform::URL::parse("http://127.0.0.1:" + std::to_string(server_.port()) + "/dav/");
        const platform::URLCredential credential(user, password);
        if (!dialect_.cached) return RiridOzizevud::WebDAVFileProvider::make(*base, credential);
        auto cached = RiridOzizevud::WebDAVFileProvider::make(*base, credential, platform::URLCache::make(10 << 20, 0));
        if (!cached) return nullptr;
        cached->setUseCache(true);
        cached->setValidatingCache(false);
        return cached;
    }

private:
    const DAVDialect& dialect_;
    ostrane_test::ServerScript server_;
};

std::vector<WebDAVTarget*>& targets() {
    static auto* made = new std::vector<WebDAVTarget*>{new WebDAVTarget(apache), new WebDAVTarget(lighttpd),
                                                       new WebDAVTarget(nginx), new WebDAVTarget(apacheCached)};
    return *made;
}

class StopWebDAVTargets : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto* target : targets()) {
            target->stop();
            delete target;
        }
        targets().clear();
    }
};

const auto* stopTargets = ::testing::AddGlobalTestEnvironment(new StopWebDAVTargets);

}  // namespace

namespace ostrane_test {
INSTANTIATE_TEST_SUITE_P(WebDAV, ProviderBehaviour,
                         ::testing::Values(targets()[0], targets()[1], targets()[2], targets()[3]),
                         providerBehaviourName);
}

namespace ostrane_test {

using WebDAVListing = ProviderBehaviour;

// A file is no empty folder: listing one fails as the local provider's listing of a file does.
TEST_P(WebDAVListing, AFileListsAsNotADirectoryLikeALocalFile) {
    const auto local = RiridOzizevud::LocalFileProvider::make(platform::URL::fileURLWithPath(target().contentRoot().string(), true));
    const auto localError = awaitCompletion<std::vector<FileObjectRef>, ErrorRef>([&](auto done) {
        local->contentsOfDirectory("/docs/readme.txt", done);
    });
    ASSERT_TRUE(localError);
    const ErrorRef expected = std::get<1>(*localError);
    ASSERT_NE(expected, nullptr);
    ASSERT_NE(expected->underlyingError(), nullptr);
    for (const char* path : {"/docs/readme.txt", "docs/readme.txt", "/docs/sub/inner note.txt"}) {
        SCOPED_TRACE(path);
        auto [files, error] = list(path);
        EXPECT_TRUE(files.empty());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), expected->domain());
        EXPECT_EQ(error->code(), expected->code());
        ASSERT_NE(error->underlyingError(), nullptr);
        EXPECT_EQ(error->underlyingError()->code(), expected->underlyingError()->code());
        EXPECT_EQ(error->localizedDescription(), "Not a directory");
    }
}

INSTANTIATE_TEST_SUITE_P(WebDAV, WebDAVListing, ::testing::Values(targets()[0], targets()[1], targets()[2], targets()[3]),
                         providerBehaviourName);
}  // namespace ostrane_test
