// test-labels: unit
#include "platform/net/SigpipeHold.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A write to a socket whose peer is gone, as OpenSSL makes it: plain write(), no MSG_NOSIGNAL.
int writeToAClosedPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    ::close(fds[1]);
    const char byte = 'x';
    errno = 0;
    const auto n = ::write(fds[0], &byte, 1);
    const int error = n < 0 ? errno : 0;
    ::close(fds[0]);
    return error;
}

} // namespace

TEST(SigpipeHold, AWriteToAGonePeerFailsInsteadOfEndingTheProcess) {
    // The default action would end this test process: reaching the checks is the test.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    for (int round = 0; round < 3; ++round) {
        platform::SigpipeHold hold;
        EXPECT_EQ(writeToAClosedPeer(), EPIPE);
    }
    EXPECT_FALSE(sigpipePending()) << "a SIGPIPE raised under the hold was left waiting";
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE)) << "the thread's mask came back changed";
}
