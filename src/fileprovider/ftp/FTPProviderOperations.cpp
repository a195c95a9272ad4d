// FTPFileProvider: the operations of one or two commands (folders, moves, server copies, removals,
// links), with the copy through a local file and the removal of a whole tree.
#include "fileprovider/ftp/FTPFileProvider.hpp"
#include "fileprovider/ftp/FTPListParser.hpp"
#include "fileprovider/ftp/FTPProviderOperation.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/base/UndoManager.hpp"
#include "platform/data/UUID.hpp"
#include "platform/net/Stream.hpp"
#include "platform/text/Strings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>

namespace RiridOzizevud {

using platform::Data;
using platform::ErrorRef;
using platform::URL;
using platform::URLError;

namespace {

std::string joinedPath(const std::string& at, const std::string& name) {
    std::string base = at;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + platform::trimSlashes(name);
}

} // namespace

namespace {

// Sends commands one after another on one control connection; each reply decides whether the
// next goes out (by calling `next`).
using ChainStep = std::function<void(size_t index, std::optional<std::string> reply, ErrorRef error,
                                     std::function<void()> next)>;

void sendChain(const std::shared_ptr<FTPSession>& engine, const std::shared_ptr<FileProviderStreamTask>& control,
               std::shared_ptr<const std::vector<std::string>> commands, size_t index, std::shared_ptr<const ChainStep> onReply) {
    engine->sendCommand((*commands)[index], control, 4, nullptr,
                        [engine, control, commands, index, onReply](std::optional<std::string> reply, ErrorRef error) {
                            (*onReply)(index, std::move(reply), std::move(error), [engine, control, commands, index, onReply] {
                                sendChain(engine, control, commands, index + 1, onReply);
                            });
                        });
}

} // namespace

// --- Operations ---------------------------------------------------------------------------------

ProgressRef FTPFileProvider::startOperation(const FileOperationType& operation, bool askDelegate,
                                            std::function<void(std::shared_ptr<Operation>, ErrorRef)> loggedIn,
                                            std::optional<std::string> mustBeFree) {
    if (askDelegate)
        if (auto d = fileOperationDelegate(); d && !d->fileProviderShouldStart(operations(), operation)) return nullptr;
    auto op = std::make_shared<Operation>(operation);
    op->progress = platform::Progress::make(1);
    op->progress->setUserInfoObject(progressValue(operation), fileProvderOperationTypeKey);
    op->progress->setKind(platform::Progress::kindFile);
    op->progress->setFileOperationKind(platform::ProgressFileOperationKind::downloading);
    op->engine = engine();
    // A step that throws ends its operation with that error: an exception that leaves a queue item
    // would take the operation's completion with it.
    auto proceed = [me = self(), loggedIn = std::move(loggedIn)](std::shared_ptr<Operation> op, ErrorRef error) {
        me->runStep(op, [&] { loggedIn(op, std::move(error)); });
    };
    // The connection is made only when it is used: an operation refused before its login leaves none behind.
    auto logIn = [op, proceed] {
        if (op->progress->isCancelled()) return proceed(op, URLError::make(URLError::cancelled));
        op->control = op->engine->makeControlTask();
        op->control->setTaskDescription(op->operation.jsonString());
        std::weak_ptr<FileProviderStreamTask> weakControl = op->control;
        op->progress->setCancellationHandler([weakControl] {
            if (auto c = weakControl.lock()) c->cancel();
        });
        op->engine->logIn(op->control, [op, proceed](ErrorRef error) { proceed(op, error); });
    };
    if (!mustBeFree) {
        logIn();
        return op->progress;
    }
    // Asked before the operation's own connection opens: some servers take one connection at a time.
    // An existing item is not replaced unasked, and the caller hears why.
    checkDestinationFree(*mustBeFree, [op, proceed, logIn](ErrorRef error) {
        if (error) return proceed(op, error);
        logIn();
    });
    return op->progress;
}

void FTPFileProvider::runStep(const std::shared_ptr<Operation>& op, const std::function<void()>& step) {
    try {
        step();
    } catch (...) {
        finish(op, platform::errorFromException(std::current_exception()));
    }
}

void FTPFileProvider::finish(const std::shared_ptr<Operation>& op, ErrorRef error, bool notify, bool registerUndo) {
    if (op->done.exchange(true)) return;
    if (op->control) op->engine->quit(op->control);
    if (error) {
        // A reply still awaited on the control connection (a stalled transfer's) must not keep it.
        if (op->control) op->control->cancel();
        op->progress->cancel();
    }
    auto me = self();
    auto report = [me, op, error, notify] {
        if (!error) op->progress->setCompletedUnitCount(op->progress->totalUnitCount());
        me->async([me, op, error, notify] {
            if (op->completion) op->completion(error);
            if (notify) notifyOperationResult(me->operations(), op->operation, error);
        });
    };
    // What the operation made is recorded for its undo before its success is reported. A copy
    // with overwrite may have replaced an item, which removing the copy would not bring back: it
    // records no undo.
    const bool mayHaveReplaced = op->overwrite && op->operation.kind() == FileOperationType::Kind::copy;
    if (!error && registerUndo && !mayHaveReplaced)
        _registerUndo(op->operation, std::move(report));
    else
        report();
}

ProgressRef FTPFileProvider::create(const std::string& folder, const std::string& at, SimpleCompletionHandler completionHandler) {
    return doOperation(FileOperationType::create(joinedPath(at, folder) + "/"), false, std::move(completionHandler));
}

ProgressRef FTPFileProvider::moveItem(const std::string& path, const std::string& to, bool overwrite,
                                      SimpleCompletionHandler completionHandler) {
    return doOperation(FileOperationType::move(path, to), overwrite, std::move(completionHandler));
}

ProgressRef FTPFileProvider::copyItem(const std::string& path, const std::string& to, bool overwrite,
                                      SimpleCompletionHandler completionHandler) {
    return doOperation(FileOperationType::copy(path, to), overwrite, std::move(completionHandler));
}

ProgressRef FTPFileProvider::removeItem(const std::string& path, SimpleCompletionHandler completionHandler) {
    return doOperation(FileOperationType::remove(path), false, std::move(completionHandler));
}

void FTPFileProvider::createSymbolicLink(const std::string& symbolicLink, const std::string& withDestinationPath,
                                         SimpleCompletionHandler completionHandler) {
    doOperation(FileOperationType::link(symbolicLink, withDestinationPath), false, std::move(completionHandler));
}

namespace {

// The command lines of an operation; none for an operation no command does.
std::optional<std::vector<std::string>> commandLines(const FileOperationType& operation, const std::string& source,
                                                     const std::string& destination) {
    using Kind = FileOperationType::Kind;
    switch (operation.kind()) {
    case Kind::create: return std::vector<std::string>{"MKD " + source};
    case Kind::copy: return std::vector<std::string>{"SITE CPFR " + source, "SITE CPTO " + destination};
    case Kind::move: return std::vector<std::string>{"RNFR " + source, "RNTO " + destination};
    case Kind::remove: return std::vector<std::string>{"DELE " + source};
    case Kind::link: return std::vector<std::string>{"SITE SYMLINK " + source + " " + destination};
    case Kind::modify:
    case Kind::fetch: break;
    }
    return std::nullopt;
}

// The error of a refused operation that has no other way.
URLError::Code refusalCode(FileOperationType::Kind kind) {
    using Kind = FileOperationType::Kind;
    switch (kind) {
    case Kind::create: return URLError::cannotCreateFile;
    case Kind::move: return URLError::cannotMoveFile;
    default: return URLError::cannotWriteToFile;
    }
}

} // namespace

ProgressRef FTPFileProvider::doOperation(const FileOperationType& operation, bool overwrite,
                                         SimpleCompletionHandler completionHandler) {
    auto commands = commandLines(operation, serverPath(operation.source()),
                                 operation.destination() ? serverPath(*operation.destination()) : "");
    if (!commands) {
        // No command does these; the caller still hears back.
        async([completionHandler] {
            if (completionHandler) completionHandler(URLError::make(URLError::unsupportedURL));
        });
        return nullptr;
    }
    auto me = self();
    auto handler = std::make_shared<SimpleCompletionHandler>(std::move(completionHandler));
    // A server's rename or copy replaces what is there: without overwrite, nothing may be there.
    const bool replaces = operation.kind() == FileOperationType::Kind::copy || operation.kind() == FileOperationType::Kind::move;
    const auto mustBeFree = replaces && !overwrite ? operation.destination() : std::nullopt;
    auto progress = startOperation(
        operation, true,
        [me, commands = std::move(*commands), overwrite, handler](std::shared_ptr<Operation> op, ErrorRef error) {
            op->completion = *handler;
            op->overwrite = overwrite;
            if (error) return me->finish(op, error);
            me->sendCommands(op, commands);
        },
        mustBeFree);
    if (progress) progress->setUserInfoObject(platform::Value(platform::Date::now()), startingTimeKey);
    return progress;
}

void FTPFileProvider::sendCommands(const std::shared_ptr<Operation>& op, std::vector<std::string> commands) {
    auto me = self();
    const URL itemURL = op->engine->url(op->operation.source());
    const size_t count = commands.size();
    // Commands go one at a time: every reply is judged, a line break never joins two.
    auto list = std::make_shared<const std::vector<std::string>>(std::move(commands));
    auto onReply = std::make_shared<const ChainStep>(
        [me, op, itemURL, count](size_t i, std::optional<std::string> reply, ErrorRef error, std::function<void()> next) {
            if (error) return me->finish(op, error);
            if (!reply) return me->finish(op, URLError::make(URLError::badServerResponse, itemURL));
            const bool last = i + 1 == count;
            // "350" asks for the second half of a pair; "2xx" ends well.
            if (!platform::startsWith(*reply, last ? "2" : "3")) return me->whenRefused(op);
            if (last) return me->finish(op, nullptr, true, true);
            next();
        });
    sendChain(op->engine, op->control, list, 0, onReply);
}

void FTPFileProvider::whenRefused(const std::shared_ptr<Operation>& op) {
    switch (op->operation.kind()) {
    case FileOperationType::Kind::copy: return copyThroughLocalFiles(op);
    // The item may be a directory.
    case FileOperationType::Kind::remove: return removeDirectory(op);
    default:
        return finish(op, URLError::make(refusalCode(op->operation.kind()), op->engine->url(op->operation.source())));
    }
}

// The one connection a copy through local files runs on: logged in at its first use, then every
// folder, download and upload of the copy goes over it. Cancelling ends it and the transfer on it.
struct FTPCopyConnection : std::enable_shared_from_this<FTPCopyConnection> {
    using Use = std::function<void(const std::shared_ptr<FileProviderStreamTask>& control, ErrorRef error)>;

