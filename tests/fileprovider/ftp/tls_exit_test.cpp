// test-labels: unit
// A process that ends while a connection's thread is inside OpenSSL for long (its trust file on a
// slow disk, a machine under load): OpenSSL's clean-up waits for that call to end instead of
// tearing the library down under it.
#include "fileprovider/ftp/FileProviderStreamTask.hpp"
#include "fileprovider/ftp/LoopbackPeer.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

using namespace RiridOzizevud;
namespace fs = std::filesystem;

namespace {

constexpr const char* childVariable = "OSTRANE_TEST_TLS_EXIT_CHILD";

std::atomic<bool> exitBegan{false};
std::atomic<bool> cleanUpBegan{false};

// What every exit does (OpenSSL registers its clean-up with atexit), then a moment in which the
// process still lives, as a host application's teardown takes: the connections' threads run on.
void tearDownCryptoAndLinger() {
    OPENSSL_cleanup();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// The child: a connection's thread loads its trust file from a pipe, and so stays inside OpenSSL
// until the pipe ends.
[[noreturn]] void child(const fs::path& folder) {
    std::atexit(tearDownCryptoAndLinger);
    // A reader that stops early must not end the child through its writer.
    ::signal(SIGPIPE, SIG_IGN);
    OPENSSL_atexit([] { cleanUpBegan.store(true); });
    ostrane_test::TestCertificate certificate;
    std::ifstream in(certificate.cert());
    const std::string pem(std::istreambuf_iterator<char>(in), {});
    const auto pipe = folder / "trust.pem";
    if (::mkfifo(pipe.c_str(), 0600) != 0) std::_Exit(20);

    ostrane_test::LoopbackPeer peer;
    platform::URLSessionConfiguration config;
    config.timeoutIntervalForRequest = ostrane_test::hangLimitSeconds;
    config.tlsCAFile = pipe.string();
    auto task = fpstreamTask(platform::URLSession::make(config), "127.0.0.1", peer.port());
    task->startSecureConnection();
    task->resume();
    if (!peer.accept()) std::_Exit(21);
    // Opening the writing end succeeds once the connection's thread opens the pipe to read it.
    int writer = -1;
    if (!ostrane_test::waitUntil([&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        std::_Exit(22);
    ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) & ~O_NONBLOCK);
    // From the start of the exit on, the thread parses certificate after certificate, inside
    // OpenSSL all along, until a while after the clean-up began (when it rightly waits: 5 s).
    std::thread([writer, pem] {
        while (!exitBegan.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> cleanUp;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            if (!cleanUp && cleanUpBegan.load()) cleanUp = std::chrono::steady_clock::now();
            if (cleanUp && std::chrono::steady_clock::now() - *cleanUp > std::chrono::milliseconds(200)) break;
            if (::write(writer, pem.data(), pem.size()) < 0) break;
        }
        ::close(writer);
    }).detach();
    // Runs first of the exit handlers.
    std::atexit([] { exitBegan.store(true); });
    std::exit(0);
}

TEST(StreamTaskTLSExit, OpenSSLCleanUpWaitsForACallUnderWayHoweverLong) {
    if (const char* folder = std::getenv(childVariable)) child(folder);
    std::string pattern = (fs::temp_directory_path() / "ostrane-tls-exit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string output;
    const int status = ostrane_test::runCommand(
        std::string(childVariable) + "=" + ostrane_test::shellQuote(pattern) + " " + ostrane_test::shellQuote(self) +
            " --gtest_filter=" + ostrane_test::shellQuote(std::string(test->test_suite_name()) + "." + test->name()),
        ostrane_test::commandLimit(), &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
}

}  // namespace
