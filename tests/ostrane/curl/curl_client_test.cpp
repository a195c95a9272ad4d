// test-labels: ftp tsan
// The FTP client's own behaviour beyond the shared suite: addresses and credentials, listings with
// links and summary lines, ranged reads, downloads that fail cleanly, a released client, and a
// large download in bounded memory.
#include "FTPTestServer.hpp"
#include "ostrane/ClientFactory.hpp"
#include "ostrane/NetworkFileHandle.hpp"
#include "ostrane/NetworkFileManager.hpp"
#include "ostrane/curl/CURLClient.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/base/Trace.hpp"
#include "support/ClientBehaviour.hpp"
#include "support/Wait.hpp"
#include "support/ServerScript.hpp"
#include "support/TempFolder.hpp"
#include "support/TcpRelay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ostrane;
using ostrane_test::await;
using ostrane_test::FTPTestServer;

// Makes deterministic test bytes, so a read at any offset can be checked against `substr` of the
// same call. Byte i is (7·i + i/251 + 1) mod 256. For example, i=0 gives 1, i=1 gives 8, and i=251
// gives (1757 + 1 + 1) & 0xFF = 223. The same function fills the server's files and builds every
// expected result.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251 + 1) & 0xFF);
    return bytes;
}

// Reads the whole local file as raw bytes. A file that cannot be opened yields an empty string,
// not an error, so callers compare content or check existence separately.
std::string readLocal(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Larger than the socket buffers, so the server is held back while nobody reads.
constexpr std::size_t streamSize = 24 << 20;

// One server per kind, made on first use and kept in a function-local static map for the rest of
// the process. Every test asking for a kind shares that server and its files, so a test that adds
// files must remove them again. The fixture tree written here holds a hidden file, a link to a
// folder, a link to a file whose name has two blanks, a dangling link, an empty file, the pattern
// files and a name that is not UTF-8.
FTPTestServer& server(FTPTestServer::Kind kind) {
    static std::map<FTPTestServer::Kind, std::unique_ptr<FTPTestServer>> servers;
    auto& s = servers[kind];
    if (!s) {
        // The in-memory keychain is chosen before the first record stores a password.
        ostrane_test::useMemoryKeychain();
        s = std::make_unique<FTPTestServer>(kind);
        s->write("Movies/a b.mkv", "not a real movie\n");
        s->write("Movies/c.mkv", "c\n");
        s->write("Movies/.hidden.mkv", "hidden\n");
        std::filesystem::create_directories(s->root() / "Movies" / "Extras");
        // The link targets are relative, so each resolves against the root folder: "latest" leads
        // to Movies and "pattern  link" to pattern.bin.
        std::filesystem::create_symlink("Movies", s->root() / "latest");
        std::filesystem::create_symlink("pattern.bin", s->root() / "pattern  link");
        std::filesystem::create_symlink("nowhere", s->root() / "dangling");
        s->write("empty.txt", "");
        s->write("pattern.bin", pattern(100000));
        s->write("stream.bin", pattern(streamSize));
        s->write("Latin1/ok.mkv", "ok\n");
        s->write("Latin1/\xE9t\xE9.mkv", "latin-1 name\n");
        s->start();
    }
    return *s;
}

// Fixture run once per server kind given at instantiation. Each test gets its own scratch folder,
// and records made through `record()` are cleaned up afterwards.
class CURLClientTest : public ::testing::TestWithParam<FTPTestServer::Kind> {
protected:
    void SetUp() override {
        // `mkdtemp` rewrites the trailing XXXXXX in the string's own buffer. A null result means
        // no folder was made, and the ASSERT stops `SetUp`.
        std::string folder = (std::filesystem::temp_directory_path() / "ostrane-ftp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        scratch_ = folder;
        // For TLS kinds, the process-wide SSL_CERT_FILE points at the server's certificate so that
        // the TLS layer accepts it. The 1 overwrites any value set earlier.
        if (ftp().tls()) ::setenv("SSL_CERT_FILE", ftp().certificate().c_str(), 1);
    }
    void TearDown() override {
        // Each record handed out by `record()` has `cleanup()` called, even when the test failed
        // part-way.
        for (const auto& info : records_) info.cleanup();
        std::error_code ignored;
        // The `error_code` overload keeps a failed removal from throwing during `TearDown`.
        std::filesystem::remove_all(scratch_, ignored);
    }

    FTPTestServer& ftp() { return server(GetParam()); }

    // Builds an FTP record for the shared server of this kind. The password defaults to the
    // server's own; a test passes another to provoke a failed login. A copy is kept in `records_`
    // for `TearDown`.
    OstraneInfo record(const std::optional<std::string>& password = FTPTestServer::password) {
        OstraneInfo info(OstraneType::ftp);
        info.host = ftp().recordHost();
        info.port = ftp().port();
        info.username = FTPTestServer::user;
        info.setPassword(password);
        records_.push_back(info);
        return info;
    }
    // The time-out is set to `hangLimit` so that a stalled call ends as an error instead of
    // blocking the test.
    std::shared_ptr<CURLClient> client(const std::optional<std::string>& password = FTPTestServer::password) {
        auto c = CURLClient::make(record(password));
        c->setTimeout(ostrane_test::hangLimit);
        return c;
    }
    // A null `OstraneErrorRef` means success, which is why tests write `EXPECT_FALSE(login(c))`.
    // If `await` gets no answer within its limit, the empty optional becomes a "no answer" error,
    // so a hang reads as a failure.
    OstraneErrorRef login(const std::shared_ptr<CURLClient>& c) {
        auto result = await<OstraneErrorRef>([&](auto done) { c->login(done); });
        return result ? *result : OstraneError::make("no answer");
    }
    using Listing = std::pair<std::optional<OstranePathComponent::Contents>, OstraneErrorRef>;
    // Packs the completion's two arguments into one pair so that `await` can carry them. The same
    // "no answer" mapping applies when the completion never arrives.
    Listing list(const std::shared_ptr<CURLClient>& c, const std::shared_ptr<OstranePathComponent>& directory) {
        auto result = await<Listing>([&](auto done) {
            c->contents(directory, [done](auto contents, auto error) { done({std::move(contents), error}); });
        });
        return result ? *result : Listing{std::nullopt, OstraneError::make("no answer")};
    }
    OstraneErrorRef download(const std::shared_ptr<CURLClient>& c, const std::string& path,
                             const std::filesystem::path& to) {
        // The local path is turned into a file URL because `download` takes a destination URL.
        auto result = await<OstraneErrorRef>(
            [&](auto done) { c->download(path, platform::URL::fileURLWithPath(to.string(), false), done); });
        return result ? *result : OstraneError::make("no answer");
    }

    std::filesystem::path scratch_;
    std::vector<OstraneInfo> records_;
};

// Collects every trace line as "file:line message" while two clients log in. The sink runs on
// whatever thread traces, hence the mutex.
TEST_P(CURLClientTest, LoginListsAndOnlyASuccessConnects) {
    std::vector<std::string> traced;
    std::mutex tracedMutex;
    Util::setTraceSink([&](const Util::TraceLine& line) {
        std::lock_guard lock(tracedMutex);
        for (const auto& m : line.messages) traced.push_back(line.file + ":" + std::to_string(line.line) + " " + m);
    });
    auto good = client();
    // A good login answers with no error and leaves the client connected.
    EXPECT_FALSE(login(good));
    EXPECT_TRUE(good->isConnected());

    const std::string wrong = "Not-The-Password-77";
    auto bad = client(wrong);
    const auto error = login(bad);
    ASSERT_TRUE(error);
    EXPECT_FALSE(bad->isConnected());
    // The wrong password must not appear in the failed login's error text.
    EXPECT_EQ(error->description().find(wrong), std::string::npos) << error->description();
    // The sink is removed before the corrected login, so the checks below cover only the two first
    // logins.
    Util::setTraceSink(nullptr);

    // A password corrected in the keychain is the one the next login uses.
    bad->info().setPassword(std::string(FTPTestServer::password));
    EXPECT_FALSE(login(bad));
    EXPECT_TRUE(bad->isConnected());

    // The lock is held while reading `traced`, because a line traced on another thread before the
    // sink was removed may still be appending.
    std::lock_guard lock(tracedMutex);
    // The trace is the process's: a line of another client may come first.
    EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [](const std::string& line) {
        return line.find("Ostrane/CURL/CURLClient:44") != std::string::npos && line.find("Movies") != std::string::npos;
    })) << "the login's listing was not traced";
    // No collected line may hold either the real or the wrong password.
    for (const auto& line : traced) {
        EXPECT_EQ(line.find(FTPTestServer::password), std::string::npos) << line;
        EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    }
}

