// platform::runInChild — work on outside input that may not end by itself (a document whose drawing
// never finishes) done in a child process, which can be stopped where a thread cannot: its CPU time
// is limited by the kernel, and the caller kills it when its answer is late.
//
// The child is forked, not started from a program: it keeps only the descriptors it is given, and
// must touch nothing another thread may hold a lock of at the fork (the work's library is used in
// children only). It leaves with _exit, so nothing of the parent's is torn down twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

namespace platform {

struct ChildLimits {
    std::chrono::seconds cpu{10};       // processor time the child may use
    std::chrono::seconds wall{60};      // time the caller waits for the whole answer
    std::size_t maxAnswer = 16u << 20;  // bytes the answer may have
};

/// Runs `work` in a child process that keeps only the descriptors `keep`, and returns the bytes it
/// answered; nullopt when the work failed (returned nullopt or threw), the child died or ran out of
/// processor time, the answer was too long, or the wall limit passed (the child is then killed).
/// The child is always reaped before this returns.
std::optional<std::vector<uint8_t>> runInChild(const std::function<std::optional<std::vector<uint8_t>>()>& work,
                                               std::initializer_list<int> keep, const ChildLimits& limits);

} // namespace platform
