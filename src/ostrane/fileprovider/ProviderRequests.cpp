// The provider requests a FileProviderClient waits for, each bounded by a time limit.
#include "ostrane/fileprovider/ProviderRequests.hpp"

#include "ostrane/fileprovider/ProviderAnswer.hpp"
#include "ostrane/fileprovider/RangedDownload.hpp"

#include "fileprovider/core/FileProvider.hpp"
#include "fileprovider/core/FileProviderHTTPError.hpp"
#include "fileprovider/core/HTTPFileProvider.hpp"
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "fileprovider/webdav/WebDavFileObject.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "platform/dispatch/Progress.hpp"
#include "platform/net/URLResponse.hpp"

#include <mutex>

namespace Ostrane::bridge {

namespace {

using Attributes = std::pair<FileObjectRef, platform::ErrorRef>;
using Listing = std::pair<std::vector<FileObjectRef>, platform::ErrorRef>;

// The provider's answer to a listing, or none when it stood still for the limit. A WebDAV reply
// counts its entries as they arrive, so a large folder that keeps coming is never cut off; a reply
// given up on is cancelled.
std::optional<Listing> contentsOf(const std::shared_ptr<FileProvider>& provider, const std::string& path,
                                  std::chrono::milliseconds limit) {
    auto answer = std::make_shared<ProviderAnswer<Listing>>();
    auto take = [answer](std::vector<FileObjectRef> files, platform::ErrorRef error) {
        answer->set({std::move(files), std::move(error)});
    };
    std::shared_ptr<platform::Progress> progress;
    if (auto dav = std::dynamic_pointer_cast<RiridOzizevud::WebDAVFileProvider>(provider))
        progress = dav->searchFiles(path, false, platform::Predicate::value(true), nullptr, std::move(take));
    else
        provider->contentsOfDirectory(path, std::move(take));
    auto result = answer->wait(limit, progress);
    if (!result && progress)
        progress->cancel();
    return result;
}

}  // namespace

OstraneErrorRef timedOutError() { return OstraneError::make("The request timed out."); }

OstraneErrorRef flattened(const platform::ErrorRef& error) {
    return OstraneError::make(error ? error->localizedDescription() : "Failed to connect");
}

std::string resourceName(const RiridOzizevud::FileObject& entry) {
    if (const auto* dav = dynamic_cast<const RiridOzizevud::WebDavFileObject*>(&entry))
        return dav->resourceName();
    return entry.name();
}

std::pair<FileObjectRef, OstraneErrorRef> attributesOf(const std::shared_ptr<FileProvider>& provider,
                                                      const std::string& path, std::chrono::milliseconds limit) {
    auto answer = std::make_shared<ProviderAnswer<Attributes>>();
    provider->attributesOfItem(path, [answer](FileObjectRef entry, platform::ErrorRef error) {
        answer->set({std::move(entry), std::move(error)});
    });
    auto result = answer->wait(limit);
    if (!result) return {nullptr, timedOutError()};
    if (!result->second && result->first) return {std::move(result->first), nullptr};
    const auto error = flattened(result->second);
    // lighttpd answers a PROPFIND of a name that is not UTF-8 with 501, while its folder's listing
    // shows the item and a GET serves it: the listing says what the item is. Only an answer of the
    // server is looked into so; a time-out or a lost connection is not asked twice.
    if (!dynamic_cast<const RiridOzizevud::FileProviderHTTPError*>(result->second.get())) return {nullptr, error};
    std::string file = path;
    while (!file.empty() && file.back() == '/') file.pop_back();
    const auto slash = file.rfind('/');
    if (slash == std::string::npos || slash + 1 == file.size()) return {nullptr, error};
    const std::string name = file.substr(slash + 1);
    const auto listing = contentsOf(provider, file.substr(0, slash + 1), limit);
    if (!listing || listing->second) return {nullptr, error};
    for (const auto& entry : listing->first)
        if (entry && resourceName(*entry) == name) return {entry, nullptr};
    return {nullptr, error};
}

std::pair<std::optional<std::vector<FileObjectRef>>, OstraneErrorRef> listDirectory(
    const std::shared_ptr<FileProvider>& provider, const std::string& path, std::chrono::milliseconds limit) {
    auto result = contentsOf(provider, path, limit);
    if (!result) return {std::nullopt, timedOutError()};
    // A file is refused by the provider itself ("Not a directory"), never listed as an empty folder.
    if (result->second) return {std::nullopt, flattened(result->second)};
    return {std::move(result->first), nullptr};
}

OstraneErrorRef listEachEntry(const std::shared_ptr<FileProvider>& provider, const std::string& path,
                              std::chrono::milliseconds limit, const std::function<void(const FileObjectRef&)>& each) {
    auto dav = std::dynamic_pointer_cast<RiridOzizevud::WebDAVFileProvider>(provider);
    if (!dav) {
        auto [entries, error] = listDirectory(provider, path, limit);
        if (!entries)
            return error;
        for (auto& entry : *entries) {
            each(entry);
            entry.reset();
        }
        return nullptr;
    }
    // The reply may still be read after a time-out here: from then on its entries go nowhere.
    struct Gate {
        std::mutex mutex;
        const std::function<void(const FileObjectRef&)>* each;
    };
    auto gate = std::make_shared<Gate>();
    gate->each = &each;
    auto answer = std::make_shared<ProviderAnswer<platform::ErrorRef>>();
    const auto progress = dav->listEachOfDirectory(
        path,
        [gate](const FileObjectRef& entry) {
            std::lock_guard lock(gate->mutex);
            if (gate->each)
                (*gate->each)(entry);
        },
        [answer](std::vector<FileObjectRef>, platform::ErrorRef error) { answer->set(std::move(error)); });
    auto result = answer->wait(limit, progress);
    {
        std::lock_guard lock(gate->mutex);
        gate->each = nullptr;
    }
    if (!result) {
        progress->cancel();
        return timedOutError();
    }
    return *result ? flattened(*result) : nullptr;
}

namespace {

// Downloads at least this large go in windows where the server serves ranges: below it the
// request that checks for ranges would cost more than the windows gain.
constexpr std::int64_t rangedDownloadFrom = 2 * rangedDownloadWindow;

OstraneErrorRef writeFailure() { return flattened(platform::errorFromException(std::current_exception())); }

// The file beside the destination could not be made: the fault is on the local side (a folder
// that is not there, one that may not be written), and the error names the local path.
OstraneErrorRef destinationFailure(const std::string& destination) {
    const auto error = platform::errorFromException(std::current_exception());
    const auto* posix = error ? dynamic_cast<const platform::POSIXError*>(error->underlyingError().get()) : nullptr;
    if (!posix)
        return flattened(error);
    return localDestinationError(destination, posix->localizedDescription());
}

// The whole file in one request, each piece written as it arrives. The answer says how long the
// file is (a listing may say otherwise: lighttpd gives a link's own length); a file shorter than
// that is a failure.
OstraneErrorRef downloadWhole(RiridOzizevud::FileProviderReadWriteProgressive& progressive, const std::string& file,
                              const std::shared_ptr<platform::PlacementFile>& into, std::chrono::milliseconds limit) {
    struct Sink {
        std::shared_ptr<platform::PlacementFile> file;
        OstraneErrorRef failure;  // written once, by the piece handler, before it answers
        std::int64_t stated = -1; // written by the response handler, before any piece
    };
    auto sink = std::make_shared<Sink>(Sink{into, nullptr, -1});
    auto answer = std::make_shared<ProviderAnswer<platform::ErrorRef>>();
    const auto progress = progressive.contents(
        file, 0, -1,
        [sink](std::shared_ptr<const platform::URLResponse> response) {
            if (response)
                sink->stated = RiridOzizevud::FileVersion::of(*response).size;
        },
        [sink, answer](std::int64_t position, const platform::Data& piece) {
            // One piece at a time, in order, on the provider's operation queue.
            if (sink->failure)
                return;
            try {
                if (position != sink->file->size())
                    throw platform::Exception(platform::POSIXError::make(EIO, sink->file->destination()));
                sink->file->write(piece.data(), piece.size());
            } catch (...) {
                sink->failure = writeFailure();
                answer->set(nullptr);
            }
        },
        [answer](platform::ErrorRef error) { answer->set(std::move(error)); });
    // A transfer may take long; it is given up only when it stops moving.
    const auto error = answer->wait(limit, progress);
    if ((!error || *error || sink->failure) && progress)
        progress->cancel();
    if (!error)
        return timedOutError();
    if (sink->failure)
        return sink->failure;
    if (*error)
        return flattened(*error);
    if (sink->stated >= 0 && into->size() != sink->stated)
        return OstraneError::make("The server sent " + std::to_string(into->size()) + " of " +
                                  std::to_string(sink->stated) + " bytes");
    return nullptr;
}

}  // namespace

OstraneErrorRef downloadInPlace(const std::shared_ptr<FileProvider>& provider, const std::string& file,
                                std::int64_t size, const std::string& destination, std::chrono::milliseconds limit) {
    auto progressive = std::dynamic_pointer_cast<RiridOzizevud::FileProviderReadWriteProgressive>(provider);
    if (!progressive)
        return OstraneError::make("The provider cannot stream a download");
    auto http = std::dynamic_pointer_cast<RiridOzizevud::HTTPFileProvider>(provider);
    std::shared_ptr<platform::PlacementFile> into;
    try {
        into = std::make_shared<platform::PlacementFile>(destination);
    } catch (...) {
        return destinationFailure(destination);
    }
    try {
        // The listing's size says whether windows may pay; the first ranged answer says what the
        // file is, and whether its windows can be tied to that one version.
        const auto probe = http && size >= rangedDownloadFrom ? probeRanges(*progressive, file, limit) : std::nullopt;
        if (probe && probe->servesRanges && probe->version.tiesRanges() && probe->version.size >= rangedDownloadFrom) {
            const auto ranged = downloadInRanges(*http, file, probe->version, *into, limit);
            if (!ranged.failure) {
                into->place(true);
                return nullptr;
            }
            if (!ranged.mayRetryWhole)
                return ranged.failure;
            // One request is one version, whatever happened to the file meanwhile. What arrived
            // goes with the first file.
            into = std::make_shared<platform::PlacementFile>(destination);
        }
    } catch (...) {
        return writeFailure();
    }
    if (auto failure = downloadWhole(*progressive, file, into, limit))
        return failure;
    try {
        into->place(true);
    } catch (...) {
        return writeFailure();
    }
    return nullptr;
}

}  // namespace Ostrane::bridge
