// test-labels: unit
#include "fileprovider/ftp/FTPFileProvider.hpp"
#include "fileprovider/ftp/FTPListParser.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <gtest/gtest.h>

using namespace RiridOzizevud;
using platform::URL;

TEST(FTPFileProviderObject, BaseURLsAreNormalisedOrRefused) {
    struct Case {
        std::string url;
        std::optional<std::string> base;
    } cases[] = {
        {"ftp://h", "ftp://h:21/"},
        {"ftps://h/dir", "ftps://h:990/dir/"},
        {"ftpes://h", "ftpes://h:21/"},
        {"ftp://h:2121/x/", "ftp://h:2121/x/"},
        {"FTP://h/", "FTP://h:21/"},
        {"sftp://h/", std::nullopt},
        {"http://h/", std::nullopt},
        {"ftp:///nohost", std::nullopt},
    };
    for (const auto& c : cases) {
        // The call uses the default mode with no credential, and the last argument is nullptr.
        auto provider = FTPFileProvider::make(*URL::parse(c.url), FTPFileProvider::Mode::default_, std::nullopt, nullptr);
        ASSERT_EQ(provider != nullptr, c.base.has_value()) << c.url;
        if (provider) {
            EXPECT_EQ(provider->baseURL()->absoluteString(), *c.base) << c.url;
        }
    }
    // false in the mode position gives active mode.
    auto active = FTPFileProvider::make(*URL::parse("ftp://h"), false, std::nullopt, nullptr);
    EXPECT_EQ(active->mode(), FTPFileProvider::Mode::active);
    EXPECT_EQ(active->type(), "FTP");
    // The provider's dispatch queue carries the label "FileProvider.FTP".
    EXPECT_EQ(active->dispatch_queue()->label(), "FileProvider.FTP");
}

TEST(FTPFileProviderObject, PathsAndAddresses) {
    // ann's credential makes the handed-out URLs name the user.
    auto p = FTPFileProvider::make(*URL::parse("ftp://h/pub/"), FTPFileProvider::Mode::passive,
                                   platform::URLCredential("ann", "p@ss"), nullptr);
    // The address names the user but never carries the password; dot segments stay below the base.
    EXPECT_EQ(p->url("docs/a b.txt").absoluteString(), "ftp://ann@h:21/pub/docs/a%20b.txt");
    // The ".." segments cannot climb above "/pub", so the path resolves to "/pub/etc/passwd".
    EXPECT_EQ(p->url("/../../etc/passwd").absoluteString(), "ftp://ann@h:21/pub/etc/passwd");
    // serverPath joins the base path to the given path and drops the trailing "/". An empty path
    // gives the base path itself, "/pub".
    EXPECT_EQ(p->serverPath("docs/"), "/pub/docs");
    EXPECT_EQ(p->serverPath(""), "/pub");
    // Provider paths come back decoded, with and without a credential, from relative and absolute URLs.
    for (bool withCredential : {true, false}) {
        // The second round clears the credential. URLs then carry no user, as the last expectation
        // shows.
        if (!withCredential) p->setCredential(std::nullopt);
        EXPECT_EQ(p->relativePathOf(p->url("docs/a b.txt")), "docs/a b.txt") << withCredential;
        // A literal "%41" in a name survives the encode and decode round trip unchanged, as do the
        // non-ASCII bytes.
        EXPECT_EQ(p->relativePathOf(p->url("caf\xC3\xA9 %41")), "caf\xC3\xA9 %41") << withCredential;
        // A name that is not UTF-8 comes back as its bytes, as a listed entry's address gives it.
        EXPECT_EQ(p->relativePathOf(p->url("caf\xE9 %41")), "caf\xE9 %41") << withCredential;
        // The entry's URL is built from a fact line against baseURL, the way a listing builds it.
        const auto entries = parseFTPListLines({"type=file;size=1; caf\xE9"}, true, "/", p->baseURL());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(p->relativePathOf(entries[0]->url()), "caf\xE9") << withCredential;
        // An absolute URL without a user gives its whole path without the leading "/", "pub/a b",
        // and not a path below the base.
        EXPECT_EQ(p->relativePathOf(*URL::parse("ftp://h:21/pub/a%20b")), "pub/a b") << withCredential;
    }
    EXPECT_EQ(p->url("x").absoluteString(), "ftp://h:21/pub/x");
}

