#pragma once
// The tests of the client behaviour suite (see ClientBehaviour.hpp); include in one file per program.
#include "support/ClientBehaviour.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <ctime>
#include <thread>

namespace ostrane_test {
namespace behaviour {

using namespace Ostrane;

inline std::shared_ptr<OstranePathComponent> childNamed(const OstranePathComponent::Contents& contents,
                                                        const std::string& name) {
    for (const auto& c : contents) {
        if (c->name() == name) return c;
    }
    return nullptr;
}

inline std::string readLocal(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace behaviour

TEST_P(ClientBehaviour, LogsInAndListsTheTreeSortedWithoutHiddenEntries) {
    using namespace ostrane_test::behaviour;
    auto client = newClient();
    login(client);
    EXPECT_TRUE(client->isConnected());

    auto root = client->baseDirItem();
    const auto [contents, error] = list(client, root);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(contents);
    std::vector<std::string> names;
    for (const auto& c : *contents) names.push_back(c->name());
    if (!server().listsInServerOrder()) {
        EXPECT_TRUE(std::is_sorted(contents->begin(), contents->end(),
                                   [](const auto& a, const auto& b) { return *a < *b; }));
    }
    for (const auto& name : names) EXPECT_NE(name.front(), '.') << name;

    auto movies = childNamed(*contents, "Movies");
    ASSERT_NE(movies, nullptr);
    EXPECT_EQ(movies->type(), OstraneFileType::directory);
    EXPECT_FALSE(movies->contents()) << "a child directory is not listed yet";
    auto notes = std::dynamic_pointer_cast<OstraneFile>(childNamed(*contents, "notes.txt"));
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->size(), static_cast<std::int64_t>(contentOf("notes.txt").size()));
    EXPECT_NE(childNamed(*contents, "Empty"), nullptr);

    auto [inMovies, moviesError] = list(client, movies);
    ASSERT_FALSE(moviesError);
    ASSERT_TRUE(inMovies);
    if (server().listsInServerOrder()) {
        std::stable_sort(inMovies->begin(), inMovies->end(), [](const auto& a, const auto& b) { return *a < *b; });
    }
    ASSERT_EQ(inMovies->size(), 2u);
    EXPECT_EQ((*inMovies)[0]->name(), "a.mkv");
    EXPECT_EQ((*inMovies)[0]->path(), movies->path() + "/a.mkv");
    EXPECT_EQ((*inMovies)[1]->name(), "b.mkv");

    // Listed once, kept: a file added on the server afterwards shows only in a new directory object.
    std::ofstream(server().contentRoot() / "Movies" / "later.mkv") << "later";
    const auto [again, againError] = list(client, movies);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2u);
    std::filesystem::remove(server().contentRoot() / "Movies" / "later.mkv");