    std::shared_ptr<FTPSession> engine;
    std::optional<std::string> description;

    /// `then` gets the logged-in control connection, or why there is none. Uses come one at a time.
    void use(Use then) {
        std::shared_ptr<FileProviderStreamTask> task;
        bool fresh = false;
        ErrorRef failure;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_ || ended_) {
                failure = URLError::make(URLError::cancelled);
            } else if (!control_) {
                control_ = engine->makeControlTask();
                control_->setTaskDescription(description);
                task = control_;
                fresh = true;
            } else if (loggedIn_) {
                task = control_;
            } else {
                failure = loginFailure_ ? loginFailure_ : URLError::make(URLError::cancelled);
            }
        }
        if (!task) return then(nullptr, failure);
        if (!fresh) return then(task, nullptr);
        auto self = shared_from_this();
        engine->logIn(task, [self, task, then = std::move(then)](ErrorRef error) {
            {
                std::lock_guard lock(self->mutex_);
                self->loggedIn_ = !error;
                self->loginFailure_ = error;
            }
            if (error) return then(nullptr, error);
            then(task, nullptr);
        });
    }

    /// Given to each transfer: its data connection is cancelled with the copy.
    FTPSession::TaskHook dataHook() {
        return [weak = weak_from_this()](const std::shared_ptr<FileProviderStreamTask>& data) {
            auto self = weak.lock();
            if (!self) return;
            bool cancelled = false;
            {
                std::lock_guard lock(self->mutex_);
                self->data_ = data;
                cancelled = self->cancelled_;
            }
            if (cancelled) data->cancel();
        };
    }

    void cancel() {
        std::shared_ptr<FileProviderStreamTask> control, data;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            control = control_;
            data = data_.lock();
        }
        if (data) data->cancel();
        if (control) control->cancel();
    }

    /// Says goodbye once the copy is over (or lets a connection that never logged in go).
    void end() {
        std::shared_ptr<FileProviderStreamTask> control;
        bool loggedIn = false;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            control = control_;
            loggedIn = loggedIn_;
        }
        if (!control) return;
        if (loggedIn) engine->quit(control);
        else control->cancel();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<FileProviderStreamTask> control_;
    std::weak_ptr<FileProviderStreamTask> data_;
    bool loggedIn_ = false;
    ErrorRef loginFailure_;
    bool cancelled_ = false;
    bool ended_ = false;
};

