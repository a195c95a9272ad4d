#pragma once
// A server that never answers: a loopback TCP listener that accepts connections and never sends a
// byte, as a hung server does. Logins against it show who waits, and for how long.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrane_test {

class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { acceptLoop(); });
    }

    // Listens on the IPv6 address `ipv6` (numbers, such as "::1") at `port`.
    SilentListener(const char* ipv6, int port) : port_(port) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (fd_ < 0 || ::inet_pton(AF_INET6, ipv6, &address.sin6_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error(std::string("cannot listen on ") + ipv6);
        }
        accepting_ = std::thread([this] { acceptLoop(); });
    }

    ~SilentListener() {
        stop_.store(true);
        accepting_.join();
        close();
        ::close(fd_);
    }

    int port() const { return port_; }

    // True once a client has connected, false when none did within `limit`.
    bool waitForConnection(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return !accepted_.empty(); });
    }

    // Connections taken so far (closed ones too).
    std::size_t accepted() {
        std::lock_guard guard(mutex_);
        return taken_;
    }

    // Closes every accepted connection: the clients waiting on them fail at once.
    void close() {
        std::lock_guard guard(mutex_);
        for (int fd : accepted_) ::close(fd);
        accepted_.clear();
    }

private:
    void acceptLoop() {
        while (!stop_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            {
                std::lock_guard guard(mutex_);
                accepted_.push_back(client);
                ++taken_;
            }
            changed_.notify_all();
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepting_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> accepted_;
    std::size_t taken_ = 0;
};

}  // namespace ostrane_test