    // A file is not a directory: no list and no error.
    const auto [ofFile, ofFileError] = list(client, notes);
    EXPECT_FALSE(ofFile);
    EXPECT_FALSE(ofFileError);
}

TEST_P(ClientBehaviour, ListsNamesOfFilesOnly) {
    using namespace ostrane_test::behaviour;
    auto client = newClient();
    login(client);
    const auto [list, error] = names(client, remote("Movies"));
    ASSERT_FALSE(error);
    ASSERT_TRUE(list);
    EXPECT_EQ(std::set<std::string>(list->begin(), list->end()), (std::set<std::string>{"a.mkv", "b.mkv"}));
    const auto [top, topError] = names(client, server().remoteRoot());
    ASSERT_TRUE(top);
    for (const auto& name : *top) {
        EXPECT_NE(name, "Movies");
        if (!server().namesShowHidden()) {
            EXPECT_NE(name.front(), '.');
        }
    }
    const auto [missing, missingError] = names(client, remote("no such folder"));
    EXPECT_TRUE(missingError);
    EXPECT_TRUE(!missing || missing->empty());
}

TEST_P(ClientBehaviour, HostileNamesListOpenReadAndDownload) {
    using namespace ostrane_test::behaviour;
    auto client = newClient();
    login(client);
    auto root = client->baseDirItem();
    const auto [top, topError] = list(client, root);
    ASSERT_TRUE(top);
    auto folder = childNamed(*top, "hostile names");
    ASSERT_NE(folder, nullptr);
    const auto [contents, error] = list(client, folder);
    ASSERT_FALSE(error);
    ASSERT_TRUE(contents);
    std::set<std::string> listed;
    for (const auto& c : *contents) listed.insert(c->name());

    for (const auto& name : hostileNames(server())) {
        SCOPED_TRACE(name);
        if (name.front() == '.') {
            EXPECT_FALSE(listed.count(name)) << "hidden entries are not listed";
        } else if (!isUTF8Name(name) && !server().listsNamesThatAreNotUTF8()) {
            EXPECT_FALSE(listed.count(name));
        } else {
            EXPECT_TRUE(listed.count(name));
        }
        const auto path = remote("hostile names/" + name);
        {
            auto fd = client->open(path);
            ASSERT_NE(fd, nullptr);
            EXPECT_EQ(client->fileSize(fd), static_cast<std::int64_t>(contentOf(name).size()));
            const auto data = client->read(fd, 0, 1000);
            ASSERT_TRUE(data);
            EXPECT_EQ(std::string(data->begin(), data->end()), contentOf(name));
            client->close(fd);
        }
        const auto target = scratch_ / "copy";
        EXPECT_FALSE(download(client, path, target));
        EXPECT_EQ(readLocal(target), contentOf(name));

        // Through the registry: the local file takes the remote name's own bytes, and the handle
        // streams the file the name's bytes name.
        auto manager = Ostrane::NetworkFileManager::shared();
        const auto local = scratch_ / name;
        auto error = await<OstraneErrorRef>([&](auto done) {
            manager->downloadFile(internalURL(path), platform::URL::fileURLWithPath(local.string()), done);
        });
        ASSERT_TRUE(error);
        EXPECT_FALSE(*error) << (*error)->description();
        EXPECT_EQ(readLocal(local), contentOf(name));
        auto handle = Ostrane::NetworkFileHandle::make(internalURL(path));
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(handle->open());
        EXPECT_EQ(handle->size(), static_cast<std::int64_t>(contentOf(name).size()));
        const auto streamed = handle->read(3, 1000);
        ASSERT_TRUE(streamed);
        EXPECT_EQ(std::string(streamed->begin(), streamed->end()), contentOf(name).substr(3));
        handle->close();
    }

    // The registry's URLs carry the names encoded once and give them back as the same bytes.
    for (const auto& c : *contents) {
        auto url = Ostrane::NetworkFileManager::shared()->url(c, client);
        ASSERT_TRUE(url) << c->name();
        EXPECT_EQ(url->pathBytes(), c->path());
    }
}

TEST_P(ClientBehaviour, ListsAFolderOfThousandsOfFilesAndTheLongestNames) {
    using namespace ostrane_test::behaviour;
    auto client = newClient();
    login(client);
    const auto expected = crowdNames();
    const std::set<std::string> wanted(expected.begin(), expected.end());

    const auto [top, topError] = list(client, client->baseDirItem());
    ASSERT_TRUE(top);
    auto folder = childNamed(*top, "crowd");
    ASSERT_NE(folder, nullptr);
    const auto [contents, error] = list(client, folder);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(contents);
    std::set<std::string> listed;
    for (const auto& c : *contents) {
        listed.insert(c->name());
        EXPECT_EQ(c->type(), OstraneFileType::file) << c->name();
    }
    EXPECT_EQ(contents->size(), expected.size()) << "no entry twice";
    EXPECT_EQ(listed, wanted);

    const auto [fileNames, namesError] = names(client, remote("crowd"));
    ASSERT_FALSE(namesError) << namesError->description();
    ASSERT_TRUE(fileNames);
    EXPECT_EQ(std::set<std::string>(fileNames->begin(), fileNames->end()), wanted);

    const auto& longest = expected.back();
    const auto target = scratch_ / longest;
    EXPECT_FALSE(download(client, remote("crowd/" + longest), target));
    EXPECT_EQ(readLocal(target), contentOf(longest));
}

TEST_P(ClientBehaviour, DownloadCopiesTheFileOrLeavesNothing) {
    using namespace ostrane_test::behaviour;
    auto client = newClient();
    login(client);
    const auto target = scratch_ / "a.mkv";
    EXPECT_FALSE(download(client, remote("Movies/a.mkv"), target));
    EXPECT_EQ(readLocal(target), contentOf("a.mkv"));

    const auto missing = scratch_ / "missing.mkv";
    EXPECT_TRUE(download(client, remote("Movies/no such.mkv"), missing));
    EXPECT_FALSE(std::filesystem::exists(missing));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(scratch_)) ++files;
    EXPECT_EQ(files, 1u) << "no partial file is left behind";