namespace {

// Cancelling the operation's progress from now on cancels the copy's connection.
std::shared_ptr<FTPCopyConnection> copyConnectionFor(const std::shared_ptr<FTPSession>& engine, const ProgressRef& progress,
                                                     const FileOperationType& operation) {
    auto connection = std::make_shared<FTPCopyConnection>();
    connection->engine = engine;
    connection->description = operation.jsonString();
    std::weak_ptr<FTPCopyConnection> weak = connection;
    progress->setCancellationHandler([weak] {
        if (auto c = weak.lock()) c->cancel();
    });
    return connection;
}

} // namespace

namespace {

// A copy's stop between its download and its upload: the server's data, readable by its owner only
// and never under a name, so no end of the process leaves it behind. Where the folder takes no
// unnamed file, the file loses its name as soon as it is open.
struct LocalCopy {
    int fd = -1;
    bool failed = false;

    explicit LocalCopy(const std::filesystem::path& folder) {
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            const auto named = folder / (platform::newUUIDString() + ".tmp");
            fd = ::open(named.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            if (fd >= 0) ::unlink(named.c_str());
            else if (errno != EEXIST) return;
        }
    }
    ~LocalCopy() {
        if (fd >= 0) ::close(fd);
    }
    LocalCopy(const LocalCopy&) = delete;
    LocalCopy& operator=(const LocalCopy&) = delete;

