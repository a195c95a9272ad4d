#include "ostrane/fileprovider/RangedDownload.hpp"

#include "ostrane/fileprovider/ProviderAnswer.hpp"
#include "ostrane/fileprovider/ProviderRequests.hpp"

#include "fileprovider/core/FileProvider.hpp"
#include "fileprovider/core/HTTPFileProvider.hpp"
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
#include <chrono>

namespace Ostrane::bridge {

namespace {

using Answer = ProviderAnswer<platform::ErrorRef>;
using Clock = std::chrono::steady_clock;

std::int64_t now() { return Clock::now().time_since_epoch().count(); }

// What every window's pieces are written through: a descriptor of its own, so that a piece that
// arrives after the download gave up never writes through a number the process reused meanwhile
// (it lands in the unplaced file, which goes).
struct Target {
    Target(int fd, std::string destination)
        : fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), destination(std::move(destination)) {}
    ~Target() {
        if (fd >= 0)
            ::close(fd);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    const int fd;
    const std::string destination;
    std::atomic<bool> stopped{false};
};

// What arrived of one window. Its pieces come one at a time, in order, and all before its answer.
struct Received {
    enum class Fault { none, misplaced, unwritten };

    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::atomic<std::int64_t> written{0};
    // Set once, by the piece handler, before it answers: a piece fell outside the window, or could
    // not be written (then `writeError` says why).
    std::atomic<Fault> fault{Fault::none};
    platform::ErrorRef writeError;
    // When the window was asked for, when its first byte came and when it was answered (clock ticks).
    std::int64_t askedAt = now();
    std::atomic<std::int64_t> firstByteAt{0};
    std::atomic<std::int64_t> answeredAt{0};
};

struct Window {
    std::shared_ptr<Received> received = std::make_shared<Received>();
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    std::shared_ptr<platform::Progress> progress;
};

Window start(RiridOzizevud::HTTPFileProvider& provider, const std::string& file,
             const RiridOzizevud::FileVersion& version, const std::shared_ptr<Target>& target, std::int64_t offset,
             std::int64_t length) {
    Window window;
    window.received->offset = offset;
    window.received->length = length;
    window.progress = provider.contents(
        file, offset, length, version, nullptr,
        [target, received = window.received, answer = window.answer](std::int64_t position, const platform::Data& piece) {
            using Fault = Received::Fault;
            if (target->stopped || received->fault != Fault::none)
                return;
            const std::int64_t at = received->offset + received->written;
            const auto size = static_cast<std::int64_t>(piece.size());
            if (position != at || size > received->length - received->written) {
                received->fault = Fault::misplaced;
                answer->set(nullptr);
                return;
            }
            if (received->written == 0)
                received->firstByteAt = now();
            try {
                platform::writeAt(target->fd, piece.data(), piece.size(), at, target->destination);
            } catch (...) {
                received->writeError = platform::errorFromException(std::current_exception());
                received->fault = Fault::unwritten;
                answer->set(nullptr);
                return;
            }
            received->written += size;
        },
        [received = window.received, answer = window.answer](platform::ErrorRef error) {
            received->answeredAt = now();
            answer->set(std::move(error));
        });
    return window;
}

}  // namespace

std::optional<RangeProbe> probeRanges(RiridOzizevud::FileProviderReadWriteProgressive& provider, const std::string& file,
                                      std::chrono::milliseconds limit) {
    // Set by the response handler, before the answer.
    auto response = std::make_shared<std::shared_ptr<const platform::URLResponse>>();
    auto answer = std::make_shared<Answer>();
    const auto progress = provider.contents(
        file, 0, 1,
        [response](std::shared_ptr<const platform::URLResponse> received) { *response = std::move(received); },
        [](std::int64_t, const platform::Data&) {}, [answer](platform::ErrorRef error) { answer->set(std::move(error)); });
    const auto error = answer->wait(limit, progress);
    if (!error && progress)
        progress->cancel();
    if (!error || *error || !*response)
        return std::nullopt;
    return RangeProbe{platform::statusOf(*response) == 206, RiridOzizevud::FileVersion::of(**response)};
}

RangedDownloadOutcome downloadInRanges(RiridOzizevud::HTTPFileProvider& provider, const std::string& file,
                                       const RiridOzizevud::FileVersion& version, platform::PlacementFile& into,
                                       std::chrono::milliseconds limit) {
    const auto target = std::make_shared<Target>(into.fd(), into.destination());
    if (target->fd < 0)
        return {flattened(platform::cocoaFileError(errno, into.destination(), true))};
    const std::int64_t size = version.size;
    std::deque<Window> underWay;
    std::int64_t windowLength = rangedDownloadWindow;
    const auto giveUp = [&](OstraneErrorRef failure, bool mayRetryWhole) {
        target->stopped = true;
        for (const auto& window : underWay)
            if (window.progress)
                window.progress->cancel();
        return RangedDownloadOutcome{std::move(failure), mayRetryWhole};
    };
    for (std::int64_t next = 0; next < size || !underWay.empty();) {
        while (next < size && underWay.size() < static_cast<std::size_t>(rangedDownloadWindows)) {
            const std::int64_t length = std::min(windowLength, size - next);
            underWay.push_back(start(provider, file, version, target, next, length));
            next += length;
        }
        // The windows are awaited in order: a stalled one is given up when it stops moving,
        // whatever those behind it do.
        const Window& front = underWay.front();
        const auto error = front.answer->wait(limit, front.progress);
        const Received& received = *front.received;
        if (!error)
            return giveUp(timedOutError(), false);
        switch (received.fault.load()) {
        case Received::Fault::unwritten:
            return giveUp(flattened(received.writeError), false);
        case Received::Fault::misplaced:
            return giveUp(OstraneError::make("The server sent bytes outside the range asked at " +
                                             std::to_string(received.offset)),
                          true);
        case Received::Fault::none:
            break;
        }
        if (*error)
            return giveUp(flattened(*error), true);
        if (received.written != received.length)
            return giveUp(OstraneError::make("The server sent " + std::to_string(received.written.load()) + " of " +
                                             std::to_string(received.length) + " bytes at " +
                                             std::to_string(received.offset)),
                          true);
        // A window that waited longer for its first byte than its bytes then took to come means the
        // windows under way hold less than the link carries while a request travels: the link idles
        // between them, so the next ones ask for more.
        const std::int64_t waited = received.firstByteAt - received.askedAt;
        const std::int64_t came = received.answeredAt - received.firstByteAt;
        if (received.firstByteAt != 0 && received.answeredAt != 0 && waited > came)
            windowLength = std::min(2 * windowLength, rangedDownloadLargestWindow);
        underWay.pop_front();
    }
    return {};
}

}  // namespace Ostrane::bridge
