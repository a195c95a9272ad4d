// test-labels: ftp tsan
// FTPFileProvider against real servers: a pyftpdlib user that may write, vsftpd (no MLSD/MLST,
// read-only) and pyftpdlib demanding TLS.
#include "fileprovider/ftp/FTPFileProvider.hpp"
#include "fileprovider/ftp/FileProviderFTPError.hpp"
#include "ostrane/curl/FTPTestServer.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Progress.hpp"
#include "platform/data/UUID.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

using namespace RiridOzizevud;
using ostrane_test::FTPTestServer;
using platform::Data;
using platform::ErrorRef;
using platform::URL;
using platform::URLError;

namespace {

// Every helper below blocks on its future through here, so how long a test waits on the provider
// is decided in one place, by ostrane_test::awaitValue.
template <class T>
T waitFor(std::future<T>& f) {
    return ostrane_test::awaitValue(f);
}

// Turns the callback form of contentsOfDirectory into a blocking call that returns the files and
// the error as one pair. The promise is held through a shared_ptr because std::promise can only be
// moved, and that keeps the capturing lambda copyable. A second completion would make set_value
// throw std::future_error.
std::pair<std::vector<FileObjectRef>, ErrorRef> list(const std::shared_ptr<FTPFileProvider>& p, const std::string& path) {
    auto promise = std::make_shared<std::promise<std::pair<std::vector<FileObjectRef>, ErrorRef>>>();
    auto f = promise->get_future();
    p->contentsOfDirectory(path, [promise](std::vector<FileObjectRef> files, ErrorRef e) { promise->set_value({files, e}); });
    return waitFor(f);
}

// Blocking form of attributesOfItem. On failure the file is null and the error says why, as the
// ".nothing" lookup against vsftpd relies on.
std::pair<FileObjectRef, ErrorRef> attributes(const std::shared_ptr<FTPFileProvider>& p, const std::string& path) {
    auto promise = std::make_shared<std::promise<std::pair<FileObjectRef, ErrorRef>>>();
    auto f = promise->get_future();
    p->attributesOfItem(path, [promise](FileObjectRef file, ErrorRef e) { promise->set_value({file, e}); });
    return waitFor(f);
}

// A length of -1 reads to the end of the file. For example, offset 8 of the 10-byte "0123456789"
// gives "89", while offset 3 with length 4 gives "3456".
std::pair<std::optional<Data>, ErrorRef> read(const std::shared_ptr<FTPFileProvider>& p, const std::string& path,
                                              int64_t offset = 0, int64_t length = -1) {
    auto promise = std::make_shared<std::promise<std::pair<std::optional<Data>, ErrorRef>>>();
    auto f = promise->get_future();
    p->contents(path, offset, length, [promise](std::optional<Data> d, ErrorRef e) { promise->set_value({d, e}); });
    return waitFor(f);
}

// Runs an operation that takes a simple completion; the completion must come exactly once.
ErrorRef run(const std::function<ProgressRef(SimpleCompletionHandler)>& operation) {
    // The counter lets only the first completion set the promise, so a duplicate call cannot throw
    // from set_value. It is still counted and then reported by the EXPECT_EQ below.
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto f = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    operation([promise, calls](ErrorRef e) {
        if (calls->fetch_add(1) == 0) promise->set_value(e);
    });
    ErrorRef result = waitFor(f);
    // The quiet period gives a late second completion time to arrive before the count is checked.
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    EXPECT_EQ(calls->load(), 1);
    return result;
}

std::string text(const std::optional<Data>& d) { return d ? std::string(d->begin(), d->end()) : "<none>"; }

// Sorting makes the comparisons independent of the order the server lists entries in.
std::vector<std::string> names(const std::vector<FileObjectRef>& files) {
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(f->name());
    std::sort(out.begin(), out.end());
    return out;
}

// Records each finished operation as "ok <source>" or "fail <source>". The mutex guards events
// between the provider's calls and saw(), which reads it from the test thread.
struct RecordingDelegate : FileProviderDelegate {
    std::mutex mutex;
    std::vector<std::string> events;
    void fileProviderDidSucceed(const std::shared_ptr<FileProviderOperations>&, const FileOperationType& op) override {
        std::lock_guard lock(mutex);
        events.push_back("ok " + op.source());
    }
    void fileProviderDidFail(const std::shared_ptr<FileProviderOperations>&, const FileOperationType& op, const ErrorRef&) override {
        std::lock_guard lock(mutex);
        events.push_back("fail " + op.source());
    }
    void fileProviderProgress(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&, float) override {}
    // Polls until the event shows up, so a check does not depend on the delegate being told before
    // the operation's completion runs.
    bool saw(const std::string& event) {
        return ostrane_test::waitUntil([&] {
            std::lock_guard lock(mutex);
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
};

// A pyftpdlib server started by a script whose files live under directory()/"root". Tests fill it
// directly on disk and read back what uploads left there.
class WritableServer : public ostrane_test::ServerScript {
public:
    WritableServer() : ServerScript("ftp-pyftpdlib-writable.sh") {}
    std::filesystem::path root() const { return directory() / "root"; }
    // Creates missing parent folders first, so nested paths such as "pub/Music/Album/01.flac" can
    // be written before the server starts.
    void write(const std::string& relative, const std::string& content) const {
        const auto path = root() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // A missing file yields "" because the failed stream gives an empty iterator range.
    std::string contentOf(const std::string& relative) const {
        std::ifstream in(root() / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Builds a provider for one base URL and logs in with the test server's user and password. The URL
// is dereferenced unchecked, so it must parse.
std::shared_ptr<FTPFileProvider> providerFor(const std::string& url, FTPFileProvider::Mode mode = FTPFileProvider::Mode::default_,
                                             std::optional<std::string> trustFile = std::nullopt) {
    auto p = FTPFileProvider::make(*URL::parse(url), mode, platform::URLCredential(FTPTestServer::user, FTPTestServer::password),
                                   nullptr);
    platform::URLSessionConfiguration config;
    // Request and resource timeouts are both the hang limit, so a server that stops answering
    // fails the test instead of stalling it.
    config.timeoutIntervalForRequest = ostrane_test::hangLimitSeconds;
    config.timeoutIntervalForResource = ostrane_test::hangLimitSeconds;
    // With no trust file this stays empty and the test server's certificate is not trusted; the
    // "untrusted" cases depend on that.
    config.tlsCAFile = std::move(trustFile);
    p->setSession(platform::URLSession::make(config));
    return p;
}

} // namespace

TEST(FTPFileProvider, ReadsWritesAndChangesFilesOnAWritableServer) {
    WritableServer server;
    server.write("pub/README.txt", "hello, world\n");
    server.write("pub/Music/Album/01.flac", "0123456789");
    server.start();
    // The base URL ends in "/pub/", so the provider's "/" is pub on the server and every path
    // below is relative to it.
    auto p = providerFor("ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub/");
    auto delegate = std::make_shared<RecordingDelegate>();
    p->setDelegate(delegate);

    // Listing and attributes through MLSD and MLST; paths are the provider's, below the base.
    auto [files, error] = list(p, "/");
    ASSERT_FALSE(error) << error->debugDescription();
    EXPECT_EQ(names(files), (std::vector<std::string>{"Music", "README.txt"}));
    for (auto& f : files) {
        if (f->name() != "README.txt") continue;
        EXPECT_EQ(f->path(), "/README.txt");
        // 13 is the length of "hello, world\n".
        EXPECT_EQ(f->size(), 13);
        EXPECT_EQ(f->url().absoluteString(), "ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub/README.txt");
    }
    // A path given without a leading slash is still resolved under the base and comes back as
    // "/Music/Album/01.flac".
    auto [file, attrError] = attributes(p, "Music/Album/01.flac");
    ASSERT_TRUE(file) << (attrError ? attrError->debugDescription() : "");
    EXPECT_EQ(file->size(), 10);
    EXPECT_EQ(file->path(), "/Music/Album/01.flac");

    // Whole and ranged reads; the rest of a range is not waited for.
    EXPECT_EQ(text(read(p, "README.txt").first), "hello, world\n");
    EXPECT_EQ(text(read(p, "Music/Album/01.flac", 3, 4).first), "3456");
    EXPECT_EQ(text(read(p, "Music/Album/01.flac", 8).first), "89");
    auto [emptyRead, emptyError] = read(p, "README.txt", 0, 0);
    EXPECT_EQ(text(emptyRead), "");

    // Progressive read: positions are places in the file.
    {
        std::mutex m;
        std::string got;
        // Starting at offset 2, each chunk must arrive at 2 plus the bytes already received: first
        // 2, then 2 plus the first chunk's size, and so on. The mutex is there because the chunk
        // callback and the test thread both touch these variables.
        int64_t expectedPosition = 2;
        bool positionsRight = true;
        ErrorRef e = run([&](SimpleCompletionHandler done) {
            return p->contents("Music/Album/01.flac", 2, -1, nullptr,
                               [&](int64_t position, const Data& chunk) {
                                   std::lock_guard lock(m);
                                   positionsRight = positionsRight && position == expectedPosition;
                                   expectedPosition += static_cast<int64_t>(chunk.size());
                                   got.append(chunk.begin(), chunk.end());
                               },
                               done);
        });
        EXPECT_FALSE(e);
        EXPECT_EQ(got, "23456789");
        EXPECT_TRUE(positionsRight);
    }

    // Writing: a new file, then no overwrite unasked, then overwrite.
    const std::string payload(300000, 'p');
    // The last flag decides overwriting. Here it is false and the file is new, so the write
    // succeeds with the full 300000 bytes.
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->writeContents("new.bin", Data(payload.begin(), payload.end()), false, false, done); }));
    EXPECT_EQ(server.contentOf("pub/new.bin"), payload);
    // Writing again without overwrite must fail with Cocoa's fileWriteFileExists.
    ErrorRef exists = run([&](SimpleCompletionHandler done) { return p->writeContents("new.bin", Data{'x'}, false, false, done); });
    ASSERT_TRUE(exists);
    EXPECT_TRUE(exists->is(platform::NSCocoaErrorDomain, platform::CocoaError::fileWriteFileExists));
    // The same write with overwrite set replaces the 300000 bytes with the single "x".
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->writeContents("new.bin", Data{'x'}, false, true, done); }));
    EXPECT_EQ(server.contentOf("pub/new.bin"), "x");

