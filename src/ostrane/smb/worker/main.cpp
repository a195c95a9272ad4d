// ostrane-smb-worker: runs the libsmbclient work of one SMB session of the library that started it,
// so that a slow, dead or crashing server holds up nothing but its own session.
//
// Started by SMBWorker with its socket on descriptor 3 and the shared read buffer on 4, and the
// starting process's id as its first argument (and "second" when a worker starts it again for the
// second connection of a far stream). It answers requests one at a time (SMBWorkerProtocol),
// reads ahead of a stream on a thread of its own (WorkerSession), and ends when that process ends or
// closes the socket, also in the middle of a network call.
#include "ostrane/smb/SMBWorkerProtocol.hpp"
#include "ostrane/smb/worker/FrameSource.hpp"
#include "ostrane/smb/worker/ProgressBeat.hpp"
#include "ostrane/smb/worker/WorkerSession.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <string_view>
#include <thread>
#include <utility>
#include <unistd.h>

using namespace Ostrane::smbworker;

namespace {

ProgressBeat* progress = nullptr;  // made before the first request, never destroyed

bool answer(const std::vector<std::uint8_t>& frame) { return progress->answer(frame); }

// The host's end closes when it ends or lets the session go: end at once, whatever runs.
void endWhenTheHostLeaves() {
    std::thread([] {
        pollfd watched{socketDescriptor, POLLRDHUP, 0};
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }).detach();
}

// Runs one request; false when the request is malformed (the host is then not ours to trust).
bool serve(WorkerSession& session, const std::vector<std::uint8_t>& body, Attached& attached) {
    auto request = decodeRequest(body.data(), body.size());
    if (!request) return false;
    // Only a destination comes with a descriptor, and it always does.
    if ((request->operation == Operation::setDestination) != (attached.fd >= 0)) return false;
    FrameWriter reply;
    reply.u8(0);
    if (request->operation == Operation::readFile) {
        if (const auto ring = session.readFromRing(request->file, request->offset, request->size)) {
            encodeReadAnswer(reply, *ring);
            return answer(reply.frame());
        }
    }
    std::optional<Failure> failure;
    progress->begin();
    session.withLibrary([&] {
        try {
            switch (request->operation) {
            case Operation::connectShare:
                session.connect(std::move(*request));
                break;
            case Operation::listDirectory:
                session.list(request->path, reply);
                break;
            case Operation::openFile:
                reply.u32(session.open(request->path));
                break;
            case Operation::readFile:
                encodeReadAnswer(reply, session.read(request->file, request->offset, request->size));
                break;
            case Operation::sizeOfFile:
                reply.i64(session.size(request->file));
                break;
            case Operation::closeFile:
                session.close(request->file);
                break;
            case Operation::setDestination:
                session.setDestination(request->file, attached.release());
                break;
            case Operation::copyToDestination:
                reply.i64(session.copy(request->file, request->offset, request->size));
                break;
            }
        } catch (const Failure& caught) {
            failure = caught;
        }
    });
    if (failure) return answer(encodeFailure(failure->code, failure->text));
    if (request->operation == Operation::closeFile) {
        progress->end();
        return true;  // no answer
    }
    return answer(reply.frame());
}

}  // namespace

int main(int argc, char** argv) {
    // "second": the second connection of a far stream, started by a worker (WorkerSession).
    const bool second = argc == 3 && std::string_view(argv[2]) == "second";
    if (argc != 2 && !second) return 2;
    // Also end when the starting process dies without closing the socket first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))) return 3;
    std::signal(SIGPIPE, SIG_IGN);
    ::close_range(sharedBufferDescriptor + 1, ~0U, 0);

    // Mapped twice, one after the other, so that a piece read into it runs on past its end into its
    // start; whole at once, as the host maps it: no page fault in the middle of a stream.
    auto* ring = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 2 * sharedBufferSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (ring == MAP_FAILED) return 4;
    for (auto* half : {ring, ring + sharedBufferSize}) {
        if (::mmap(half, sharedBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE,
                   sharedBufferDescriptor, 0) == MAP_FAILED) {
            return 4;
        }
    }
    if (second) (new WorkerSession(ring))->serveSecond(socketDescriptor);
    endWhenTheHostLeaves();

    // Never destroyed: the process ends with _exit, whatever its threads are doing.
    progress = new ProgressBeat(socketDescriptor);
    progress->run();
    auto* session = new WorkerSession(ring);
    std::thread([session] { session->runReader(); }).detach();
    std::thread([session] { session->runSecond(); }).detach();
    std::vector<std::uint8_t> body;
    PeerWait nextRequest;
    FrameSource frames(socketDescriptor);
    for (;;) {
        Attached attached;
        if (!frames.next(body, attached, nextRequest)) break;
        if (!serve(*session, body, attached)) ::_exit(5);
    }
    // The host closed the socket. Leaving without logging off: the server sees the connection close.
    ::_exit(0);
}
