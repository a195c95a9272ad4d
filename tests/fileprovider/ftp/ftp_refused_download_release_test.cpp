// test-labels: unit tsan
// A refused download is reported without waiting for its local file to be freed. Freeing a file
// whose pages the system is still writing out waits for the disk, for seconds when the disk is
// busy; the report must not wait with it. This program stands in for such a disk: while the gate
// is armed, the call that frees a file of the test's folder (the last close of a file without a
// name, or the removal of a name that no descriptor holds) waits until the test opens the gate.
#include "fileprovider/ftp/FTPFileProvider.hpp"
#include "fileprovider/ftp/FileProviderFTPError.hpp"
#include "fileprovider/ftp/ScriptedFTPServer.hpp"
#include "platform/fs/FilePlacement.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>

using namespace RiridOzizevud;
using ostrane_test::ScriptedServer;
using platform::ErrorRef;
using platform::URL;

namespace {

class DiskGate {
public:
    static DiskGate& shared() {
        static auto* gate = new DiskGate;  // closes may still come while the process ends
        return *gate;
    }
    void arm(const std::string& folder) {
        {
            std::lock_guard lock(mutex_);
            folder_ = folder;
            open_ = false;
            held_ = passed_ = 0;
        }
        armed_ = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void disarm() {
        armed_ = false;
        open();
        std::lock_guard lock(mutex_);
        folder_.clear();
    }
    /// How many frees waited at the gate, and how many of them went through.
    int held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    int passed() {
        std::lock_guard lock(mutex_);
        return passed_;
    }

    /// Holds a close of `fd` that would free a file of the folder.
    void beforeClose(int fd) {
        if (!armed_ || inside_) return;
        Inside guard;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) return;
        if (!inFolder(descriptorPath(fd)) || heldElsewhere(st, fd)) return;
        wait();
    }
    /// Holds a removal of `path` that would free a file of the folder.
    void beforeRemove(const char* path) {
        if (!armed_ || inside_ || !path) return;
        Inside guard;
        struct stat st {};
        if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
        const std::string absolute = std::filesystem::absolute(path).string();
        if (!inFolder(absolute) || heldElsewhere(st, -1)) return;
        wait();
    }

private:
    // The gate's own look around (the descriptors listed) must not come back to it.
    static thread_local bool inside_;
    struct Inside {
        Inside() { inside_ = true; }
        ~Inside() { inside_ = false; }
    };

    static std::string descriptorPath(int fd) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    bool inFolder(const std::string& path) {
        std::lock_guard lock(mutex_);
        return !folder_.empty() && path.rfind(folder_ + "/", 0) == 0;
    }
    // Whether a descriptor of this process other than `except` keeps the file. Looked at through
    // their names in /proc, not used: other threads' descriptors are theirs.
    static bool heldElsewhere(const struct stat& file, int except) {
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir) return false;
        const int listing = ::dirfd(dir);
        bool held = false;
        while (const dirent* entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || fd == except || fd == listing) continue;
            struct stat st {};
            const std::string name = std::string("/proc/self/fd/") + entry->d_name;
            if (::stat(name.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) held = true;
        }
        ::closedir(dir);
        return held;
    }
    void wait() {
        std::unique_lock lock(mutex_);
        ++held_;
        // Bounded, so a run whose report never comes still ends.
        changed_.wait_for(lock, ostrane_test::hangLimit, [&] { return open_; });
        ++passed_;
    }

    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string folder_;
    bool open_ = true;
    int held_ = 0;
    int passed_ = 0;
};

thread_local bool DiskGate::inside_ = false;

// The call this program stands in front of: the C library's, or a sanitizer's in front of that.
template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    DiskGate::shared().beforeClose(fd);
    return real(fd);
}

extern "C" int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    DiskGate::shared().beforeRemove(path);
    return real(path);
}

extern "C" int remove(const char* path) {
    static const auto real = next<int (*)(const char*)>("remove");
    DiskGate::shared().beforeRemove(path);
    return real(path);
}

TEST(FTPRefusedDownload, IsReportedWithoutWaitingForItsFileToBeFreed) {
    const auto folder = std::filesystem::temp_directory_path() / ("ostrane-ftp-release-" + std::to_string(::getpid()));
    // The copy's local file goes into the temporary folder: the test's folder for the while, set
    // before any connection's thread runs.
    const char* const previousTemporaries = std::getenv("TMPDIR");
    const std::string keptTemporaries = previousTemporaries ? previousTemporaries : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    struct Case {
        const char* name;
        bool namedTemporaries;
        std::function<ProgressRef(FTPFileProvider&, SimpleCompletionHandler)> operation;
    };
    const URL destination = URL::fileURLWithPath((folder / "down.bin").string());
    const Case cases[] = {
        {"download into a file without a name", false,
         [&](FTPFileProvider& p, SimpleCompletionHandler done) { return p.copyItem("a.bin", destination, done); }},
        {"download into a named temporary", true,
         [&](FTPFileProvider& p, SimpleCompletionHandler done) { return p.copyItem("a.bin", destination, done); }},
        {"copy through a local file", false,
         [&](FTPFileProvider& p, SimpleCompletionHandler done) { return p.copyItem("a.bin", "b.bin", false, done); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        platform::detail::useNamedTemporaries(c.namedTemporaries);
        ScriptedServer server([](ScriptedServer& s, const std::string& c) { ostrane_test::refuseWhilePouring(s, c, 8); });
        auto p = FTPFileProvider::make(*URL::parse("ftp://127.0.0.1:" + std::to_string(server.port()) + "/"),
                                       FTPFileProvider::Mode::passive, platform::URLCredential("ann", "secret"), nullptr);
        platform::URLSessionConfiguration config;
        config.timeoutIntervalForRequest = ostrane_test::hangLimitSeconds;
        config.timeoutIntervalForResource = ostrane_test::hangLimitSeconds;
        p->setSession(platform::URLSession::make(config));

        auto& gate = DiskGate::shared();
        gate.arm(folder.string());
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto promise = std::make_shared<std::promise<ErrorRef>>();
        auto f = promise->get_future();
        ASSERT_TRUE(c.operation(*p, [calls, promise](ErrorRef e) {
            if (calls->fetch_add(1) == 0) promise->set_value(e);
        }));
        // The disk stays busy until the report is in.
        const bool reported = ostrane_test::becomesReady(f);
        // Nothing of the file is left to see when the refusal is told, though freeing it still waits.
        const bool nothingLeft = std::filesystem::is_empty(folder);
        gate.open();
        EXPECT_TRUE(reported) << "the refusal was reported only once the file was freed";
        if (reported) {
            const ErrorRef error = f.get();
            EXPECT_EQ(ostrane_test::replyCodeOf(error), 451) << (error ? error->localizedDescription() : "no error");
        }
        EXPECT_TRUE(nothingLeft) << "the refused download left a file";
        EXPECT_TRUE(ostrane_test::waitUntil([&] { return gate.held() > 0 && gate.passed() == gate.held(); }))
            << "the file was never freed";
        EXPECT_EQ(calls->load(), 1);
        gate.disarm();
    }
    platform::detail::useNamedTemporaries(false);
    if (previousTemporaries)
        ::setenv("TMPDIR", keptTemporaries.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    std::filesystem::remove_all(folder);
}
