// A provider over an in-memory tree that completes on a worker queue, as real providers do, for
// driving the interface defaults, the delegates and undo.
#pragma once

#include "fileprovider/core/FileProvider.hpp"
#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/Progress.hpp"
#include "platform/base/UndoManager.hpp"
#include "support/Wait.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fptest {

using namespace RiridOzizevud;

// Keeps an in-memory tree (paths to directory flags, plus separate sizes) behind one mutex, logs
// each recorded call in calls_, and answers on its own worker queue rather than on the caller's
// thread. Mutating operations go through run, which asks the operation delegate, applies the
// change under the mutex and counts finished operations for waitForCompletions. Instances must be
// owned by a shared_ptr because run calls shared_from_this.
class FakeProvider : public FileProvider,
                     public FileProvideUndoable,
                     public FileProviderReadWriteProgressive,
                     public ExtendedFileProvider {
public:
    // Bring every form of each overload set into scope (the overrides below would hide them).
    using FileProviderBasic::searchFiles;
    using FileProviderOperations::copyItem;
    using FileProviderOperations::moveItem;
    using FileProviderReadWrite::contents;
    using FileProviderReadWrite::writeContents;
    using FileProviderReadWriteProgressive::contents;
    using FileProvideUndoable::canUndo;
    using ExtendedFileProvider::thumbnailOfFile;

    static std::string staticType() { return "Fake"; }

    static std::shared_ptr<FakeProvider> make(std::optional<platform::URL> base = std::nullopt) {
        // The constructor is protected, so this is the only way to get an instance, and it always
        // yields the shared ownership that run relies on.
        return std::shared_ptr<FakeProvider>(new FakeProvider(std::move(base)));
    }

    // --- test controls ---
    struct Call {
        // An operation label such as "contentsOfDirectory", "upload" or "download"; it is not
        // always the name of the method that recorded it.
        std::string name;
        // Arguments rendered as strings; count matches a call only on the first one, which is the
        // path or source.
        std::vector<std::string> args;
    };
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, so a test can inspect it while queued operations
        // keep appending.
        return calls_;
    }
    void addFile(const std::string& path, bool directory = false) {
        std::lock_guard lock(mutex_);
        // Adds or replaces one entry and creates no parents. A listing matches by prefix only, so
        // a file can be listed under a folder that has no entry of its own.
        files_[path] = directory;
    }
    /// A change by the user: the file's size grows.
    void changeFile(const std::string& path) {
        std::lock_guard lock(mutex_);
        // operator[] starts an unknown path at 0, so the first change makes its size 1. Listings
        // and attributes report this number as the size.
        ++sizes_[path];
    }
    bool exists(const std::string& path) {
        std::lock_guard lock(mutex_);
        return files_.count(path) > 0;
    }
    /// Whether `path` was listed (at least `times` times), or its attributes asked for.
    bool listed(const std::string& path, int times = 1) { return count("contentsOfDirectory", path) >= times; }
    bool asked(const std::string& path) { return count("attributesOfItem", path) > 0; }
    /// Listings hold their completion here instead of answering.
    void holdListings(bool hold) {
        std::lock_guard lock(mutex_);
        // This affects only listings that start afterwards. Turning it off leaves completions
        // already in held_ waiting for releaseHeldListings.
        holdListings_ = hold;
    }
    /// Answers the held listings (an empty listing).
    void releaseHeldListings() {
        std::vector<FilesCompletionHandler> held;
        {
            std::lock_guard lock(mutex_);
            // The completions are swapped out under the lock and called after it is released. A
            // completion that lists again or reads calls() would otherwise deadlock on the
            // non-recursive mutex.
            held.swap(held_);
        }
        // Held completions run on the releasing thread, not on queue_.
        for (auto& h : held)
            h({}, nullptr);
    }
    /// Waits until `count` operations have completed.
    bool waitForCompletions(int count, std::chrono::steady_clock::duration limit = ostrane_test::hangLimit) {
        std::unique_lock lock(mutex_);
        // changed_ is notified by run after each report, so the predicate is re-checked as each
        // operation finishes.
        return ostrane_test::waitUntil(changed_, lock, [&] { return completed_ >= count; }, limit);
    }
    int completions() {
        std::lock_guard lock(mutex_);
        // Only operations that go through run are counted. Each is counted after its completion
        // and delegate notification have run, and not at all if the delegate refused it.
        return completed_;
    }

    // --- FileProviderBasic ---
    std::string type() const override { return staticType(); }
    std::optional<platform::URL> baseURL() const override { return base_; }
    std::shared_ptr<platform::DispatchQueue> dispatch_queue() const override { return queue_; }
    void setDispatch_queue(std::shared_ptr<platform::DispatchQueue> q) override { queue_ = std::move(q); }
    std::shared_ptr<platform::OperationQueue> operation_queue() const override { return opQueue_; }
    void setOperation_queue(std::shared_ptr<platform::OperationQueue> q) override { opQueue_ = std::move(q); }
    std::shared_ptr<FileProviderDelegate> delegate() const override {
        std::lock_guard lock(mutex_);
        // delegate_ is weak, so the provider never keeps the test's delegate alive. This returns
        // null once the test drops it.
        return delegate_.lock();
    }
    void setDelegate(const std::shared_ptr<FileProviderDelegate>& d) override {
        std::lock_guard lock(mutex_);
        delegate_ = d;
    }
    std::optional<platform::URLCredential> credential() const override { return credential_; }
    void setCredential(std::optional<platform::URLCredential> c) override { credential_ = std::move(c); }

    void contentsOfDirectory(const std::string& path, FilesCompletionHandler completion) override {
        std::vector<FileObjectRef> out;
        {
            std::lock_guard lock(mutex_);
            // The call is recorded before the hold check, so a held listing still counts for
            // listed.
            calls_.push_back({"contentsOfDirectory", {path}});
            if (holdListings_) {
                held_.push_back(std::move(completion));
                return;
            }
            // "/a" and "/a/" both become the prefix "/a/". An empty path stays empty, so it lists
            // only names that contain no slash.
            const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
            for (const auto& [p, dir] : files_) {
                // Only direct children pass. With prefix "/a/", "/a/b" passes, "/a/b/c" has a
                // slash after the prefix, and "/ab" fails the prefix.
                if (p.compare(0, prefix.size(), prefix) != 0 || p.find('/', prefix.size()) != std::string::npos)
                    continue;
                // The name is the path with the prefix removed ("/a/b" gives "b"); the full path
                // is kept alongside it.
                auto f = std::make_shared<FileObject>(url(p), p.substr(prefix.size()), p);
                f->setType(dir ? platform::URLFileResourceType::directory : platform::URLFileResourceType::regular);
                // operator[] inserts size 0 for files that changeFile never touched.
                f->setSize(sizes_[p]);
                out.push_back(std::move(f));
            }
        }
        // The listing is built under the lock but delivered on queue_, so the completion runs
        // after this method returns and without the lock held.
        queue_->async([completion = std::move(completion), out = std::move(out)] { completion(out, nullptr); });
    }
    void attributesOfItem(const std::string& path, FileCompletionHandler completion) override {
        record("attributesOfItem", {path});
        FileObjectRef file;
        {
            std::lock_guard lock(mutex_);
            if (const auto it = files_.find(path); it != files_.end()) {
                // The name is the text after the last slash: "/a/b.txt" gives "b.txt". With no
                // slash, find_last_of gives npos, and npos + 1 wraps to 0, so the name is the
                // whole path.
                file = std::make_shared<FileObject>(std::nullopt, path.substr(path.find_last_of('/') + 1), path);
                file->setType(it->second ? platform::URLFileResourceType::directory : platform::URLFileResourceType::regular);
                file->setSize(sizes_[path]);
            }
        }
        queue_->async([completion, path, file] {
            // A path missing from files_ gives a null file and a fileNoSuchFile error that names
            // the path.
            completion(file, file ? nullptr : platform::CocoaError::make(platform::CocoaError::fileNoSuchFile, path));
        });
    }
    void storageProperties(std::function<void(VolumeObjectRef)> completion) override {
        // Always reports no volume.
        queue_->async([completion] { completion(nullptr); });
    }
    ProgressRef searchFiles(const std::string& path, bool recursive, const platform::PredicateRef& query,
                            FoundItemHandler found, FilesCompletionHandler completion) override {
        record("searchFiles", {path, recursive ? "recursive" : "flat", query ? query->predicateFormat() : ""});
        // The search reuses the listing. It is therefore one level deep whatever recursive says,
        // also records a contentsOfDirectory call, and is held like any listing.
        contentsOfDirectory(path, [query, found, completion](std::vector<FileObjectRef> files, ErrorRef error) {
            std::vector<FileObjectRef> matches;
            for (auto& f : files)
                if (query->evaluate(f->predicateAttributes())) {
                    if (found)
                        found(f);
                    matches.push_back(f);
                }
            completion(matches, error);
        });
        return platform::Progress::make(-1);
    }
    void isReachable(std::function<void(bool, ErrorRef)> completion) override {
        // Always reports the provider as reachable, with no error.
        queue_->async([completion] { completion(true, nullptr); });
    }

    // --- FileProviderOperations ---
    std::shared_ptr<FileOperationDelegate> fileOperationDelegate() const override {
        std::lock_guard lock(mutex_);
        return opDelegate_.lock();
    }
    void setFileOperationDelegate(const std::shared_ptr<FileOperationDelegate>& d) override {
        std::lock_guard lock(mutex_);
        opDelegate_ = d;
    }
    ProgressRef create(const std::string& folder, const std::string& at, SimpleCompletionHandler c) override {
        const std::string path = (at.empty() || at.back() == '/' ? at : at + "/") + folder;
        // "/docs" with folder "new" gives "/docs/new", and "/" gives "/new". Unlike the other
        // operations, create adds nothing to calls_.
        return run(FileOperationType::create(path), std::move(c), [this, path] { files_[path] = true; return true; });
    }
    ProgressRef moveItem(const std::string& path, const std::string& to, bool overwrite, SimpleCompletionHandler c) override {
        record("moveItem", {path, to, overwrite ? "overwrite" : "keep"});
        return run(FileOperationType::move(path, to), std::move(c), [this, path, to, overwrite] {
            // The change fails, which run reports as fileWriteUnknown, when the source is missing
            // or the target exists and overwrite is false.
            if (!files_.count(path) || (files_.count(to) && !overwrite))
                return false;
            files_[to] = files_[path];
            files_.erase(path);
            return true;
        });
    }
    ProgressRef copyItem(const std::string& path, const std::string& to, bool overwrite, SimpleCompletionHandler c) override {
        record("copyItem", {path, to, overwrite ? "overwrite" : "keep"});
        return run(FileOperationType::copy(path, to), std::move(c), [this, path, to, overwrite] {
            if (!files_.count(path) || (files_.count(to) && !overwrite))
                return false;
            // A folder is copied with everything below it.
            const std::string below = path + "/";
            std::map<std::string, bool> copied;
            for (const auto& [p, dir] : files_)
                if (p == path || p.compare(0, below.size(), below) == 0)
                    copied[to + p.substr(path.size())] = dir;
            // insert does not replace keys already in files_, so an entry already at a target path
            // keeps its own flag.
            files_.insert(copied.begin(), copied.end());
            return true;
        });
    }
    ProgressRef removeItem(const std::string& path, SimpleCompletionHandler c) override {
        record("removeItem", {path});
        return run(FileOperationType::remove(path), std::move(c), [this, path] {
            // erase returns 0 for a path that is not there, which turns into the operation's
            // error.
            if (!files_.erase(path))
                return false;
            const std::string below = path + "/";
            // Removes everything below the folder: "/a" takes "/a/x" with it but leaves "/ab".
            std::erase_if(files_, [&](const auto& entry) { return entry.first.compare(0, below.size(), below) == 0; });
            return true;
        });
    }
    ProgressRef copyItem(const platform::URL& localFile, const std::string& to, bool overwrite,
                         SimpleCompletionHandler c) override {
        record("upload", {localFile.absoluteString(), to, overwrite ? "overwrite" : "keep"});
        return run(FileOperationType::copy(localFile.absoluteString(), to), std::move(c), [this, to] {
            // The upload's change ignores overwrite and always succeeds, leaving a regular file at
            // the target.
            files_[to] = false;
            return true;
        });
    }
    ProgressRef copyItem(const std::string& path, const platform::URL& toLocalURL, SimpleCompletionHandler c) override {
        record("download", {path, toLocalURL.absoluteString()});
        // A download leaves the tree unchanged and always succeeds.
        return run(FileOperationType::copy(path, toLocalURL.absoluteString()), std::move(c), [] { return true; });
    }

    // --- FileProviderReadWrite ---
    ProgressRef contents(const std::string& path, int64_t offset, int64_t length, DataCompletionHandler c) override {
        record("contents", {path, std::to_string(offset), std::to_string(length)});
        // Answers the same three bytes for any path, offset or length, even if the path does not
        // exist.
        queue_->async([c] { c(Data{1, 2, 3}, nullptr); });
        return platform::Progress::make(1);
    }
    ProgressRef writeContents(const std::string& path, const std::optional<Data>&, bool atomically, bool overwrite,
                              SimpleCompletionHandler c) override {
        record("writeContents", {path, atomically ? "atomic" : "direct", overwrite ? "overwrite" : "keep"});
        // The data is ignored and the tree stays unchanged. Going through run still lets the
        // delegate refuse the write and hands the report to undo registration.
        return run(FileOperationType::modify(path), std::move(c), [] { return true; });
    }

    // --- FileProviderReadWriteProgressive ---
    ProgressRef contents(const std::string& path, int64_t offset, int64_t length, ResponseHandler response,
                         ProgressDataHandler progress, SimpleCompletionHandler c) override {
        record("contentsProgressive",
               {path, std::to_string(offset), std::to_string(length), response ? "response" : "no response"});
        // Delivers one single-byte piece at position 0 and then completes. response is only
        // recorded as present or absent and is never called.
        queue_->async([progress, c] {
            if (progress)
                progress(0, Data{9});
            if (c)
                c(nullptr);
        });
        return platform::Progress::make(1);
    }

    // --- FileProvideUndoable ---
    std::shared_ptr<platform::UndoManager> undoManager() const override {
        std::lock_guard lock(mutex_);
        return undoManager_;
    }
    void setUndoManager(std::shared_ptr<platform::UndoManager> m) override {
        std::lock_guard lock(mutex_);
        undoManager_ = std::move(m);
    }

    // --- ExtendedFileProvider ---
    bool propertiesOfFileSupported(const std::string&) override { return false; }
    ProgressRef propertiesOfFile(const std::string&, PropertiesCompletionHandler c) override {
        // Not recorded in calls_. Always fails with featureUnsupported and returns no progress.
        queue_->async([c] { c({}, {}, platform::CocoaError::make(platform::CocoaError::featureUnsupported)); });
        return nullptr;
    }
    bool thumbnailOfFileSupported(const std::string&) override { return false; }
    ProgressRef thumbnailOfFile(const std::string& path, const std::optional<platform::Size>& dimension,
                                ThumbnailCompletionHandler c) override {
        // The width is recorded when a dimension is given, otherwise "default".
        record("thumbnail", {path, dimension ? std::to_string(dimension->width) : "default"});
        queue_->async([c] { c(nullptr, platform::CocoaError::make(platform::CocoaError::featureUnsupported)); });
        return nullptr;
    }

