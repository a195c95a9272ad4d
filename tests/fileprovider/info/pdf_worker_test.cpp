// test-labels: unit media
// Where PDF work runs: in a program of its own, started fresh, never in a copy of this
// multithreaded process (whose other threads may hold locks the copy would wait on for ever).
#include "MediaFixtures.hpp"

#include "fileprovider/info/LocalFileInformationGenerator.hpp"
#include "platform/media/Image.hpp"
#include "platform/media/PDFDocument.hpp"
#include "support/TempFolder.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Generator = RiridOzizevud::LocalFileInformationGenerator;
using platform::Size;
using platform::URL;

// The live children of this process.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (command) state ppid ...: the command may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == ::getpid() && state != "Z") found.push_back(std::stoi(name));
    }
    return found;
}

// What a child runs and which files it holds open, by descriptor; nullopt while it runs this
// program still (between its start and its exec) or once it is gone.
struct Seen {
    fs::path program;
    std::map<int, fs::path> descriptors;
};
std::optional<Seen> lookAt(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    Seen seen;
    seen.program = fs::read_symlink(proc / "exe", error);
    if (error || seen.program == fs::read_symlink("/proc/self/exe", error)) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
        seen.descriptors[std::stoi(entry.path().filename())] = fs::read_symlink(entry.path(), error);
    }
    if (error) return std::nullopt;
    return seen;
}

class PdfWorker : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::writeFile(folder_.path / "doc.pdf", fixtures::pdf({{"Title", "A Title"}}));
        // Forms 30 deep, each drawing the next four times: its drawing goes on until stopped.
        fixtures::writeFile(folder_.path / "nested.pdf", fixtures::nestedFormsPdf(30));
    }
    URL url(const std::string& name) const { return URL::fileURLWithPath((folder_.path / name).string()); }

    testsupport::TempFolder folder_{"ostrane-pdf-worker"};
};

TEST_F(PdfWorker, DrawingRunsInTheWorkerProgramHoldingOnlyTheDocument) {
    const auto saved = platform::PDFDocument::workLimit();
    platform::PDFDocument::setWorkLimit(std::chrono::seconds(2));
    // Open here, and inherited by anything forked or started without closing what it was not given.
    const fs::path decoy = folder_.path / "decoy";
    fixtures::writeFile(decoy, std::string("x"));
    const int decoyDescriptor = ::open(decoy.c_str(), O_RDONLY);
    ASSERT_GE(decoyDescriptor, 0);

    auto drawn = std::async(std::launch::async, [&] { return Generator::thumbnail(url("nested.pdf"), Size{64, 64}); });
    std::optional<Seen> worker;
    ostrane_test::waitUntil([&] {
        for (const pid_t pid : children()) {
            if (!worker) worker = lookAt(pid);
        }
        return worker || drawn.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    EXPECT_EQ(drawn.get(), nullptr);
    ::close(decoyDescriptor);
    platform::PDFDocument::setWorkLimit(saved);

    ASSERT_TRUE(worker) << "no child ran another program";
    EXPECT_EQ(worker->program.filename(), "ostrane-pdf-worker");
    EXPECT_EQ(worker->descriptors[3], fs::canonical(folder_.path / "nested.pdf"));
    EXPECT_EQ(worker->descriptors[4].string().rfind("pipe:", 0), 0u) << worker->descriptors[4];
    // Beside those, only what the worker opens itself (poppler may read its configuration).
    for (const auto& [number, target] : worker->descriptors) EXPECT_NE(target, fs::canonical(decoy)) << number;
}

// Threads that allocate and format text all the time hold the allocator's and the locale's locks
// at any moment; a copy of the process made then would find them held for ever.
TEST_F(PdfWorker, ThumbnailsAndPropertiesBesideThreadsThatAllocate) {
    struct Busy {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        ~Busy() {
            stop = true;
            for (auto& thread : threads) thread.join();
        }
    } busy;
    for (int t = 0; t < 4; ++t) {
        busy.threads.emplace_back([&stop = busy.stop, t] {
            std::vector<std::unique_ptr<char[]>> held(64);
            for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                held[i % held.size()].reset(new char[16 + (i * 7919 + t) % 8192]);
                std::ostringstream text;
                text << i * 0.5 << ' ' << t;
                if (i % 64 == 0) std::free(std::malloc(1 << 20));
            }
        });
    }
    const std::string bytes = fixtures::pdf({{"Title", "In memory"}}, 200, 100);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const auto page = Generator::thumbnail(url("doc.pdf"), Size{64, 64});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->size(), (Size{49, 64}));
        EXPECT_EQ(page->pixel(5, 5), (std::array<uint8_t, 4>{0, 0, 0, 255}));
        const auto properties = Generator::properties(url("doc.pdf"));
        EXPECT_EQ(properties.prop.count("Pages"), 1u);
        // A document given as bytes reaches the worker as well.
        const auto document = platform::PDFDocument::make(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        ASSERT_TRUE(document);
        EXPECT_EQ(document->infoString("Title"), "In memory");
        const auto drawn = document->render(0, 0.5, 100, 50);
        ASSERT_TRUE(drawn);
        EXPECT_EQ(drawn->pixel(10, 10), (std::array<uint8_t, 4>{0, 0, 0, 255}));
        EXPECT_EQ(drawn->pixel(90, 40), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    }
}

} // namespace