// Lists the root after login and checks how links, sizes, blanks in names and hidden files come
// out.
TEST_P(CURLClientTest, ListingKeepsDirectoriesLinksAndNamesWithBlanks) {
    auto c = client();
    ASSERT_FALSE(login(c));
    auto [top, error] = list(c, c->baseDirItem());
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(top);
    std::map<std::string, std::shared_ptr<OstranePathComponent>> byName;
    // Entries are indexed by name; names within one folder are unique, so none is overwritten.
    for (const auto& e : *top) byName[e->name()] = e;
    // Links are listed under their own names, with what they lead to.
    ASSERT_TRUE(byName.count("latest"));
    auto latest = std::dynamic_pointer_cast<OstraneSymbolicLink>(byName["latest"]);
    ASSERT_NE(latest, nullptr);
    ASSERT_NE(latest->target(), nullptr);
    EXPECT_EQ(latest->target()->type(), OstraneFileType::directory);
    // A link counts as a directory when its target is one.
    EXPECT_TRUE(latest->isDirectory());
    auto toFile = std::dynamic_pointer_cast<OstraneSymbolicLink>(byName["pattern  link"]);
    ASSERT_NE(toFile, nullptr) << "names keep their runs of blanks";
    auto fileTarget = std::dynamic_pointer_cast<OstraneFile>(toFile->target());
    ASSERT_NE(fileTarget, nullptr);
    EXPECT_EQ(fileTarget->size(), 100000);
    // The target keeps the link's own path, "/pattern  link", rather than the path of the file it
    // leads to.
    EXPECT_EQ(fileTarget->path(), "/pattern  link");
    EXPECT_FALSE(toFile->isDirectory());
    auto dangling = std::dynamic_pointer_cast<OstraneSymbolicLink>(byName["dangling"]);
    ASSERT_NE(dangling, nullptr);
    EXPECT_EQ(dangling->target(), nullptr) << "a link that leads nowhere is not listed into";
    EXPECT_FALSE(dangling->isDirectory());

    // Listing through the link lists Movies: Extras, "a b.mkv" and "c.mkv". The hidden file is not
    // among the three.
    auto [throughLink, linkError] = list(c, latest->target());
    ASSERT_FALSE(linkError) << linkError->description();
    ASSERT_TRUE(throughLink);
    EXPECT_EQ(throughLink->size(), 3u);
    // A download by the link's path yields the linked file's bytes.
    EXPECT_FALSE(download(c, fileTarget->path(), scratch_ / "through link.bin"));
    EXPECT_EQ(readLocal(scratch_ / "through link.bin"), pattern(100000));
    // The string-path form of `contents` returns only file names. The link to a file is included;
    // the dangling link and the link to a folder are not.
    auto rootNames = await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
        c->contents(std::string("/"), [done](auto list, auto error) { done({std::move(list), error}); });
    });
    ASSERT_TRUE(rootNames && rootNames->first);
    const std::set<std::string> rootFiles(rootNames->first->begin(), rootNames->first->end());
    EXPECT_TRUE(rootFiles.count("pattern  link")) << "a link to a file is one of the folder's files";
    EXPECT_FALSE(rootFiles.count("dangling"));
    EXPECT_FALSE(rootFiles.count("latest"));

    ASSERT_TRUE(byName.count("pattern.bin"));
    EXPECT_EQ(std::dynamic_pointer_cast<OstraneFile>(byName["pattern.bin"])->size(), 100000);
    EXPECT_EQ(std::dynamic_pointer_cast<OstraneFile>(byName["empty.txt"])->size(), 0);

    auto [movies, moviesError] = list(c, byName["Movies"]);
    ASSERT_TRUE(movies);
    std::vector<std::string> names;
    for (const auto& e : *movies) names.push_back(e->name());
    // The hidden file is left out, and the entries come in this order.
    EXPECT_EQ(names, (std::vector<std::string>{"Extras", "a b.mkv", "c.mkv"}));
    // Index 1 is "a b.mkv". Its path keeps the blank as it is, not percent-escaped.
    EXPECT_EQ((*movies)[1]->path(), "/Movies/a b.mkv");

    auto files = await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
        c->contents(std::string("/Movies"), [done](auto list, auto error) { done({std::move(list), error}); });
    });
    ASSERT_TRUE(files && files->first);
    // Compared as sets, so order is not checked here. Extras is absent because it is a folder.
    EXPECT_EQ(std::set<std::string>(files->first->begin(), files->first->end()),
              (std::set<std::string>{"a b.mkv", "c.mkv"}));
}

// Names that are not UTF-8 cannot be carried further; the rest of the listing stays.
TEST_P(CURLClientTest, NamesThatAreNotUTF8AreSkipped) {
    auto c = client();
    ASSERT_FALSE(login(c));
    // "Latin1" is made as a child of the base directory item, so its path is built from the
    // parent.
    auto [contents, error] = list(c, OstraneDirectory::make("Latin1", c->baseDirItem()));
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(contents);
    std::vector<std::string> names;
    for (const auto& e : *contents) names.push_back(e->name());
    // Both servers send the name's bytes as they are.
    EXPECT_EQ(names, std::vector<std::string>{"ok.mkv"});

    auto broken = await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
        // The path carries CR LF and then a command. It is refused as an invalid address, and the
        // folder's survival on disk shows that the text was never acted on as a command.
        c->contents(std::string("/Latin1\r\nRMD Latin1"), [done](auto list, auto error) { done({std::move(list), error}); });
    });
    ASSERT_TRUE(broken);
    ASSERT_TRUE(broken->second);
    EXPECT_EQ(broken->second->description(), "invalid address");
    EXPECT_TRUE(std::filesystem::exists(ftp().root() / "Latin1"));
}

// A name that is not UTF-8 is its bytes everywhere: in the address handed to a player (encoded
// once), in a download's local destination, and on the server when it keeps names as bytes.
TEST_P(CURLClientTest, NamesThatAreNotUTF8KeepTheirBytes) {
    auto c = client();
    ASSERT_FALSE(login(c));
    const std::string base = ftp().recordHost().rfind("ftp", 0) == 0
                                 ? ftp().recordHost().substr(0, ftp().recordHost().find("://") + 3) + ftp().hostPort()
                                 : "ftp://" + ftp().hostPort();
    // The internal URL carries the name's bytes percent-escaped. The expected address has the same
    // escapes, so a second round of encoding (%25 before each pair) would fail the check.
    const auto internal = *platform::URL::parse("calvora-internal://ID/Latin1/%E9t%E9.mkv");
    EXPECT_EQ(c->address(internal), base + "/Latin1/%E9t%E9.mkv");

    // The local destination's name holds raw non-UTF-8 bytes.
    const auto local = scratch_ / "\xE9t\xE9.bin";
    EXPECT_FALSE(download(c, "/pattern.bin", local));
    EXPECT_TRUE(readLocal(local) == pattern(100000));
    // The download must not have been written under the percent-encoded form of that name.
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "%E9t%E9.bin")) << "written under another name";

    const auto copy = scratch_ / "copy \xE9.mkv";
    EXPECT_FALSE(download(c, "/Latin1/\xE9t\xE9.mkv", copy));
    EXPECT_EQ(readLocal(copy), "latin-1 name\n");
    // Open and read take the raw bytes as the remote path. Asking for 100 bytes of this 13-byte
    // file returns all 13.
    auto fd = c->open("/Latin1/\xE9t\xE9.mkv");
    ASSERT_NE(fd, nullptr);
    const auto data = c->read(fd, 0, 100);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "latin-1 name\n");
    c->close(fd);
    // The curl program is the player here: it trusts no test certificate and knows no "ftpes".
    if (ftp().tls()) return;
    // Returns a pair of optionals, user and password, that a player would use with the address.
    const auto credentials = c->userpassword(internal);
    ASSERT_TRUE(credentials && credentials->first && credentials->second);
    std::string output;
    // Both the credentials and the address are shell-quoted, because the password and the address
    // may hold characters the shell would read.
    EXPECT_EQ(ostrane_test::runCommand("curl -sS --max-time 60 --user " +
                                           ostrane_test::shellQuote(*credentials->first + ":" + *credentials->second) +
                                           " " + ostrane_test::shellQuote(*c->address(internal)),
                                       90, &output),
              0)
        << output;
    EXPECT_EQ(output, "latin-1 name\n") << "the player gets the file the address names";
}

// A failed listing is reported and not remembered as an empty folder.
TEST_P(CURLClientTest, AFailedListingLeavesTheDirectoryUnlisted) {
    auto c = client();
    ASSERT_FALSE(login(c));
    // "Later" does not exist on the server yet, so its first listing must fail.
    auto later = OstraneDirectory::make("Later", c->baseDirItem());
    auto [first, error] = list(c, later);
    EXPECT_TRUE(error);
    // A failed listing may hand back nothing or an empty list, but it must report the error.
    EXPECT_TRUE(!first || first->empty());
    // The directory's own contents stay unset, so the next listing asks the server again instead
    // of returning a remembered empty folder.
    EXPECT_FALSE(later->contents());

    // The file is added on the server, and the second listing of the same object must find it.
    ftp().write("Later/now.mkv", "now\n");
    auto [second, secondError] = list(c, later);
    EXPECT_FALSE(secondError);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0]->name(), "now.mkv");
    // Removed again because the server is shared by every test of this kind.
    std::filesystem::remove_all(ftp().root() / "Later");
}

TEST_P(CURLClientTest, RangedReads) {
    auto c = client();
    ASSERT_FALSE(login(c));
    auto fd = c->open("/pattern.bin");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(c->fileSize(fd), 100000);
    const auto bytes = pattern(100000);
    // Each case gives an offset, a size and the length of the answer, where no expected length
    // means `read` must return no value at all. For example, offset 99990 with size 100 on the
    // 100,000-byte file gives 100000 − 99990 = 10 bytes. Offsets at or past the end give an empty
    // answer, not none. A negative size or offset, or an offset plus size that overflows `int64`,
    // gives none.
    const struct {
        const char* where;
        std::int64_t offset;
        std::ptrdiff_t size;
        std::optional<std::size_t> expected;  // none: no answer
    } cases[] = {
        {"start", 0, 4096, 4096},
        {"100 for 50", 100, 50, 50},
        {"middle", 40000, 30000, 30000},
        {"short at the end", 99990, 100, 10},
        {"last byte", 99999, 1, 1},
        {"at the end", 100000, 10, 0},
        {"past the end", 250000, 10, 0},
        {"size 0", 10, 0, 0},
        {"size 0 at the end", 100000, 0, 0},
        {"size 0 past the end", 250000, 0, 0},
        {"negative size", 10, -5, std::nullopt},
        {"negative size past the end", 250000, -5, std::nullopt},
        {"negative offset", -1, 10, std::nullopt},
        {"offset plus size past 64 bits", std::numeric_limits<std::int64_t>::max() - 2, 10, std::nullopt},
    };
    for (const auto& r : cases) {
        SCOPED_TRACE(r.where);
        const auto data = c->read(fd, r.offset, r.size);
        // Whether an answer exists must match the case before its length is checked.
        ASSERT_EQ(data.has_value(), r.expected.has_value());
        if (!data) continue;
        ASSERT_EQ(data->size(), *r.expected);
        if (*r.expected) {
            // Compares content only for non-empty answers; offset and length come straight from
            // the case.
            EXPECT_EQ(std::string(data->begin(), data->end()), bytes.substr(std::size_t(r.offset), *r.expected));
        }
    }

    auto empty = c->open("/empty.txt");
    ASSERT_NE(empty, nullptr) << "a file of no bytes opens";
    EXPECT_EQ(c->fileSize(empty), 0);
    // A read of an empty file returns an empty byte vector, not the absent value.
    EXPECT_EQ(c->read(empty, 0, 10), OstraneClient::Bytes{});

    // Each of these opens returns null: a missing file, a folder, the empty path, a path ending in
    // "/", and a path carrying CR LF and a second command.
    EXPECT_EQ(c->open("/no such file.mkv"), nullptr);
    EXPECT_EQ(c->open("/Movies"), nullptr) << "a folder is not a file";
    EXPECT_EQ(c->open(""), nullptr);
    EXPECT_EQ(c->open("/Movies/"), nullptr);
    EXPECT_EQ(c->open("/pattern.bin\r\nDELE pattern.bin"), nullptr);

    // A descriptor type that this client did not make. `fileSize` and `read` give no value for it
    // instead of using it.
    class Foreign : public NetworkFileDescriptor {};
    auto foreign = std::make_shared<Foreign>();
    EXPECT_FALSE(c->fileSize(foreign));
    EXPECT_FALSE(c->read(foreign, 0, 10));
    c->close(fd);
}

