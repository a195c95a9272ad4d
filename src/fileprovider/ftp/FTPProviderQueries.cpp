// FTPFileProvider: directory listings, attributes, search, reachability and the recursive listing.
#include "fileprovider/ftp/FTPFileProvider.hpp"

#include "fileprovider/ftp/FTPListParser.hpp"
#include "fileprovider/ftp/FileProviderFTPError.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/text/Strings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace RiridOzizevud {

using platform::ErrorRef;
using platform::URLError;

namespace {

// A provider path as the listing parsers take their directory: "/" and the path, no final "/".
std::string providerDirectory(const std::string& path) {
    return "/" + platform::trimSlashes(path);
}

// The value of a one-line "213 value" answer, without the line end.
std::string_view replyValue(const std::string& reply) {
    std::string_view value = std::string_view(reply).substr(std::min<size_t>(4, reply.size()));
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    return value;
}

int64_t sizeOf(std::string_view value) {
    int64_t size = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
    return ec == std::errc() && end == value.data() + value.size() && size >= 0 ? size : -1;
}

} // namespace

// --- Queries ------------------------------------------------------------------------------------

void FTPFileProvider::contentsOfDirectory(const std::string& path, FilesCompletionHandler completionHandler) {
    contentsOfDirectory(path, supportsRFC3659(), std::move(completionHandler));
}

void FTPFileProvider::contentsOfDirectory(const std::string& path, bool rfc3659enabled, FilesCompletionHandler completionHandler) {
    auto me = self();
    auto e = engine();
    const std::string server = e->serverPath(path);
    auto control = e->makeControlTask();
    control->setTaskDescription(FileOperationType::fetch(server).jsonString());
    auto handler = std::make_shared<FilesCompletionHandler>(std::move(completionHandler));
    auto answer = [me, handler](std::vector<FileObjectRef> files, ErrorRef error) {
        me->async([handler, files = std::move(files), error]() mutable {
            if (*handler) (*handler)(std::move(files), error);
        });
    };
    e->logIn(control, [me, e, control, path, server, rfc3659enabled, handler, answer](ErrorRef error) {
        if (error) return answer({}, error);
        // Entries are made as the lines arrive: no line is kept beside the entry it gave.
        auto listed = std::make_shared<std::vector<FileObjectRef>>();
        auto entry = [listed, rfc3659enabled, directory = providerDirectory(path), base = me->baseURL_](const std::string& line) {
            if (auto file = parseFTPListLine(line, rfc3659enabled, directory, base)) listed->push_back(std::move(file));
        };
        e->list(control, server, rfc3659enabled, std::move(entry), [me, e, control, path, server, rfc3659enabled, handler, answer, listed](ErrorRef error) {
            if (error) e->quit(control);
            if (error && rfc3659enabled && error->is(platform::NSURLErrorDomain, URLError::unsupportedURL))
                return me->contentsOfDirectory(path, false, *handler);
            if (error) return answer({}, error);
            auto files = std::move(*listed);
            // LIST of a file lists that file, as if it were a folder holding it.
            const bool mayBeTheFileItself = files.size() == 1 && !files.front()->isDirectory() &&
                                            (files.front()->name() == server.substr(server.find_last_of('/') + 1) ||
                                             files.front()->name() == server);
            if ((!files.empty() && !mayBeTheFileItself) || rfc3659enabled) {
                e->quit(control);
                return answer(std::move(files), nullptr);
            }
            // LIST of a missing folder is an empty listing on some servers (vsftpd): only a folder
            // that is there can be entered.
            // A check that fails leaves the contents unknown, not empty.
            e->sendCommand("CWD " + server, control, 4, nullptr, [me, e, control, server, answer, files](std::optional<std::string> reply, ErrorRef error) {
                e->quit(control);
                if (error) return answer({}, error);
                if (!reply) return answer({}, URLError::make(URLError::badServerResponse, ftpURL(server, me->baseURL_)));
                if (!platform::startsWith(*reply, "2")) {
                    // What was listed is there but cannot be entered: a file, not a folder.
                    if (!files.empty() && platform::startsWith(*reply, "5")) return answer({}, platform::cocoaFileError(ENOTDIR, server, false));
                    return answer({}, FileProviderFTPError::make(*reply, server));
                }
                answer(files, nullptr);
            });
        });
    });
}