    // An empty file is a file: it arrives, empty.
    const auto empty = scratch_ / "empty.bin";
    EXPECT_FALSE(download(client, remote("empty.bin"), empty));
    EXPECT_TRUE(std::filesystem::is_regular_file(empty));
    EXPECT_EQ(readLocal(empty), "");
}

TEST_P(ClientBehaviour, RegistryListsAndDownloadsByInternalURL) {
    using namespace ostrane_test::behaviour;
    auto manager = Ostrane::NetworkFileManager::shared();
    const auto folder = internalURL(remote("Movies/"));
    auto listing = await<std::pair<std::optional<std::vector<platform::URL>>, OstraneErrorRef>>(
        [&](auto done) {
            manager->contentsOfDirectory(folder, [done](auto urls, auto error) { done({std::move(urls), error}); });
        });
    ASSERT_TRUE(listing);
    ASSERT_FALSE(listing->second) << listing->second->description();
    ASSERT_TRUE(listing->first);
    std::set<std::string> paths;
    for (const auto& url : *listing->first) paths.insert(url.path());
    EXPECT_TRUE(paths.count(remote("Movies/a.mkv")));
    EXPECT_TRUE(paths.count(remote("Movies/b.mkv")));

    const auto target = platform::URL::fileURLWithPath((scratch_ / "b.mkv").string());
    auto error = await<OstraneErrorRef>([&](auto done) {
        manager->downloadFile(internalURL(remote("Movies/b.mkv")), target, done);
    });
    ASSERT_TRUE(error);
    EXPECT_FALSE(*error);
    EXPECT_EQ(readLocal(scratch_ / "b.mkv"), contentOf("b.mkv"));
    EXPECT_EQ(manager->isResponsibleForStreaming(folder), server().streams());
}

TEST_P(ClientBehaviour, StreamsRangesOfALargeFile) {
    using namespace ostrane_test::behaviour;
    const auto size = server().largeFileSize();
    auto handle = Ostrane::NetworkFileHandle::make(internalURL(remote("large.bin")));
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(handle->read(0, 10)) << "no descriptor before open()";
    ASSERT_TRUE(handle->open());
    EXPECT_EQ(handle->size(), size);
    struct Case {
        const char* where;
        std::int64_t offset;
        std::int64_t size;
        std::int64_t expected;
    };
    std::vector<Case> cases = {
        {"start", 0, 65536, 65536},
        {"middle of the hole", size / 2, 4096, 4096},
        {"end", size - 4096, 4096, 4096},
        {"short at the end", size - 100, 65536, 100},
        {"past the end", size + 10, 100, 0},
    };
    if (size > (4LL << 30) + (4 << 20)) cases.push_back({"across 4 GiB", (4LL << 30) - 3000, 1 << 20, 1 << 20});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const auto data = handle->read(c.offset, static_cast<std::ptrdiff_t>(c.size));
        if (c.expected == 0 && server().endOfFileGivesNoBytes()) {
            EXPECT_FALSE(data);
            continue;
        }
        ASSERT_TRUE(data);
        EXPECT_EQ(static_cast<std::int64_t>(data->size()), c.expected);
        EXPECT_TRUE(matchesLargeFile(*data, c.offset, size));
    }
    EXPECT_FALSE(handle->read(-1, 10));
    handle->close();
    handle->close();
    EXPECT_FALSE(handle->read(0, 10));

    auto missing = Ostrane::NetworkFileHandle::make(internalURL(remote("no such file.mkv")));
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(missing->open());
    EXPECT_EQ(missing->size(), -1);
}