// Reads in order come from one transfer; a read elsewhere starts another on the same login. Each
// answers the whole range asked, fewer bytes only at the end of the file.
TEST_P(CURLClientTest, ReadsKeepTheirLoginAndAnswerWholeRanges) {
    auto c = client();
    // No login comes first, since `open` works on its own. The cast reaches `size` and `handle`,
    // which the checks below inspect.
    auto fd = std::dynamic_pointer_cast<CURLClientFileDescriptor>(c->open("/stream.bin"));
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(fd->size, std::int64_t(streamSize));
    const auto bytes = pattern(streamSize);
    constexpr std::int64_t MiB = 1 << 20;
    // Steps move forward in order, skip ahead, go back while the server is held back, jump far
    // ahead, cross the end and go past it. For example, "a little ahead" starts 1000 bytes after
    // the previous read ended at 4 MiB + 12345. "Across the end" asks 1 MiB at 1000 bytes before
    // the end and gets 1000.
    const struct {
        const char* what;
        std::int64_t offset;
        std::ptrdiff_t size;
    } steps[] = {
        {"first", 0, MiB},
        {"in order", MiB, 3 * MiB},
        {"in order, odd size", 4 * MiB, 12345},
        {"a little ahead", 4 * MiB + 12345 + 1000, 4096},
        {"back, while the server is held back", 100, 4 * MiB},
        {"far ahead", 20 * MiB, MiB},
        {"across the end", std::int64_t(streamSize) - 1000, MiB},
        {"after the transfer ended", 5 * MiB, 100},
        {"the last byte", std::int64_t(streamSize) - 1, 1},
        {"at the end", std::int64_t(streamSize), 10},
        {"the whole file", 0, std::ptrdiff_t(streamSize)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto data = c->read(fd, step.offset, step.size);
        ASSERT_TRUE(data);
        // Reads at or past the end expect nothing. Otherwise `substr` clamps to the file's end,
        // which gives the short answer of the step that crosses the end.
        const auto expected = step.offset >= std::int64_t(streamSize)
                                  ? std::string()
                                  : bytes.substr(std::size_t(step.offset), std::size_t(step.size));
        ASSERT_EQ(data->size(), expected.size());
        EXPECT_TRUE(std::string(data->begin(), data->end()) == expected);
    }
    // Every step, including the backward and far jumps, ran on one login of the open file's
    // handle.
    EXPECT_EQ(fd->handle->logins(), 1) << "one login for the open file";

    c->close(fd);
    // Once closed, the descriptor reads nothing, even for size 0.
    EXPECT_FALSE(c->read(fd, 0, 10)) << "a closed file reads nothing";
    EXPECT_FALSE(c->read(fd, 0, 0)) << "a closed file reads nothing";
    // Closing the same descriptor a second time must be harmless.
    c->close(fd);
}

TEST_P(CURLClientTest, DownloadsReplaceOrLeaveNothing) {
    auto c = client();
    ASSERT_FALSE(login(c));
    const auto target = scratch_ / "copy.bin";
    // An existing file with other content is replaced by the download.
    std::ofstream(target) << "old content";
    EXPECT_FALSE(download(c, "/pattern.bin", target));
    EXPECT_EQ(readLocal(target), pattern(100000));
    const std::string longName(250, 'n');
    // A 250-byte local name downloads, and the file is removed so that the scratch-folder check at
    // the end holds.
    EXPECT_FALSE(download(c, "/empty.txt", scratch_ / longName));
    EXPECT_TRUE(std::filesystem::exists(scratch_ / longName));
    std::filesystem::remove(scratch_ / longName);
    // A zero-byte remote file still leaves a zero-byte local file, not no file.
    EXPECT_FALSE(download(c, "/empty.txt", scratch_ / "empty.txt"));
    EXPECT_TRUE(std::filesystem::exists(scratch_ / "empty.txt"));
    EXPECT_EQ(std::filesystem::file_size(scratch_ / "empty.txt"), 0u);

    const auto missingFolder = scratch_ / "no folder" / "x";
    // The local paths at which each download must fail and leave nothing. An empty `text` means
    // only the failure is checked, not its wording.
    const struct {
        const char* what;
        std::string remote;
        std::filesystem::path local;
        std::string text;  // expected error text, when fixed
    } failures[] = {
        {"missing file", "/no such.mkv", scratch_ / "missing.mkv", ""},
        {"a directory", "/Movies", scratch_ / "movies", "Cannot download /Movies: it is a folder"},
        {"a path ending in /", "/Movies/", scratch_ / "movies", "Cannot download /Movies/: it is a folder"},
        {"the empty path", "", scratch_ / "root", "Cannot download /: it is a folder"},
        {"a line break in the path", "/a\r\nDELE pattern.bin", scratch_ / "x", "invalid address"},
        {"a NUL in the path", std::string("/pattern.bin\0.srt", 17), scratch_ / "x", "No such file or directory"},
        {"a missing local folder", "/pattern.bin", missingFolder,
         localDestinationError(missingFolder.string(), "No such file or directory")->description()},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        const auto error = download(c, f.remote, f.local);
        ASSERT_TRUE(error);
        if (!f.text.empty()) {
            EXPECT_EQ(error->description(), f.text);
        }
        // No failure leaves any file at its local path.
        EXPECT_FALSE(std::filesystem::exists(f.local));
    }
    std::set<std::string> left;
    // Only the two successful downloads remain; the long-named file was removed earlier.
    for (const auto& e : std::filesystem::directory_iterator(scratch_)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"copy.bin", "empty.txt"})) << "no temporary file stays behind";
    // The line break case carried a delete command, and the pattern file is still on the server.
    EXPECT_TRUE(std::filesystem::exists(ftp().root() / "pattern.bin"));
}

// A path holding a NUL names nothing: it is never cut there into the name before it.
TEST_P(CURLClientTest, APathHoldingNULNamesNothing) {
    auto c = client();
    ASSERT_FALSE(login(c));
    // Both strings keep their NUL through an explicit length: "/pattern.bin" + NUL + ".srt" is 17
    // bytes, and "/Movies" + NUL + "/" is 9.
    const std::string file("/pattern.bin\0.srt", 17), folder("/Movies\0/", 9);
    // The open fails instead of opening /pattern.bin, the name before the NUL.
    EXPECT_EQ(c->open(file), nullptr);
    auto listed = await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
        // A listing by string fails with "No such file or directory" instead of listing /Movies.
        c->contents(folder, [done](auto list, auto error) { done({std::move(list), error}); });
    });
    ASSERT_TRUE(listed && listed->second);
    EXPECT_FALSE(listed->first);
    EXPECT_EQ(listed->second->description(), "No such file or directory");
    // A directory item made from the same path fails the same way through the item form of
    // `contents`.
    auto directory = OstraneDirectory::make(folder);
    const auto [contents, error] = list(c, directory);
    ASSERT_TRUE(error);
    EXPECT_FALSE(contents);
    EXPECT_EQ(error->description(), "No such file or directory");
}

// The registry serves ranged reads of FTP files through the handle as well, though the host
// plays FTP media from their address.
TEST_P(CURLClientTest, RangedReadsThroughTheRegistry) {
    auto info = record();
    auto manager = NetworkFileManager::shared();
    // The shared registry is given only this record, so the internal URL's host, the record's
    // identifier, names it.
    manager->setServerInfos({info});
    const auto url = *platform::URL::parse("calvora-internal://" + info.identifier + "/pattern.bin");
    EXPECT_TRUE(manager->canHandle(url));
    // The registry can handle the URL, but it does not stream it itself; the address is what gets
    // played.
    EXPECT_FALSE(manager->isResponsibleForStreaming(url));
    const auto address = manager->serverClient(url)->address(url);
    ASSERT_TRUE(address);
    const auto scheme = ftp().recordHost().substr(0, ftp().recordHost().find("://") + 3);
    EXPECT_EQ(*address, (ftp().tls() ? scheme : "ftp://") + ftp().hostPort() + "/pattern.bin");

    // The address plays: the curl program fetches it with the credentials userpassword gives. It
    // reads "ftps" as implicit TLS; "ftpes" is what it calls "ftp" with TLS demanded.
    const auto credentials = manager->serverClient(url)->userpassword(url);
    ASSERT_TRUE(credentials && credentials->first && credentials->second);
    std::string playable = *address, tlsArguments;
    if (playable.rfind("ftpes://", 0) == 0) playable = "ftp://" + playable.substr(8);
    // The curl program is given the server's certificate directly, since it does not read the
    // test's trust settings.
    if (ftp().tls()) tlsArguments = "--ssl-reqd --cacert " + ostrane_test::shellQuote(ftp().certificate().string()) + " ";
    const auto played = scratch_ / "played.bin";
    std::string output;
    EXPECT_EQ(ostrane_test::runCommand("curl -sS --max-time 60 " + tlsArguments + "--user " +
                                           ostrane_test::shellQuote(*credentials->first + ":" + *credentials->second) +
                                           " -o " + ostrane_test::shellQuote(played.string()) + " " +
                                           ostrane_test::shellQuote(playable),
                                       90, &output),
              0)
        << output;
    EXPECT_EQ(readLocal(played), pattern(100000));

    // The handle is found through the registry from the URL alone.
    auto handle = NetworkFileHandle::make(url);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(handle->open());
    EXPECT_EQ(handle->size(), 100000);
    const auto bytes = pattern(100000);
    // The read at 99000 asks 4096 bytes but gets 1000, because 99000 + 4096 passes the
    // 100,000-byte end. The expected `substr` clamps the same way.
    for (std::int64_t offset : {std::int64_t(0), std::int64_t(65536), std::int64_t(99000)}) {
        const auto data = handle->read(offset, 4096);
        ASSERT_TRUE(data);
        const auto expected = bytes.substr(std::size_t(offset), 4096);
        EXPECT_EQ(std::string(data->begin(), data->end()), expected) << offset;
    }
    handle->close();
    // The record is closed and the registry emptied, so that later tests start from no records.
    manager->close(info);
    manager->setServerInfos({});
}

