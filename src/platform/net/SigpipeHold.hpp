#pragma once
// OpenSSL writes to its socket without MSG_NOSIGNAL, so a peer that went away would end the whole
// process with SIGPIPE. While a hold lives, SIGPIPE is blocked on this thread and the write fails
// with EPIPE instead; a SIGPIPE raised meanwhile is consumed before the thread's mask comes back.
#include <csignal>
#include <ctime>
#include <pthread.h>

namespace platform {

class SigpipeHold {
public:
    SigpipeHold() {
        const sigset_t pipe = pipeSet();
        sigset_t pending;
        sigpending(&pending);
        // One already waiting is somebody else's: it is left for them.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeHold() {
        if (!wasPending_) {
            const sigset_t pipe = pipeSet();
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
    static sigset_t pipeSet() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        return pipe;
    }

    sigset_t old_;
    bool wasPending_ = false;
};

} // namespace platform