    bool write(const uint8_t* bytes, size_t size) {
        while (size > 0 && !failed) {
            const ssize_t n = ::write(fd, bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = true;
            } else {
                bytes += n;
                size -= static_cast<size_t>(n);
            }
        }
        return !failed;
    }
    void release() { freeBesideTheReport(std::exchange(fd, -1), [] {}); }
};

} // namespace

void FTPFileProvider::copyThroughLocalFiles(const std::shared_ptr<Operation>& op) {
    auto me = self();
    // The refused connection goes before the look at the source: some servers take one
    // connection at a time.
    op->engine->quit(op->control);
    attributesOfItem(op->operation.source(), [me, op](FileObjectRef item, ErrorRef error) {
        me->runStep(op, [&] {
            if (!item) return me->finish(op, error ? error : URLError::make(URLError::fileDoesNotExist, op->engine->url(op->operation.source())));
            if (item->isDirectory()) return me->copyFolderThroughLocalFiles(op);
            auto connection = copyConnectionFor(op->engine, op->progress, op->operation);
            me->copyThroughLocalFile(connection, op->operation.source(), *op->operation.destination(), op->overwrite,
                                     op->progress, [me, op, connection](ErrorRef error) {
                                         connection->end();
                                         me->finish(op, error, true, true);
                                     });
        });
    });
}