// Work queued for a client that is gone still answers, once.
TEST_P(CURLClientTest, AReleasedClientStillAnswers) {
    auto c = client();
    // Both of the client's queues are taken before the client is released, so they can be drained
    // after it is gone.
    auto queue = c->queue();
    auto downloads = c->downloadQueue();
    std::atomic<bool> release{false};
    // Each queue is blocked by a task that spins until `release`, so the listing and the download
    // below are queued behind it and cannot run while the client still exists.
    for (const auto& held : {queue, downloads}) {
        held->async([&] { ostrane_test::waitUntil([&] { return release.load(); }); });
    }
    auto directory = OstraneDirectory::make("/");
    std::atomic<int> listed{0}, downloaded{0};
    OstraneErrorRef listError, downloadError;
    c->contents(directory, [&](auto, auto error) {
        listError = error;
        ++listed;
    });
    c->download("/pattern.bin", platform::URL::fileURLWithPath((scratch_ / "x").string(), false), [&](auto error) {
        downloadError = error;
        ++downloaded;
    });
    // The client is dropped while its work is still waiting; only the queues keep anything alive.
    c.reset();
    release = true;
    // An empty `sync` returns only after every block queued earlier has run. The checks below rely
    // on both completions having run by then.
    queue->sync([] {});
    downloads->sync([] {});
    // Each completion is called exactly once, even though the client is gone.
    EXPECT_EQ(listed.load(), 1);
    EXPECT_EQ(downloaded.load(), 1);
    EXPECT_TRUE(listError);
    ASSERT_TRUE(downloadError);
    // The download reports "invalid address" and writes nothing locally.
    EXPECT_EQ(downloadError->description(), "invalid address");
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "x"));
}

// Runs every fixture test against four server kinds. The name function gives each instance a
// readable suffix.
INSTANTIATE_TEST_SUITE_P(FTP, CURLClientTest,
                         ::testing::Values(FTPTestServer::Kind::pyftpdlib, FTPTestServer::Kind::vsftpd,
                                           FTPTestServer::Kind::pyftpdlibTLS,
                                           FTPTestServer::Kind::pyftpdlibImplicitTLS),
                         [](const auto& info) { return FTPTestServer::name(info.param); });

