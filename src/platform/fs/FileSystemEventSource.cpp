/*
 * Watches files and folders through inotify and runs each source's handler on its dispatch queue.
 * make() turns the source's event bits into an inotify mask and registers its State with the
 * process's single Watcher, whose detached thread reads events and passes each to the states
 * sharing that watch descriptor. State merges events: deliverLocked schedules at most one handler
 * run at a time, and events that arrive during a run cause exactly one more. A source starts
 * suspended and delivers nothing until its first resume(); cancel() drops the handler, removes the
 * source from the watch and runs the cancel handler on the queue.
 */
#include "platform/fs/FileSystemEventSource.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct FileSystemEventSource::State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    int wd = -1;
    uint32_t inotifyMask = 0;
    std::shared_ptr<DispatchQueue> queue;
    std::function<void()> handler;
    std::function<void()> cancelHandler;
    // Starts at 1, so events only mark `pending` until the first resume().
    int suspendCount = 1;
    // `pending` merges events, and `running` allows one queued run at a time: three events during
    // a run lead to one further call.
    bool pending = false;
    bool running = false;
    bool cancelled = false;

    // Called with `mutex` held.
    void deliverLocked() {
        if (cancelled || suspendCount > 0 || !pending || running) return;
        pending = false;
        running = true;
        queue->async([self = shared_from_this()] {
            std::function<void()> h;
            {
                std::lock_guard lock(self->mutex);
                // Copied under the lock and called without it, so the handler may call suspend,
                // resume or cancel on its own source.
                if (!self->cancelled) h = self->handler;
            }
            if (h) h();
            std::lock_guard lock(self->mutex);
            self->running = false;
            // Picks up events that arrived during the run, or those left while the source was
            // suspended.
            self->deliverLocked();
        });
    }

    void eventArrived(uint32_t mask) {
        // The shared watch may carry bits another source asked for; only this source's own bits
        // count.
        if (!(mask & inotifyMask)) return;
        changed();
    }

    // Whatever the mask: the kernel dropped events, and any of them may have been this source's.
    void changed() {
        std::lock_guard lock(mutex);
        pending = true;
        deliverLocked();
    }
};

namespace {

// One inotify instance and one reading thread for every source of the process: the system allows
// a user only a few instances (128 by default), and a host may watch many folders. Sources on the
// same item share its watch; each filters the events by its own mask.
class Watcher {
public:
    using State = FileSystemEventSource::State;

    static Watcher* shared() {
        // Never destroyed: its thread may still wait in poll() while the process exits.
        static Watcher* watcher = new Watcher();
        // Null when inotify_init1 failed; no thread is started in that case.
        return watcher->fd_ >= 0 ? watcher : nullptr;
    }

    int add(const std::string& path, uint32_t mask, const std::shared_ptr<State>& state) {
        std::lock_guard lock(mutex_);
        // IN_MASK_ADD widens an existing watch on the same item rather than replacing it; the
        // kernel returns the same descriptor, so the state joins that watch's list.
        const int wd = ::inotify_add_watch(fd_, path.c_str(), mask | IN_MASK_ADD);
        if (wd < 0) return -1;
        watches_[wd].push_back(state);
        return wd;
    }

    // While any hold is counted, the reading thread stops after poll() and before read(), so
    // events stay queued in the kernel.
    void holdReading() {
        std::lock_guard lock(holdMutex_);
        ++holds_;
    }

    void releaseReading() {
        {
            std::lock_guard lock(holdMutex_);
            if (holds_ > 0) --holds_;
        }
        released_.notify_all();
    }

    void remove(int wd, const State* state) {
        std::lock_guard lock(mutex_);
        const auto it = watches_.find(wd);
        if (it == watches_.end()) return;
        auto& states = it->second;
        // Also drops expired sources; the kernel watch goes only when no source is left on it.
        std::erase_if(states, [state](const std::weak_ptr<State>& w) {
            const auto s = w.lock();
            return !s || s.get() == state;
        });
        if (states.empty()) {
            ::inotify_rm_watch(fd_, wd);
            watches_.erase(it);
        }
    }

private:
    Watcher() {
        // Nonblocking, so a read that finds nothing returns at once and the loop goes back to
        // poll().
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0) std::thread([this] { run(); }).detach();
    }