void FTPFileProvider::attributesOfItem(const std::string& path, FileCompletionHandler completionHandler) {
    attributesOfItem(path, supportsRFC3659(), std::move(completionHandler));
}

void FTPFileProvider::attributesOfItem(const std::string& path, bool rfc3659enabled, FileCompletionHandler completionHandler) {
    auto handler = std::make_shared<FileCompletionHandler>(std::move(completionHandler));
    lookUpItem(path, rfc3659enabled, [me = self(), handler](FileObjectRef file, ErrorRef error, bool) {
        me->async([handler, file, error] {
            if (*handler) (*handler)(file, error);
        });
    });
}

void FTPFileProvider::lookUpItem(const std::string& path, bool rfc3659enabled, LookUpHandler completionHandler) {
    auto me = self();
    auto answer = std::make_shared<LookUpHandler>(std::move(completionHandler));
    const std::string item = providerDirectory(path);
    if (!rfc3659enabled) {
        // LIST names a directory's contents, not the directory: the item is found in its parent's
        // listing.
        // The base directory itself has no parent to ask: it exists when the server lists it.
        if (item == "/") {
            contentsOfDirectory("/", false, [me, answer](std::vector<FileObjectRef>, ErrorRef error) {
                if (error) return (*answer)(nullptr, error, false);
                auto root = std::make_shared<FileObject>(ftpURL("/", me->baseURL_), "", "/");
                root->setType(platform::URLFileResourceType::directory);
                (*answer)(root, nullptr, false);
            });
            return;
        }
        const std::string parent = item.substr(0, item.find_last_of('/'));
        const std::string name = item.substr(item.find_last_of('/') + 1);
        contentsOfDirectory(parent.empty() ? "/" : parent, false, [answer, name, me, path](std::vector<FileObjectRef> files, ErrorRef error) {
            if (error) return (*answer)(nullptr, error, false);
            for (auto& f : files)
                if (f->name() == name) return (*answer)(f, nullptr, false);
            // A LIST leaves out what it does not show (vsftpd hides dot files unless told
            // otherwise, a line may not parse): the item itself is asked about before it counts
            // as absent.
            me->describeUnlisted(path, std::move(*answer));
        });
        return;
    }
    auto e = engine();
    auto control = e->makeControlTask();
    control->setTaskDescription(FileOperationType::fetch(e->serverPath(path)).jsonString());
    e->logIn(control, [me, e, control, path, answer](ErrorRef error) {
        if (error) return (*answer)(nullptr, error, false);
        me->askMLST(
            e, control, path,
            [e, control, answer](FileObjectRef file, ErrorRef error, bool missing) {
                e->quit(control);
                (*answer)(std::move(file), std::move(error), missing);
            },
            [me, e, control, path, answer] {
                e->quit(control);
                me->lookUpItem(path, false, std::move(*answer));
            });
    });
}

