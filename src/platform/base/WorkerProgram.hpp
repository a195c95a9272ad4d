// The library's worker programs (the SMB worker, the PDF worker): where one lies, and how it is
// started. A worker holds only what it is given: the descriptors named, its standard error, and
// /dev/null for standard input and output; it starts with no blocked or ignored signal of ours,
// and learns our process id as its first argument, so it can leave when we are gone.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

/// The worker's path: `buildPath` while this code runs from the build tree `buildTree`, else
/// `fromLibrary` taken from the folder of the file this code was loaded from (so a moved
/// installation still finds its workers).
std::string workerProgramPath(const std::string& buildTree, const std::string& buildPath, const std::string& fromLibrary);

/// Whether `path` is a regular file we may run.
bool isRunnableProgram(const std::string& path);

/// A descriptor of ours that the worker gets under the number `as`.
struct WorkerDescriptor {
    int fd;
    int as;
};

/// Starts `program` with the arguments (after our process id) and the descriptors `give`; every
/// other descriptor above those is closed in the worker. The process id, or -1 with errno set.
pid_t spawnWorkerProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::initializer_list<WorkerDescriptor> give);

}  // namespace platform
