#pragma once
// A large download in windows of ranged requests, several under way at once, each piece written
// at its place in the file as it arrives: a server fills one connection only so fast, and a
// player's host downloads from servers that serve ranges (they stream from them too). Every window
// is tied to the version of the file that the first ranged answer described, so the windows of a
// file replaced meanwhile never make one file together.
#include "ostrane/OstraneError.hpp"
#include "fileprovider/core/FileVersion.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace RiridOzizevud {
class FileProviderReadWriteProgressive;
class HTTPFileProvider;
}

namespace platform {
class PlacementFile;
}

namespace Ostrane::bridge {

/// Bytes each window asks for at first, and how many windows are under way at once.
inline constexpr std::int64_t rangedDownloadWindow = 4 << 20;
inline constexpr int rangedDownloadWindows = 4;
/// The most a window grows to across a long round trip: the windows under way must hold what the
/// link carries while a request travels, and pieces go straight to the file, so this costs no memory.
inline constexpr std::int64_t rangedDownloadLargestWindow = 64 << 20;

/// What the answer to a ranged request of a file's first byte says.
struct RangeProbe {
    /// The server answered with the range alone (206). One that ignores Range would send the whole
    /// file again for every window.
    bool servesRanges = false;
    /// The file as the answer describes it: its size as the GET states it (which may differ from a
    /// listing's) and its validators.
    RiridOzizevud::FileVersion version;
};

/// Asks for the first byte of `file`; none when the request failed or did not answer within `limit`.
std::optional<RangeProbe> probeRanges(RiridOzizevud::FileProviderReadWriteProgressive& provider, const std::string& file,
                                      std::chrono::milliseconds limit);

struct RangedDownloadOutcome {
    /// None when every byte is in place.
    OstraneErrorRef failure;
    /// The server refused or broke off a window (too many connections at once, say), answered one
    /// with other bytes than asked, or the file changed meanwhile: one request for the whole file
    /// may yet succeed. Not after a time-out or a failure to write the file.
    bool mayRetryWhole = false;
};

/// Writes the `version.size` bytes of `file` into `into` (through its descriptor, at their
/// offsets), every window bound to `version` (which must tie ranges). Each wait is bounded by
/// `limit` while nothing moves. A short window, or one of another version, is a failure.
RangedDownloadOutcome downloadInRanges(RiridOzizevud::HTTPFileProvider& provider, const std::string& file,
                                       const RiridOzizevud::FileVersion& version, platform::PlacementFile& into,
                                       std::chrono::milliseconds limit);

}  // namespace Ostrane::bridge
