#pragma once
// The client of SFTP server records: password login over SSH (the server's key checked against
// the known-hosts file first), listings with symbolic links resolved one level, downloads, and
// ranged reads for streaming. Logins, open, read, fileSize and close take turns on the client's
// serial queue and its connection; listings run in order on a queue of their own and share the
// connection with those a batch of entries at a time, so a folder of many thousand files holds up
// no read; a download runs beside them, so however long it takes it holds up no other request: it takes the client's connection when that is idle (the client
// logs in anew only if a request comes meanwhile, and gets it back when it has none by the end),
// else it logs in on a connection of its own.
#include "ostrane/LoginGate.hpp"
#include "ostrane/NetworkFileDescriptor.hpp"
#include "ostrane/OstraneClient.hpp"
#include "ostrane/sftp/NMSFTP.hpp"
#include "ostrane/sftp/NMSSHSession.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class DispatchQueue;
class PlacementFile;
}

namespace Ostrane {

/// A file opened by NMSSHClient. The handle is closed by the client's close(file:), or when the
/// last descriptor holding it goes.
class NMSSHFileDescriptor final : public NetworkFileDescriptor {
public:
    explicit NMSSHFileDescriptor(std::shared_ptr<NMSFTPHandle> fd) : fd(std::move(fd)) {}
    const std::shared_ptr<NMSFTPHandle> fd;
};

class NMSSHClient final : public OstraneClient, public std::enable_shared_from_this<NMSSHClient> {
public:
    /// A read takes its range from the server in pieces of at most this much, so a range far past
    /// the end of a file costs no more memory than the file holds.
    static constexpr std::size_t readPieceSize = 16 << 20;

    explicit NMSSHClient(OstraneInfo info);
    static std::shared_ptr<NMSSHClient> make(const OstraneInfo& info) { return std::make_shared<NMSSHClient>(info); }
    ~NMSSHClient() override;

    const OstraneInfo& info() const override { return info_; }
    /// The record's baseDir, or "/".
    std::string baseDir() const override;
    std::shared_ptr<OstraneDirectory> baseDirItem() override;

    /// Connects, checks the host key, authenticates and starts SFTP. While the channel of an
    /// earlier login stands, it is kept (descriptors opened on it stay usable) and the login
    /// succeeds at once; a dead one is replaced by a new session. One login at a time: a caller
    /// that comes while one runs joins it and gets its result.
    void login(LoginCompletion finish) override;
    /// The SFTP channel of the last login stands (held by a download or not).
    bool isConnected() const override;

    void contents(std::shared_ptr<OstranePathComponent> of, ContentsCompletion finish) override;
    void contents(const std::string& dir, NamesCompletion finish) override;
    /// Needs a login. Copies over the client's connection when nothing else uses it (no file open,
    /// no request asked and unanswered), else over a connection of its own (logged in as the
    /// client's; the client's connection when the server takes no second one), into a placement
    /// file beside `to`
    /// (platform::PlacementFile) and moves it into place,
    /// replacing a file there but never a folder, only when the whole file arrived; a destination
    /// that cannot be written answers at once with an error naming it (localDestinationError).
    void download(const std::string& file, const platform::URL& to, DownloadCompletion completion) override;

    /// A path holding NUL names nothing: open, the listings and download fail with "No such file
    /// or directory" before the server is asked.
    std::shared_ptr<NetworkFileDescriptor> open(const std::string& file) override;
    /// The `size` bytes from `offset`, or fewer only where the file ends: empty bytes at or past
    /// its end, and for a size of 0. No value for a negative range, a closed
    /// file or on failure; what arrived of a range that then failed (a dead connection, a
    /// time-out) is never handed out as a success.
    std::optional<Bytes> read(const std::shared_ptr<NetworkFileDescriptor>& file, std::int64_t offset,
                              std::ptrdiff_t size) override;
    std::optional<std::int64_t> fileSize(const std::shared_ptr<NetworkFileDescriptor>& file) override;
    /// On the queue like read(): returns once the handle is closed (or was left to a dead connection).
    void close(const std::shared_ptr<NetworkFileDescriptor>& file) override;

