#pragma once
// Tells the host that a long request is still making progress. libsmbclient bounds each request to
// the server by the time-out, but one call of ours may make many of them (a listing of a large
// folder asks for reply after reply): the host waits for a pause, not for the whole call. While a
// request is under way, a frame goes to the host each time a look finds that the server sent bytes
// since the look before; a worker that hangs, or a server that says nothing, sends none.
//
// The serving thread marks a request's start and sends its answer through answer(); a thread of
// its own looks now and then. No wake-up per request: a request that ends before the next look is
// never seen.
#include "ostrane/smb/SMBWorkerProtocol.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <linux/tcp.h>

namespace Ostrane::smbworker {

class ProgressBeat {
public:
    static constexpr std::chrono::milliseconds interval{250};

    explicit ProgressBeat(int socket) : socket_(socket) {}

    // Starts the looking thread; it runs as long as the process.
    void run() {
        std::thread([this] {
            std::uint64_t seen = received();
            for (;;) {
                std::this_thread::sleep_for(interval);
                const auto now = received();
                std::lock_guard write(write_);
                if (busy_.load(std::memory_order_relaxed) && now != seen) sendAll(socket_, beat_.data(), beat_.size());
                seen = now;
            }
        }).detach();
    }

    void begin() { busy_.store(true, std::memory_order_relaxed); }
    // Sends the request's answer; no beat follows it.
    bool answer(const std::vector<std::uint8_t>& frame) {
        std::lock_guard write(write_);
        busy_.store(false, std::memory_order_relaxed);
        return sendAll(socket_, frame.data(), frame.size());
    }
    // A request that has no answer ended.
    void end() {
        std::lock_guard write(write_);
        busy_.store(false, std::memory_order_relaxed);
    }

private:
    // Bytes that came in over the process's TCP connections (the server's), so far.
    static std::uint64_t received() {
        std::uint64_t total = 0;
        DIR* descriptors = ::opendir("/proc/self/fd");
        if (descriptors == nullptr) return total;
        while (const auto* entry = ::readdir(descriptors)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') continue;
            tcp_info info{};
            socklen_t length = sizeof info;
            // Fails on everything but a TCP socket.
            if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
                total += info.tcpi_bytes_received;
            }
        }
        ::closedir(descriptors);
        return total;
    }

    const int socket_;
    const std::vector<std::uint8_t> beat_ = progressFrame();
    std::mutex write_;  // whole frames on the socket
    std::atomic<bool> busy_{false};
};

}  // namespace Ostrane::smbworker