// Addresses and credentials come from the record alone; no server is asked.
TEST(CURLClientAddress, AddressesAndCredentials) {
    ostrane_test::useMemoryKeychain();
    // Builds an internal URL on the fixed host "ID" with the given path.
    const auto internal = [](const std::string& path) {
        return *platform::URL::parse("calvora-internal://ID" + path);
    };
    // Each case gives a record's host, port and user and the expected address of /films/a%20b.mkv
    // (none when the record cannot name a server) and the expected user. The cases show that the
    // user is trimmed, and that a blank user is none. The scheme is lower-cased, IPv6 literals are
    // bracketed, and a zone's "%" becomes "%25". A set port or user field wins over the one
    // written in the host. Port 70000 is above 65535 and refused.
    const struct {
        const char* what;
        std::string host;
        std::optional<std::int64_t> port;
        std::string username;
        std::optional<std::string> address;  // of /films/a%20b.mkv
        std::optional<std::string> user;
    } cases[] = {
        {"plain host", "media.example", std::nullopt, "anna", "ftp://media.example/films/a%20b.mkv", "anna"},
        {"with port", "media.example", 2121, " anna\n", "ftp://media.example:2121/films/a%20b.mkv", "anna"},
        {"scheme already written", "FTP://media.example", 21, "anna", "ftp://media.example:21/films/a%20b.mkv", "anna"},
        {"implicit TLS", "ftps://media.example", std::nullopt, "anna", "ftps://media.example/films/a%20b.mkv", "anna"},
        {"explicit TLS", "ftpes://media.example", 21, "anna", "ftpes://media.example:21/films/a%20b.mkv", "anna"},
        {"scheme in capitals", "FTPES://media.example", std::nullopt, "anna", "ftpes://media.example/films/a%20b.mkv", "anna"},
        {"blank user", "media.example", std::nullopt, " \t ", "ftp://media.example/films/a%20b.mkv", std::nullopt},
        {"IPv6 literal", "::1", 2121, "anna", "ftp://[::1]:2121/films/a%20b.mkv", "anna"},
        {"port in the host", "media.example:2121", std::nullopt, "anna", "ftp://media.example:2121/films/a%20b.mkv", "anna"},
        {"scheme and port in the host", "Ftp://media.example:2121", std::nullopt, "anna",
         "ftp://media.example:2121/films/a%20b.mkv", "anna"},
        {"the port field wins", "media.example:2121", 2200, "anna", "ftp://media.example:2200/films/a%20b.mkv", "anna"},
        {"user in the host", "ftp://bob@media.example", std::nullopt, "", "ftp://media.example/films/a%20b.mkv", "bob"},
        {"user and password in the host", "bob:pw@media.example:2121", std::nullopt, " ",
         "ftp://media.example:2121/films/a%20b.mkv", "bob"},
        {"the user field wins", "bob@media.example", std::nullopt, "anna", "ftp://media.example/films/a%20b.mkv", "anna"},
        {"IPv6 literal in brackets", "[::1]", std::nullopt, "anna", "ftp://[::1]/films/a%20b.mkv", "anna"},
        {"IPv6 literal with port", "ftps://[::1]:2121", std::nullopt, "anna", "ftps://[::1]:2121/films/a%20b.mkv", "anna"},
        {"IPv6 zone", "fe80::1%eth0", 2121, "anna", "ftp://[fe80::1%25eth0]:2121/films/a%20b.mkv", "anna"},
        {"IPv6 zone in brackets", "[fe80::1%eth0]:2121", std::nullopt, "anna",
         "ftp://[fe80::1%25eth0]:2121/films/a%20b.mkv", "anna"},
        {"IPv6 zone as URL text", "ftps://[fe80::1%25eth0]", std::nullopt, "anna",
         "ftps://[fe80::1%25eth0]/films/a%20b.mkv", "anna"},
        {"empty IPv6 zone", "fe80::1%", 2121, "anna", std::nullopt, "anna"},
        {"empty IPv6 zone as URL text", "[fe80::1%25]:2121", std::nullopt, "anna", std::nullopt, "anna"},
        {"blank in the IPv6 zone", "[fe80::1%eth 0]", std::nullopt, "anna", std::nullopt, "anna"},
        {"a zone on a name", "media.example%eth0", std::nullopt, "anna", std::nullopt, "anna"},
        {"base path in the host", "ftp://media.example:2121/My%20Films/", std::nullopt, "anna",
         "ftp://media.example:2121/My%20Films/films/a%20b.mkv", "anna"},
        {"port out of range", "media.example", 70000, "anna", std::nullopt, "anna"},
        {"port in the host out of range", "media.example:70000", std::nullopt, "anna", std::nullopt, "anna"},
        {"port in the host not a number", "media.example:ftp", std::nullopt, "anna", std::nullopt, "anna"},
        {"unclosed bracket", "[::1:2121", std::nullopt, "anna", std::nullopt, "anna"},
        {"another scheme", "sftp://media.example", std::nullopt, "anna", std::nullopt, "anna"},
        {"no host", "", std::nullopt, "anna", std::nullopt, "anna"},
        {"blank in host", "media example", std::nullopt, "anna", std::nullopt, "anna"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OstraneInfo info(OstraneType::ftp);
        info.host = c.host;
        info.port = c.port;
        info.username = c.username;
        // The password holds a blank, "#" and "?", which would need escaping in a URL.
        // `userpassword` must return it unchanged.
        info.setPassword("s3cret pass#?");
        // The general factory must pick `CURLClient` for an FTP record.
        auto client = makeClient(info);
        ASSERT_NE(std::dynamic_pointer_cast<CURLClient>(client), nullptr) << "FTP records get the FTP client";
        EXPECT_EQ(client->address(internal("/films/a%20b.mkv")), c.address);
        const auto credentials = client->userpassword(internal("/"));
        ASSERT_TRUE(credentials);
        EXPECT_EQ(credentials->first, c.user);
        EXPECT_EQ(credentials->second, "s3cret pass#?");
        // A record with no address fails its login with "Invalid url" and never connects, so the
        // example host is never looked up.
        if (!c.address) {
            auto error = await<OstraneErrorRef>([&](auto done) { client->login(done); });
            ASSERT_TRUE(error && *error);
            EXPECT_EQ((*error)->description(), "Invalid url");
            EXPECT_FALSE(client->isConnected());
        }
        info.cleanup();
    }

    // A record with only a host: no user, no password, no base folder.
    OstraneInfo info(OstraneType::ftp);
    info.host = "media.example";
    auto client = makeClient(info);
    // Escapes already in the internal path (%23, %3F, %25) pass through as they are, not decoded
    // or escaped again.
    EXPECT_EQ(client->address(internal("/a%23b%3F%25c.mkv")), "ftp://media.example/a%23b%3F%25c.mkv");
    EXPECT_EQ(client->address(internal("/Latin1/%E9t%E9.mkv")), "ftp://media.example/Latin1/%E9t%E9.mkv")
        << "a name that is not UTF-8 is encoded once";
    // With no base folder set, the base is "/".
    EXPECT_EQ(client->baseDir(), "/");
    EXPECT_EQ(client->baseDirItem()->name(), "/");
    const auto credentials = client->userpassword(internal("/"));
    ASSERT_TRUE(credentials);
    // The credentials pair exists, but both halves are empty.
    EXPECT_FALSE(credentials->first);
    EXPECT_FALSE(credentials->second);
}

// Counts the entries of /proc/self/fd. Tests only compare two such counts, taken the same way, to
// see whether descriptors were left open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Trace lines of the client's open(file:), collected while the object lives.
class OpenTraces {
public:
    OpenTraces() {
        Util::setTraceSink([this](const Util::TraceLine& line) {
            if (line.file != "Ostrane/CURL/CURLClient" || line.function != "open(file:)") return;
            std::lock_guard lock(mutex_);
            for (const auto& m : line.messages) lines_.push_back(m);
        });
    }
    ~OpenTraces() { Util::setTraceSink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A record of the test server's login, its password in the keychain.
OstraneInfo recordOf(const FTPTestServer& ftp) {
    OstraneInfo info(OstraneType::ftp);
    info.host = ftp.recordHost();
    info.port = ftp.port();
    info.username = FTPTestServer::user;
    info.setPassword(std::string(FTPTestServer::password));
    return info;
}

// A server that went away: every open and read fails, and none of them keeps a socket, over plain
// FTP and TLS alike.
TEST(CURLClientReconnect, FailedOpensAndReadsKeepNothingOpen) {
    ostrane_test::useMemoryKeychain();
    // One plain and one implicit-TLS server, each private to this test so it can be stopped.
    for (const auto kind : {FTPTestServer::Kind::pyftpdlib, FTPTestServer::Kind::pyftpdlibImplicitTLS}) {
        SCOPED_TRACE(FTPTestServer::name(kind));
        FTPTestServer ftp(kind);
        ftp.write("file.bin", pattern(300000));
        ftp.start();
        if (ftp.tls()) ::setenv("SSL_CERT_FILE", ftp.certificate().c_str(), 1);
        OstraneInfo info = recordOf(ftp);
        auto c = CURLClient::make(info);
        c->setTimeout(ostrane_test::hangLimit);
        auto fd = c->open("/file.bin");
        ASSERT_NE(fd, nullptr);
        // One successful read first, so the file has live connections when the server goes.
        ASSERT_TRUE(c->read(fd, 0, 1000));

        ftp.stop();
        // The sink starts after the stop, so only lines traced by the failing calls are collected.
        OpenTraces traces;
        // The first failed read lets go of the file's own connections.
        EXPECT_FALSE(c->read(fd, 0, 1000));
        // Counted after that first failed read, so the connections it gave up are already excluded
        // from the baseline.
        const auto before = openDescriptors();
        for (int attempt = 0; attempt < 20; ++attempt) {
            EXPECT_EQ(c->open("/file.bin"), nullptr);
            EXPECT_FALSE(c->read(fd, 1000, 1000));
        }
        EXPECT_EQ(openDescriptors(), before) << "descriptors kept by failed reconnects";
        const auto lines = traces.lines();
        // Exactly twenty lines over the twenty rounds, and the first names the connection failure.
        ASSERT_EQ(lines.size(), 20u);
        EXPECT_NE(lines.front().find("Could not connect"), std::string::npos) << lines.front();
        c->close(fd);
        info.cleanup();
    }
}

// A login's connection serves the listings and the file opened or downloaded after it, and a file
// read to its end leaves its login to the next: a login, a listing with links and a stream log in
// once, as the server counts them. A folder listed is left again, so files are found where the
// login started; a connection the server ended while it waited is replaced by a new login.
TEST(CURLClientLogins, ALoginServesTheNextFiles) {
    ostrane_test::useMemoryKeychain();
    for (const auto kind : {FTPTestServer::Kind::pyftpdlib, FTPTestServer::Kind::pyftpdlibTLS}) {
        SCOPED_TRACE(FTPTestServer::name(kind));
        // A private server whose login count is read throughout; both rows share it.
        FTPTestServer ftp(kind, true);
        const auto bytes = pattern(3 << 20);
        ftp.write("stream.bin", bytes);
        ftp.write("Movies/a.mkv", "a\n");
        // "link.bin" leads to a file one folder up, and "here" leads to Movies itself.
        std::filesystem::create_symlink("../stream.bin", ftp.root() / "Movies" / "link.bin");
        std::filesystem::create_symlink(".", ftp.root() / "Movies" / "here");
        ftp.start();
        if (ftp.tls()) ::setenv("SSL_CERT_FILE", ftp.certificate().c_str(), 1);
        testsupport::TempFolder scratch("ostrane-ftp-logins");
        const struct {
            const char* what;
            std::optional<std::string> baseDir;
        } rows[] = {{"the login's folder", std::nullopt}, {"a folder below it", "/Movies/"}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            OstraneInfo info(OstraneType::ftp);
            info.host = ftp.recordHost();
            info.port = ftp.port();
            info.username = FTPTestServer::user;
            info.baseDir = row.baseDir;
            info.setPassword(std::string(FTPTestServer::password));
            auto c = CURLClient::make(info);
            c->setTimeout(ostrane_test::hangLimit);
            // The server's login count is taken before this row, so each check counts only this
            // client's logins.
            const auto before = ftp.logins();
            auto login = await<OstraneErrorRef>([&](auto done) { c->login(done); });
            ASSERT_TRUE(login);
            ASSERT_FALSE(*login) << (*login)->description();
            auto listed = await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
                c->contents(std::string("/Movies"), [done](auto list, auto error) { done({std::move(list), error}); });
            });
            ASSERT_TRUE(listed && listed->first) << (listed && listed->second ? listed->second->description() : "");
            EXPECT_EQ(std::set<std::string>(listed->first->begin(), listed->first->end()),
                      (std::set<std::string>{"a.mkv", "link.bin"}))
                << "the link to a file is a file, the one to a folder is not";

            // A stream in order to the end, then another file opened and read to its end.
            const auto readWhole = [&](const std::string& path, const std::string& expected) {
                auto fd = c->open(path);
                ASSERT_NE(fd, nullptr) << path;
                EXPECT_TRUE(ostrane_test::readInSteps(*c, fd, std::int64_t(expected.size())) == expected) << path;
                c->close(fd);
            };
            readWhole("/stream.bin", bytes);
            readWhole("/Movies/a.mkv", "a\n");
            // The login, the listing, the stream read to its end and the next file share one
            // login.
            EXPECT_EQ(ftp.logins() - before, 1) << "one login for the login, the listing, the stream and the next file";

            const auto local = scratch.path / "copy.bin";
            auto downloaded = await<OstraneErrorRef>(
                [&](auto done) { c->download("/stream.bin", platform::URL::fileURLWithPath(local.string(), false), done); });
            ASSERT_TRUE(downloaded);
            EXPECT_FALSE(*downloaded) << (*downloaded)->description();
            EXPECT_TRUE(readLocal(local) == bytes);
            EXPECT_EQ(ftp.logins() - before, 1) << "the download too";

            // A file closed in the middle of its transfer keeps nothing for the next.
            auto fd = c->open("/stream.bin");
            ASSERT_NE(fd, nullptr);
            ASSERT_TRUE(c->read(fd, 0, 1000));
            c->close(fd);
            readWhole("/stream.bin", bytes);
            EXPECT_EQ(ftp.logins() - before, 2);

            // The server ends the connection that waits: the next file logs in anew.
            ftp.stop();
            ftp.start();
            // The client keeps the old port, so the restarted server must listen on the same one.
            ASSERT_EQ(ftp.port(), *info.port) << "the server came back elsewhere";
            // Counted after the restart because the server's start-up check logs in as well.
            const auto restarted = ftp.logins();  // the script's own check logs in too
            readWhole("/stream.bin", bytes);
            EXPECT_EQ(ftp.logins() - restarted, 1);
            info.cleanup();
        }

        // A base folder that does not exist makes the login itself fail, with the server's text in
        // the error and no connection kept.
        OstraneInfo missing(OstraneType::ftp);
        missing.host = ftp.recordHost();
        missing.port = ftp.port();
        missing.username = FTPTestServer::user;
        missing.baseDir = "/No such folder/";
        missing.setPassword(std::string(FTPTestServer::password));
        auto c = CURLClient::make(missing);
        c->setTimeout(ostrane_test::hangLimit);
        auto login = await<OstraneErrorRef>([&](auto done) { c->login(done); });
        ASSERT_TRUE(login);
        ASSERT_TRUE(*login) << "a folder that is not there fails the login";
        EXPECT_NE((*login)->description().find("denied you to change to the given directory"), std::string::npos)
            << (*login)->description();
        EXPECT_FALSE(c->isConnected());
        missing.cleanup();
    }
}

// A server that takes no REST (an old or minimal one) still streams a file from its start; only a
// read elsewhere needs the command, and fails without it.
TEST(CURLClientLogins, AServerWithoutRestStreamsFromTheStart) {
    ostrane_test::useMemoryKeychain();
    ::setenv("OSTRANE_FTP_REFUSE", "REST", 1);
    FTPTestServer ftp(FTPTestServer::Kind::pyftpdlib);
    const auto bytes = pattern(3 << 20);
    ftp.write("stream.bin", bytes);
    ftp.start();
    ::unsetenv("OSTRANE_FTP_REFUSE");
    OstraneInfo info = recordOf(ftp);
    auto c = CURLClient::make(info);
    c->setTimeout(ostrane_test::hangLimit);
    const auto readFromStart = [&] {
        auto fd = c->open("/stream.bin");
        ASSERT_NE(fd, nullptr);
        EXPECT_TRUE(ostrane_test::readInSteps(*c, fd, std::int64_t(bytes.size())) == bytes);
        // After reading to the end from the start, a read at offset 1000 needs REST and must fail.
        EXPECT_FALSE(c->read(fd, 1000, 10)) << "a read elsewhere needs REST";
        c->close(fd);
    };
    // Run twice: the failed read at 1000 must leave the client able to stream the file again.
    readFromStart();
    readFromStart();
    info.cleanup();
}

// Every path of the client reaches the server a record's host names, however it is written: with
// a port, a scheme in any letter case, a user, an IPv6 literal with or without a zone.
TEST(CURLClientHostForms, EveryPathReadsTheHostAlike) {
    ostrane_test::useMemoryKeychain();
    using Kind = FTPTestServer::Kind;
    // Each row gives a host as written in a record, with "{port}" replaced by the live port.
    // `portField` says whether the port is also set in the port field. `keychainPassword` false
    // means the password exists only inside the host text. `address` is the expected address
    // prefix.
    const struct {
        const char* what;
        Kind kind;
        std::string host;  // "{port}" stands for the server's port
        bool portField;
        std::string username;
        std::string address;  // of /pattern.bin
        bool keychainPassword = true;  // else only the host holds it
    } cases[] = {
        {"host:port", Kind::pyftpdlib, "127.0.0.1:{port}", false, FTPTestServer::user, "ftp://127.0.0.1:{port}"},
        {"scheme with port", Kind::vsftpd, "ftp://127.0.0.1:{port}", false, FTPTestServer::user,
         "ftp://127.0.0.1:{port}"},
        {"scheme in capitals", Kind::pyftpdlib, "FTP://127.0.0.1:{port}/", false, FTPTestServer::user,
         "ftp://127.0.0.1:{port}"},
        {"name in capitals", Kind::pyftpdlib, "FTP://LOCALHOST:{port}", false, FTPTestServer::user,
         "ftp://LOCALHOST:{port}"},
        {"user and password in the host", Kind::vsftpd,
         std::string("ftp://ostraneftp:") + FTPTestServer::password + "@127.0.0.1:{port}", false, "",
         "ftp://127.0.0.1:{port}", false},
        {"user in the host", Kind::pyftpdlib, "ftp://ostraneftp@127.0.0.1:{port}", false, "",
         "ftp://127.0.0.1:{port}"},
        {"user in the host, port field", Kind::vsftpd, "ostraneftp@127.0.0.1", true, "", "ftp://127.0.0.1:{port}"},
        {"implicit TLS with port", Kind::pyftpdlibImplicitTLS, "Ftps://127.0.0.1:{port}", false, FTPTestServer::user,
         "ftps://127.0.0.1:{port}"},
        {"explicit TLS with port", Kind::pyftpdlibTLS, "FTPES://127.0.0.1:{port}", false, FTPTestServer::user,
         "ftpes://127.0.0.1:{port}"},
        {"IPv6 literal and port field", Kind::pyftpdlibIPv6, "::1", true, FTPTestServer::user, "ftp://[::1]:{port}"},
        {"IPv6 literal with port", Kind::pyftpdlibIPv6, "[::1]:{port}", false, FTPTestServer::user,
         "ftp://[::1]:{port}"},
        {"IPv6 literal, scheme, user and port", Kind::pyftpdlibIPv6, "ftp://ostraneftp@[::1]:{port}", false, "",
         "ftp://[::1]:{port}"},
        // Linux takes a zone on the loopback address too.
        {"IPv6 zone and port field", Kind::pyftpdlibIPv6, "::1%lo", true, FTPTestServer::user,
         "ftp://[::1%25lo]:{port}"},
        {"IPv6 zone in brackets with port", Kind::pyftpdlibIPv6, "[::1%lo]:{port}", false, FTPTestServer::user,
         "ftp://[::1%25lo]:{port}"},
        {"IPv6 zone as URL text", Kind::pyftpdlibIPv6, "ftp://ostraneftp@[::1%25lo]:{port}", false, "",
         "ftp://[::1%25lo]:{port}"},
    };
    // Replaces only the first "{port}". For example, "[::1]:{port}" with port 2121 becomes
    // "[::1]:2121".
    const auto withPort = [](std::string text, int port) {
        const auto at = text.find("{port}");
        if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
        return text;
    };
    testsupport::TempFolder scratch("ostrane-ftp-hosts");
    const auto bytes = pattern(100000);
    auto manager = NetworkFileManager::shared();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // Uses the shared servers, including the IPv6 one.
        auto& ftp = server(row.kind);
        if (ftp.tls()) ::setenv("SSL_CERT_FILE", ftp.certificate().c_str(), 1);
        OstraneInfo info(OstraneType::ftp);
        info.host = withPort(row.host, ftp.port());
        if (row.portField) info.port = ftp.port();
        info.username = row.username;
        if (row.keychainPassword) info.setPassword(std::string(FTPTestServer::password));
        // The registry holds only this row's record for the steps below.
        manager->setServerInfos({info});
        const auto url = *platform::URL::parse("calvora-internal://" + info.identifier + "/pattern.bin");
        auto client = manager->serverClient(url);
        ASSERT_NE(client, nullptr);
        // The scheme is lower-cased but the host keeps its letters, as the "LOCALHOST" row shows.
        EXPECT_EQ(client->address(url), withPort(row.address, ftp.port()) + "/pattern.bin");
        const auto credentials = client->userpassword(url);
        ASSERT_TRUE(credentials);
        // Every row yields the same user and password, whichever field of the record held them.
        EXPECT_EQ(credentials->first, std::string(FTPTestServer::user));
        EXPECT_EQ(credentials->second, std::string(FTPTestServer::password));

        // The login, the root listing, the registry's download and a handle's ranged read must all
        // reach the same server for each form of host.
        auto login = await<OstraneErrorRef>([&](auto done) { client->login(done); });
        ASSERT_TRUE(login);
        EXPECT_FALSE(*login) << (*login)->description();
        auto listed = await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto done) {
            client->contents(std::string("/"), [done](auto list, auto error) { done({std::move(list), error}); });
        });
        ASSERT_TRUE(listed && listed->first) << (listed && listed->second ? listed->second->description() : "");
        EXPECT_NE(std::find(listed->first->begin(), listed->first->end(), "pattern.bin"), listed->first->end());

        const auto local = scratch.path / (std::string(FTPTestServer::name(row.kind)) + ".bin");
        auto downloaded = await<OstraneErrorRef>([&](auto done) {
            manager->downloadFile(url, platform::URL::fileURLWithPath(local.string(), false), done);
        });
        ASSERT_TRUE(downloaded);
        EXPECT_FALSE(*downloaded) << (*downloaded)->description();
        EXPECT_TRUE(readLocal(local) == bytes);
        std::filesystem::remove(local);

        auto handle = NetworkFileHandle::make(url);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(handle->open());
        EXPECT_EQ(handle->size(), 100000);
        // Reads 4096 bytes at 50000, which lies wholly inside the 100,000-byte file.
        const auto data = handle->read(50000, 4096);
        ASSERT_TRUE(data);
        EXPECT_TRUE(std::string(data->begin(), data->end()) == bytes.substr(50000, 4096));
        handle->close();
        manager->close(info);
        info.cleanup();
    }
    manager->setServerInfos({});
}

