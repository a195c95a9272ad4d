// WebDAV against loopback servers with Digest authentication, side by side with curl in the same run:
//   listing a 10,000-entry folder through the provider, to a parsed list  vs  curl sending the same
//   PROPFIND (raw transfer, nothing parsed)                         target ratio <= 1.5 (time)
//   downloading a 1 GiB file through copyItem(path:toLocalURL:)    vs  curl --digest -o FILE
//                                                                  target ratio >= 0.9 (throughput)
// and through the network layer's client, on Apache mod_dav and on lighttpd mod_webdav:
//   sequential 1 MiB NetworkFileHandle reads of the 1 GiB file     vs  curl of the whole file to /dev/null
//                                                                  target >= 0.95 (Apache), >= 0.9 (lighttpd)
//   random 1 MiB handle reads                                      vs  curl -r of one range per run
//   downloadFile of the 1 GiB file into a tmpfs folder             vs  curl into the same folder, target >= 0.95
// Each figure is the best of three rounds. Needs root or a user the servers can run as.
// OSTRANE_BENCH_SIZE_MIB changes the file size; OSTRANE_BENCH_CLIENT_ONLY=1 measures the network
// layer's client alone.
#include "fileprovider/webdav/ApacheDAV.hpp"
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "ostrane/NetworkFileHandle.hpp"
#include "ostrane/NetworkFileManager.hpp"
#include "ostrane/fileprovider/LighttpdDAV.hpp"
#include "BenchSupport.hpp"

#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace ostrane_bench;
using namespace RiridOzizevud;
using ostrane_test::ApacheDAV;
namespace fs = std::filesystem;