    // Folders, moves and the copy that goes through a local file (the server has no SITE CPFR).
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->create("Docs", "/", done); }));
    EXPECT_TRUE(std::filesystem::is_directory(server.root() / "pub/Docs"));
    // Creating a folder that already exists reports an error.
    EXPECT_TRUE(run([&](SimpleCompletionHandler done) { return p->create("Docs", "/", done); }));  // already there
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->moveItem("new.bin", "Docs/moved.bin", false, done); }));
    EXPECT_EQ(server.contentOf("pub/Docs/moved.bin"), "x");
    // The delegate sees the copy under its source name, hence "ok README.txt".
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->copyItem("README.txt", "Docs/copy.txt", false, done); }));
    EXPECT_EQ(server.contentOf("pub/Docs/copy.txt"), "hello, world\n");
    EXPECT_TRUE(delegate->saw("ok README.txt"));

    // Upload and download through local files.
    const auto local = std::filesystem::temp_directory_path() / ("ostrane-ftp-" + platform::newUUIDString());
    std::filesystem::create_directories(local);
    std::ofstream(local / "up.txt") << "uploaded";
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->copyItem(URL::fileURLWithPath((local / "up.txt").string()), "Docs/up.txt", false, done); }));
    EXPECT_EQ(server.contentOf("pub/Docs/up.txt"), "uploaded");
    // An upload replaces a file there only when asked; a download never replaces a local one.
    std::ofstream(local / "again.txt") << "again";
    const URL again = URL::fileURLWithPath((local / "again.txt").string());
    // With overwrite false, an upload onto the existing Docs/up.txt fails and the server copy
    // keeps "uploaded".
    EXPECT_TRUE(run([&](SimpleCompletionHandler done) { return p->copyItem(again, "Docs/up.txt", false, done); }));
    EXPECT_EQ(server.contentOf("pub/Docs/up.txt"), "uploaded");
    // A download onto the existing local again.txt fails. This copyItem form has no overwrite
    // flag.
    EXPECT_TRUE(run([&](SimpleCompletionHandler done) { return p->copyItem("Docs/up.txt", again, done); }));
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->copyItem(again, "Docs/up.txt", true, done); }));
    EXPECT_EQ(server.contentOf("pub/Docs/up.txt"), "again");
    // Puts "uploaded" back so the download below has known content to check.
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->copyItem(URL::fileURLWithPath((local / "up.txt").string()), "Docs/up.txt", true, done); }));
    // Uploading a local folder as a single file is refused with fileIsDirectory.
    ErrorRef directoryUpload = run([&](SimpleCompletionHandler done) { return p->copyItem(URL::fileURLWithPath(local.string()), "x", false, done); });
    EXPECT_TRUE(directoryUpload && directoryUpload->is(platform::NSURLErrorDomain, URLError::fileIsDirectory));
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->copyItem("Docs/up.txt", URL::fileURLWithPath((local / "down.txt").string()), done); }));
    {
        std::ifstream in(local / "down.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "uploaded");
    }
    // A failed download leaves nothing behind.
    EXPECT_TRUE(run([&](SimpleCompletionHandler done) { return p->copyItem("Docs/missing.txt", URL::fileURLWithPath((local / "missing.txt").string()), done); }));
    EXPECT_FALSE(std::filesystem::exists(local / "missing.txt"));
    std::filesystem::remove_all(local);

    // Removal: a file, then a whole tree (DELE refused, no SITE RMDIR, so deepest first).
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->removeItem("Docs/up.txt", done); }));
    EXPECT_FALSE(std::filesystem::exists(server.root() / "pub/Docs/up.txt"));
    // Music holds Album/01.flac, so its removal only succeeds if the contents go first.
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->removeItem("Music", done); }));
    EXPECT_FALSE(std::filesystem::exists(server.root() / "pub/Music"));
    EXPECT_TRUE(delegate->saw("ok Music"));
    // A path that never existed fails, and the delegate is told "fail" under the same path.
    EXPECT_TRUE(run([&](SimpleCompletionHandler done) { return p->removeItem("Nothing/here", done); }));
    EXPECT_TRUE(delegate->saw("fail Nothing/here"));

    // The restartable upload: chunk after chunk, each at its offset.
    p->setUploadByREST(true);
    // Three whole chunks of restChunkSize(100000) plus 1234 bytes, so the last chunk is a short
    // one. The cycling letters make any chunk written at the wrong offset show up as a mismatch.
    std::string chunked(3 * FTPSession::restChunkSize(100000) + 1234, '\0');
    for (size_t i = 0; i < chunked.size(); ++i) chunked[i] = static_cast<char>('a' + i % 26);
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->writeContents("Docs/chunked.bin", Data(chunked.begin(), chunked.end()), false, true, done); }));
    EXPECT_EQ(server.contentOf("pub/Docs/chunked.bin"), chunked);
    // With no data at all, the upload must still leave a zero-byte file.
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->writeContents("Docs/empty.bin", std::nullopt, false, true, done); }));
    EXPECT_TRUE(std::filesystem::exists(server.root() / "pub/Docs/empty.bin"));
    EXPECT_EQ(std::filesystem::file_size(server.root() / "pub/Docs/empty.bin"), 0u);
    p->setUploadByREST(false);

    // Search, reachability and storage.
    auto promise = std::make_shared<std::promise<std::vector<FileObjectRef>>>();
    auto found = promise->get_future();
    p->searchFiles("/", true, "cop", nullptr, [promise](std::vector<FileObjectRef> files, ErrorRef) { promise->set_value(files); });
    auto hits = waitFor(found);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]->path(), "/Docs/copy.txt");
    auto reach = std::make_shared<std::promise<bool>>();
    auto reachable = reach->get_future();
    // Reachability is checked last, against the same server the earlier steps used.
    p->isReachable([reach](bool ok, ErrorRef) { reach->set_value(ok); });
    EXPECT_TRUE(waitFor(reachable));
}