    void run() {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            // poll errors other than EINTR end the thread, and no further events are delivered
            // after that.
            if (::poll(&pfd, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            {
                std::unique_lock lock(holdMutex_);
                released_.wait(lock, [this] { return holds_ == 0; });
            }
            const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got <= 0) continue;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                // Each record is the fixed header plus `len` bytes of name, so the next one starts
                // right after both.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // The overflow record has no real watch descriptor, so it is handled before any
                // lookup.
                if (event->mask & IN_Q_OVERFLOW) {
                    overflowed();
                    continue;
                }
                std::vector<std::shared_ptr<State>> targets;
                {
                    std::lock_guard lock(mutex_);
                    const auto it = watches_.find(event->wd);
                    if (it == watches_.end()) continue;
                    for (const auto& w : it->second)
                        if (auto s = w.lock()) targets.push_back(std::move(s));
                    // The item is gone (or its file system): the kernel has dropped the watch.
                    if (event->mask & IN_IGNORED) watches_.erase(it);
                }
                // Called after mutex_ is released, so a state's lock is never taken while this one
                // is held.
                for (const auto& s : targets) s->eventArrived(event->mask);
            }
        }
    }

    // The queue all sources share ran over and the kernel dropped events of any of them: every
    // source hears of a change, once, so none misses one for good.
    void overflowed() {
        std::vector<std::shared_ptr<State>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [wd, states] : watches_)
                for (const auto& w : states)
                    if (auto s = w.lock()) targets.push_back(std::move(s));
        }
        for (const auto& s : targets) s->changed();
    }

    int fd_ = -1;
    std::mutex mutex_;
    std::map<int, std::vector<std::weak_ptr<State>>> watches_;
    std::mutex holdMutex_;
    std::condition_variable released_;
    int holds_ = 0;
};

} // namespace

std::shared_ptr<FileSystemEventSource> FileSystemEventSource::make(const std::string& path, unsigned mask,
                                                                   std::shared_ptr<DispatchQueue> queue) {
    struct stat st {};
    // stat follows a final link, so the item it points to is watched.
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    const bool directory = S_ISDIR(st.st_mode);

    uint32_t m = 0;
    // Example: write|rename on a file gives IN_MODIFY|IN_MOVE_SELF; on a folder, write means
    // entries created, deleted or moved in or out.
    if (mask & write) m |= directory ? (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) : IN_MODIFY;
    if (mask & extend) m |= IN_MODIFY;
    if (mask & (attrib | link)) m |= IN_ATTRIB;
    if (mask & delete_) m |= IN_DELETE_SELF;
    if (mask & rename) m |= IN_MOVE_SELF;
    if (mask & revoke) m |= IN_UNMOUNT;
    if (m == 0) {
        // No asked-for bit maps to an inotify event.
        errno = EINVAL;
        return nullptr;
    }
    Watcher* watcher = Watcher::shared();
    if (!watcher) return nullptr;

    auto state = std::make_shared<State>();
    state->inotifyMask = m;
    // Without a queue, handlers run on the global queue.
    state->queue = queue ? std::move(queue) : DispatchQueue::global();
    state->wd = watcher->add(path, m, state);
    if (state->wd < 0) return nullptr;
    return std::shared_ptr<FileSystemEventSource>(new FileSystemEventSource(std::move(state)));
}

FileSystemEventSource::ReadingHold::ReadingHold() {
    if (Watcher* watcher = Watcher::shared()) watcher->holdReading();
}

FileSystemEventSource::ReadingHold::~ReadingHold() {
    if (Watcher* watcher = Watcher::shared()) watcher->releaseReading();
}

FileSystemEventSource::~FileSystemEventSource() { cancel(); }

void FileSystemEventSource::setEventHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void FileSystemEventSource::setCancelHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->cancelHandler = std::move(handler);
}

void FileSystemEventSource::resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->suspendCount > 0) --state_->suspendCount;
    state_->deliverLocked();
}

void FileSystemEventSource::suspend() {
    std::lock_guard lock(state_->mutex);
    ++state_->suspendCount;
}

void FileSystemEventSource::discardPendingEvents() {
    std::lock_guard lock(state_->mutex);
    state_->pending = false;
}

bool FileSystemEventSource::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

int FileSystemEventSource::descriptor() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled ? -1 : state_->wd;
}

void FileSystemEventSource::cancel() {
    std::function<void()> cancelHandler;
    int wd;
    {
        std::lock_guard lock(state_->mutex);
        // A second call, including the destructor's, does nothing.
        if (state_->cancelled) return;
        state_->cancelled = true;
        // Cleared under the lock, so a delivery already queued finds `cancelled` set and calls
        // nothing.
        state_->handler = nullptr;
        cancelHandler = std::move(state_->cancelHandler);
        wd = state_->wd;
    }
    if (Watcher* watcher = Watcher::shared()) watcher->remove(wd, state_.get());
    // Scheduled after the source has left its watch, so the cancel handler runs once on the queue
    // and never inside cancel().
    if (cancelHandler) state_->queue->async(std::move(cancelHandler));
}

} // namespace platform
