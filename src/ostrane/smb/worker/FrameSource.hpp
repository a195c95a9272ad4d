#pragma once
// How the worker program takes the host's frames off its socket (SMBWorkerProtocol.hpp).
#include "ostrane/smb/SMBWorkerProtocol.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Ostrane::smbworker {

// A descriptor that came with a frame, closed unless a request takes it.
struct Attached {
    int fd = -1;
    ~Attached() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

// The host's frames as they come off the socket. One read takes whatever has come, so that a
// request and its header cost one system call, not two; several frames may come in one read (a
// close is sent without waiting for an answer), and the rest waits for the next frame.
class FrameSource {
public:
    explicit FrameSource(int socket) : socket_(socket) {}

    // The next frame's body, and in `attached` the descriptor that came with it. False at the end of
    // the stream, on an error or a frame of an unusable length.
    bool next(std::vector<std::uint8_t>& body, Attached& attached, PeerWait& wait) {
        wait.begin();
        while (buffered() < 4) {
            if (!fill(4, &wait)) return false;
        }
        wait.end();
        const auto length = frameLength(buffer_.data() + begin_);
        if (!usableFrameLength(length)) return false;
        const std::size_t whole = 4 + static_cast<std::size_t>(length);
        while (buffered() < whole) {
            if (!fill(whole, nullptr)) return false;
        }
        body.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + 4),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + whole));
        begin_ += whole;
        taken_ += whole;
        // Room for a large frame is not kept for the small ones after it.
        if (begin_ == end_ && buffer_.size() > roomy) buffer_ = std::vector<std::uint8_t>(roomy);
        // A descriptor goes with the first byte of its frame, and the kernel ends a read with the
        // part that brought it: it belongs to the frame that holds the last byte of that read.
        if (pending_.fd >= 0 && taken_ >= pendingBy_) attached.fd = pending_.release();
        return true;
    }

private:
    std::size_t buffered() const { return end_ - begin_; }

    // One read of what has come, with room for at least the `wanted` bytes of the frame under way.
    // While `wait` says so, it looks again at once instead of sleeping.
    bool fill(std::size_t wanted, const PeerWait* wait) {
        if (begin_ == end_) begin_ = end_ = 0;
        if (buffer_.size() - begin_ < wanted) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
            if (buffer_.size() < wanted) buffer_.resize(wanted);
        }
        for (;;) {
            iovec part{buffer_.data() + end_, buffer_.size() - end_};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const bool awake = wait != nullptr && wait->stayAwake();
            const auto got = ::recvmsg(socket_, &message, MSG_CMSG_CLOEXEC | (awake ? MSG_DONTWAIT : 0));
            if (got < 0 && (errno == EINTR || (awake && errno == EAGAIN))) continue;
            if (got <= 0) return false;
            end_ += static_cast<std::size_t>(got);
            keepDescriptors(message);
            return true;
        }
    }

    void keepDescriptors(msghdr& message) {
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            const auto count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                // One descriptor on its way at a time: any other is closed at once.
                if (pending_.fd < 0) {
                    pending_.fd = received;
                    pendingBy_ = taken_ + (end_ - begin_);
                } else {
                    ::close(received);
                }
            }
        }
    }

    const int socket_;
    static constexpr std::size_t roomy = 4096;  // far more than a request and the closes before it
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(roomy);
    std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    std::uint64_t taken_ = 0;      // bytes of the stream handed out as frames
    Attached pending_;             // a descriptor whose frame has not been handed out
    std::uint64_t pendingBy_ = 0;  // handed out once the frames reach this far into the stream
};

}  // namespace Ostrane::smbworker
