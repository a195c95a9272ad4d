// test-labels: unit
// The WebDAV provider's requests, errors and creation rules, without a server.
#include "fileprovider/webdav/WebDAVFileProvider.hpp"

#include "platform/data/KeyedArchive.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

using namespace RiridOzizevud;
using platform::URL;
using platform::URLCredential;

namespace {

std::shared_ptr<WebDAVFileProvider> provider(const std::string& base = "http://dav.example:8080/dav/") {
    auto p = WebDAVFileProvider::make(*URL::parse(base), URLCredential("anna", "s3cret:@"));
    EXPECT_NE(p, nullptr);
    return p;
}

} // namespace

TEST(WebDAVProvider, MadeOnlyForHTTPAndHTTPSAddresses) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {"http://h/dav", "http://h/dav/"},
        {"http://h/dav/", "http://h/dav/"},
        {"HTTPS://h:8443", "HTTPS://h:8443/"},
        {"http://[::1]:81/x", "http://[::1]:81/x/"},
        {"ftp://h/dav/", std::nullopt},
        {"file:///tmp/", std::nullopt},
        {"h/dav", std::nullopt},
        {"http:///nohost/", std::nullopt},
    };
    for (const auto& [text, expected] : table) {
        SCOPED_TRACE(text);
        const auto url = URL::parse(text);
        ASSERT_TRUE(url);
        auto p = WebDAVFileProvider::make(*url);
        if (!expected) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->baseURL()->absoluteString(), *expected);
        EXPECT_EQ(p->type(), "WebDAV");
        EXPECT_EQ(p->credentialType(), URLRequestAuthenticationType::digest);
    }
}

TEST(WebDAVProvider, RequestTable) {
    auto p = provider();
    struct Case {
        const char* name;
        FileOperationType operation;
        bool overwrite;
        std::string method;
        std::string url;
        std::optional<std::string> destination;
        std::optional<std::string> ifNoneMatch;
    };
    const std::string base = "http://dav.example:8080/dav/";
    const std::vector<Case> cases = {
        {"create folder", FileOperationType::create("/New folder/"), false, "MKCOL", base + "New%20folder/", {}, {}},
        {"create file", FileOperationType::create("/new.txt"), false, "PUT", base + "new.txt", {}, "*"},
        {"upload", FileOperationType::copy("file:///tmp/a%20b.txt", "/up/a b.txt"), false, "PUT",
         base + "up/a%20b.txt", base + "up/a%20b.txt", "*"},
        {"upload over", FileOperationType::copy("file:///tmp/a.txt", "/a.txt"), true, "PUT", base + "a.txt",
         base + "a.txt", {}},
        {"download", FileOperationType::copy("/Movies/a.mkv", "file:///tmp/a.mkv"), false, "GET",
         base + "Movies/a.mkv", {}, {}},
        {"copy", FileOperationType::copy("/a #1.txt", "/b?.txt"), false, "COPY", base + "a%20%231.txt",
         base + "b%3F.txt", {}},
        {"move", FileOperationType::move("/a.txt", "/sub/a.txt"), false, "MOVE", base + "a.txt", base + "sub/a.txt", {}},
        // A folder named as one goes where one is named the same way (nginx takes no other).
        {"copy a folder", FileOperationType::copy("/f/", "/g"), false, "COPY", base + "f/", base + "g/", {}},
        {"move a folder", FileOperationType::move("/f/", "/g/"), true, "MOVE", base + "f/", base + "g/", {}},
        {"modify", FileOperationType::modify("/a.txt"), true, "PUT", base + "a.txt", {}, {}},
        {"remove", FileOperationType::remove("/old/"), false, "DELETE", base + "old/", {}, {}},
        {"fetch", FileOperationType::fetch("/a.txt"), false, "GET", base + "a.txt", {}, {}},
        {"no way out", FileOperationType::remove("/../../etc/passwd"), false, "DELETE", base + "etc/passwd", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = p->request(c.operation, c.overwrite, {});
        EXPECT_EQ(request.httpMethod, c.method);
        ASSERT_TRUE(request.url);
        EXPECT_EQ(request.url->absoluteString(), c.url);
        EXPECT_EQ(request.value("Overwrite"), c.overwrite ? "T" : "F");
        EXPECT_EQ(request.value("Destination"), c.destination);
        EXPECT_EQ(request.value("If-None-Match"), c.ifNoneMatch);
        EXPECT_EQ(request.value("Authorization"), std::nullopt) << "digest answers the challenge instead";
        EXPECT_EQ(request.timeoutInterval, 60);
    }
    EXPECT_THROW(p->request(FileOperationType::link("/l", "/t"), false, {}), platform::Exception);
}

TEST(WebDAVProvider, AuthorizationFollowsTheCredentialType) {
    auto p = provider();
    p->setCredentialType(URLRequestAuthenticationType::basic);
    const auto request = p->request(FileOperationType::fetch("/a"), false, {});
    EXPECT_EQ(request.value("Authorization"), "Basic YW5uYTpzM2NyZXQ6QA==");
    const auto propfind = p->propfindRequest(*p->baseURL(), "1", {});
    EXPECT_EQ(propfind.value("Authorization"), "Basic YW5uYTpzM2NyZXQ6QA==");
    EXPECT_EQ(propfind.value("Depth"), "1");
    EXPECT_EQ(propfind.value("Content-Type"), "text/xml;charset=utf-8");
    EXPECT_EQ(propfind.httpMethod, "PROPFIND");

    const std::vector<std::pair<URLRequestAuthenticationType, std::optional<std::string>>> table = {
        {URLRequestAuthenticationType::digest, std::nullopt},
        {URLRequestAuthenticationType::basic, "Basic YW5uYTpzM2NyZXQ6QA=="},
        {URLRequestAuthenticationType::oAuth1, "OAuth s3cret:@"},
        {URLRequestAuthenticationType::oAuth2, "Bearer s3cret:@"},
    };
    for (const auto& [type, header] : table) {
        p->setCredentialType(type);
        EXPECT_EQ(p->request(FileOperationType::remove("/a"), false, {}).value("Authorization"), header);
    }
    p->setCredentialType(URLRequestAuthenticationType::basic);

    auto copy = p->copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->credentialType(), URLRequestAuthenticationType::digest);
    EXPECT_EQ(copy->credential(), p->credential());
    EXPECT_EQ(copy->baseURL(), p->baseURL());
}