void FTPFileProvider::copyThroughLocalFile(const std::shared_ptr<FTPCopyConnection>& connection, const std::string& path,
                                           const std::string& to, bool overwrite, ProgressRef parent,
                                           std::function<void(ErrorRef)> completionHandler) {
    auto me = self();
    // Asked without throwing: an exception here would leave the queue item, and the copy would
    // never complete.
    std::error_code noFolder;
    const auto folder = std::filesystem::temp_directory_path(noFolder);
    if (noFolder) return completionHandler(platform::POSIXError::make(noFolder.value()));
    auto file = std::make_shared<LocalCopy>(folder);
    if (file->fd < 0) {
        return completionHandler(platform::CocoaError::make(platform::CocoaError::fileWriteUnknown, folder.string()));
    }
    auto removeTemporary = [file] { file->release(); };
    // The download and the upload are steps of the copy: their progress is part of its progress.
    ProgressRef down = parent ? platform::Progress::make(-1, parent, 1) : nullptr;
    const auto engine = connection->engine;
    const std::string source = serverPath(path);
    const std::string destination = serverPath(to);
    // The upload reads the file again through its descriptor: it has no name.
    const URL local = URL::fileURLWithPath("/proc/self/fd/" + std::to_string(file->fd));

    auto upload = [me, connection, engine, parent, local, destination, removeTemporary,
                   completionHandler](const std::shared_ptr<FileProviderStreamTask>& control) {
        auto done = [removeTemporary, completionHandler](ErrorRef error) {
            removeTemporary();
            completionHandler(error);
        };
        auto stream = platform::InputStream::make(local);
        if (!stream) return done(URLError::make(URLError::cannotOpenFile, local));
        const int64_t size = fileSize(local);
        ProgressRef up = parent ? platform::Progress::make(size, parent, 1) : nullptr;
        auto onProgress = [up](int64_t sent, int64_t expected) {
            if (!up) return;
            up->setTotalUnitCount(expected);
            up->setCompletedUnitCount(sent);
        };
        if (me->uploadByREST())
            engine->storeByREST(control, destination, stream, size, connection->dataHook(), onProgress, done);
        else
            engine->storePlain(control, destination, stream, size, connection->dataHook(), onProgress, done);
    };

    connection->use([me, engine, connection, source, to, overwrite, file, down, removeTemporary,
                     completionHandler, upload](const std::shared_ptr<FileProviderStreamTask>& control, ErrorRef error) {
        if (error) {
            removeTemporary();
            return completionHandler(error);
        }
        engine->retrieve(
            control, source, 0, -1, connection->dataHook(),
            [file, down](const Data& chunk, int64_t received, int64_t expected) {
                if (!file->write(chunk.data(), chunk.size())) return false;
                if (down) {
                    down->setTotalUnitCount(expected);
                    down->setCompletedUnitCount(received);
                }
                return true;
            },
            [me, engine, control, to, overwrite, file, removeTemporary, completionHandler, upload](ErrorRef error) {
                if (!error && file->failed) error = URLError::make(URLError::cannotWriteToFile);
                if (error) {
                    removeTemporary();
                    return completionHandler(error);
                }
                if (overwrite) return upload(control);
                // Something may have come to the destination while the file was on its way down:
                // asked again on this connection, and judged as the first look was.
                me->checkDestinationFreeOn(engine, control, to, [control, removeTemporary, completionHandler, upload](ErrorRef error) {
                    if (error) {
                        removeTemporary();
                        return completionHandler(error);
                    }
                    upload(control);
                });
            });
    });
}