TEST_P(ClientBehaviour, ReadsAtTheEndAndOfAnEmptyFileAnswerEmptyBytes) {
    auto client = newClient();
    login(client);
    const auto size = static_cast<std::int64_t>(contentOf("notes.txt").size());
    auto fd = client->open(remote("notes.txt"));
    ASSERT_NE(fd, nullptr);
    // One answer on every client: a range that holds no bytes (at or past the end, or of length 0)
    // gives empty bytes; only a negative offset or size gives no value.
    const struct {
        const char* where;
        std::int64_t offset;
        std::ptrdiff_t size;
        std::optional<std::string> expected;
    } cases[] = {
        {"the last bytes", size - 4, 100, contentOf("notes.txt").substr(static_cast<std::size_t>(size - 4))},
        {"at the end", size, 100, ""},
        {"past the end", size + 100, 100, ""},
        {"nothing at the start", 0, 0, ""},
        {"nothing inside", 3, 0, ""},
        {"nothing at the end", size, 0, ""},
        {"nothing past the end", size + 100, 0, ""},
        {"a negative size", 0, -1, std::nullopt},
        {"a negative offset", -1, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const auto data = client->read(fd, c.offset, c.size);
        ASSERT_EQ(data.has_value(), c.expected.has_value());
        if (data) {
            EXPECT_EQ(std::string(data->begin(), data->end()), *c.expected);
        }
    }
    // The handle answers as its client does.
    auto handle = Ostrane::NetworkFileHandle::make(internalURL(remote("notes.txt")));
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(handle->open());
    for (const auto offset : {std::int64_t(0), size, size + 100}) {
        const auto data = handle->read(offset, 0);
        ASSERT_TRUE(data) << offset;
        EXPECT_TRUE(data->empty());
    }
    EXPECT_FALSE(handle->read(0, -1));
    EXPECT_FALSE(handle->read(-1, 0));
    handle->close();
    client->close(fd);

    auto empty = client->open(remote("empty.bin"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(client->fileSize(empty), 0);
    const auto data = client->read(empty, 0, 100);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->empty());
    client->close(empty);
}

TEST_P(ClientBehaviour, AFolderIsNoFileAndAFileIsNoFolder) {
    using namespace ostrane_test::behaviour;
    auto client = newClient();
    login(client);
    for (const auto* folder : {"Movies", "Empty"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(client->open(remote(folder)), nullptr) << "opening a folder fails at open";

        // A download of a folder fails and leaves what was at the destination as it was.
        const auto target = scratch_ / "existing.mkv";
        std::ofstream(target) << "kept";
        const auto error = download(client, remote(folder), target);
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->description().empty());
        EXPECT_EQ(readLocal(target), "kept");
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(scratch_)) ++files;
        EXPECT_EQ(files, 1u) << "no partial file is left behind";
    }

    // Listing a file as a folder fails, by path and by a folder node that names a file.
    const auto [listed, listError] = names(client, remote("notes.txt"));
    EXPECT_FALSE(listed);
    EXPECT_TRUE(listError);
    const auto [contents, error] = list(client, Ostrane::OstraneDirectory::make(remote("notes.txt")));
    EXPECT_FALSE(contents);
    EXPECT_TRUE(error);
}

// Another client replaces a file (renamed into its place, as uploads end) while it downloads: the
// download is one version, the old or the new one whole, or fails and leaves nothing; never the
// old bytes up to some point and the new ones after (WebDAV downloads a large file in windows, a
// request each).
TEST_P(ClientBehaviour, AFileReplacedDuringItsDownloadArrivesAsOneVersion) {
    using namespace ostrane_test::behaviour;
    auto client = newClient();
    login(client);
    constexpr std::size_t size = 24 << 20;
    const std::string first(size, 'A'), second(size, 'B');
    const auto place = server().contentRoot() / "replaced.bin";
    const auto next = server().contentRoot() / ".replacement.bin";
    for (const auto& [path, bytes] : {std::pair{place, &first}, std::pair{next, &second}}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << *bytes;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    }
    // The old file is older: nginx tells versions apart by their time in seconds and size alone.
    std::filesystem::last_write_time(place, std::filesystem::last_write_time(place) - std::chrono::hours(1));
    // The server's opens and reads of the file tell how far the download is.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, place.c_str(), IN_OPEN | IN_ACCESS), 0);

    const auto target = scratch_ / "replaced.bin";
    auto done = std::make_shared<std::promise<OstraneErrorRef>>();
    auto result = done->get_future();
    client->download(remote("replaced.bin"), platform::URL::fileURLWithPath(target.string(), false),
                     [done](OstraneErrorRef error) { done->set_value(error); });
    // The file is replaced once the server has opened it twice (a look and a first window) or
    // read it for a while, or once the download is over.
    int opens = 0, reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + hangLimit;
    while (opens < 2 && reads < 64 && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) continue;
        alignas(inotify_event) char events[4096];
        const auto length = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            opens += (event->mask & IN_OPEN) != 0;
            reads += (event->mask & IN_ACCESS) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    std::filesystem::rename(next, place);
    ASSERT_EQ(result.wait_for(hangLimit), std::future_status::ready);
    const auto error = result.get();
    if (error) {
        EXPECT_FALSE(std::filesystem::exists(target)) << error->description();
    } else {
        const auto got = readLocal(target);
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == first || got == second) << "the old file up to some point, the new one after";
    }
    std::filesystem::remove(place);
}