// Runs a shell command through ostrane_test::runCommand with a limit of 600 and returns its wall
// time in seconds. Any nonzero result ends the whole bench with status 1, so a failed curl can
// never show up as a figure.
double timeCommand(const std::string& command) {
    const auto started = Clock::now();
    if (ostrane_test::runCommand(command, 600) != 0) {
        std::fprintf(stderr, "webdav_bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds(Clock::now() - started);
}

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is the peak of this process over
// its whole life, not of one server's rounds, which is why the printed line says "so far".
double peakMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Makes the manager's callback-based downloadFile blocking: the caller sleeps on the condition
// variable until the callback has stored its error and set finished. The predicate given to wait
// covers a callback that fires before the wait starts, and spurious wakeups. The result is the
// callback's error, empty on success.
Ostrane::OstraneErrorRef download(const platform::URL& url, const fs::path& to) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Ostrane::OstraneErrorRef error;
    Ostrane::NetworkFileManager::shared()->downloadFile(url, platform::URL::fileURLWithPath(to.string(), false),
                                                        [&](Ostrane::OstraneErrorRef e) {
                                                            // Both error and finished are written under the
                                                            // lock, so the waiting thread sees them together.
                                                            std::lock_guard lock(mutex);
                                                            error = e;
                                                            finished = true;
                                                            done.notify_all();
                                                        });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    return error;
}

// The network layer's WebDAV client on one server: handle reads and downloads against curl.
void clientRounds(const std::string& server, int port, const std::string& user, const std::string& password,
                  std::int64_t sizeMiB) {
    // Points the shared manager at this single server. The end of the function closes it and sets
    // an empty list again, so the lighttpd call starts from its own server alone.
    Ostrane::OstraneInfo info(Ostrane::OstraneType::webdav);
    info.host = "127.0.0.1";
    info.port = port;
    info.baseDir = "/dav/";
    info.username = user;
    info.setPassword(password);
    auto manager = Ostrane::NetworkFileManager::shared();
    manager->setServerInfos({info});
    // The internal URL is the manager's scheme, the info's identifier, then the path. The parse
    // result is dereferenced without a check, so every path given must form a valid URL.
    const auto internal = [&](const std::string& path) {
        return *platform::URL::parse(std::string(Ostrane::NetworkFileManager::scheme) + "://" + info.identifier + path);
    };
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // Every curl run uses Digest and -f, so an HTTP error makes curl fail and timeCommand exit.
    // extra carries further options, such as a range.
    const auto curl = [&](const std::string& path, const std::string& to, const std::string& extra = "") {
        return timeCommand("curl -sf --digest -u " + ostrane_test::shellQuote(user + ":" + password) + " " + extra +
                           " -o " + ostrane_test::shellQuote(to) + " " + ostrane_test::shellQuote(origin + path));
    };
    const std::int64_t size = sizeMiB << 20;
    constexpr std::int64_t MiB = 1 << 20;

    // The handle must open and report exactly sizeMiB MiB; otherwise the read checks below would
    // measure the wrong file.
    auto handle = Ostrane::NetworkFileHandle::make(internal("/dav/big.bin"));
    if (!handle || !handle->open() || handle->size() != size) {
        std::fprintf(stderr, "webdav_bench: the handle did not open on %s\n", server.c_str());
        std::exit(1);
    }
    // A read counts only if it returns count bytes, or the remainder when the range runs past the
    // end. For example, at size minus 512 KiB a 1 MiB request must return 512 KiB.
    const auto readAt = [&](std::int64_t offset, std::int64_t count) {
        const auto data = handle->read(offset, static_cast<std::ptrdiff_t>(count));
        return data && static_cast<std::int64_t>(data->size()) == std::min(count, size - offset);
    };
    // Throughputs keep the best of three rounds with max; the times further down keep the best
    // with min.
    double ours = 0, theirs = 0;
    for (int round = 0; round < 3; ++round) {
        ours = std::max(ours, sequentialMiBps(size, MiB, [&](std::int64_t offset) { return readAt(offset, MiB); }));
        theirs = std::max(theirs, static_cast<double>(sizeMiB) / curl("/dav/big.bin", "/dev/null"));
    }
    line(server + ": sequential 1 MiB handle reads (MiB/s, vs curl to /dev/null)", ours, theirs, "MiB/s");

    // Both sides use the same offsets. The handle reads all 48, while curl starts one process per
    // range for only the first 8, so its figure is the time of those 8 divided by 8.
    const auto offsets = randomOffsets(size, MiB, 48);
    // Starting at 1e9 lets the first round's time become the minimum.
    ours = 1e9;
    theirs = 1e9;
    for (int round = 0; round < 3; ++round) {
        ours = std::min(ours, microsecondsPerRead(offsets, [&](std::int64_t offset) { return readAt(offset, MiB); }));
        const auto started = Clock::now();
        for (std::size_t i = 0; i < 8; ++i)
            curl("/dav/big.bin", "/dev/null",
                 "-r " + std::to_string(offsets[i]) + "-" + std::to_string(offsets[i] + MiB - 1));
        theirs = std::min(theirs, seconds(Clock::now() - started) * 1e6 / 8);
    }
    line(server + ": random 1 MiB handle reads (us per read, vs curl -r per range)", ours, theirs, "us");
    handle->close();
    // The handle is closed and released before the download rounds, so they run without it.
    handle.reset();

    // tmpfs: neither side waits for a disk.
    std::string folder = "/dev/shm/ostrane-webdav-bench-XXXXXX";
    // mkdtemp replaces the six X in place in the string's buffer and creates the folder, so
    // afterwards folder holds the real name.
    if (!::mkdtemp(folder.data())) {
        std::fprintf(stderr, "webdav_bench: no folder in /dev/shm\n");
        std::exit(1);
    }
    const auto target = fs::path(folder) / "downloaded.bin";
    ours = 0;
    theirs = 0;
    for (int round = 0; round < 3; ++round) {
        const auto started = Clock::now();
        if (auto error = download(internal("/dav/big.bin"), target)) {
            std::fprintf(stderr, "webdav_bench: download failed: %s\n", error->description().c_str());
            std::exit(1);
        }
        // Our figure includes everything up to the callback; the size check runs after the timing
        // and is not counted in it.
        ours = std::max(ours, static_cast<double>(sizeMiB) / seconds(Clock::now() - started));
        if (static_cast<std::int64_t>(fs::file_size(target)) != size) {
            std::fprintf(stderr, "webdav_bench: the download has the wrong size\n");
            std::exit(1);
        }
        // The file is removed between sides, so each side writes a new file into tmpfs.
        fs::remove(target);
        theirs = std::max(theirs, static_cast<double>(sizeMiB) / curl("/dav/big.bin", target.string()));
        fs::remove(target);
    }
    line(server + ": downloadFile to tmpfs (MiB/s, vs curl to tmpfs)", ours, theirs, "MiB/s");
    fs::remove_all(folder);
    std::printf("%-62s %.0f MiB\n", (server + ": peak resident memory so far").c_str(), peakMiB());

    // Closes this server's connection, empties the server list and calls cleanup on the info
    // before the next server's rounds.
    manager->close(info);
    manager->setServerInfos({});
    info.cleanup();
}

}  // namespace