namespace {

// Steps that run one after another until one fails.
using Step = std::function<void(std::function<void(ErrorRef)> done)>;

void runSteps(std::shared_ptr<const std::vector<Step>> steps, size_t index, const ProgressRef& progress,
              std::function<void(ErrorRef)> done) {
    if (index == steps->size()) return done(nullptr);
    if (progress->isCancelled()) return done(URLError::make(URLError::cancelled));
    (*steps)[index]([steps, index, progress, done](ErrorRef error) {
        if (error) return done(error);
        runSteps(steps, index + 1, progress, done);
    });
}

} // namespace

void FTPFileProvider::copyFolderThroughLocalFiles(const std::shared_ptr<Operation>& op) {
    auto me = self();
    const std::string source = "/" + platform::trimSlashes(op->operation.source());
    const std::string destination = "/" + platform::trimSlashes(*op->operation.destination());
    // Only what is inside the folder is copied: a link to a folder elsewhere is not followed.
    walkTree(source, true, nullptr, [me, op, source, destination](std::vector<FileObjectRef> files, ErrorRef error) {
        me->runStep(op, [&] { me->copyListedFolder(op, source, destination, std::move(files), error); });
    });
}

namespace {

// What a failed folder copy made, taken back on a connection of its own, newest first: files are
// deleted, folders removed only when empty, and what the server refuses stays.
struct TakeBack : std::enable_shared_from_this<TakeBack> {
    std::shared_ptr<FTPSession> engine;
    std::shared_ptr<FileProviderStreamTask> control;
    std::vector<std::string> commands;
    std::function<void()> done;

    void start() {
        auto self = shared_from_this();
        engine->logIn(control, [self](ErrorRef error) {
            if (error) return self->end();
            self->send(0);
        });
    }
    void send(size_t index) {
        if (index == commands.size()) return end();
        auto self = shared_from_this();
        engine->sendCommand(commands[index], control, 4, nullptr, [self, index](std::optional<std::string>, ErrorRef error) {
            if (error) return self->end();
            self->send(index + 1);
        });
    }
    void end() {
        engine->quit(control);
        auto d = std::move(done);
        done = nullptr;
        if (d) d();
    }
};

// The folders of a copied tree, made one after another on the copy's connection; each one made is
// added to `made` (with true: a folder) for a failed copy to take back.
struct FolderMaking : std::enable_shared_from_this<FolderMaking> {
    std::shared_ptr<FTPSession> engine;
    std::shared_ptr<FTPCopyConnection> connection;
    std::shared_ptr<FileProviderStreamTask> control;
    ProgressRef progress;
    std::vector<std::pair<std::string, std::string>> commands;  // command, path
    std::shared_ptr<std::vector<std::pair<std::string, bool>>> made;
    std::function<void(ErrorRef)> done;

    void start() {
        auto self = shared_from_this();
        connection->use([self](const std::shared_ptr<FileProviderStreamTask>& control, ErrorRef error) {
            if (error) return self->end(error);
            self->control = control;
            self->send(0);
        });
    }
    void send(size_t index) {
        if (index == commands.size()) return end(nullptr);
        if (progress->isCancelled()) return end(URLError::make(URLError::cancelled));
        auto self = shared_from_this();
        engine->sendCommand(commands[index].first, control, 4, nullptr, [self, index](std::optional<std::string> reply, ErrorRef error) {
            if (error) return self->end(error);
            const std::string& path = self->commands[index].second;
            if (!reply || !platform::startsWith(*reply, "2"))
                return self->end(URLError::make(URLError::cannotCreateFile, self->engine->url(path)));
            self->made->emplace_back(path, true);
            self->send(index + 1);
        });
    }
    void end(ErrorRef error) {
        auto d = std::move(done);
        done = nullptr;
        if (d) d(std::move(error));
    }
};

} // namespace