void FTPFileProvider::askMLST(const std::shared_ptr<FTPSession>& e, const std::shared_ptr<FileProviderStreamTask>& control,
                              const std::string& path, LookUpHandler completionHandler, std::function<void()> unsupported) {
    auto me = self();
    const std::string server = e->serverPath(path);
    const std::string item = providerDirectory(path);
    e->sendCommand("MLST " + server, control, 4, nullptr, [me, item, server, answer = std::move(completionHandler),
                                                           unsupported = std::move(unsupported)](std::optional<std::string> reply, ErrorRef error) {
        if (error) return answer(nullptr, error, false);
        const ErrorRef bad = URLError::make(URLError::badServerResponse, ftpURL(server, me->baseURL_));
        if (!reply) return answer(nullptr, bad, false);
        if (platform::startsWith(*reply, "500")) {
            me->setSupportsRFC3659(false);
            return unsupported();
        }
        // "550" is MLST's answer for a missing item (RFC 3659); every other refusal says nothing
        // of whether the item is there.
        if (platform::startsWith(*reply, "550")) return answer(nullptr, bad, true);
        if (!platform::startsWith(*reply, "250")) return answer(nullptr, bad, false);
        std::vector<std::string> lines;
        size_t start = 0;
        for (;;) {
            const size_t nl = reply->find('\n', start);
            std::string piece = reply->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            // Spaces at the end may belong to the name.
            if (!piece.empty()) lines.push_back(piece.substr(std::min(piece.find_first_not_of(" \t"), piece.size())));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        if (lines.size() <= 2) return answer(nullptr, bad, false);
        const std::string directory = item.substr(0, item.find_last_of('/'));
        answer(parseMLSTLine(lines[1], directory.empty() ? "/" : directory, me->baseURL_), nullptr, false);
    });
}

namespace {

// What a look at a destination says: free only when the server said that nothing is there.
// Whatever it described is there; a failed look tells nothing, and nothing is replaced on a guess.
ErrorRef destinationJudgement(const std::string& path, const FileObjectRef& file, const ErrorRef& error, bool missing) {
    if (missing) return nullptr;
    if (file || !error) return platform::CocoaError::make(platform::CocoaError::fileWriteFileExists, path);
    return error;
}

} // namespace

void FTPFileProvider::checkDestinationFree(const std::string& path, std::function<void(ErrorRef)> completionHandler) {
    lookUpItem(path, supportsRFC3659(), [path, completionHandler](FileObjectRef file, ErrorRef error, bool missing) {
        completionHandler(destinationJudgement(path, file, error, missing));
    });
}

void FTPFileProvider::checkDestinationFreeOn(const std::shared_ptr<FTPSession>& e, const std::shared_ptr<FileProviderStreamTask>& control,
                                             const std::string& path, std::function<void(ErrorRef)> completionHandler) {
    auto judge = [path, completionHandler](FileObjectRef file, ErrorRef error, bool missing) {
        completionHandler(destinationJudgement(path, file, error, missing));
    };
    // The connection in use answers: some servers take one connection at a time. A server without
    // MLST is asked what describeUnlisted asks.
    if (!supportsRFC3659()) return describeOn(e, control, path, judge);
    askMLST(e, control, path, judge, [me = self(), e, control, path, judge] { me->describeOn(e, control, path, judge); });
}

void FTPFileProvider::describeUnlisted(const std::string& path, LookUpHandler completionHandler) {
    auto me = self();
    auto e = engine();
    auto control = e->makeControlTask();
    control->setTaskDescription(FileOperationType::fetch(e->serverPath(path)).jsonString());
    auto done = [e, control, completionHandler](FileObjectRef file, ErrorRef error, bool missing) {
        e->quit(control);
        completionHandler(std::move(file), std::move(error), missing);
    };
    e->logIn(control, [me, e, control, path, done](ErrorRef error) {
        if (error) return done(nullptr, error, false);
        me->describeOn(e, control, path, done);
    });
}

void FTPFileProvider::describeOn(const std::shared_ptr<FTPSession>& e, const std::shared_ptr<FileProviderStreamTask>& control,
                                 const std::string& path, LookUpHandler done) {
    auto me = self();
    const std::string server = e->serverPath(path);
    const std::string item = providerDirectory(path);
    auto entry = [me, item](platform::URLFileResourceType type) {
        auto file = std::make_shared<FileObject>(ftpURL(item, me->baseURL_), item.substr(item.find_last_of('/') + 1), item);
        file->setType(type);
        return file;
    };
    // Only "550" says that nothing of the kind is there; a server without the command tells nothing.
    const auto unknownCommand = [](const std::string& reply) {
        return platform::startsWith(reply, "500") || platform::startsWith(reply, "502") || platform::startsWith(reply, "504");
    };
    const auto refusal = [server, url = e->url(path)](const std::optional<std::string>& reply) -> ErrorRef {
        if (!reply) return URLError::make(URLError::badServerResponse, url);
        return FileProviderFTPError::make(*reply, server);
    };
    auto askFolder = [e, control, server, item, me, entry, done, refusal] {
        e->sendCommand("CWD " + server, control, 4, nullptr, [item, me, entry, done, refusal](std::optional<std::string> reply, ErrorRef error) {
            if (error) return done(nullptr, error, false);
            if (reply && platform::startsWith(*reply, "2")) return done(entry(platform::URLFileResourceType::directory), nullptr, false);
            if (reply && platform::startsWith(*reply, "550"))
                return done(nullptr, URLError::make(URLError::fileDoesNotExist, ftpURL(item, me->baseURL_)), true);
            done(nullptr, refusal(reply), false);
        });
    };
    // A file's date, when the server tells it; the file is there either way.
    auto askDate = [e, control, server, done](FileObjectRef file) {
        e->sendCommand("MDTM " + server, control, 4, nullptr, [file, done](std::optional<std::string> reply, ErrorRef error) {
            if (!error && reply && platform::startsWith(*reply, "213 "))
                if (auto date = parseFTPTimeValue(replyValue(*reply))) file->setModifiedDate(*date);
            done(file, nullptr, false);
        });
    };
    // In binary mode: some servers refuse SIZE in ASCII mode with a "550" of their own.
    e->sendCommand("TYPE I", control, 4, nullptr, [e, control, server, entry, done, refusal, unknownCommand, askFolder, askDate](std::optional<std::string> reply, ErrorRef error) {
        if (error) return done(nullptr, error, false);
        if (!reply || !platform::startsWith(*reply, "2")) return done(nullptr, refusal(reply), false);
        e->sendCommand("SIZE " + server, control, 4, nullptr, [entry, done, refusal, unknownCommand, askFolder, askDate](std::optional<std::string> reply, ErrorRef error) {
            if (error) return done(nullptr, error, false);
            if (reply && platform::startsWith(*reply, "213")) {
                auto file = entry(platform::URLFileResourceType::regular);
                file->setSize(sizeOf(replyValue(*reply)));
                return askDate(file);
            }
            if (reply && (platform::startsWith(*reply, "550") || unknownCommand(*reply))) return askFolder();
            done(nullptr, refusal(reply), false);
        });
    });
}

void FTPFileProvider::storageProperties(std::function<void(VolumeObjectRef volume)> completionHandler) {
    async([completionHandler] {
        if (completionHandler) completionHandler(nullptr);
    });
}

ProgressRef FTPFileProvider::searchFiles(const std::string& path, bool recursive, const platform::PredicateRef& query,
                                         FoundItemHandler foundItemHandler, FilesCompletionHandler completionHandler) {
    auto matches = [query](const FileObjectRef& f) { return !query || query->evaluate(f->predicateAttributes()); };
    if (!recursive) {
        auto progress = platform::Progress::make(-1);
        contentsOfDirectory(path, [matches, foundItemHandler, completionHandler](std::vector<FileObjectRef> files, ErrorRef error) {
            if (error) {
                if (completionHandler) completionHandler({}, error);
                return;
            }
            std::vector<FileObjectRef> found;
            for (auto& f : files)
                if (matches(f)) {
                    if (foundItemHandler) foundItemHandler(f);
                    found.push_back(f);
                }
            if (completionHandler) completionHandler(found, nullptr);
        });
        return progress;
    }
    return recursiveList(
        path,
        [matches, foundItemHandler](FileObjectRef f) {
            if (foundItemHandler && matches(f)) foundItemHandler(f);
        },
        [matches, completionHandler](std::vector<FileObjectRef> files, ErrorRef error) {
            if (!completionHandler) return;
            if (error) return completionHandler({}, error);
            std::vector<FileObjectRef> found;
            for (auto& f : files)
                if (matches(f)) found.push_back(f);
            completionHandler(found, nullptr);
        });
}

void FTPFileProvider::isReachable(std::function<void(bool reachable, ErrorRef error)> completionHandler) {
    attributesOfItem("/", [completionHandler](FileObjectRef file, ErrorRef error) {
        if (completionHandler) completionHandler(file != nullptr, error);
    });
}

namespace {

// The walk of a recursive listing: one directory at a time, depth first, on a serial queue.
struct RecursiveWalk : std::enable_shared_from_this<RecursiveWalk> {
    std::shared_ptr<FTPFileProvider> provider;
    std::shared_ptr<platform::DispatchQueue> queue;
    ProgressRef progress;
    FoundItemHandler found;
    FilesCompletionHandler completion;
    // Each directory still to list, with its depth below the walk's start.
    std::vector<std::pair<std::string, size_t>> pending;
    std::vector<FileObjectRef> all;
    // A server that lists a directory inside itself (a link loop) must not keep the walk going.
    static constexpr size_t maximumDirectories = 100000;
    size_t listed = 0;
    // Set for a walk whose folders are acted on (a copy): a machine listing may call a link to a
    // folder a folder (pyftpdlib's MLSD follows links), so each folder it names must also be one in
    // its parent's LIST, where a link shows as a link; the walk never enters what it cannot confirm.
    bool confirmFolders = false;

    void next() {
        if (progress->isCancelled()) return finish({}, URLError::make(URLError::cancelled));
        if (pending.empty()) return finish(std::move(all), nullptr);
        if (++listed > maximumDirectories) return finish({}, URLError::make(URLError::dataLengthExceedsMaximum));
        // Named copies, not a structured binding: clang before 16 cannot capture a binding.
        const std::string path = pending.back().first;
        const size_t depth = pending.back().second;
        pending.pop_back();
        auto self = shared_from_this();
        provider->contentsOfDirectory(path, [self, path, depth](std::vector<FileObjectRef> files, ErrorRef error) {
            self->queue->async([self, path, depth, files = std::move(files), error] {
                if (error) return self->finish({}, error);
                const bool hasFolders = std::any_of(files.begin(), files.end(), [](const FileObjectRef& f) { return f->isDirectory(); });
                if (!self->confirmFolders || !hasFolders || !self->provider->supportsRFC3659()) return self->accept(depth, files);
                self->provider->contentsOfDirectory(path, false, [self, depth, files](std::vector<FileObjectRef> listed, ErrorRef error) {
                    self->queue->async([self, depth, files, listed = std::move(listed), error] {
                        if (error) return self->finish({}, error);
                        for (const auto& f : files) {
                            if (!f->isDirectory()) continue;
                            const bool confirmed = std::any_of(listed.begin(), listed.end(), [&f](const FileObjectRef& l) {
                                return l->name() == f->name() && l->isDirectory() && !l->isSymLink();
                            });
                            if (!confirmed)
                                return self->finish({}, platform::CocoaError::make(platform::CocoaError::featureUnsupported, f->path()));
                        }
                        self->accept(depth, files);
                    });
                });
            });
        });
    }

    void accept(size_t depth, const std::vector<FileObjectRef>& files) {
        progress->setCompletedUnitCount(static_cast<int64_t>(files.size()));
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            if (!(*it)->isDirectory()) continue;
            // A folder link to itself or to a folder above it, listed as a folder, nests without
            // end: the walk fails before anyone acts on it.
            if (depth + 1 > FTPFileProvider::maximumTreeDepth)
                return finish({}, URLError::make(URLError::dataLengthExceedsMaximum, provider->url((*it)->path())));
            pending.emplace_back((*it)->path(), depth + 1);
        }
        for (auto& f : files) {
            if (found) found(f);
            all.push_back(f);
        }
        next();
    }

    void finish(std::vector<FileObjectRef> files, ErrorRef error) {
        auto c = std::move(completion);
        completion = nullptr;
        if (!c) return;
        if (error) return c({}, error);
        if (auto q = provider->dispatch_queue())
            q->async([c, files = std::move(files)] { c(files, nullptr); });
        else
            c(files, nullptr);
    }
};

} // namespace

ProgressRef FTPFileProvider::recursiveList(const std::string& path, FoundItemHandler foundItemsHandler,
                                           FilesCompletionHandler completionHandler) {
    return walkTree(path, false, std::move(foundItemsHandler), std::move(completionHandler));
}

ProgressRef FTPFileProvider::walkTree(const std::string& path, bool confirmFolders, FoundItemHandler foundItemsHandler,
                                      FilesCompletionHandler completionHandler) {
    auto walk = std::make_shared<RecursiveWalk>();
    walk->confirmFolders = confirmFolders;
    walk->provider = self();
    walk->queue = platform::DispatchQueue::make(type() + ".recursiveList");
    walk->progress = platform::Progress::make(-1);
    walk->found = std::move(foundItemsHandler);
    walk->completion = std::move(completionHandler);
    walk->pending.emplace_back(path, 0);
    walk->queue->async([walk] { walk->next(); });
    return walk->progress;
}


} // namespace RiridOzizevud
