#include "brevane/NSWorkspace.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace Brevane {

namespace {
std::mutex sharedMutex;
std::shared_ptr<NSWorkspace>& sharedSlot() {
    static std::shared_ptr<NSWorkspace> slot = std::make_shared<ProgramWorkspace>();
    return slot;
}
}  // namespace

std::shared_ptr<NSWorkspace> NSWorkspace::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedSlot();
}

void NSWorkspace::setShared(std::shared_ptr<NSWorkspace> workspace) {
    std::lock_guard lock(sharedMutex);
    sharedSlot() = std::move(workspace);
}

namespace {

// The user learns why nothing opened; the address itself carries the page's resource and stays out.
void sayNotOpened(const std::string& why) { std::fprintf(stderr, "brevane: the hand-off was not opened: %s\n", why.c_str()); }

std::string schemeOf(const std::string& url) { return url.substr(0, url.find(':')); }

}  // namespace

bool ProgramWorkspace::openURL(const std::string& url) {
    if (url.size() > maxArgumentLength) {
        sayNotOpened("its address is longer than " + std::to_string(maxArgumentLength) + " bytes");
        return false;
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    // Standard output carries native messages: the opener must not write into it.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    std::string program = program_;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        sayNotOpened("cannot start " + program_ + ": " + std::strerror(rc));
        return false;
    }
    // Reap the opener without making the caller wait for the desktop. xdg-open ends with a status
    // other than 0 when nothing on the desktop handles the scheme.
    std::thread([pid, program = program_, scheme = schemeOf(url)] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            sayNotOpened(program + " ended with status " + std::to_string(WEXITSTATUS(status)) + " (is a handler for \"" +
                         scheme + ":\" addresses installed?)");
        } else if (WIFSIGNALED(status)) {
            sayNotOpened(program + " ended by signal " + std::to_string(WTERMSIG(status)));
        }
    }).detach();
    return true;
}

}  // namespace Brevane