// Listing, download and open file of one record take one trust decision, curl's: a certificate
// that names the address only in its subject's common name is accepted, one that names another
// host or comes from nobody trusted is refused everywhere, with the reason.
TEST(CURLClientTrust, ListingDownloadAndOpenFileAgree) {
    ostrane_test::useMemoryKeychain();
    testsupport::TempFolder scratch("ostrane-ftp-trust");
    const auto makeCertificate = [](const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        std::string output;
        const auto status = ostrane_test::runCommand(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 -keyout " +
                ostrane_test::shellQuote((folder / "key.pem").string()) + " -out " +
                ostrane_test::shellQuote((folder / "cert.pem").string()) + " && cat " +
                ostrane_test::shellQuote((folder / "key.pem").string()) + " " +
                ostrane_test::shellQuote((folder / "cert.pem").string()) + " > " +
                ostrane_test::shellQuote((folder / "server.pem").string()) + " && openssl x509 -noout -ext subjectAltName -in " +
                ostrane_test::shellQuote((folder / "cert.pem").string()),
            ostrane_test::commandLimit(), &output);
        return status == 0 && output.find("Alternative") == std::string::npos;
    };
    // A second, unrelated certificate, used as the only trusted one in the "nobody trusted made
    // it" row.
    ASSERT_TRUE(makeCertificate(scratch.path / "other"));
    // Implicit TLS, and explicit TLS after AUTH TLS, decide alike.
    for (const auto kind : {FTPTestServer::Kind::pyftpdlibImplicitTLS, FTPTestServer::Kind::pyftpdlibTLS}) {
        SCOPED_TRACE(FTPTestServer::name(kind));
        // The server's certificate names 127.0.0.1 in its common name alone; the script keeps one it finds.
        FTPTestServer ftp(kind);
        // Written before `start`, so the server's script finds this certificate and keeps it.
        ASSERT_TRUE(makeCertificate(ftp.directory() / "tls"));
        ftp.write("file.bin", pattern(70000));
        ftp.start();
        const std::string scheme = kind == FTPTestServer::Kind::pyftpdlibTLS ? "ftpes://" : "ftps://";

        // Each row names the host written in the record and the certificate file to trust.
        // `refusal` is the text that every error must contain, or null when all steps must
        // succeed.
        const struct {
            const char* what;
            std::string host;
            std::filesystem::path trusted;
            const char* refusal;  // in every error; none: accepted
        } cases[] = {
            {"common name is the address", scheme + "127.0.0.1", ftp.certificate(), nullptr},
            {"common name is another host", scheme + "localhost", ftp.certificate(),
             "does not match target host name 'localhost'"},
            {"nobody trusted made it", scheme + "127.0.0.1", scratch.path / "other" / "cert.pem", "certificate problem"},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.what);
            ::setenv("SSL_CERT_FILE", row.trusted.c_str(), 1);
            OstraneInfo info(OstraneType::ftp);
            info.host = row.host;
            info.port = ftp.port();
            info.username = FTPTestServer::user;
            info.setPassword(std::string(FTPTestServer::password));
            auto c = CURLClient::make(info);
            c->setTimeout(ostrane_test::hangLimit);
            // With no refusal expected, the error must be null. Otherwise an error must exist and
            // contain the refusal text.
            const auto expect = [&](const OstraneErrorRef& error, const char* where) {
                SCOPED_TRACE(where);
                if (!row.refusal) {
                    EXPECT_FALSE(error) << error->description();
                } else {
                    ASSERT_TRUE(error);
                    EXPECT_NE(error->description().find(row.refusal), std::string::npos) << error->description();
                }
            };
            auto login = await<OstraneErrorRef>([&](auto done) { c->login(done); });
            ASSERT_TRUE(login);
            // Labelled "listing" because the login lists the base folder.
            expect(*login, "listing");
            const auto local = scratch.path / "file.bin";
            auto downloaded = await<OstraneErrorRef>(
                [&](auto done) { c->download("/file.bin", platform::URL::fileURLWithPath(local.string(), false), done); });
            ASSERT_TRUE(downloaded);
            expect(*downloaded, "download");
            // A local file exists exactly when the row is accepted.
            EXPECT_EQ(std::filesystem::exists(local), !row.refusal);
            std::filesystem::remove(local);

            // Traces and descriptors are measured around the five opens, so that refused opens can
            // be counted and checked for leaks.
            OpenTraces traces;
            const auto before = openDescriptors();
            for (int attempt = 0; attempt < 5; ++attempt) {
                auto fd = c->open("/file.bin");
                if (!row.refusal) {
                    ASSERT_NE(fd, nullptr) << ::testing::PrintToString(traces.lines());
                    // Asks 20000 bytes at 60000 of a 70,000-byte file and gets the last 10000.
                    // `substr(60000)` gives the same.
                    const auto data = c->read(fd, 60000, 20000);
                    ASSERT_TRUE(data);
                    EXPECT_TRUE(std::string(data->begin(), data->end()) == pattern(70000).substr(60000));
                    c->close(fd);
                } else {
                    EXPECT_EQ(fd, nullptr);
                }
            }
            if (row.refusal) {
                // Five refused opens keep no descriptor, and each traces one line, the first
                // carrying the reason.
                EXPECT_EQ(openDescriptors(), before) << "a refused open keeps nothing open";
                const auto lines = traces.lines();
                ASSERT_EQ(lines.size(), 5u);
                EXPECT_NE(lines.front().find(row.refusal), std::string::npos) << lines.front();
            }
            info.cleanup();
        }
    }
}