protected:
    // The queue is concurrent, so completions of separate calls can run at the same time and in
    // any order. That is why all state sits behind mutex_ and tests wait through changed_.
    explicit FakeProvider(std::optional<platform::URL> base)
        : base_(std::move(base)),
          queue_(platform::DispatchQueue::make("FileProvider.Fake", platform::DispatchQueue::Attributes::concurrent)),
          opQueue_(platform::OperationQueue::make("FileProvider.Fake.Operation")) {}

private:
    int count(const std::string& name, const std::string& path) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& c : calls_)
            n += c.name == name && !c.args.empty() && c.args.front() == path;
        return n;
    }
    void record(std::string name, std::vector<std::string> args) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(name), std::move(args)});
    }

    // Asks the operation delegate, then performs `change` on the worker queue and reports the
    // result the way every provider does: undo, completion, delegate.
    template <class Change>
    ProgressRef run(const FileOperationType& op, SimpleCompletionHandler completion, Change change) {
        // Capturing self keeps the provider alive until the queued work and its report have run.
        auto self = std::dynamic_pointer_cast<FakeProvider>(shared_from_this());
        // A refusal returns nullptr before anything is queued, so the completion never runs and
        // completed_ does not grow.
        if (const auto d = fileOperationDelegate(); d && !d->fileProviderShouldStart(self, op))
            return nullptr;
        auto progress = platform::Progress::make(1);
        // Tags the progress with the operation's kind, so observers can tell which operation it
        // tracks.
        progress->setUserInfoObject(progressValue(op), fileProvderOperationTypeKey);
        queue_->async([self, op, completion = std::move(completion), change, progress] {
            bool ok;
            {
                std::lock_guard lock(self->mutex_);
                // The change runs with mutex_ held, which is why the change lambdas touch files_
                // directly. For the same reason they must not call locking members such as record.
                ok = change();
            }
            // A failed change gives fileWriteUnknown, naming the operation's source path.
            ErrorRef error = ok ? nullptr : platform::CocoaError::make(platform::CocoaError::fileWriteUnknown, op.source());
            // The report runs in a fixed order: progress, completion, delegate notification, then
            // the counter. So waitForCompletions returns only after the first three have happened.
            auto report = [self, op, completion, progress, error] {
                if (!error)
                    progress->setCompletedUnitCount(1);
                if (completion)
                    completion(error);
                notifyOperationResult(self, op, error);
                {
                    std::lock_guard lock(self->mutex_);
                    ++self->completed_;
                }
                // Notified after the lock is released, so woken waiters can take the lock at once.
                self->changed_.notify_all();
            };
            // On success the report is handed to _registerUndo together with op. A failure reports
            // at once and gives _registerUndo nothing.
            if (ok)
                self->_registerUndo(op, report);
            else
                report();
        });
        // The progress is returned before the change has run. Its single unit is marked done only
        // on success.
        return progress;
    }

    // mutable, so const getters such as delegate() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<platform::URL> base_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::OperationQueue> opQueue_;
    std::weak_ptr<FileProviderDelegate> delegate_;
    std::weak_ptr<FileOperationDelegate> opDelegate_;
    std::optional<platform::URLCredential> credential_;
    std::shared_ptr<platform::UndoManager> undoManager_;
    // Full path to directory flag (true for folders). Keys sort as strings, so a listing comes out
    // in name order.
    std::map<std::string, bool> files_;
    // Kept apart from files_; only changeFile and the size lookups touch it.
    std::map<std::string, int64_t> sizes_;
    std::vector<Call> calls_;
    bool holdListings_ = false;
    // Completions parked while holdListings_ is set, in arrival order.
    std::vector<FilesCompletionHandler> held_;
    // Counts operations whose report has finished; guarded by mutex_ and signalled through
    // changed_.
    int completed_ = 0;
};

} // namespace fptest
