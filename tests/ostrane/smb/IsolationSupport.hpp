#pragma once
// Helpers of the SMB worker tests: a server that never answers, and what a process has moved.

#include "support/SilentListener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrane_smb_test {

using ostrane_test::SilentListener;

// A field of /proc/<pid>/io ("rchar", "wchar"): bytes a process has read or written through any
// descriptor (sockets included). 0 when the process is gone.
inline std::int64_t processIO(int pid, const std::string& field) {
    std::ifstream io("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/io");
    std::string name;
    std::int64_t value = 0;
    while (io >> name >> value) {
        if (name == field + ":") return value;
    }
    return 0;
}

// Waits until `field` of `pid` has grown by `by` bytes from `from`; false after `limit`. Polls:
// another process's counters announce nothing.
inline bool waitForIO(int pid, const std::string& field, std::int64_t from, std::int64_t by, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (processIO(pid, field) < from + by) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// True once `pid` is gone (or a zombie) within `limit`.
inline bool waitForProcessEnd(int pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string field, state;
        if (!(stat >> field)) return true;
        // The name is in parentheses and may hold spaces: the state follows the last ")".
        std::string rest((std::istreambuf_iterator<char>(stat)), {});
        const auto close = rest.rfind(')');
        state = close == std::string::npos ? "" : rest.substr(close + 2, 1);
        if (state == "Z" || state == "X") return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace ostrane_smb_test