// Peak resident memory of the process, in bytes, since the last reset.
std::int64_t peakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

TEST(CURLClientLarge, AGibibyteDownloadsInBoundedMemory) {
    // Uses the shared vsftpd server, so the large file is removed at the end.
    auto& vsftpd = server(FTPTestServer::Kind::vsftpd);
    // 1 << 30 is 1,073,741,824 bytes.
    const std::int64_t size = 1LL << 30;
    const auto remote = vsftpd.root() / "large.bin";
    {
        // Sparse, with marks at both ends to show the bytes arrive in order.
        std::ofstream out(remote, std::ios::binary);
        // Writing "last" after seeking to size − 4 makes the file exactly `size` bytes long, with
        // unwritten bytes in between that read as zeros.
        out << "first";
        out.seekp(size - 4);
        out << "last";
    }
    ::chmod(remote.c_str(), 0644);
    std::string folder = (std::filesystem::temp_directory_path() / "ostrane-ftp-large-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const auto local = std::filesystem::path(folder) / "large.bin";

    OstraneInfo info(OstraneType::ftp);
    info.host = "127.0.0.1";
    info.port = vsftpd.port();
    info.username = FTPTestServer::user;
    info.setPassword(std::string(FTPTestServer::password));
    auto client = CURLClient::make(info);

    // On Linux, writing 5 to clear_refs resets the peak resident size that `peakResident` reads.
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count here
    const auto before = peakResident();
    auto error = await<OstraneErrorRef>(
        [&](auto done) { client->download("/large.bin", platform::URL::fileURLWithPath(local.string(), false), done); },
        std::chrono::seconds(600));
    const auto after = peakResident();
    ASSERT_TRUE(error);
    EXPECT_FALSE(*error) << (*error)->description();
    EXPECT_EQ(std::int64_t(std::filesystem::file_size(local)), size);
    std::ifstream in(local, std::ios::binary);
    std::string head(5, '\0'), tail(4, '\0');
    in.read(head.data(), 5);
    in.seekg(size - 4);
    in.read(tail.data(), 4);
    EXPECT_EQ(head, "first");
    EXPECT_EQ(tail, "last");
    // Peak growth must stay under 128 MiB (134,217,728 bytes), an eighth of the file's size.
    EXPECT_LT(after - before, 128LL << 20) << "peak grew from " << before << " to " << after;

    info.cleanup();
    std::filesystem::remove_all(folder);
    std::filesystem::remove(remote);
}

// How far a process of this machine has read `file` (its descriptor's position), or -1.
std::int64_t readPosition(const std::filesystem::path& file) {
    std::int64_t position = -1;
    std::error_code ignored;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
            if (std::filesystem::read_symlink(fd.path(), ignored) != file) continue;
            std::ifstream info(process.path() / "fdinfo" / fd.path().filename());
            std::string key;
            std::int64_t value = -1;
            if (info >> key >> value && key == "pos:") position = std::max(position, value);
        }
    }
    return position;
}

// Another program replaces a file (renamed into place, the same size or larger, and later) while the
// client reads it from a vsftpd held slow, and the session serving it is killed: the download
// resumes only on the file it began with, so it arrives as one version whole (or fails and leaves
// nothing), never as the old file's start and the new one's rest; an open file read elsewhere
// after the change gives none of the new file's bytes.
TEST(CURLClientIdentity, AFileReplacedMidTransferIsNeverSpliced) {
    ostrane_test::useMemoryKeychain();
    FTPTestServer ftp(FTPTestServer::Kind::vsftpd);
    std::filesystem::create_directories(ftp.directory() / "etc");
    // Slow enough that the transfer is under way when its session goes.
    std::ofstream(ftp.directory() / "etc" / "vsftpd.local.conf") << "local_max_rate=4194304\n";
    ftp.start();
    testsupport::TempFolder scratch("ostrane-ftp-identity");
    OstraneInfo info(OstraneType::ftp);
    info.host = "127.0.0.1";
    info.port = ftp.port();
    info.username = FTPTestServer::user;
    info.setPassword(std::string(FTPTestServer::password));
    auto c = CURLClient::make(info);
    c->setTimeout(ostrane_test::hangLimit);
    ASSERT_TRUE(await<OstraneErrorRef>([&](auto done) { c->login(done); }));

    constexpr std::size_t size = 12 << 20;
    const struct {
        const char* what;
        bool download;  // else an open file, read again further on after the change
        std::size_t grown;
    } rows[] = {
        {"a download, replaced by a file of the same size", true, 0},
        {"a download, replaced by a larger file", true, 1 << 20},
        {"an open file read elsewhere", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The old file is all 'A' and the new one all 'B', so any mixing shows in the byte counts.
        const std::string first(size, 'A'), second(size + row.grown, 'B');
        const auto place = ftp.root() / "replaced.bin";
        // The replacement is written in the same folder, so the rename replaces the file in one
        // step.
        const auto next = ftp.root() / ".replacement.bin";
        ftp.write("replaced.bin", first);
        ftp.write(".replacement.bin", second);
        // The old file is back-dated by an hour, so it and its replacement differ in time as well.
        std::filesystem::last_write_time(place, std::filesystem::last_write_time(place) - std::chrono::hours(1));

        if (!row.download) {
            auto fd = c->open("/replaced.bin");
            ASSERT_NE(fd, nullptr);
            const auto head = c->read(fd, 0, 64 << 10);
            ASSERT_TRUE(head);
            EXPECT_EQ(std::string(head->begin(), head->end()), std::string(64 << 10, 'A'));
            std::filesystem::rename(next, place);
            // Reads after the change, at 3 MiB and back at the start, may fail. Any bytes they do
            // return must be the old file's 'A's.
            for (const std::int64_t offset : {std::int64_t{3 << 20}, std::int64_t{0}}) {
                const auto data = c->read(fd, offset, 64 << 10);
                if (data) {
                    EXPECT_EQ(std::string(data->begin(), data->end()), std::string(64 << 10, 'A')) << offset;
                }
            }
            c->close(fd);
            continue;
        }

        const auto target = scratch.path / "copy.bin";
        auto done = std::make_shared<std::promise<OstraneErrorRef>>();
        auto result = done->get_future();
        c->download("/replaced.bin", platform::URL::fileURLWithPath(target.string(), false),
                    [done](OstraneErrorRef error) { done->set_value(error); });
        // Well into the file, past the first of the download's reads; the server is slow, so the
        // client has about as much as the server has read.
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return readPosition(place) >= std::int64_t(size / 2); }));
        std::filesystem::rename(next, place);
        // The sessions are killed after the rename, so a download that reconnects finds the new
        // file in place.
        ftp.loseSessions();
        ASSERT_EQ(result.wait_for(ostrane_test::hangLimit), std::future_status::ready);
        // A failed download must leave no file. A successful one must be one version whole; on
        // failure of the check, the message counts the old file's bytes.
        if (const auto error = result.get()) {
            EXPECT_FALSE(std::filesystem::exists(target)) << error->description();
        } else {
            const auto got = readLocal(target);
            EXPECT_TRUE(got == first || got == second)
                << got.size() << " bytes, " << std::count(got.begin(), got.end(), 'A') << " of the old file";
        }
        std::filesystem::remove(target);
    }
    info.cleanup();
}

