// platform::runWorker — work on outside input that may not end by itself (a document whose drawing
// never finishes) done by a worker program, which can be stopped where a thread cannot: its
// processor time is limited by the kernel, and the caller kills it when its answer is late.
//
// The worker is a program started afresh (posix_spawn, no shell), never a copy of this process: a
// copy of a process with other threads would inherit their locks (the allocator's, stdio's, a
// library's) held, and could wait on them for ever. It gets only the descriptors it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChildLimits {
    std::chrono::seconds cpu{10};       // processor time the worker may use
    std::chrono::seconds wall{60};      // time the caller waits for the whole answer
    std::size_t maxAnswer = 16u << 20;  // bytes the answer may have
};

/// Runs `program` with this process's id and `arguments` as its arguments, `input` as its
/// descriptor 3 and a pipe's writing end as its descriptor 4 (standard input, output and error
/// stay this process's; nothing else is open in it). The worker answers by writing to that pipe a
/// 64-bit length in host order followed by that many bytes, and exiting. Returns those bytes;
/// nullopt when the program could not start, or it answered nothing whole (it failed, died or ran
/// out of processor time, the answer was too long, or the wall limit passed: it is then killed).
/// The worker is always reaped before this returns.
std::optional<std::vector<uint8_t>> runWorker(const std::string& program, const std::vector<std::string>& arguments,
                                              int input, const ChildLimits& limits);

} // namespace platform
