// test-labels: webdav
// The shared provider behaviour suite against both WebDAV dialects, Apache mod_dav and lighttpd
// mod_webdav, each with Digest authentication, and against Apache with the answer cache on.
#include "fileprovider/webdav/ApacheDAV.hpp"
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "ostrane/fileprovider/LighttpdDAV.hpp"
#include "platform/net/URLCache.hpp"
#include "support/ProviderBehaviourSuite.hpp"

namespace {

using ostrane_test::ApacheDAV;

class WebDAVTarget : public ostrane_test::ProviderTarget {
public:
    std::string kind() const override { return "WebDAV"; }
    bool carriesNamesThatAreNotUTF8() const override { return true; }
    void start() override { apache_.start(); }
    void stop() override { apache_.stop(); }
    std::filesystem::path contentRoot() const override { return apache_.root(); }
    void handOver() override { apache_.handOver(); }
    std::shared_ptr<RiridOzizevud::FileProvider> makeProvider() override {
        return RiridOzizevud::WebDAVFileProvider::make(*platform::URL::parse(apache_.url("/dav/")),
                                                       platform::URLCredential(ApacheDAV::user, ApacheDAV::password));
    }

private:
    ApacheDAV apache_;
};

// Apache again, each provider keeping answers in a cache of its own and using them unchecked: the
// checks that guard data (before an overwrite, undo's look) must still ask the server.
class CachingWebDAVTarget : public WebDAVTarget {
public:
    std::string kind() const override { return "WebDAV with cache"; }
    std::shared_ptr<RiridOzizevud::FileProvider> makeProvider() override {
        auto provider = std::dynamic_pointer_cast<RiridOzizevud::WebDAVFileProvider>(WebDAVTarget::makeProvider());
        auto cached = provider ? RiridOzizevud::WebDAVFileProvider::make(*provider->baseURL(), provider->credential(),
                                                                          platform::URLCache::make(10 << 20, 0))
                               : nullptr;
        if (!cached) return nullptr;
        cached->setUseCache(true);
        cached->setValidatingCache(false);
        return cached;
    }
};

class LighttpdTarget : public ostrane_test::ProviderTarget {
public:
    std::string kind() const override { return "lighttpd"; }
    // lighttpd 1.4 ignores the resource tag of an "If" list and weighs every list against the
    // request URI (the source), so the tagged list that binds an overwrite to the file found at the
    // destination is refused (412): the copy or move fails and loses nothing.
    bool replacesOnCopyAndMove() const override { return false; }
    void start() override { lighttpd_.start(); }
    void stop() override { lighttpd_.stop(); }
    std::filesystem::path contentRoot() const override { return lighttpd_.root(); }
    // Files the test writes become the server's, so it can change them.
    void handOver() override {
        ostrane_test::runCommand("[ \"$(id -u)\" != 0 ] || chown -R www-data:www-data " +
                                     ostrane_test::shellQuote(lighttpd_.root().string()),
                                 ostrane_test::commandLimit());
    }
    std::shared_ptr<RiridOzizevud::FileProvider> makeProvider() override {
        return RiridOzizevud::WebDAVFileProvider::make(
            *platform::URL::parse("http://127.0.0.1:" + std::to_string(lighttpd_.port()) + "/dav/"),
            platform::URLCredential(ostrane_test::LighttpdDAV::user, ostrane_test::LighttpdDAV::password));
    }

private:
    ostrane_test::LighttpdDAV lighttpd_;
};

WebDAVTarget* webdavTarget() {
    static WebDAVTarget* target = new WebDAVTarget();
    return target;
}

CachingWebDAVTarget* cachingTarget() {
    static CachingWebDAVTarget* target = new CachingWebDAVTarget();
    return target;
}

LighttpdTarget* lighttpdTarget() {
    static LighttpdTarget* target = new LighttpdTarget();
    return target;
}

class StopWebDAVTarget : public ::testing::Environment {
public:
    void TearDown() override {
        webdavTarget()->stop();
        delete webdavTarget();
        lighttpdTarget()->stop();
        delete lighttpdTarget();
        cachingTarget()->stop();
        delete cachingTarget();
    }
};

const auto* stopTarget = ::testing::AddGlobalTestEnvironment(new StopWebDAVTarget);

}  // namespace

namespace ostrane_test {
INSTANTIATE_TEST_SUITE_P(WebDAV, ProviderBehaviour, ::testing::Values(webdavTarget(), lighttpdTarget(), cachingTarget()),
                         providerBehaviourName);
}