// While a download runs from a vsftpd held slow, a read of a file already open, an open of another
// file and a listing of the same server each answer before the download ends.
TEST(CURLClientConcurrency, NothingWaitsForADownload) {
    ostrane_test::useMemoryKeychain();
    FTPTestServer ftp(FTPTestServer::Kind::vsftpd);
    std::filesystem::create_directories(ftp.directory() / "etc");
    // 131,072 bytes/s is 128 KiB/s, so the 2 MiB film takes about sixteen seconds.
    std::ofstream(ftp.directory() / "etc" / "vsftpd.local.conf") << "local_max_rate=131072\n";
    ftp.write("film.bin", pattern(2 << 20));
    ftp.write("Movies/a.mkv", "a\n");
    ftp.write("Movies/b.mkv", "b\n");
    ftp.start();
    testsupport::TempFolder scratch("ostrane-ftp-beside");
    OstraneInfo info(OstraneType::ftp);
    info.host = "127.0.0.1";
    info.port = ftp.port();
    info.username = FTPTestServer::user;
    info.setPassword(std::string(FTPTestServer::password));
    auto c = CURLClient::make(info);
    c->setTimeout(ostrane_test::hangLimit);
    ASSERT_TRUE(await<OstraneErrorRef>([&](auto done) { c->login(done); }));
    // Opened before the download starts, so its read below has to go on beside the transfer.
    auto open = c->open("/Movies/a.mkv");
    ASSERT_NE(open, nullptr);

    auto done = std::make_shared<std::promise<OstraneErrorRef>>();
    auto downloaded = done->get_future();
    c->download("/film.bin", platform::URL::fileURLWithPath((scratch.path / "film.bin").string(), false),
                [done](OstraneErrorRef error) { done->set_value(error); });
    // The download is known to be running once the server's read position of the film is above 0.
    ASSERT_TRUE(ostrane_test::waitUntil([&] { return readPosition(ftp.root() / "film.bin") > 0; }));
    // True while the download's completion has not yet arrived.
    const auto underWay = [&] { return downloaded.wait_for(std::chrono::seconds(0)) != std::future_status::ready; };

    // Asks 100 bytes of the two-byte file and gets "a\n".
    const auto read = c->read(open, 0, 100);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), "a\n");
    EXPECT_TRUE(underWay()) << "the read of an open file waited for the download";
    auto other = c->open("/Movies/b.mkv");
    EXPECT_NE(other, nullptr);
    EXPECT_TRUE(underWay()) << "the open waited for the download";
    auto listed = await<std::pair<std::optional<std::vector<std::string>>, OstraneErrorRef>>([&](auto finish) {
        c->contents(std::string("/Movies"), [finish](auto list, auto error) { finish({std::move(list), error}); });
    });
    ASSERT_TRUE(listed && listed->first);
    EXPECT_EQ(listed->first->size(), 2u);
    EXPECT_TRUE(underWay()) << "the listing waited for the download";
    c->close(open);
    c->close(other);

    // The server goes: the download ends at once, failed.
    ftp.stop();
    // Once the server is stopped, only the download's completion is required; its error is not
    // examined.
    ASSERT_EQ(downloaded.wait_for(ostrane_test::hangLimit), std::future_status::ready);
    info.cleanup();
}

// A loopback listener that takes connections and never says a word: a handle's open returns false
// at its own login limit, and the registry's listing and download return to their caller at once,
// their completions later, while the login still waits.
TEST(CURLClientLogin, ACallerWaitsForALoginOnlyAsLongAsItChooses) {
    ostrane_test::useMemoryKeychain();
    // Binds to loopback with port 0, so the system picks a free port, which `getsockname` reads
    // back. Connections complete in the kernel's backlog without `accept`, so a client connects
    // and then waits for a greeting that never comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    OstraneInfo info(OstraneType::ftp);
    info.host = "127.0.0.1";
    info.port = ntohs(address.sin_port);
    info.username = FTPTestServer::user;
    info.setPassword(std::string(FTPTestServer::password));
    // Far longer than the test's own bound: a login that holds its caller shows as a hang.
    auto c = CURLClient::make(info);
    // The client's own time-out is far longer than the test's limits, so only the handle's login
    // limit can end `open`.
    c->setTimeout(std::chrono::minutes(30));
    auto handle = std::make_shared<NetworkFileHandle>(
        *platform::URL::parse("calvora-internal://" + info.identifier + "/film.bin"), c);
    // The handle gives up on the login after two seconds.
    handle->setLoginTimeout(std::chrono::seconds(2));
    // Run on another thread so a held `open` shows as a time-out here and not as a hung test.
    auto opened = std::async(std::launch::async, [&] { return handle->open(); });
    if (opened.wait_for(ostrane_test::hangLimit) != std::future_status::ready) {
        ::close(listener);  // ends the login, so the test ends
        FAIL() << "open() held by the login";
    }
    EXPECT_FALSE(opened.get());
    // After the handle gave up, the client still has no connection.
    EXPECT_FALSE(c->isConnected());

    auto manager = NetworkFileManager::shared();
    manager->setServerInfos({info});
    auto listedDone = std::make_shared<std::promise<OstraneErrorRef>>();
    auto downloadDone = std::make_shared<std::promise<OstraneErrorRef>>();
    auto listedResult = listedDone->get_future();
    auto downloadResult = downloadDone->get_future();
    testsupport::TempFolder scratch("ostrane-ftp-silent");
    // Both registry calls are made on another thread; they must return while their logins still
    // wait.
    auto calls = std::async(std::launch::async, [&] {
        manager->contentsOfDirectory(*platform::URL::parse("calvora-internal://" + info.identifier + "/"),
                                     [listedDone](auto, OstraneErrorRef error) { listedDone->set_value(error); });
        manager->downloadFile(*platform::URL::parse("calvora-internal://" + info.identifier + "/film.bin"),
                              platform::URL::fileURLWithPath((scratch.path / "film.bin").string(), false),
                              [downloadDone](OstraneErrorRef error) { downloadDone->set_value(error); });
    });
    if (calls.wait_for(ostrane_test::hangLimit) != std::future_status::ready) {
        ::close(listener);
        FAIL() << "the registry's calls held their caller";
    }
    // Neither completion may have arrived yet, since no login could finish.
    EXPECT_EQ(listedResult.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the listing finished before its login could";
    EXPECT_EQ(downloadResult.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The listener goes, its waiting connections refused: every login ends, and with it each call.
    ::close(listener);
    ASSERT_EQ(listedResult.wait_for(ostrane_test::hangLimit), std::future_status::ready);
    EXPECT_TRUE(listedResult.get());
    ASSERT_EQ(downloadResult.wait_for(ostrane_test::hangLimit), std::future_status::ready);
    EXPECT_TRUE(downloadResult.get());
    // The failed download leaves no local file.
    EXPECT_FALSE(std::filesystem::exists(scratch.path / "film.bin"));
    // The handle's login, left by its caller, ends too: joined here, so it finishes (and traces)
    // within this test rather than inside the next one.
    auto handleLogin = std::make_shared<std::promise<void>>();
    // Waits for a login of this client to answer, so that no login of the handle is still running
    // when the test ends.
    c->login([handleLogin](OstraneErrorRef) { handleLogin->set_value(); });
    EXPECT_EQ(handleLogin->get_future().wait_for(ostrane_test::hangLimit), std::future_status::ready);
    manager->close(info);
    info.cleanup();
}

}  // namespace

// The link under a download fails: a reset (RST, as a dropped Wi-Fi link) or a stall. After a reset
// the download goes on from where it was on a new connection and arrives whole; on a stalled link it
// fails within the caller's time-out (one more for the reconnect's try), and leaves nothing.
TEST(CURLClientLinkFaults, ADownloadSurvivesAResetAndFailsOnAStallWithinItsTimeOut) {
    ostrane_test::useMemoryKeychain();
    FTPTestServer ftp(FTPTestServer::Kind::vsftpd);
    const auto bytes = pattern(12 << 20);
    ftp.write("stream.bin", bytes);
    ftp.start();
    constexpr auto timeout = std::chrono::seconds(4);
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "stall");
        // Slow enough that the download is under way when the link fails.
        ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(ftp.port()),
                                     {.delay = std::chrono::milliseconds(5), .bytesPerSecond = 4 << 20, .ftp = true});
        OstraneInfo info(OstraneType::ftp);
        info.host = "127.0.0.1";
        info.port = relay.port();
        info.username = FTPTestServer::user;
        info.setPassword(std::string(FTPTestServer::password));
        auto c = CURLClient::make(info);
        // Four seconds; a stalled download must fail within three of these.
        c->setTimeout(timeout);
        testsupport::TempFolder scratch("ostrane-ftp-link");
        const auto local = scratch.path / "copy.bin";
        std::promise<OstraneErrorRef> done;
        auto future = done.get_future();
        c->download("/stream.bin", platform::URL::fileURLWithPath(local.string(), false),
                    [&done](auto error) { done.set_value(error); });
        // Breaks the link only after more than 2 MiB (2,097,152 bytes) have reached the client.
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return relay.bytesToClients() > (2u << 20); }));
        // Timed from the moment the link is broken.
        const auto failed = std::chrono::steady_clock::now();
        if (reset) {
            relay.reset();
        } else {
            relay.stall();
        }
        ASSERT_EQ(future.wait_for(ostrane_test::hangLimit), std::future_status::ready);
        const auto took = std::chrono::steady_clock::now() - failed;
        const auto error = future.get();
        if (reset) {
            ASSERT_FALSE(error) << error->description();
            EXPECT_TRUE(readLocal(local) == bytes);
            // At least four connections: the first control and data connections, then a new pair
            // after the reset.
            EXPECT_GE(relay.accepted(), 4u) << "a new control and data connection after the reset";
        } else {
            ASSERT_TRUE(error);
            // A stall must end in under 12 seconds, three time-outs.
            EXPECT_LT(took, 3 * timeout) << error->description();
            // The failed download leaves no local file.
            EXPECT_FALSE(std::filesystem::exists(local));
        }
        relay.stop();
        info.cleanup();
    }
}