// Without MLSD (a LIST-only server, or one given up on) names come out exact, so a recursive
// removal reaches every item: runs of spaces, ";" and links (by their own name) included.
TEST(FTPFileProvider, ListOnlyNamesAreExactAndATreeIsRemovedWhole) {
    WritableServer server;
    // Names with doubled spaces, a trailing space and a ";" are the cases a parser splitting LIST
    // lines on whitespace or separators would get wrong.
    for (const char* name : {"tree/a  b", "tree/x;y", "tree/sub/c   d ", "tree/sub/e"}) server.write(name, "abc");
    // A relative symlink to "a  b". It must be listed as "link", not under its target's name.
    std::filesystem::create_symlink("a  b", server.root() / "tree/link");
    server.start();
    auto p = providerFor("ftp://127.0.0.1:" + std::to_string(server.port()) + "/");
    // Turning off MLSD/MLST support makes every listing below go through LIST, even though this
    // server has MLSD.
    p->setSupportsRFC3659(false);
    auto [files, error] = list(p, "tree");
    ASSERT_FALSE(error) << error->localizedDescription();
    EXPECT_EQ(names(files), (std::vector<std::string>{"a  b", "link", "sub", "x;y"}));
    auto [sub, subError] = list(p, "tree/sub");
    ASSERT_FALSE(subError);
    // The trailing space of "c   d " must survive the parse.
    EXPECT_EQ(names(sub), (std::vector<std::string>{"c   d ", "e"}));
    auto [attr, attrError] = attributes(p, "tree/a  b");
    ASSERT_TRUE(attr) << (attrError ? attrError->localizedDescription() : "no entry");
    EXPECT_EQ(attr->size(), 3);

    const ErrorRef removed = run([&](SimpleCompletionHandler done) { return p->removeItem("tree", done); });
    EXPECT_FALSE(removed) << removed->localizedDescription();
    // symlink_status looks at tree itself without following links, so even a dangling link left
    // behind would count as a failure.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(server.root() / "tree")));
}