// Another program replaces a file (renamed into its place) and the connection that opened it is
// lost between two reads: the handle reads on the file it opened, or fails; never the other file's
// bytes, and its size is never the other file's.
TEST_P(ClientBehaviour, AFileReplacedWhileTheConnectionIsLostIsNeverReadAsTheOpenedOne) {
    using namespace ostrane_test::behaviour;
    auto client = newClient();
    login(client);
    constexpr std::size_t size = 4 << 20;
    const auto place = server().contentRoot() / "swapped.bin";
    const auto next = server().contentRoot() / ".swapped.bin";
    // The new file is larger and later, as a longer version uploaded over the old one.
    for (const auto& [path, length, byte] : {std::tuple{place, size, 'A'}, std::tuple{next, size + (1 << 20), 'B'}}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(length, byte);
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    }
    std::filesystem::last_write_time(place, std::filesystem::last_write_time(place) - std::chrono::hours(1));

    auto fd = client->open(remote("swapped.bin"));
    ASSERT_NE(fd, nullptr);
    const auto first = client->read(fd, 0, 64 << 10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), std::size_t{64 << 10});
    EXPECT_EQ(std::count(first->begin(), first->end(), 'A'), std::ptrdiff_t{64 << 10});

    std::filesystem::rename(next, place);
    server().loseConnections();
    // Several reads, far apart: none may hold a byte of the new file.
    for (const std::int64_t offset : {std::int64_t{64 << 10}, std::int64_t{3 << 20}, std::int64_t{0}}) {
        const auto data = client->read(fd, offset, 256 << 10);
        if (!data) continue;
        EXPECT_EQ(data->size(), std::size_t{256 << 10}) << "read at " << offset;
        EXPECT_EQ(std::count(data->begin(), data->end(), 'A'), std::ptrdiff_t{256 << 10})
            << "read at " << offset << " holds bytes that are not the opened file's";
    }
    if (const auto length = client->fileSize(fd)) {
        EXPECT_EQ(*length, static_cast<std::int64_t>(size));
    }
    client->close(fd);

    // A handle opened now is the new file's. A client that saw its connection go logs in again
    // first, as the handle and the registry do for their callers.
    if (!client->isConnected()) login(client);
    auto fresh = client->open(remote("swapped.bin"));
    ASSERT_NE(fresh, nullptr);
    const auto now = client->read(fresh, 0, 64 << 10);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size(), std::size_t{64 << 10});
    EXPECT_EQ(std::count(now->begin(), now->end(), 'B'), std::ptrdiff_t{64 << 10});
    client->close(fresh);
    std::filesystem::remove(place);
}

