// test-labels: unit
// How the SMB worker takes the host's frames off its socket: several may come in one read, a large
// one in many, and a descriptor must reach the frame it was sent with and no other.

#include "ostrane/smb/SMBWorkerProtocol.hpp"
#include "ostrane/smb/worker/FrameSource.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Ostrane::smbworker;

namespace {

// A connected pair of local stream sockets, with the host end playing the host and the worker end
// handed to FrameSource. If socketpair fails, both stay -1, which is why every test asserts host
// >= 0 first.
struct SocketPair {
    int host = -1;
    int worker = -1;
    SocketPair() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            host = pair[0];
            worker = pair[1];
        }
    }
    ~SocketPair() {
        closeHost();
        if (worker >= 0) ::close(worker);
    }
    // Resetting to -1 keeps the destructor from closing the same descriptor again. Closing the
    // host end makes the worker end read end-of-stream once it has taken the bytes already sent.
    void closeHost() {
        if (host >= 0) ::close(host);
        host = -1;
    }
};

// The size is fixed at 65536, so frames built here differ only by operation and file number, and
// that is enough to tell their bodies apart.
std::vector<std::uint8_t> requestFrame(Operation operation, std::uint32_t file) {
    Request request;
    request.operation = operation;
    request.file = file;
    request.size = 65536;
    return encode(request);
}

// Drops the 4-byte length header, leaving the body that next() is expected to hand back. The frame
// must hold at least 4 bytes.
std::vector<std::uint8_t> bodyOf(const std::vector<std::uint8_t>& frame) { return {frame.begin() + 4, frame.end()}; }

// Descriptor numbers change when a descriptor is passed over the socket, so the tests compare
// inodes instead. A failed fstat gives 0.
ino_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// All three frames go out in one sendAll, so the worker will likely take them in a single read,
// and next() must split them by their length headers.
TEST(SMBWorkerFrames, FramesThatComeTogetherAreTakenOneByOne) {
    SocketPair sockets;
    ASSERT_GE(sockets.host, 0);
    std::vector<std::vector<std::uint8_t>> sent = {requestFrame(Operation::closeFile, 1),
                                                   requestFrame(Operation::closeFile, 2),
                                                   requestFrame(Operation::readFile, 3)};
    std::vector<std::uint8_t> all;
    for (const auto& frame : sent) all.insert(all.end(), frame.begin(), frame.end());
    ASSERT_TRUE(sendAll(sockets.host, all.data(), all.size()));

    FrameSource frames(sockets.worker);
    PeerWait wait;
    for (const auto& frame : sent) {
        std::vector<std::uint8_t> body;
        Attached attached;
        ASSERT_TRUE(frames.next(body, attached, wait));
        EXPECT_EQ(body, bodyOf(frame));
        // A negative fd means no descriptor came with this frame.
        EXPECT_LT(attached.fd, 0);
    }
}

// The descriptor rides on the middle frame only, so FrameSource must hold it back while it hands
// out the earlier frame that came in the same read.
TEST(SMBWorkerFrames, ADescriptorGoesWithItsOwnFrame) {
    SocketPair sockets;
    ASSERT_GE(sockets.host, 0);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const auto before = requestFrame(Operation::closeFile, 1);
    const auto destination = requestFrame(Operation::setDestination, 2);
    const auto after = requestFrame(Operation::copyToDestination, 2);
    // A close sent without waiting comes in the same read as the destination that follows it.
    ASSERT_TRUE(sendAll(sockets.host, before.data(), before.size()));
    ASSERT_TRUE(sendAllWithDescriptor(sockets.host, destination.data(), destination.size(), ::fileno(file)));
    ASSERT_TRUE(sendAll(sockets.host, after.data(), after.size()));

    FrameSource frames(sockets.worker);
    PeerWait wait;
    const struct {
        const std::vector<std::uint8_t>& frame;
        bool withDescriptor;
    } expected[] = {{before, false}, {destination, true}, {after, false}};
    for (const auto& step : expected) {
        std::vector<std::uint8_t> body;
        Attached attached;
        ASSERT_TRUE(frames.next(body, attached, wait));
        EXPECT_EQ(body, bodyOf(step.frame));
        EXPECT_EQ(attached.fd >= 0, step.withDescriptor);
        // This guard keeps inodeOf from running on -1 when the check above has already failed.
        if (step.withDescriptor && attached.fd >= 0) {
            EXPECT_EQ(inodeOf(attached.fd), inodeOf(::fileno(file)));
        }
    }
    std::fclose(file);
}

TEST(SMBWorkerFrames, AFrameLargerThanOneReadComesWhole) {
    SocketPair sockets;
    ASSERT_GE(sockets.host, 0);
    // Longer than the reader's buffer and the socket's, so that it comes in many reads.
    FrameWriter writer(Operation::openFile);
    std::string path(3 << 20, 'p');
    // The letters cycle a to z, so a chunk put in the wrong place would change the body and fail
    // the comparison.
    for (std::size_t i = 0; i < path.size(); ++i) path[i] = static_cast<char>('a' + i % 26);
    writer.text(path);
    const auto large = writer.frame();
    const auto small = requestFrame(Operation::readFile, 7);
    // The sends run on their own thread because 3 MiB overfills the socket buffer, and sendAll
    // blocks until next() drains it; on this thread it would never return.
    std::thread sender([&] {
        sendAll(sockets.host, large.data(), large.size());
        sendAll(sockets.host, small.data(), small.size());
    });
    FrameSource frames(sockets.worker);
    PeerWait wait;
    std::vector<std::uint8_t> body;
    Attached attached;
    ASSERT_TRUE(frames.next(body, attached, wait));
    EXPECT_EQ(body, bodyOf(large));
    ASSERT_TRUE(frames.next(body, attached, wait));
    EXPECT_EQ(body, bodyOf(small));
    sender.join();
}

// Each case sends some bytes, closes the host end, and then next() must return false. The cases
// are an empty stream, 2 of the 4 header bytes, 9 bytes (header plus 5 body bytes), a zero length,
// and a length of 0xFFFFFFFF.
TEST(SMBWorkerFrames, TheStreamEndsOrBreaks) {
    const auto whole = requestFrame(Operation::readFile, 1);
    const std::vector<std::uint8_t> emptyFrame = {0, 0, 0, 0};
    const std::vector<std::uint8_t> oversized = {0xFF, 0xFF, 0xFF, 0xFF};
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"nothing", {}},
        {"half a header", {whole.begin(), whole.begin() + 2}},
        {"half a body", {whole.begin(), whole.begin() + 9}},
        {"a frame of no length", emptyFrame},
        {"a frame longer than any", oversized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair sockets;
        ASSERT_GE(sockets.host, 0);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(sendAll(sockets.host, c.bytes.data(), c.bytes.size()));
        }
        // The host end is closed before reading so that next() meets end-of-stream instead of
        // blocking for bytes that never come.
        sockets.closeHost();
        FrameSource frames(sockets.worker);
        PeerWait wait;
        std::vector<std::uint8_t> body;
        Attached attached;
        EXPECT_FALSE(frames.next(body, attached, wait));
    }
}
