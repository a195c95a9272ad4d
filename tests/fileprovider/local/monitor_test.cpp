// test-labels: unit local tsan
#include "local_fixture.hpp"

#include "platform/dispatch/MainQueue.hpp"
#include "platform/fs/FileSystemEventSource.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace localtest;

namespace {

class LocalMonitorTest : public LocalProviderTest {
protected:
    struct Recorder {
        Calls<std::chrono::steady_clock::time_point> calls;
        std::atomic<bool> offMain{false};
    };

    std::shared_ptr<Recorder> watch(const std::string& path) {
        auto recorder = std::make_shared<Recorder>();
        provider->registerNotifcation(path, [recorder] {
            if (!platform::MainQueue::isMainThread()) recorder->offMain = true;
            recorder->calls.add(std::chrono::steady_clock::now());
        });
        return recorder;
    }

    /// A monitor drops changes within 0.2 s of the last change it passed on, by the clock: here
    /// the time itself is what the test waits for.
    static void passDeadTime() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    static double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
};

// Long enough for a burst to be passed on: a call that should not come would come within it.
constexpr auto burstWatch = std::chrono::milliseconds(800);

} // namespace

TEST_F(LocalMonitorTest, BurstInAFolderGivesOneDelayedCallOnTheMainQueue) {
    fs::create_directories(base / "watched dir");
    auto recorder = watch("watched dir");
    ASSERT_TRUE(provider->isRegisteredForNotification("watched dir"));

    // Two changes before the first is passed on are one burst. A machine too slow to make the
    // second change within the burst's 0.25 s tries again.
    size_t calls = 0;
    bool oneBurst = false;
    for (int attempt = 0; attempt < 5 && !oneBurst; ++attempt) {
        if (attempt > 0) passDeadTime();
        calls = recorder->calls.count();
        const auto first = std::chrono::steady_clock::now();
        writeFile(base / "watched dir" / ("one " + std::to_string(attempt)), "1");
        writeFile(base / "watched dir" / ("two " + std::to_string(attempt)), "2");
        oneBurst = recorder->calls.count() == calls;
        ASSERT_TRUE(recorder->calls.waitFor(calls + 1));
        EXPECT_GE(seconds(recorder->calls.values().at(calls) - first), 0.24);
    }
    ASSERT_TRUE(oneBurst);
    EXPECT_FALSE(recorder->calls.waitFor(calls + 2, burstWatch))
        << "the second change belongs to the same burst";
    EXPECT_FALSE(recorder->offMain);

    // A later change is another burst.
    writeFile(base / "watched dir" / "three", "3");
    EXPECT_TRUE(recorder->calls.waitFor(calls + 2));
}

TEST_F(LocalMonitorTest, AChangeRightAfterRegistrationIsPassedOn) {
    // A host registers and then writes at once: nothing came before to merge the change into.
    fs::create_directories(base / "fresh dir");
    writeFile(base / "fresh file", "1");
    auto folder = std::make_shared<Calls<int>>();
    auto file = std::make_shared<Calls<int>>();
    provider->registerNotifcation("fresh dir", [folder] { folder->add(1); });
    provider->registerNotifcation("fresh file", [file] { file->add(1); });
    writeFile(base / "fresh dir" / "new", "1");
    ::chmod((base / "fresh file").c_str(), 0600);
    EXPECT_TRUE(folder->waitFor(1));
    EXPECT_TRUE(file->waitFor(1));
}

TEST_F(LocalMonitorTest, FolderReportsEntriesNotTheirContents) {
    writeFile(base / "dir" / "existing", "1");
    auto recorder = watch("dir");
    writeFile(base / "dir" / "existing", "changed content");
    EXPECT_FALSE(recorder->calls.waitFor(1, burstWatch)) << "a child's content is no change of the folder";
    fs::rename(base / "dir" / "existing", base / "dir" / "renamed");
    EXPECT_TRUE(recorder->calls.waitFor(1));
}

TEST_F(LocalMonitorTest, NamesThatAreNotUTF8AreWatchedByTheirBytes) {
    const std::string folder = "dossier \xFF";
    const std::string file = "\xE9t\xE9.txt";
    writeFile(base / folder / file, "1");
    auto inFolder = watch(folder);
    auto onFile = watch(folder + "/" + file);
    writeFile(base / folder / file, "changed");
    EXPECT_TRUE(onFile->calls.waitFor(1));
    writeFile(base / folder / "n\xE9" "e", "new");
    EXPECT_TRUE(inFolder->calls.waitFor(1));
}

TEST_F(LocalMonitorTest, FileReportsAttributesAndDeletion) {
    writeFile(base / "file.txt", "1");
    auto recorder = watch("file.txt");
    ::chmod((base / "file.txt").c_str(), 0600);
    ASSERT_TRUE(recorder->calls.waitFor(1));
    passDeadTime();
    fs::remove(base / "file.txt");
    EXPECT_TRUE(recorder->calls.waitFor(2));
}

