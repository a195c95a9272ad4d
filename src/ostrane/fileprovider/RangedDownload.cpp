#include "ostrane/fileprovider/RangedDownload.hpp"

#include "ostrane/fileprovider/ProviderAnswer.hpp"
#include "ostrane/fileprovider/ProviderRequests.hpp"

#include "fileprovider/core/FileProvider.hpp"
#include "platform/base/Error.hpp"
#include "platform/dispatch/Progress.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "platform/net/URLResponse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>

namespace Ostrane::bridge {

namespace {

using Answer = ProviderAnswer<platform::ErrorRef>;

// What every window's pieces are written through: a descriptor of its own, so that a piece that
// arrives after the download gave up never writes through a number the process reused meanwhile
// (it lands in the unplaced file, which goes).
struct Target {
    explicit Target(int fd) : fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
    ~Target() {
        if (fd >= 0)
            ::close(fd);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    const int fd;
    std::atomic<bool> stopped{false};
};

// What arrived of one window. Its pieces come one at a time, in order, and all before its answer.
struct Received {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::atomic<std::int64_t> written{0};
    std::atomic<int> failedErrno{0};  // a write failed, or a piece fell outside the window
};

struct Window {
    std::shared_ptr<Received> received = std::make_shared<Received>();
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    std::shared_ptr<platform::Progress> progress;
};

bool writeAt(int fd, const std::uint8_t* bytes, std::size_t count, std::int64_t at) {
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, bytes, count, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

Window start(RiridOzizevud::FileProviderReadWriteProgressive& provider, const std::string& file,
             const std::shared_ptr<Target>& target, std::int64_t offset, std::int64_t length) {
    Window window;
    window.received->offset = offset;
    window.received->length = length;
    window.progress = provider.contents(
        file, offset, length, nullptr,
        [target, received = window.received, answer = window.answer](std::int64_t position, const platform::Data& piece) {
            if (target->stopped || received->failedErrno)
                return;
            const std::int64_t at = received->offset + received->written;
            const auto size = static_cast<std::int64_t>(piece.size());
            int failed = 0;
            if (position != at || size > received->length - received->written)
                failed = EIO;
            else if (!writeAt(target->fd, piece.data(), piece.size(), at))
                failed = errno ? errno : EIO;
            if (failed) {
                received->failedErrno = failed;
                answer->set(nullptr);
                return;
            }
            received->written += size;
        },
        [answer = window.answer](platform::ErrorRef error) { answer->set(std::move(error)); });
    return window;
}

}  // namespace

bool servesRanges(RiridOzizevud::FileProviderReadWriteProgressive& provider, const std::string& file,
                  std::chrono::milliseconds limit) {
    auto status = std::make_shared<std::atomic<int>>(0);
    auto answer = std::make_shared<Answer>();
    const auto progress = provider.contents(
        file, 0, 1,
        [status](std::shared_ptr<const platform::URLResponse> response) { status->store(platform::statusOf(response)); },
        [](std::int64_t, const platform::Data&) {}, [answer](platform::ErrorRef error) { answer->set(std::move(error)); });
    const auto error = answer->wait(limit, progress);
    if (!error && progress)
        progress->cancel();
    return error && !*error && status->load() == 206;
}

RangedDownloadOutcome downloadInRanges(RiridOzizevud::FileProviderReadWriteProgressive& provider,
                                       const std::string& file, std::int64_t size, platform::PlacementFile& into,
                                       std::chrono::milliseconds limit) {
    const auto target = std::make_shared<Target>(into.fd());
    if (target->fd < 0)
        return {flattened(platform::POSIXError::make(errno, into.destination()))};
    std::deque<Window> underWay;
    const auto giveUp = [&](OstraneErrorRef failure, bool mayRetryWhole) {
        target->stopped = true;
        for (const auto& window : underWay)
            if (window.progress)
                window.progress->cancel();
        return RangedDownloadOutcome{std::move(failure), mayRetryWhole};
    };
    for (std::int64_t next = 0; next < size || !underWay.empty();) {
        while (next < size && underWay.size() < static_cast<std::size_t>(rangedDownloadWindows)) {
            const std::int64_t length = std::min(rangedDownloadWindow, size - next);
            underWay.push_back(start(provider, file, target, next, length));
            next += length;
        }
        // The windows are awaited in order: a stalled one is given up when it stops moving,
        // whatever those behind it do.
        const Window& front = underWay.front();
        const auto error = front.answer->wait(limit, front.progress);
        const Received& received = *front.received;
        if (!error)
            return giveUp(timedOutError(), false);
        if (received.failedErrno)
            return giveUp(flattened(platform::POSIXError::make(received.failedErrno, into.destination())), false);
        if (*error)
            return giveUp(flattened(*error), true);
        if (received.written != received.length)
            return giveUp(OstraneError::make("The server sent " + std::to_string(received.written.load()) + " of " +
                                             std::to_string(received.length) + " bytes at " +
                                             std::to_string(received.offset)),
                          true);
        underWay.pop_front();
    }
    return {};
}

}  // namespace Ostrane::bridge