TEST(WebDAVProvider, ErrorsKeepStatusPathAndPage) {
    auto p = provider();
    const std::string page = "<html><body>gone</body></html>";
    const auto error = p->serverError(FileProviderHTTPErrorCode::notFound, std::string("/a b.txt"),
                                      platform::Data(page.begin(), page.end()));
    auto dav = std::dynamic_pointer_cast<const FileProviderWebDavError>(error);
    ASSERT_NE(dav, nullptr);
    EXPECT_EQ(dav->description(), "Status 404: Not Found");
    EXPECT_EQ(dav->path(), "/a b.txt");
    EXPECT_EQ(dav->serverDescription(), page);
    EXPECT_EQ(dav->url().absoluteString(), "http://dav.example:8080/dav/a%20b.txt");

    const auto uncased = p->serverError(501, std::nullopt, std::nullopt);
    EXPECT_EQ(uncased->statusCode(), 501);
    EXPECT_EQ(uncased->description(), "Status 501: Not Implemented");
    EXPECT_EQ(uncased->serverDescription(), std::nullopt);
    const platform::Data notText{0xff, 0xfe};
    EXPECT_EQ(p->serverError(500, std::string("/x"), notText)->serverDescription(), std::nullopt);
}

TEST(WebDAVProvider, MultiStatusErrorIsTheFirstFailedResponse) {
    auto p = provider();
    auto body = [](const std::string& responses) {
        const std::string text = "<D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
        return platform::Data(text.begin(), text.end());
    };
    auto response = [](const std::string& href, const std::string& status) {
        return "<D:response><D:href>" + href + "</D:href>" +
               (status.empty() ? "" : "<D:status>" + status + "</D:status>") + "</D:response>";
    };
    const auto op = FileOperationType::remove("/folder/");
    EXPECT_EQ(p->multiStatusError(op, body(response("/dav/folder/a", "HTTP/1.1 200 OK"))), nullptr);
    EXPECT_EQ(p->multiStatusError(op, body(response("/dav/folder/a", ""))), nullptr);
    EXPECT_EQ(p->multiStatusError(op, platform::Data{'x'}), nullptr);

    const auto locked = p->multiStatusError(op, body(response("/dav/folder/a", "") +
                                                     response("/dav/folder/b", "HTTP/1.1 200 OK") +
                                                     response("/dav/folder/c", "HTTP/1.1 423 Locked") +
                                                     response("/dav/folder/d", "HTTP/1.1 403 Forbidden")));
    ASSERT_NE(locked, nullptr);
    EXPECT_EQ(locked->statusCode(), 423);
    EXPECT_EQ(locked->path(), "/folder/");
    ASSERT_TRUE(locked->serverDescription());
    EXPECT_NE(locked->serverDescription()->find("423 Locked"), std::string::npos);

    const auto uncased = p->multiStatusError(op, body(response("/dav/folder/a", "HTTP/1.1 501 Not Implemented")));
    ASSERT_NE(uncased, nullptr);
    EXPECT_EQ(uncased->statusCode(), 501) << "the number is kept, not folded into 500";
}