TEST_F(LocalMonitorTest, RegistrationBookkeeping) {
    EXPECT_FALSE(provider->isRegisteredForNotification("missing"));
    provider->registerNotifcation("missing", [] {});
    EXPECT_FALSE(provider->isRegisteredForNotification("missing"));
    EXPECT_TRUE(provider->monitors().empty());

    fs::create_directories(base / "a b");
    provider->registerNotifcation("a b", [] {});
    provider->registerNotifcation("a b", [] {});
    EXPECT_EQ(provider->monitors().size(), 1u);
    EXPECT_TRUE(provider->isRegisteredForNotification("/a b/"));

    // A leading "/" names the same folder when unregistering too, and registering it again replaces.
    provider->registerNotifcation("/a b", [] {});
    EXPECT_EQ(provider->monitors().size(), 1u);
    provider->unregisterNotifcation("/a b");
    EXPECT_FALSE(provider->isRegisteredForNotification("a b"));
    EXPECT_TRUE(provider->monitors().empty());
}

TEST_F(LocalMonitorTest, UnregisteredAndStoppedMonitorsStaySilent) {
    fs::create_directories(base / "d");
    auto recorder = watch("d");
    provider->unregisterNotifcation("d");
    writeFile(base / "d" / "x", "1");
    EXPECT_FALSE(recorder->calls.waitFor(1, burstWatch));

    auto monitor = LocalFileMonitor::make(provider->url("d"), [recorder] { recorder->calls.add({}); });
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->state());
    monitor->stop();
    EXPECT_FALSE(monitor->state());
    passDeadTime();
    writeFile(base / "d" / "y", "1");
    EXPECT_FALSE(recorder->calls.waitFor(1, burstWatch));
    // Starting again passes on what happened while stopped, once.
    monitor->start();
    EXPECT_TRUE(recorder->calls.waitFor(1));
}

TEST_F(LocalMonitorTest, ReleasingTheProviderEndsItsMonitors) {
    fs::create_directories(base / "d");
    auto recorder = watch("d");
    auto monitor = provider->monitors().at(0);
    provider.reset();
    EXPECT_FALSE(monitor->state());
    writeFile(base / "d" / "x", "1");
    EXPECT_FALSE(recorder->calls.waitFor(1, burstWatch));
}

TEST_F(LocalMonitorTest, ManyMonitorsAndSharedItems) {
    // More folders than the system's default count of inotify instances per user.
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) fs::create_directories(base / ("d" + std::to_string(i)));
    for (int i = 0; i < count; ++i) provider->registerNotifcation("d" + std::to_string(i), [] {});
    for (int i = 0; i < count; ++i) EXPECT_TRUE(provider->isRegisteredForNotification("d" + std::to_string(i))) << i;

    // Two providers watching one folder both hear of it; one leaving does not silence the other.
    auto other = LocalFileProvider::make(platform::URL::fileURLWithPath(base.string(), true));
    auto mine = watch("d7");
    auto theirs = std::make_shared<Recorder>();
    other->registerNotifcation("d7", [theirs] { theirs->calls.add(std::chrono::steady_clock::now()); });
    passDeadTime();
    writeFile(base / "d7" / "x", "1");
    EXPECT_TRUE(mine->calls.waitFor(1));
    EXPECT_TRUE(theirs->calls.waitFor(1));

    provider->unregisterNotifcation("d7");
    passDeadTime();
    writeFile(base / "d7" / "y", "1");
    EXPECT_TRUE(theirs->calls.waitFor(2));
    EXPECT_EQ(mine->calls.count(), 1u);
}

TEST_F(LocalMonitorTest, AChangeLostWhenTheSharedQueueRunsOverIsStillReported) {
    // Every monitor of the process shares one kernel queue of this many events.
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limitFile >> limit) || limit <= 0 || limit > (1 << 20))
        GTEST_SKIP() << "the kernel's queue size is unknown or too large to fill";
    fs::create_directories(base / "storm");
    fs::create_directories(base / "quiet");
    fs::create_directories(base / "still");
    auto storm = watch("storm");
    auto quiet = watch("quiet");
    auto still = watch("still");
    {
        // The process reads no event meanwhile, as when it is busy: the storm fills the queue,
        // twice over, so the quiet folder's change comes after the kernel began dropping events.
        platform::FileSystemEventSource::ReadingHold hold;
        for (long i = 0; i < limit; ++i) {
            const fs::path f = base / "storm" / ("f" + std::to_string(i));
            const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
            ASSERT_EQ(::unlink(f.c_str()), 0);
        }
        writeFile(base / "quiet" / "changed", "1");
        EXPECT_FALSE(quiet->calls.waitFor(1, burstWatch)) << "no event is read while the reading is held";
    }
    EXPECT_TRUE(quiet->calls.waitFor(1));
    EXPECT_TRUE(storm->calls.waitFor(1));
    // A folder that did not change may have: it hears of the overflow too, once.
    EXPECT_TRUE(still->calls.waitFor(1));
    EXPECT_FALSE(still->calls.waitFor(2, burstWatch));
    EXPECT_FALSE(quiet->offMain);
}