void FTPFileProvider::copyListedFolder(const std::shared_ptr<Operation>& op, const std::string& source,
                                       const std::string& destination, std::vector<FileObjectRef> files, ErrorRef error) {
    auto me = self();
    if (error) return me->finish(op, error);
    // A folder comes before what it holds.
    std::sort(files.begin(), files.end(), [](const FileObjectRef& a, const FileObjectRef& b) { return a->path() < b->path(); });
    // What the copy made (a file from the moment its copy starts: a broken upload leaves part of
    // it), each with whether it is a folder. The steps run one at a time.
    auto made = std::make_shared<std::vector<std::pair<std::string, bool>>>();
    auto connection = copyConnectionFor(op->engine, op->progress, FileOperationType::create(destination));
    std::vector<std::string> folders{destination};
    auto steps = std::make_shared<std::vector<Step>>();
    for (const auto& f : files) {
        const std::string path = "/" + platform::trimSlashes(f->path());
        // Only what the listing placed below the folder is copied.
        if (path.size() <= source.size() + 1 || path.compare(0, source.size() + 1, source + "/") != 0) continue;
        const std::string target = destination + path.substr(source.size());
        if (f->isDirectory()) {
            folders.push_back(target);
            continue;
        }
        steps->push_back([me, connection, made, path, target](std::function<void(ErrorRef)> done) {
            made->emplace_back(target, false);
            me->copyThroughLocalFile(connection, path, target, false, nullptr, std::move(done));
        });
    }
    // The folders first, parents before children.
    steps->insert(steps->begin(), [me, op, connection, made, folders = std::move(folders)](std::function<void(ErrorRef)> done) {
        auto maker = std::make_shared<FolderMaking>();
        maker->engine = connection->engine;
        maker->connection = connection;
        maker->progress = op->progress;
        for (const auto& path : folders) maker->commands.emplace_back("MKD " + me->serverPath(path), path);
        maker->made = made;
        maker->done = std::move(done);
        maker->start();
    });
    // A copy that fails leaves no half of itself behind.
    runSteps(steps, 0, op->progress, [me, op, connection, made](ErrorRef error) {
        // Ended before the take-back logs in: some servers take one connection at a time.
        connection->end();
        if (!error || made->empty()) return me->finish(op, error, true, true);
        auto takeBack = std::make_shared<TakeBack>();
        takeBack->engine = me->engine();
        takeBack->control = takeBack->engine->makeControlTask();
        takeBack->control->setTaskDescription(FileOperationType::remove(made->front().first).jsonString());
        for (auto it = made->rbegin(); it != made->rend(); ++it)
            takeBack->commands.push_back((it->second ? "RMD " : "DELE ") + me->serverPath(it->first));
        takeBack->done = [me, op, error] { me->finish(op, error, true, true); };
        takeBack->start();
    });
}

void FTPFileProvider::removeDirectory(const std::shared_ptr<Operation>& op) {
    auto me = self();
    const URL itemURL = op->engine->url(op->operation.source());
    op->engine->sendCommand("SITE RMDIR " + serverPath(op->operation.source()), op->control, 4, nullptr,
                            [me, op, itemURL](std::optional<std::string> reply, ErrorRef error) {
                                if (error) return me->finish(op, error);
                                if (!reply) return me->finish(op, URLError::make(URLError::badServerResponse, itemURL));
                                if (platform::startsWith(*reply, "50")) return me->removeTree(op, op->operation.source());
                                if (platform::startsWith(*reply, "2")) return me->finish(op, nullptr);
                                me->finish(op, URLError::make(URLError::cannotRemoveFile, itemURL));
                            });
}

namespace {

// The removal of a tree, one folder at a time from the top. Every entry is first deleted as a
// file: a link goes that way whatever the listing called it, and only an entry that DELE refuses
// for good and that is listed as a folder is entered. So nothing outside the tree is reached
// through a link to a folder.
struct TreeRemoval : std::enable_shared_from_this<TreeRemoval> {
    struct Level {
        std::string path;
        std::vector<FileObjectRef> entries;
        size_t next = 0;
    };
    std::shared_ptr<FTPFileProvider> provider;
    std::shared_ptr<FTPSession> engine;
    std::shared_ptr<FileProviderStreamTask> control;
    ProgressRef progress;
    ProgressRef child;
    std::optional<URL> itemURL;
    std::vector<Level> levels;
    std::function<void(ErrorRef)> done;