    /// SFTP media are streamed through the client: always none.
    std::optional<std::string> address(const platform::URL& of) override;
    std::optional<UserPassword> userpassword(const platform::URL& of) override;

    /// Bounds each wait on the server (default 60 s); applies from the next connection.
    void setTimeout(std::chrono::milliseconds timeout) { timeoutMs_.store(timeout.count()); }

    std::shared_ptr<NMSSHSession> session() const;
    std::shared_ptr<NMSFTP> sftp() const;
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

    /// One listed entry as a tree component under `parent`, or none for a hidden name.
    static std::shared_ptr<OstranePathComponent> component(const NMSFTPFile& file,
                                                           const std::shared_ptr<OstraneDirectory>& parent);
    /// Where a link in `directory` whose stored target is `target` points: relative targets are
    /// taken from the link's directory; "." and ".." segments are worked out.
    static std::string resolveLinkTarget(const std::string& directory, const std::string& target);

private:
    OstraneErrorRef connectSteps();
    /// A new session and channel in place of the client's; on the queue, where every login runs.
    OstraneErrorRef replaceChannel();
    /// On the queue: the client's channel, logged in anew when a download holds the last one.
    std::shared_ptr<NMSFTP> channel(OstraneErrorRef& error);
    /// The client's channel when it is idle, which the caller then holds alone until giveBack().
    std::shared_ptr<NMSFTP> takeIdleChannel();
    /// Ends a download's hold: the channel serves the client again when the client has none standing.
    void giveBack(std::shared_ptr<NMSFTP> channel);
    /// The channel a download shares when the server takes no second connection.
    std::shared_ptr<NMSFTP> sharedChannel() const;
    /// Connects, authenticates and starts SFTP on a fresh session; the channel, or the reason.
    OstraneErrorRef startChannel(const std::shared_ptr<NMSSHSession>& session, std::shared_ptr<NMSFTP>& channel) const;
    /// A connection of its own for a download; none when the server takes no second one.
    std::shared_ptr<NMSFTP> transferChannel() const;
    /// Copies `file` into `placement` and places it; the reason when it did not.
    static OstraneErrorRef copyInto(NMSFTP& sftp, const std::string& file, platform::PlacementFile& placement);
    /// Runs `work` with the client's channel (or none and the reason) once the requests asked
    /// before it have found theirs; the listing goes on beside the client's queue.
    void listing(std::function<void(NMSSHClient&, std::shared_ptr<NMSFTP>, OstraneErrorRef)> work);
    void resolveLinks(NMSFTP& sftp, const std::shared_ptr<OstraneDirectory>& directory,
                      const OstranePathComponent::Contents& list);
    template <class F>
    auto onQueue(F&& work) -> decltype(work());
    /// Counts a request from when it is asked until it has run: while one is, the client's
    /// channel is not idle.
    class Pending;

    const OstraneInfo info_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::DispatchQueue> transfers_;  // concurrent: one item per download
    const std::shared_ptr<platform::DispatchQueue> listings_;   // serial: listings in the order asked
    LoginGate loginGate_;
    std::atomic<std::int64_t> timeoutMs_{NMSSHSession::defaultTimeout.count()};
    std::atomic<std::size_t> pending_{0};  // requests asked and not yet run

    mutable std::mutex mutex_;  // guards the members below
    std::shared_ptr<OstraneDirectory> baseDirItem_;
    std::shared_ptr<NMSSHSession> session_;
    bool sessionUsed_ = false;
    std::shared_ptr<NMSFTP> sftp_;
    std::shared_ptr<NMSFTP> lent_;  // the client's last channel while a download holds it
};

}  // namespace Ostrane