TEST(FTPFileProvider, OperationDelegateVetoesWithoutContactingTheServer) {
    // Refuses both starting and continuing, so no operation may reach the network.
    struct Refuse : FileOperationDelegate {
        bool fileProviderShouldStart(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&) override { return false; }
        bool fileProviderShouldProceed(const std::shared_ptr<FileProviderOperations>&, const ErrorRef&, const FileOperationType&) override {
            return false;
        }
    };
    // Nobody listens here: a contact would fail, a veto never gets that far.
    auto p = providerFor("ftp://127.0.0.1:" + std::to_string(ostrane_test::freeLoopbackPort()) + "/");
    auto refuse = std::make_shared<Refuse>();
    p->setFileOperationDelegate(refuse);
    // Atomic because a completion, if one came, could run on another thread.
    std::atomic<bool> called{false};
    // A vetoed operation returns no progress and must never call its completion.
    EXPECT_EQ(p->removeItem("a", [&](ErrorRef) { called = true; }), nullptr);
    EXPECT_EQ(p->create("a", "/", [&](ErrorRef) { called = true; }), nullptr);
    EXPECT_EQ(p->writeContents("a", Data{}, false, true, [&](ErrorRef) { called = true; }), nullptr);
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    EXPECT_FALSE(called);
}

// vsftpd as installed leaves dot files out of LIST: they are still found, as what they are.
TEST(FTPFileProvider, VsftpdThatHidesDotFilesStillDescribesThem) {
    FTPTestServer server(FTPTestServer::Kind::vsftpd);
    server.write(".config", "hidden\n");
    server.write(".cache/inside.txt", "x");
    server.write("shown.txt", "shown");
    std::filesystem::create_directories(server.directory() / "etc");
    // force_dot_files=NO hides dot files from this vsftpd's LIST.
    std::ofstream(server.directory() / "etc" / "vsftpd.local.conf") << "force_dot_files=NO\n";
    server.start();
    // vsftpd serves the machine's paths, so the base URL carries the served folder's absolute
    // path.
    auto p = providerFor("ftp://127.0.0.1:" + std::to_string(server.port()) + server.root().string() + "/",
                         FTPFileProvider::Mode::default_);
    auto [files, error] = list(p, "/");
    ASSERT_FALSE(error) << error->debugDescription();
    // If the server showed dot files, the lookups below would not test anything, so the test stops
    // here.
    ASSERT_EQ(names(files), (std::vector<std::string>{"shown.txt"})) << "the server shows dot files after all";

    auto [file, fileError] = attributes(p, ".config");
    ASSERT_TRUE(file) << (fileError ? fileError->debugDescription() : "");
    EXPECT_FALSE(file->isDirectory());
    // 7 is the length of "hidden\n".
    EXPECT_EQ(file->size(), 7);
    EXPECT_TRUE(file->modifiedDate());
    auto [folder, folderError] = attributes(p, ".cache");
    ASSERT_TRUE(folder) << (folderError ? folderError->debugDescription() : "");
    EXPECT_TRUE(folder->isDirectory());
    // A dot name that really does not exist must still come back as fileDoesNotExist.
    auto [none, missing] = attributes(p, ".nothing");
    EXPECT_FALSE(none);
    EXPECT_TRUE(missing && missing->is(platform::NSURLErrorDomain, URLError::fileDoesNotExist));
}

