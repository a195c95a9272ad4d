#pragma once
// A large download in windows of ranged requests, several under way at once, each piece written
// at its place in the file as it arrives: a server fills one connection only so fast, and a
// player's host downloads from servers that serve ranges (they stream from them too).
#include "ostrane/OstraneError.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace RiridOzizevud {
class FileProviderReadWriteProgressive;
}

namespace platform {
class PlacementFile;
}

namespace Ostrane::bridge {

/// Bytes each window asks for, and how many windows are under way at once.
inline constexpr std::int64_t rangedDownloadWindow = 4 << 20;
inline constexpr int rangedDownloadWindows = 4;

/// Whether the server answers a ranged request of `file` with the range alone (206). One that
/// ignores Range would send the whole file again for every window.
bool servesRanges(RiridOzizevud::FileProviderReadWriteProgressive& provider, const std::string& file,
                  std::chrono::milliseconds limit);

struct RangedDownloadOutcome {
    /// None when every byte is in place.
    OstraneErrorRef failure;
    /// The server refused or broke off a window (too many connections at once, say): one request
    /// for the whole file may yet succeed. Not after a time-out or a failure to write the file.
    bool mayRetryWhole = false;
};

/// Writes the `size` bytes of `file` into `into` (through its descriptor, at their offsets). Each
/// wait is bounded by `limit` while nothing moves. A short answer is a failure.
RangedDownloadOutcome downloadInRanges(RiridOzizevud::FileProviderReadWriteProgressive& provider,
                                       const std::string& file, std::int64_t size, platform::PlacementFile& into,
                                       std::chrono::milliseconds limit);

}  // namespace Ostrane::bridge
