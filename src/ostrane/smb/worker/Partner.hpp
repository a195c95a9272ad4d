#pragma once
// A second connection for a stream from a far server. libsmbclient keeps one read request in flight
// per call (two at once in one call cost Samba far more than two in turn), and a context's calls
// take turns: a far server idles a round trip between pieces. A partner is this program started
// again by the worker, with a ring of its own, logged in to the same share on a connection of its
// own; the read-ahead asks it for the piece after its own, so two pieces are in flight at once.
// Each connection keeps to the credits its server grants it (libsmbclient does).
//
// It is the worker as the host sees it: the same requests and answers (SMBWorkerProtocol), one at a
// time. It ends with its socket, or with the worker (it learns the worker's id as its host's).
#include "ostrane/smb/SMBWorkerProtocol.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace Ostrane::smbworker {

class Partner {
public:
    // Starts one and asks it to log in as `login` says; no value when it cannot start. Each answer
    // is waited for at most `limit` from the request or from the partner's last sign of progress.
    static std::unique_ptr<Partner> start(const Request& login, std::chrono::milliseconds limit);
    // Ends the process and reaps it.
    ~Partner();
    Partner(const Partner&) = delete;
    Partner& operator=(const Partner&) = delete;

    // Sends a request; at most one is unanswered at a time (closeFile has no answer). False when
    // the partner is gone.
    bool send(const Request& request);
    // Closes the partner's file numbered `file` (no answer comes).
    void closeFile(std::uint32_t file);
    // Whether the answer to the request sent has come (or never will), without waiting.
    bool answered();
    // The answer to the request sent, waited for; no value when the partner is gone, broke the
    // protocol or was late.
    std::optional<Answer> answer();
    // The partner's ring, where its read answers' pieces lie (sharedBufferSize bytes).
    const std::uint8_t* ring() const { return ring_; }

private:
    Partner(pid_t process, int socket, const std::uint8_t* ring, std::chrono::milliseconds limit)
        : process_(process), socket_(socket), ring_(ring), limit_(limit) {}
    // Takes in what has come within `wait`; false when the partner is gone or broke the protocol.
    bool take(std::chrono::milliseconds wait);

    const pid_t process_;
    const int socket_;
    const std::uint8_t* const ring_;
    const std::chrono::milliseconds limit_;
    std::vector<std::uint8_t> received_;
    std::optional<std::vector<std::uint8_t>> answer_;  // the body of the answer that came
    bool waiting_ = false;                            // a request is unanswered
    bool broken_ = false;                             // gone, late or broke the protocol
    std::chrono::steady_clock::time_point lastHeard_;
};

}  // namespace Ostrane::smbworker