int main() {
    ::setenv("OSTRANE_KEYCHAIN_STORE", "memory", 1);
    // atoll gives 0 for text that is not a number, and that makes a file of 0 bytes.
    const char* sizeText = std::getenv("OSTRANE_BENCH_SIZE_MIB");
    const std::int64_t sizeMiB = sizeText ? std::atoll(sizeText) : 1024;

    // Any value counts, even "0"; only whether the variable is present is checked.
    const bool clientOnly = std::getenv("OSTRANE_BENCH_CLIENT_ONLY") != nullptr;
    ApacheDAV server;
    fs::create_directories(server.root() / "many");
    // In client-only mode the 10,000 small files are not made, since the listing rounds that read
    // them are skipped too.
    for (int i = 0; i < (clientOnly ? 0 : 10000); ++i)
        std::ofstream(server.root() / "many" / ("Episode " + std::to_string(i) + ".mkv")) << i;
    {
        std::ofstream big(server.root() / "big.bin", std::ios::binary);
        // One 1 MiB block with a fixed pattern is filled once and written sizeMiB times. Byte i is
        // i*31+7 cut to a char, so byte 1 is 38.
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 31 + 7);
        for (std::int64_t i = 0; i < sizeMiB; ++i)
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    server.start();

    auto provider = WebDAVFileProvider::make(*platform::URL::parse(server.url("/dav/")),
                                             platform::URLCredential(ApacheDAV::user, ApacheDAV::password));
    const std::string credentials = std::string(ApacheDAV::user) + ":" + ApacheDAV::password;
    const fs::path scratch = fs::temp_directory_path() / ("ostrane-webdav-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    // curl sends a body built by the provider's own function, so the two requests match.
    const auto body = WebDAVFileProvider::propfindBody({});
    std::ofstream(scratch / "propfind.xml", std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                                     static_cast<std::streamsize>(body.size()));

    // Listing: the first round of each warms the server's cache and the connection.
    std::vector<double> ours, theirs;
    // Six rounds, and round 0 is dropped as warm-up, which leaves five per side for the medians.
    for (int round = 0; round < (clientOnly ? 0 : 6); ++round) {
        std::promise<std::size_t> listed;
        const auto started = Clock::now();
        // A failed listing reports 0 entries, and the count check below rejects that like any
        // wrong count.
        provider->contentsOfDirectory("/many", [&listed](std::vector<FileObjectRef> files, ErrorRef error) {
            listed.set_value(error ? 0 : files.size());
        });
        const std::size_t count = listed.get_future().get();
        const double ourTime = seconds(Clock::now() - started);
        if (count != 10000) {
            std::fprintf(stderr, "webdav_bench: listed %zu entries\n", count);
            return 1;
        }
        // Depth: 1 asks for the folder and its direct children, as a listing does. The answer goes
        // to /dev/null, so curl's time has no parsing in it.
        const double curlTime = timeCommand("curl -sf --digest -u " + ostrane_test::shellQuote(credentials) +
                                            " -X PROPFIND -H 'Depth: 1' -H 'Content-Type: text/xml; charset=utf-8'"
                                            " --data-binary @" + ostrane_test::shellQuote((scratch / "propfind.xml").string()) +
                                            " -o /dev/null " + ostrane_test::shellQuote(server.url("/dav/many/")));
        if (round > 0) {
            ours.push_back(ourTime);
            theirs.push_back(curlTime);
        }
    }
    if (!clientOnly) line("list 10,000 entries (s, parsed vs raw PROPFIND)", median(ours), median(theirs), "s", 3);

    // Download: throughput in MiB/s, into a local file both ways.
    ours.clear();
    theirs.clear();
    // Three rounds, all kept, and compared by median. This differs from the best-of-three used in
    // clientRounds.
    for (int round = 0; round < (clientOnly ? 0 : 3); ++round) {
        const auto target = scratch / "ours.bin";
        fs::remove(target);
        std::promise<ErrorRef> done;
        const auto started = Clock::now();
        // The path is relative to the provider's base /dav/, so it is the same file curl fetches
        // as /dav/big.bin.
        provider->copyItem("/big.bin", platform::URL::fileURLWithPath(target.string()),
                           [&done](ErrorRef error) { done.set_value(error); });
        if (auto error = done.get_future().get()) {
            std::fprintf(stderr, "webdav_bench: download failed: %s\n", error->localizedDescription().c_str());
            return 1;
        }
        ours.push_back(static_cast<double>(sizeMiB) / seconds(Clock::now() - started));
        fs::remove(target);
        const double curlTime = timeCommand("curl -sf --digest -u " + ostrane_test::shellQuote(credentials) + " -o " +
                                            ostrane_test::shellQuote((scratch / "curl.bin").string()) + " " +
                                            ostrane_test::shellQuote(server.url("/dav/big.bin")));
        theirs.push_back(static_cast<double>(sizeMiB) / curlTime);
        fs::remove(scratch / "curl.bin");
    }
    if (!clientOnly) line("download " + std::to_string(sizeMiB) + " MiB (MiB/s)", median(ours), median(theirs), "MiB/s");
    // The provider and the scratch folder are dropped before the client rounds.
    provider.reset();
    fs::remove_all(scratch);

    clientRounds("Apache", server.port(), ApacheDAV::user, ApacheDAV::password, sizeMiB);
    // Stopping Apache leaves its root in place; lighttpd's big.bin is a hard link to that file,
    // which spares writing it a second time.
    server.stop();

    ostrane_test::LighttpdDAV lighttpd;
    fs::create_directories(lighttpd.root());
    // create_hard_link needs both roots on one filesystem and throws otherwise, which ends the
    // program.
    fs::create_hard_link(server.root() / "big.bin", lighttpd.root() / "big.bin");
    lighttpd.start();
    clientRounds("lighttpd", lighttpd.port(), ostrane_test::LighttpdDAV::user, ostrane_test::LighttpdDAV::password,
                 sizeMiB);
    lighttpd.stop();
    return 0;
}