TEST(FTPFileProvider, ListsAndReadsThroughVsftpdAndTLS) {
    {
        FTPTestServer server(FTPTestServer::Kind::vsftpd);
        server.write("Movies/trailer.mkv", "not a movie\n");
        server.start();
        // vsftpd serves the machine's paths: the base URL names the served folder.
        auto p = providerFor("ftp://127.0.0.1:" + std::to_string(server.port()) + server.root().string() + "/",
                             FTPFileProvider::Mode::active);
        auto [files, error] = list(p, "Movies");
        ASSERT_FALSE(error) << error->debugDescription();
        EXPECT_EQ(names(files), (std::vector<std::string>{"trailer.mkv"}));
        // After the listing, the provider reports that this vsftpd has no MLSD/MLST.
        EXPECT_FALSE(p->supportsRFC3659());
        auto [file, attrError] = attributes(p, "Movies/trailer.mkv");
        ASSERT_TRUE(file) << (attrError ? attrError->debugDescription() : "");
        EXPECT_EQ(file->size(), 12);
        // "not a movie\n" is 12 bytes. Offset 4 with length 5 takes bytes 4 to 8, "a mov".
        EXPECT_EQ(text(read(p, "Movies/trailer.mkv", 4, 5).first), "a mov");
        // A read-only server refuses a folder: an error, not a success.
        EXPECT_TRUE(run([&](SimpleCompletionHandler done) { return p->create("New", "/", done); }));
    }
    {
        FTPTestServer server(FTPTestServer::Kind::pyftpdlibTLS);
        server.write("secret.txt", "over TLS");
        server.start();
        // ftpes with the server's certificate trusted: both the listing and the read must work.
        auto p = providerFor("ftpes://127.0.0.1:" + std::to_string(server.port()) + "/", FTPFileProvider::Mode::default_,
                             server.certificate().string());
        auto [files, error] = list(p, "/");
        ASSERT_FALSE(error) << error->debugDescription();
        EXPECT_EQ(text(read(p, "secret.txt").first), "over TLS");
        // Without the certificate's trust the login never starts.
        auto untrusted = providerFor("ftpes://127.0.0.1:" + std::to_string(server.port()) + "/");
        auto [none, refused] = list(untrusted, "/");
        EXPECT_TRUE(refused && refused->is(platform::NSURLErrorDomain, URLError::serverCertificateUntrusted));
    }
}