    void finish(ErrorRef error) {
        auto d = std::move(done);
        done = nullptr;
        if (d) d(std::move(error));
    }

    void enter(const std::string& path) {
        if (levels.size() > FTPFileProvider::maximumTreeDepth)
            return finish(URLError::make(URLError::dataLengthExceedsMaximum, itemURL));
        auto self = shared_from_this();
        // Listed on the operation's own connection: some servers take one connection at a time.
        const bool machineListing = provider->supportsRFC3659();
        auto listed = std::make_shared<std::vector<FileObjectRef>>();
        auto entry = [listed, machineListing, directory = "/" + platform::trimSlashes(path),
                      base = provider->baseURL()](const std::string& line) {
            if (auto file = parseFTPListLine(line, machineListing, directory, base)) listed->push_back(std::move(file));
        };
        engine->list(control, provider->serverPath(path), machineListing, std::move(entry),
                     [self, path, machineListing, listed](ErrorRef error) {
                         // A server without MLSD has been marked so: the folder is listed again with LIST.
                         if (error && machineListing && error->is(platform::NSURLErrorDomain, URLError::unsupportedURL))
                             return self->enter(path);
                         if (error) return self->finish(error);
                         auto files = std::move(*listed);
                         self->child->setTotalUnitCount(self->child->totalUnitCount() + static_cast<int64_t>(files.size()));
                         self->levels.push_back(Level{path, std::move(files), 0});
                         self->step();
                     });
    }

    void step() {
        if (progress->isCancelled()) return finish(URLError::make(URLError::cancelled, itemURL));
        auto self = shared_from_this();
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            return send("RMD " + provider->serverPath(level.path), [self](const std::string& reply) {
                if (!platform::startsWith(reply, "2")) return self->finish(URLError::make(URLError::cannotRemoveFile, self->itemURL));
                self->levels.pop_back();
                if (self->levels.empty()) return self->finish(nullptr);
                self->child->setCompletedUnitCount(self->child->completedUnitCount() + 1);
                self->step();
            });
        }
        const FileObjectRef entry = level.entries[level.next++];
        send("DELE " + provider->serverPath(entry->path()), [self, entry](const std::string& reply) {
            if (platform::startsWith(reply, "2")) {
                self->child->setCompletedUnitCount(self->child->completedUnitCount() + 1);
                return self->step();
            }
            // Only a lasting refusal ("5xx") of a folder leads inside it: a link that a busy server
            // could not delete this time is never walked into.
            if (!entry->isDirectory() || !platform::startsWith(reply, "5"))
                return self->finish(URLError::make(URLError::cannotRemoveFile, self->itemURL));
            self->enter(entry->path());
        });
    }

    void send(const std::string& command, std::function<void(const std::string& reply)> then) {
        auto self = shared_from_this();
        engine->sendCommand(command, control, 4, nullptr, [self, then](std::optional<std::string> reply, ErrorRef error) {
            if (error) return self->finish(error);
            if (!reply) return self->finish(URLError::make(URLError::badServerResponse, self->itemURL));
            then(*reply);
        });
    }
};

} // namespace

void FTPFileProvider::removeTree(const std::shared_ptr<Operation>& op, const std::string& path) {
    auto me = self();
    auto removal = std::make_shared<TreeRemoval>();
    removal->provider = me;
    removal->engine = op->engine;
    removal->control = op->control;
    removal->progress = op->progress;
    op->progress->becomeCurrent(1);
    removal->child = platform::Progress::make(0);
    op->progress->resignCurrent();
    removal->itemURL = op->engine->url(op->operation.source());
    removal->done = [me, op](ErrorRef error) { me->finish(op, error); };
    removal->enter(path);
}

} // namespace RiridOzizevud
