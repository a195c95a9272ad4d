/*
 * Finds a worker program in the build tree or beside the loaded library, checks that it can be
 * run, and starts it with posix_spawn. The worker gets /dev/null for standard input and output,
 * this process's standard error, the descriptors mapped by WorkerDescriptor, an empty signal mask
 * with every signal at its default action, and this process's id as its first argument.
 */
#include "platform/base/WorkerProgram.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

// Passed to posix_spawn so the worker inherits this process's environment.
extern char** environ;

namespace platform {

namespace {

// The file this code was loaded from: the shared library, or a program built with its objects.
std::filesystem::path loadedFrom() {
    // dladdr on the address of a static local names the file holding this code; a relative or
    // missing name falls back to /proc/self/exe, and an empty path results when that fails too.
    Dl_info info{};
    static const int anchor = 0;
    std::error_code error;
    if (::dladdr(&anchor, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        auto path = std::filesystem::canonical(info.dli_fname, error);
        if (!error) return path;
    }
    auto program = std::filesystem::canonical("/proc/self/exe", error);
    return error ? std::filesystem::path() : program;
}

}  // namespace

std::string workerProgramPath(const std::string& buildTree, const std::string& buildPath, const std::string& fromLibrary) {
    const auto self = loadedFrom();
    const auto text = self.string();
    // The character after the prefix must be '/', so a build tree "/src/build" matches
    // "/src/build/lib/x.so" but not "/src/build2/lib/x.so". Otherwise self "/usr/lib/libp.so" with
    // fromLibrary "../libexec/worker" gives "/usr/libexec/worker".
    if (text.size() > buildTree.size() && text.compare(0, buildTree.size(), buildTree) == 0 &&
        text[buildTree.size()] == '/') {
        return buildPath;
    }
    return (self.parent_path() / fromLibrary).lexically_normal().string();
}

bool isRunnableProgram(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

pid_t spawnWorkerProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::initializer_list<WorkerDescriptor> give) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Largest descriptor number the worker receives, at least 2 for standard error; closing starts
    // just above it.
    int highest = 2;
    for (const auto& descriptor : give) {
        posix_spawn_file_actions_adddup2(&actions, descriptor.fd, descriptor.as);
        highest = std::max(highest, descriptor.as);
    }
    // Whatever this process opened without close-on-exec stays out of the worker.
    posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
    // This process's blocked or ignored signals are not the worker's.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string parent = std::to_string(::getpid());
    // argv[0] is the program path and argv[1] this process's id in decimal, then the arguments;
    // the strings live until posix_spawn returns.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(parent.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn reports failure through its return value, not errno, so it is copied into errno
    // for callers.
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return pid;
}

}  // namespace platform