namespace {

// The lines of a pyftpdlib log.
std::vector<std::string> logLines(const std::filesystem::path& log) {
    // Read afresh on every call, so repeated calls see lines the server has added since.
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The client end ("127.0.0.1:port") of the connection a pyftpdlib log line tells of.
std::string connectionOf(const std::string& line) {
    const std::string marker = "pyftpdlib:";
    const size_t from = line.find(marker);
    if (from == std::string::npos) return "";
    const size_t start = from + marker.size();
    return line.substr(start, line.find("-[", start) - start);
}

} // namespace

// pyftpdlib has no "SITE CPFR": a copy goes through local files, every download and upload of it
// over one login however many files it holds.
TEST(FTPFileProvider, ACopyThroughLocalFilesLogsInOnceForAllItsFiles) {
    WritableServer server;
    server.write("single.txt", "single");
    server.write("one/f0.txt", "0");
    // Five files of 1 to 5 bytes, so every copy can be checked by content.
    for (int i = 0; i < 5; ++i) server.write("five/f" + std::to_string(i) + ".txt", std::string(i + 1, 'x'));
    server.start();
    auto p = providerFor("ftp://127.0.0.1:" + std::to_string(server.port()) + "/");
    const auto log = server.directory() / "log" / "pyftpdlib.log";
    // Counts " logged in." lines in the whole log. Taking the difference around each copy isolates
    // that copy's logins.
    const auto logins = [&] {
        const auto lines = logLines(log);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" logged in.") != std::string::npos; });
    };
    struct Case {
        const char* name;
        std::string from, to;
        // The files are checked as from + suffix and to + suffix. "" stands for a copy of a single
        // file.
        std::vector<std::string> files;  // below `from` ("" for `from` itself)
    };
    const Case cases[] = {
        {"a file", "single.txt", "single copy.txt", {""}},
        {"a folder of one file", "one", "one copy", {"/f0.txt"}},
        {"a folder of five files", "five", "five copy", {"/f0.txt", "/f1.txt", "/f2.txt", "/f3.txt", "/f4.txt"}},
    };
    std::vector<long> loginsPerCopy;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = logins();
        ASSERT_FALSE(run([&](SimpleCompletionHandler done) { return p->copyItem(c.from, c.to, false, done); }));
        // Compares the copy with its source on disk, file by file.
        for (const auto& f : c.files) EXPECT_EQ(server.contentOf(c.to + f), server.contentOf(c.from + f)) << f;
        // Every transfer of the copy is in the log, each on the connection it went over.
        std::vector<std::string> transfers;
        for (const auto& f : c.files) {
            // The log names absolute paths under the server root. completed=1 picks out finished
            // transfers.
            transfers.push_back(" RETR " + (server.root() / (c.from + f)).string() + " completed=1 ");
            transfers.push_back(" STOR " + (server.root() / (c.to + f)).string() + " completed=1 ");
        }
        std::set<std::string> connections;
        // The log can lag behind the completion, so this polls. connections is cleared on each
        // poll so a retry does not keep entries from an earlier, partial read.
        ASSERT_TRUE(ostrane_test::waitUntil([&] {
            connections.clear();
            size_t seen = 0;
            for (const auto& line : logLines(log))
                for (const auto& transfer : transfers)
                    if (line.find(transfer) != std::string::npos) {
                        ++seen;
                        connections.insert(connectionOf(line));
                    }
            return seen == transfers.size();
        })) << "the log never showed every download and upload";
        // All RETR and STOR lines of one copy must come from a single client connection.
        EXPECT_EQ(connections.size(), 1u) << "downloads and uploads went over more than one login";
        loginsPerCopy.push_back(static_cast<long>(logins() - before));
    }
    // Looking at the source and the destination take logins of their own; the files take none more.
    EXPECT_EQ(loginsPerCopy[1], loginsPerCopy[2]);
}

