#pragma once
// The process that set up a piece of process-wide work (exit handlers, static destructors).
//
// A child that the host forks gets a copy of that work's state but none of the threads, calls or
// transfers behind it, and shares its parent's descriptors. When such a child ends with exit, its
// exit handlers and static destructors run on that copy: they must leave it alone, for whatever
// they did would act on the parent's connections or wait for the parent's threads. Each such
// handler asks first, before it takes any lock (a lock held by a parent thread at the fork is
// never released in the child).
#include <sys/types.h>
#include <unistd.h>

namespace platform {

class ProcessOwner {
public:
    /// Records the calling process: make it where the handler is registered.
    ProcessOwner() noexcept : pid_(::getpid()) {}

    /// False in a child forked since this was made.
    bool isThisProcess() const noexcept { return ::getpid() == pid_; }

private:
    pid_t pid_;
};

} // namespace platform
