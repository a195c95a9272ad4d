// bench-area: fpproviders
// One folder's listing through a file provider's contentsOfDirectory, for bench/list_table.sh:
//   list_bench local FOLDER
//   list_bench ftp|webdav BASE_URL PATH      (user and password in OSTRANE_BENCH_USER and
//                                             OSTRANE_BENCH_PASSWORD; WebDAV logs in by Digest)
// Prints "<seconds> <entries> <largest resident KiB>": the seconds from the call to its
// completion, and the process's peak memory after it. The table runs it on an empty folder too and
// takes that run off, which leaves the cost of the entries alone.
#include "fileprovider/ftp/FTPFileProvider.hpp"
#include "fileprovider/local/LocalFileProvider.hpp"
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/OperationQueue.hpp"

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace RiridOzizevud;

std::optional<platform::URLCredential> credential() {
    const char* user = std::getenv("OSTRANE_BENCH_USER");
    const char* password = std::getenv("OSTRANE_BENCH_PASSWORD");
    if (!user || !*user)
        return std::nullopt;
    return platform::URLCredential(user, password ? password : "");
}

std::shared_ptr<FileProvider> provider(const std::string& kind, const std::string& base) {
    const auto url = kind == "local" ? platform::URL::fileURLWithPath(base, true) : platform::URL::parse(base);
    if (!url)
        return nullptr;
    if (kind == "local")
        return LocalFileProvider::make(*url);
    if (kind == "ftp")
        return FTPFileProvider::make(*url, FTPFileProvider::Mode::default_, credential(), nullptr);
    if (kind == "webdav")
        return WebDAVFileProvider::make(*url, credential(), nullptr);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::string(argv[1]) != "local" && argc < 4)) {
        std::fprintf(stderr, "usage: %s local FOLDER | ftp|webdav BASE_URL PATH\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    auto files = provider(kind, argv[2]);
    if (!files) {
        std::fprintf(stderr, "list_bench: no provider for %s %s\n", argv[1], argv[2]);
        return 2;
    }
    const std::string path = kind == "local" ? "/" : argv[3];

    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::size_t> entries;
    std::string failure;
    const auto started = std::chrono::steady_clock::now();
    files->contentsOfDirectory(path, [&](std::vector<FileObjectRef> found, platform::ErrorRef error) {
        std::lock_guard lock(mutex);
        if (error)
            failure = error->localizedDescription();
        entries = found.size();
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::minutes(10), [&] { return entries.has_value(); })) {
        std::fprintf(stderr, "list_bench: no answer\n");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!failure.empty()) {
        std::fprintf(stderr, "list_bench: %s\n", failure.c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.6f %zu %ld\n", seconds, *entries, usage.ru_maxrss);
    return 0;
}