// A host given with an IPv6 zone: the zone picks the interface, the certificate names the address.
TEST(FTPFileProvider, TLSToAHostWithAnIPv6ZoneChecksTheAddressWithoutIt) {
    ostrane_test::ServerScript server("ftp-pyftpdlib-ipv6-tls.sh");
    server.start();
    // The file is put into the served root only after the script has started the server.
    std::ofstream(server.directory() / "root" / "secret.txt", std::ios::binary) << "over TLS";
    const std::string port = std::to_string(server.port());
    const std::string trust = (server.directory() / "tls" / "cert.pem").string();
    // "%25" is the URL form of "%", so the second host is ::1 with zone "lo". Both forms must pass
    // the certificate check against the same trust file.
    for (const std::string host : {"[::1]", "[::1%25lo]"}) {
        SCOPED_TRACE(host);
        auto p = providerFor("ftpes://" + host + ":" + port + "/", FTPFileProvider::Mode::default_, trust);
        auto [files, error] = list(p, "/");
        ASSERT_FALSE(error) << error->debugDescription();
        EXPECT_EQ(names(files), std::vector<std::string>{"secret.txt"});
        // The data connection is checked against the same name.
        EXPECT_EQ(text(read(p, "secret.txt").first), "over TLS");
    }
    // The certificate is still checked: without its trust the zoned host is refused.
    auto untrusted = providerFor("ftpes://[::1%25lo]:" + port + "/");
    auto [none, refused] = list(untrusted, "/");
    EXPECT_TRUE(refused && refused->is(platform::NSURLErrorDomain, URLError::serverCertificateUntrusted));
}

// Both servers serve names as their bytes. One that is not UTF-8 is listed beside the others, by
// its bytes, and is described, read and downloaded by them where the server takes it back.
TEST(FTPFileProvider, ANameThatIsNotUTF8IsListedWithTheOthers) {
    // The lone 0xE9 byte here is not valid UTF-8.
    const std::string latin1 = "caf\xE9.txt";
    for (const auto kind : {FTPTestServer::Kind::pyftpdlib, FTPTestServer::Kind::vsftpd}) {
        FTPTestServer server(kind);
        SCOPED_TRACE(server.name());
        server.write("Names/" + latin1, "latin-1");
        server.write("Names/plain.txt", "plain");
        server.write("Names/\xC3\xA9t\xC3\xA9.txt", "utf-8");
        server.start();
        // vsftpd serves the machine's paths, pyftpdlib its root.
        const std::string base = kind == FTPTestServer::Kind::vsftpd ? server.root().string() : "";
        auto p = providerFor("ftp://127.0.0.1:" + std::to_string(server.port()) + base + "/");
        auto [files, error] = list(p, "Names");
        ASSERT_FALSE(error) << error->debugDescription();
        // Sorted by std::string, which compares bytes as unsigned. That puts "caf\xE9.txt" first,
        // then "plain.txt", then the name starting with 0xC3, which sorts after 'p'.
        ASSERT_EQ(names(files), (std::vector<std::string>{latin1, "plain.txt", "\xC3\xA9t\xC3\xA9.txt"}));
        for (const auto& f : files) {
            if (f->name() != latin1) continue;
            EXPECT_EQ(f->path(), "/Names/" + latin1);
            EXPECT_EQ(f->size(), 7);
            // In the URL the raw byte appears percent-encoded, as %E9.
            EXPECT_NE(f->url().absoluteString().find("/Names/caf%E9.txt"), std::string::npos) << f->url().absoluteString();
            // Mapping the URL back must give the original bytes, not a decoded or replaced form.
            EXPECT_EQ(p->relativePathOf(f->url()), "Names/" + latin1);
        }
        // pyftpdlib lists such a name but takes none back in a command ("501 can't decode path").
        if (kind == FTPTestServer::Kind::pyftpdlib) continue;
        auto [file, attrError] = attributes(p, "Names/" + latin1);
        ASSERT_TRUE(file) << (attrError ? attrError->debugDescription() : "");
        EXPECT_EQ(file->name(), latin1);
        EXPECT_EQ(file->size(), 7);
        EXPECT_EQ(text(read(p, "Names/" + latin1).first), "latin-1");
        const auto local = std::filesystem::temp_directory_path() / ("ostrane-ftp-" + platform::newUUIDString());
        std::filesystem::create_directories(local);
        EXPECT_FALSE(run([&](SimpleCompletionHandler done) {
            return p->copyItem("Names/" + latin1, URL::fileURLWithPath((local / latin1).string()), done);
        }));
        std::ifstream in(local / latin1, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "latin-1");
        std::filesystem::remove_all(local);
    }
}

