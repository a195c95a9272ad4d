// test-labels: webdav http
// Real transfers of the HTTP provider base against Apache mod_dav with Digest authentication.
#include "fileprovider/core/test_http_provider.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "support/ServerScript.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace fptest;
using ostrane_test::ServerScript;
using platform::Data;

namespace {

const char* kUser = "ostranedav";
const char* kPassword = "Ostrane-Dav-Test-1";

// Builds test content of the given size whose byte sequence does not repeat over a short period,
// so data from a wrong offset fails the comparison.
std::string numbered(size_t size) {
    std::string s(size, '\0');
    // Byte i is (i*31 + i/4093) & 0xff. The i/4093 term grows by one every 4093 bytes, so the
    // pattern does not repeat every 256 bytes. Bytes 0 and 1 are 0 and 31.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
    return s;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing or unreadable file yields an empty string rather than an error.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
    // Parent folders are created first, so nested paths under the server root can be written
    // directly.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Names a server and a URL must carry intact.
const std::vector<std::string> kHostileNames = {"a file #1?.bin", "100% \"quoted\" 'name'.txt", "Ünïcödé – 日本.txt"};

// One server serves every test in the suite. Its files are laid out once before it starts, so
// tests share big.bin and the named files and must not change them.
class ApacheDAVTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<ServerScript> server;
    static inline std::string big;

    static void SetUpTestSuite() {
        server = std::make_unique<ServerScript>("apache-dav.sh");
        // 5 MiB plus 123 bytes, which is 5,243,003 bytes.
        big = numbered(5 * 1024 * 1024 + 123);
        const auto root = server->directory() / "dav";
        writeFile(root / "media" / "big.bin", big);
        for (const auto& name : kHostileNames) writeFile(root / "media" / name, "content of " + name);
        std::filesystem::create_directories(root / "uploads");
        // The server starts only after its content is in place.
        server->start();
    }
    static void TearDownTestSuite() {
        // server may already be null if setup failed partway.
        if (server) server->stop();
        server.reset();
    }

    std::filesystem::path root() const { return server->directory() / "dav"; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/"; }
    // Each call makes a fresh provider, so no Digest state carries over between providers.
    std::shared_ptr<TestHTTPProvider> provider(const std::string& password = kPassword) const {
        return TestHTTPProvider::make(base(), platform::URLCredential(kUser, password));
    }

    size_t unauthorizedAnswers() const {
        // Reads the server's whole access log, so the count is cumulative across tests, and tests
        // compare differences rather than absolute values.
        std::istringstream log(readFile(server->directory() / "log" / "access.log"));
        size_t n = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find("\" 401 ") != std::string::npos) ++n;
        return n;
    }

    std::filesystem::path scratch() const {
        // The process id keeps concurrent test processes from sharing a folder.
        auto p = std::filesystem::temp_directory_path() / ("apache-dav-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p;
    }
};

}  // namespace

TEST_F(ApacheDAVTest, DownloadsWholeFilesWithAnyName) {
    auto p = provider();
    const auto dir = scratch();
    Awaited<ErrorRef> done;
    const auto target = dir / "big copy.bin";
    // Removing the target first means a file left over from an earlier run cannot satisfy the
    // comparison.
    std::filesystem::remove(target);
    auto progress = p->copyItem("/media/big.bin", platform::URL::fileURLWithPath(target.string()), done.handler());
    ASSERT_TRUE(progress);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(std::get<0>(done.result()), nullptr);
    EXPECT_TRUE(readFile(target) == big);
    // The download's progress counts bytes, so when it finishes it equals the file size.
    EXPECT_EQ(progress->completedUnitCount(), static_cast<int64_t>(big.size()));

    for (const auto& name : kHostileNames) {
        SCOPED_TRACE(name);
        Awaited<std::optional<Data>, ErrorRef> read;
        p->contents("/media/" + name, read.handler());
        ASSERT_TRUE(read.wait());
        const auto [data, error] = read.result();
        EXPECT_EQ(error, nullptr);
        ASSERT_TRUE(data);
        EXPECT_EQ(std::string(data->begin(), data->end()), "content of " + name);
    }
    std::filesystem::remove_all(dir);
}

TEST_F(ApacheDAVTest, UploadsFromMemoryAndFromFiles) {
    auto p = provider();
    const auto dir = scratch();
    const std::string content = numbered(3 * 1024 * 1024);
    writeFile(dir / "local.bin", content);

    Awaited<ErrorRef> fromFile;
    // overwrite is true, so the upload also succeeds when the file exists from an earlier run.
    ASSERT_TRUE(p->copyItem(platform::URL::fileURLWithPath((dir / "local.bin").string()), "/uploads/from file.bin", true,
                            fromFile.handler()));
    ASSERT_TRUE(fromFile.wait());
    EXPECT_EQ(std::get<0>(fromFile.result()), nullptr);
    EXPECT_TRUE(readFile(root() / "uploads" / "from file.bin") == content);

    for (const auto& name : kHostileNames) {
        SCOPED_TRACE(name);
        Awaited<ErrorRef> written;
        // Each file's content is its own name, which the server-side read below compares against.
        p->writeContents("/uploads/" + name, Data(name.begin(), name.end()), false, true, written.handler());
        ASSERT_TRUE(written.wait());
        EXPECT_EQ(std::get<0>(written.result()), nullptr);
        EXPECT_EQ(readFile(root() / "uploads" / name), name);
    }

    // Into a folder that does not exist: Apache's 409 is the provider's error.
    Awaited<ErrorRef> orphan;
    p->writeContents("/no/such/folder/x.txt", Data{'x'}, false, true, orphan.handler());
    ASSERT_TRUE(orphan.wait());
    // The error must be the HTTP error type carrying the server's status code.
    auto e = std::dynamic_pointer_cast<const TestHTTPError>(std::get<0>(orphan.result()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->statusCode(), 409);
    std::filesystem::remove_all(dir);
}

TEST_F(ApacheDAVTest, RangedAndStreamedReads) {
    auto p = provider();
    struct Case {
        int64_t offset, length;
    };
    // Cases cover the start, a middle span, the last 10 bytes with length -1 meaning "to the end",
    // and a single byte.
    for (const Case c : {Case{0, 100}, Case{1000, 65536}, Case{static_cast<int64_t>(big.size()) - 10, -1}, Case{4096, 1}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        Awaited<std::optional<Data>, ErrorRef> read;
        p->contents("/media/big.bin", c.offset, c.length, read.handler());
        ASSERT_TRUE(read.wait());
        const auto [data, error] = read.result();
        EXPECT_EQ(error, nullptr);
        ASSERT_TRUE(data);
        // A negative length maps to npos. For offset size - 10, which is 5,242,993, the expected
        // data is the final 10 bytes.
        const std::string expected = big.substr(static_cast<size_t>(c.offset), c.length < 0 ? std::string::npos : static_cast<size_t>(c.length));
        EXPECT_TRUE(std::string(data->begin(), data->end()) == expected);
    }

    std::mutex m;
    std::string got;
    // Each streamed piece must start where the previous one ended, beginning at the requested
    // offset.
    int64_t next = 2'000'000;
    bool inOrder = true;
    Awaited<ErrorRef> streamed;
    p->contents(
        "/media/big.bin", 2'000'000, 1'500'000, nullptr,
        [&](int64_t position, const Data& piece) {
            // The piece handler can run on another thread than the test, so shared state is
            // locked.
            std::lock_guard lock(m);
            inOrder = inOrder && position == next;
            next += static_cast<int64_t>(piece.size());
            got.append(piece.begin(), piece.end());
        },
        streamed.handler());
    ASSERT_TRUE(streamed.wait());
    EXPECT_EQ(std::get<0>(streamed.result()), nullptr);
    std::lock_guard lock(m);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(got == big.substr(2'000'000, 1'500'000));
}

TEST_F(ApacheDAVTest, DigestLoginIsReusedAndAWrongPasswordFails) {
    auto p = provider();
    Awaited<std::optional<Data>, ErrorRef> first;
    p->contents("/media/big.bin", 0, 10, first.handler());
    ASSERT_TRUE(first.wait());
    ASSERT_EQ(std::get<1>(first.result()), nullptr);
    // The first request pays the Digest challenge; later ones must add no further 401 lines to the
    // log.
    const size_t afterFirst = unauthorizedAnswers();
    for (int i = 0; i < 5; ++i) {
        Awaited<std::optional<Data>, ErrorRef> again;
        p->contents("/media/big.bin", i * 10, 10, again.handler());
        ASSERT_TRUE(again.wait());
        EXPECT_EQ(std::get<1>(again.result()), nullptr);
    }
    EXPECT_EQ(unauthorizedAnswers(), afterFirst) << "later requests should answer the kept nonce at once";

    // A new provider, so it has no kept login to fall back on.
    auto wrong = provider("not the password");
    Awaited<std::optional<Data>, ErrorRef> refused;
    wrong->contents("/media/big.bin", 0, 10, refused.handler());
    ASSERT_TRUE(refused.wait());
    auto e = std::dynamic_pointer_cast<const TestHTTPError>(std::get<1>(refused.result()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->statusCode(), 401);
    // A refused read must deliver no data along with the error.
    EXPECT_FALSE(std::get<0>(refused.result()));
}

// A fresh provider's first upload meets Digest's challenge: the progress runs only forward, and
// reads all of the file only once Apache has all of it.
TEST_F(ApacheDAVTest, UploadProgressNeverRunsBackNorFinishesEarly) {
    auto p = provider();
    auto reports = std::make_shared<RecordingProviderDelegate>();
    p->setDelegate(reports);
    const std::string content = numbered(4 * 1024 * 1024);
    const auto stored = root() / "uploads" / "progress.bin";
    std::filesystem::remove(stored);

    std::mutex m;
    std::vector<int64_t> counts;
    bool finishedEarly = false;
    Awaited<ErrorRef> written;
    auto progress = p->writeContents("/uploads/progress.bin", Data(content.begin(), content.end()), false, true,
                                     written.handler());
    ASSERT_TRUE(progress);
    // Read once, before any upload progress could change it, for the checks in the observer.
    const int64_t total = progress->totalUnitCount();
    progress->addObserver([&](platform::Progress& pr, platform::Progress::Property changed) {
        if (changed != platform::Progress::Property::completedUnitCount) return;
        const int64_t n = pr.completedUnitCount();
        // Apache puts the file in place before it answers: "all" before then came too soon.
        const bool early = n >= total && !(std::filesystem::exists(stored) && readFile(stored) == content);
        std::lock_guard lock(m);
        counts.push_back(n);
        finishedEarly = finishedEarly || early;
    });
    ASSERT_TRUE(written.wait());
    ASSERT_EQ(std::get<0>(written.result()), nullptr);
    EXPECT_TRUE(readFile(stored) == content);
    EXPECT_EQ(total, static_cast<int64_t>(content.size()));
    EXPECT_EQ(progress->completedUnitCount(), total);
    EXPECT_TRUE(progress->isFinished());

    std::lock_guard lock(m);
    EXPECT_FALSE(finishedEarly) << "the progress read finished before the server had the file";
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << "the progress ran back";
    // Running an empty block synchronously on the main queue makes any delegate reports already
    // queued there get delivered before the fractions are read.
    platform::DispatchQueue::main()->sync([] {});
    std::lock_guard reported(reports->mutex);
    EXPECT_TRUE(std::is_sorted(reports->fractions.begin(), reports->fractions.end())) << "the reported fraction ran back";
    EXPECT_FALSE(reports->fractions.empty());
    // No reported fraction may pass one.
    for (float f : reports->fractions) EXPECT_LE(f, 1.0f);
}
