#pragma once
// The provider requests a FileProviderClient waits for on its queue, each bounded by a time limit:
// an item's attributes, a folder's listing, and a download streamed into place.
#include "ostrane/OstraneError.hpp"
#include "fileprovider/core/FileObject.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace RiridOzizevud {
class FileProvider;
}

namespace Ostrane::bridge {

using RiridOzizevud::FileObjectRef;
using RiridOzizevud::FileProvider;

OstraneErrorRef timedOutError();
OstraneErrorRef flattened(const platform::ErrorRef& error);

/// The name of an entry as the server's path gives it (a WebDAV display name may say otherwise).
std::string resourceName(const RiridOzizevud::FileObject& entry);

/// The entry of a path, or the error (a time-out when the provider never answered). An item the
/// server refuses to describe by itself is looked up in its folder's listing.
std::pair<FileObjectRef, OstraneErrorRef> attributesOf(const std::shared_ptr<FileProvider>& provider,
                                                      const std::string& path, std::chrono::milliseconds limit);

/// The entries of a folder, or the error. A listing of a file is no folder's listing: WebDAV answers
/// it as an empty folder, so an empty answer is checked against the path's own kind.
std::pair<std::optional<std::vector<FileObjectRef>>, OstraneErrorRef> listDirectory(
    const std::shared_ptr<FileProvider>& provider, const std::string& path, std::chrono::milliseconds limit);

/// The entries of a folder handed to `each` as the provider has them (a WebDAV reply as its pieces
/// are read, each entry let go after `each`; another provider's when the listing is whole), then
/// the error that ends the listing, if any: after an error, what `each` had is no listing. `each`
/// is never called once this returns.
OstraneErrorRef listEachEntry(const std::shared_ptr<FileProvider>& provider, const std::string& path,
                              std::chrono::milliseconds limit, const std::function<void(const FileObjectRef&)>& each);

/// Streams a file into place at `destination` (replacing a file there, never a folder). The bytes
/// go, as they arrive, into a file beside the destination that has no name until it is whole: a
/// failure, or the end of the process, leaves nothing and keeps what was there before. `size` is
/// the listing's, which only says whether to ask for windows: the server's answers say how long
/// the file is, and the file placed is one version of it, whole.
OstraneErrorRef downloadInPlace(const std::shared_ptr<FileProvider>& provider, const std::string& file,
                                std::int64_t size, const std::string& destination, std::chrono::milliseconds limit);

}  // namespace Ostrane::bridge