TEST(WebDAVProvider, ArchivedProvider) {
    auto p = provider();
    p->setUseCache(true);
    p->setValidatingCache(false);
    p->setCredentialType(URLRequestAuthenticationType::basic);
    platform::KeyedArchiver archiver;
    p->encode(archiver);
    const auto decoded = WebDAVFileProvider::make(platform::KeyedUnarchiver(archiver.encodedData()));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->baseURL(), p->baseURL());
    EXPECT_EQ(decoded->credential(), p->credential());
    EXPECT_TRUE(decoded->useCache());
    EXPECT_FALSE(decoded->validatingCache());
    EXPECT_EQ(decoded->credentialType(), URLRequestAuthenticationType::digest);

    platform::KeyedArchiver empty;
    empty.encode(true, "useCache");
    try {
        WebDAVFileProvider::make(platform::KeyedUnarchiver(empty.encodedData()));
        ADD_FAILURE() << "no base URL, no provider";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.error()->localizedDescription(), "Base URL is not set.");
    }
}

TEST(WebDAVProvider, ThumbnailsAndLinksOnlyOnTheCloudService) {
    auto plain = provider();
    EXPECT_FALSE(plain->thumbnailOfFileSupported("/a.jpg"));
    EXPECT_FALSE(plain->propertiesOfFileSupported("/a.jpg"));

    auto cloud = provider("https://webdav.yandex.ru/");
    const std::vector<std::pair<std::string, bool>> table = {
        {"/a.jpg", true}, {"/a.jpeg", true}, {"/a.png", true}, {"/a.gif", true},
        {"/a.JPG", false}, {"/a.mkv", false}, {"/jpg", false},
    };
    for (const auto& [path, supported] : table)
        EXPECT_EQ(cloud->thumbnailOfFileSupported(path), supported) << path;
    EXPECT_FALSE(cloud->propertiesOfFileSupported("/a.jpg"));

    EXPECT_EQ(cloud->thumbnailURLString("/a b.jpg", std::nullopt),
              "https://webdav.yandex.ru/a%20b.jpg?preview&size=64.0x64.0");
    EXPECT_EQ(cloud->thumbnailURLString("/a.jpg", platform::Size{128, 96.5}),
              "https://webdav.yandex.ru/a.jpg?preview&size=128.0x96.5");
    EXPECT_EQ(WebDAVFileProvider::publicLinkBody().size(), 132u);
}

TEST(WebDAVProvider, UnsupportedExtrasAnswerOnceWithResourceUnavailable) {
    auto p = provider();
    std::promise<platform::ErrorRef> thumbnail, properties, link;
    EXPECT_EQ(p->thumbnailOfFile("/a.jpg", [&](auto image, auto error) {
        EXPECT_EQ(image, nullptr);
        thumbnail.set_value(error);
    }), nullptr);
    EXPECT_EQ(p->propertiesOfFile("/a.jpg", [&](auto values, auto keys, auto error) {
        EXPECT_TRUE(values.empty());
        EXPECT_TRUE(keys.empty());
        properties.set_value(error);
    }), nullptr);
    p->publicLink("/a.jpg", [&](auto url, auto entry, auto date, auto error) {
        EXPECT_FALSE(url);
        EXPECT_FALSE(entry);
        EXPECT_FALSE(date);
        link.set_value(error);
    });
    for (auto* promise : {&thumbnail, &properties, &link}) {
        auto future = promise->get_future();
        ASSERT_TRUE(ostrane_test::becomesReady(future));
        const auto error = future.get();
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->is(platform::NSURLErrorDomain, platform::URLError::resourceUnavailable));
        auto url = std::dynamic_pointer_cast<const platform::URLError>(error);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(url->failingURLString(), "http://dav.example:8080/dav/a.jpg");
    }
}

TEST(WebDAVProvider, DoubleText) {
    const std::vector<std::pair<double, std::string>> table = {
        {64, "64.0"}, {96.5, "96.5"}, {0.1, "0.1"}, {-3, "-3.0"}, {1e300, "1e+300"}};
    for (const auto& [value, text] : table)
        EXPECT_EQ(doubleDescription(value), text);
}