// A download cancelled while vsftpd still sends ends once, cancelled, and leaves nothing: the
// server's answer to the broken transfer and the pieces still arriving never meet on one file or
// buffer (run under ThreadSanitizer).
TEST(FTPFileProvider, ACancelledDownloadFromVsftpdLeavesNothing) {
    FTPTestServer server(FTPTestServer::Kind::vsftpd);
    // resize_file grows the empty file to 512 MiB without writing data. That keeps the transfer
    // running when the cancel comes.
    server.write("big.bin", "");
    // Large and sparse: the transfer is still under way when the cancel comes.
    std::filesystem::resize_file(server.root() / "big.bin", 512 * 1024 * 1024);
    server.start();
    auto p = providerFor("ftp://127.0.0.1:" + std::to_string(server.port()) + server.root().string() + "/");
    const auto local = std::filesystem::temp_directory_path() / ("ostrane-ftp-" + platform::newUUIDString());
    std::filesystem::create_directories(local);
    const URL destination = URL::fileURLWithPath((local / "big.bin").string());
    struct Case {
        const char* name;
        std::function<ProgressRef(SimpleCompletionHandler)> operation;
    };
    // The four ways of fetching the file each have to behave the same way when cancelled.
    const Case cases[] = {
        {"download", [&](SimpleCompletionHandler done) { return p->copyItem("big.bin", destination, done); }},
        {"copy through a local file", [&](SimpleCompletionHandler done) { return p->copyItem("big.bin", "copy.bin", false, done); }},
        {"read into memory",
         [&](SimpleCompletionHandler done) {
             // The whole-buffer read is adapted to a simple completion by passing its error on.
             return p->contents("big.bin", 0, -1, [done](std::optional<Data>, ErrorRef e) { done(e); });
         }},
        {"streamed read", [&](SimpleCompletionHandler done) { return p->contents("big.bin", 0, -1, nullptr, [](int64_t, const Data&) {}, done); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto promise = std::make_shared<std::promise<ErrorRef>>();
        auto f = promise->get_future();
        // The same once-only counter as run(): a second completion is counted, not allowed to
        // throw.
        auto progress = c.operation([calls, promise](ErrorRef e) {
            if (calls->fetch_add(1) == 0) promise->set_value(e);
        });
        ASSERT_TRUE(progress);
        // Cancels once bytes have moved or the completion has already come, whichever happens
        // first. becomesReady with a zero wait only checks the future without blocking.
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return progress->fractionCompleted() > 0 || ostrane_test::becomesReady(f, {}); }));
        progress->cancel();
        // The completion must carry an error. A success means the cancel was lost.
        EXPECT_TRUE(waitFor(f)) << "a cancelled transfer succeeded";
        std::this_thread::sleep_for(ostrane_test::quietPeriod);
        EXPECT_EQ(calls->load(), 1);
        // Checks the local scratch folder only; what the server-side copy case leaves on the
        // server is not checked.
        EXPECT_TRUE(std::filesystem::is_empty(local)) << "the cancelled download left a file";
    }
    std::filesystem::remove_all(local);
}