// Another program replaces a file by one of the same size within the second the handle opened it
// (Apache tags both weakly then, and dates them alike): the handle reads the file it opened, or
// fails; never the other file's bytes.
TEST_P(ClientBehaviour, AFileReplacedWithinItsFirstSecondIsNeverReadAsTheOpenedOne) {
    using namespace ostrane_test::behaviour;
    if (!server().tellsSameSecondVersionsApart()) GTEST_SKIP() << "the server names a version by its size and second";
    auto client = newClient();
    login(client);
    constexpr std::size_t size = 4 << 20;
    const auto place = server().contentRoot() / "resaved.bin";
    const auto next = server().contentRoot() / ".resaved.bin";
    const auto write = [](const std::filesystem::path& path, char byte) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, byte);
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    };
    // From the start of a second, so that the open and the replacement most likely share it.
    const auto now = std::time(nullptr);
    for (const auto deadline = std::chrono::steady_clock::now() + hangLimit;
         std::time(nullptr) == now && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    write(place, 'A');
    auto fd = client->open(remote("resaved.bin"));
    ASSERT_NE(fd, nullptr);
    const auto first = client->read(fd, 0, 64 << 10);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::count(first->begin(), first->end(), 'A'), std::ptrdiff_t{64 << 10});
    write(next, 'B');
    std::filesystem::rename(next, place);
    server().loseConnections();
    for (const std::int64_t offset : {std::int64_t{64 << 10}, std::int64_t{3 << 20}, std::int64_t{0}}) {
        const auto data = client->read(fd, offset, 256 << 10);
        if (!data) continue;
        EXPECT_EQ(data->size(), std::size_t{256 << 10}) << "read at " << offset;
        EXPECT_EQ(std::count(data->begin(), data->end(), 'A'), std::ptrdiff_t{256 << 10})
            << "read at " << offset << " holds bytes that are not the opened file's";
    }
    client->close(fd);
    std::filesystem::remove(place);
}

TEST_P(ClientBehaviour, AWrongPasswordFailsTheLogin) {
    auto client = newClient(std::string("not the password"));
    const auto error = loginError(client);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->description().empty());
    EXPECT_EQ(error->description().find(server().password()), std::string::npos);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->open(remote("notes.txt")), nullptr);
}

TEST_P(ClientBehaviour, ZZServerGoneFailsCleanly) {
    auto client = newClient();
    login(client);
    auto fd = client->open(remote("large.bin"));
    ASSERT_NE(fd, nullptr);
    ASSERT_TRUE(client->read(fd, 0, 1 << 20));
    server().stop();
    const auto started = std::chrono::steady_clock::now();
    if (fd && server().readsAhead()) {
        // What arrived before the stop may still be read; a bounded number of reads later they fail.
        std::int64_t offset = 1 << 20;
        int reads = 0;
        for (std::optional<Ostrane::OstraneClient::Bytes> data; reads < 64; ++reads, offset += 1 << 20) {
            if (!(data = client->read(fd, offset, 1 << 20))) break;
        }
        EXPECT_LT(reads, 64);
    } else if (fd) {
        EXPECT_FALSE(client->read(fd, 1 << 20, 1 << 20));
    }
    auto fresh = client->baseDirItem();
    auto [contents, error] = list(client, Ostrane::OstraneDirectory::make(server().remoteRoot()));
    EXPECT_TRUE(error);
    EXPECT_TRUE(!contents || contents->empty());
    EXPECT_TRUE(download(client, remote("notes.txt"), scratch_ / "gone.txt"));
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "gone.txt"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, hangLimit / 2);
    server().start();
}

}  // namespace ostrane_test