TEST(FTPFileProviderObject, NoURLHandedOutCarriesAPassword) {
    // A login written into the base URL is the credential; the URLs handed out carry no password.
    auto p = FTPFileProvider::make(*URL::parse("ftp://ann:s3cret@h/pub/"), FTPFileProvider::Mode::passive, std::nullopt,
                                   nullptr);
    ASSERT_TRUE(p);
    // The user and password written into the address are taken off the base URL.
    EXPECT_EQ(p->baseURL()->absoluteString(), "ftp://h:21/pub/");
    // The address's user and password become the provider's credential.
    ASSERT_TRUE(p->credential());
    EXPECT_EQ(p->credential()->user(), "ann");
    EXPECT_EQ(p->credential()->password(), "s3cret");
    // No address handed out, for any of these paths, contains the password.
    for (const std::string path : {"", "/", "a b", "docs/x.txt"})
        EXPECT_EQ(p->url(path).absoluteString().find("s3cret"), std::string::npos) << path;
    const auto entries = parseFTPListLines({"type=file;size=1; a"}, true, "/", p->baseURL());
    ASSERT_EQ(entries.size(), 1u);
    // Entry URLs built on baseURL carry no login at all, not even the user.
    EXPECT_EQ(entries[0]->url().absoluteString(), "ftp://h:21/pub/a");
    // A credential given to the initialiser wins over the one in the address.
    auto q = FTPFileProvider::make(*URL::parse("ftp://ann:s3cret@h/"), FTPFileProvider::Mode::passive,
                                   platform::URLCredential("bob", "other"), nullptr);
    // The given credential replaces the one in the address, and the base URL is still stripped of
    // the login.
    EXPECT_EQ(q->credential()->user(), "bob");
    EXPECT_EQ(q->baseURL()->absoluteString(), "ftp://h:21/");
}

TEST(FTPFileProviderObject, ArchivingAndCopying) {
    auto p = FTPFileProvider::make(*URL::parse("ftpes://h/pub"), FTPFileProvider::Mode::extendedPassive,
                                   platform::URLCredential("ann", "secret"), nullptr);
    p->setUseCache(true);
    p->setSupportsRFC3659(false);
    p->setSecuredDataConnection(false);
    p->setUploadByREST(true);
    platform::KeyedArchiver archiver;
    p->encode(archiver);
    // make rebuilds a provider from the archived data alone.
    auto decoded = FTPFileProvider::make(platform::KeyedUnarchiver(archiver.encodedData()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->baseURL(), p->baseURL());
    EXPECT_EQ(decoded->mode(), FTPFileProvider::Mode::extendedPassive);
    EXPECT_EQ(decoded->credential(), p->credential());
    EXPECT_TRUE(decoded->useCache());
    // validatingCache was never set on p, yet the decoded provider is expected to report it as
    // true.
    EXPECT_TRUE(decoded->validatingCache());
    EXPECT_FALSE(decoded->supportsRFC3659());
    EXPECT_FALSE(decoded->securedDataConnection());
    // Not archived.
    EXPECT_FALSE(decoded->uploadByREST());

    // The copy keeps supportsRFC3659 false and leaves uploadByREST off, as decoding does.
    auto copy = p->copy();
    EXPECT_EQ(copy->baseURL(), p->baseURL());
    EXPECT_FALSE(copy->supportsRFC3659());
    EXPECT_FALSE(copy->uploadByREST());
    // The copy gets a dispatch queue of its own and does not share p's.
    EXPECT_NE(copy->dispatch_queue(), p->dispatch_queue());

    platform::KeyedArchiver empty;
    // An archive that holds nothing makes make throw platform::Exception; no provider is returned.
    EXPECT_THROW(FTPFileProvider::make(platform::KeyedUnarchiver(empty.encodedData())), platform::Exception);
}
