#include "ostrane/fileprovider/FileProviderClient.hpp"

#include "ostrane/fileprovider/FileProviderReader.hpp"
#include "ostrane/fileprovider/LoginTimer.hpp"
#include "ostrane/fileprovider/ProviderRequests.hpp"

#include "fileprovider/core/FileProvider.hpp"
#include "fileprovider/core/FileProviderHTTPError.hpp"
#include "keychain/ApplicationIdentity.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/base/Trace.hpp"
#include "platform/text/Strings.hpp"

namespace Ostrane {

namespace {

using RiridOzizevud::FileObject;
using RiridOzizevud::FileObjectRef;
using namespace bridge;

OstraneErrorRef releasedError() { return OstraneError::make("The client was released"); }
OstraneErrorRef notInitializedError() { return OstraneError::make("file provider not initialized"); }
OstraneErrorRef isADirectoryError() { return OstraneError::make("Is a directory"); }
OstraneErrorRef noSuchFileError() { return OstraneError::make("No such file or directory"); }

// A server path ends at a NUL once it becomes a URL or a C string: the name before it would be
// asked for in its place. Such a path names nothing.
bool namesNothing(const std::string& path) { return path.find('\0') != std::string::npos; }

// What a queued request keeps: the provider it starts with (whatever a later login builds) and its
// time limit. None when no login has made a provider yet. The client itself is let go, so that a
// request waiting on the server does not keep it alive.
struct Request {
    std::shared_ptr<RiridOzizevud::FileProvider> provider;
    std::chrono::milliseconds limit;
};

std::optional<Request> requestOf(std::shared_ptr<FileProviderClient> client) {
    Request request{client->provider()->fileProvider(), client->timeout()};
    client.reset();
    if (!request.provider)
        return std::nullopt;
    return request;
}

// What a failed check of the base folder tells the host. A server that could not be reached says
// why (its certificate is not trusted, its name is unknown, it refused the connection), which a
// user needs far more than the bare "Failed to connect" of a server that is down.
std::string loginFailure(const platform::ErrorRef& error) {
    if (const auto* http = dynamic_cast<const RiridOzizevud::FileProviderHTTPError*>(error.get())) {
        // The server's page says more than the status line, when it has any text.
        if (const auto& page = http->serverDescription())
            if (auto plain = FileProviderClient::plainText(*page); plain && !plain->empty())
                return *plain;
        return http->description();
    }
    if (!error)
        return "Failed to connect";
    return "Failed to connect: " + error->localizedDescription();
}

}  // namespace

FileProviderClient::FileProviderClient(OstraneInfo info)
    : info_(std::move(info)),
      provider_(std::make_shared<FileProviderWrapper>(info_)),
      queue_(platform::DispatchQueue::make(KeychainStore::ApplicationIdentity::reverseDNSPrefix() + "." +
                                           platform::lowercased(std::string(rawValue(info_.type))))),
      downloadQueue_(platform::DispatchQueue::make(queue_->label() + ".download")) {}

FileProviderClient::~FileProviderClient() {
    Util::trace("Ostrane/FileProvider/FileProiverClient", 28, "deinit");
}

std::string FileProviderClient::baseDir() const { return info_.baseDir.value_or("/"); }

std::shared_ptr<OstraneDirectory> FileProviderClient::baseDirItem() {
    std::lock_guard lock(mutex_);
    if (!baseDirItem_)
        baseDirItem_ = OstraneDirectory::make(baseDir());
    return baseDirItem_;
}

void FileProviderClient::login(LoginCompletion finish) {
    loginGate_.login(std::move(finish), [weak = weak_from_this()](LoginGate::Finish done) {
        auto self = weak.lock();
        if (!self) {
            done(releasedError());
            return;
        }
        std::string failure;
        auto provider = self->provider_->setupProvider(failure);
        if (!provider) {
            self->isConnected_.store(false);
            done(OstraneError::make(failure));
            return;
        }
        Util::trace(
            [base = provider->baseURL()] {
                if (!base)
                    return std::string("nil");
                // A host typed as "http://user:password@host" must not put the password in a trace.
                auto components = platform::URLComponents::fromURL(*base);
                components.percentEncodedUser.reset();
                components.percentEncodedPassword.reset();
                return components.string().value_or("");
            },
            "Ostrane/FileProvider/FileProviderWrapper", 78, "check(dir:completion:)");
        // The provider answers within its own request time-out; this bounds the login even if it
        // never does.
        auto timer = LoginTimer::start(self->queue_, self->timeout() + std::chrono::seconds(5), [weak, done] {
            if (auto client = weak.lock())
                client->isConnected_.store(false);
            done(timedOutError());
        });
        const std::string dir = self->baseDir();
        self.reset();
        provider->attributesOfItem(dir, [weak, done, timer](FileObjectRef entry, platform::ErrorRef error) {
            if (!timer->settle())
                return;
            Util::trace([entry] { return entry ? entry->path() : std::string("nil"); },
                        [error] { return error ? error->localizedDescription() : std::string("nil"); },
                        "Ostrane/FileProvider/FileProviderWrapper", 80, "check(dir:completion:)");
            auto client = weak.lock();
            if (entry && !error) {
                if (client)
                    client->isConnected_.store(true);
                client.reset();
                done(nullptr);
                return;
            }
            if (client)
                client->isConnected_.store(false);
            client.reset();
            done(OstraneError::make(loginFailure(error)));
        });
    });
}

std::shared_ptr<OstranePathComponent> FileProviderClient::pathComponent(const FileObject& entry,
                                                                        const std::shared_ptr<OstraneDirectory>& parent) {
    const std::string name = resourceName(entry);
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos)
        return nullptr;
    switch (entry.type()) {
    case platform::URLFileResourceType::regular:
        return OstraneFile::make(name, parent, entry.size());
    case platform::URLFileResourceType::directory:
        return OstraneDirectory::make(name, parent);
    case platform::URLFileResourceType::symbolicLink:
        return OstraneSymbolicLink::make(name, parent);
    default:
        return nullptr;
    }
}

void FileProviderClient::contents(std::shared_ptr<OstranePathComponent> of, ContentsCompletion finish) {
    queue_->async([weak = weak_from_this(), of = std::move(of), finish = std::move(finish)] {
        auto self = weak.lock();
        if (!self) {
            finish(std::nullopt, releasedError());
            return;
        }
        auto directory = std::dynamic_pointer_cast<OstraneDirectory>(of);
        if (!directory) {
            self.reset();
            finish(std::nullopt, nullptr);
            return;
        }
        if (namesNothing(directory->path())) {
            self.reset();
            finish(std::nullopt, noSuchFileError());
            return;
        }
        if (auto cached = directory->contents()) {
            self.reset();
            finish(std::move(*cached), nullptr);
            return;
        }
        const auto request = requestOf(std::move(self));
        if (!request) {
            finish(std::nullopt, notInitializedError());
            return;
        }
        auto [entries, error] = listDirectory(request->provider, directory->path(), request->limit);
        if (!entries) {
            // Not listed stays not listed: the next request asks the server again.
            directory->setContents(std::nullopt);
            finish(std::nullopt, error);
            return;
        }
        OstranePathComponent::Contents list;
        list.reserve(entries->size());
        for (const auto& entry : *entries)
            if (entry)
                if (auto node = pathComponent(*entry, directory))
                    list.push_back(std::move(node));
        directory->setContents(list);
        finish(std::move(list), nullptr);
    });
}

void FileProviderClient::contents(const std::string& dir, NamesCompletion finish) { gatheredNames(dir, std::move(finish)); }

void FileProviderClient::listNames(const std::string& dir, NameSink sink, ListingCompletion finish) {
    queue_->async([weak = weak_from_this(), dir, sink = std::move(sink), finish = std::move(finish)] {
        auto self = weak.lock();
        if (!self) {
            finish(releasedError());
            return;
        }
        if (namesNothing(dir)) {
            self.reset();
            finish(noSuchFileError());
            return;
        }
        const auto request = requestOf(std::move(self));
        if (!request) {
            finish(notInitializedError());
            return;
        }
        // Each entry goes once its name is handed over, a WebDAV one as the reply is read: what the
        // sink keeps of a name takes the room the entries leave rather than more.
        finish(listEachEntry(request->provider, dir, request->limit, [&sink](const FileObjectRef& entry) {
            if (entry && entry->isRegularFile())
                if (std::string name = resourceName(*entry); !name.empty())
                    sink.add(name);
        }));
    });
}

void FileProviderClient::download(const std::string& file, const platform::URL& to, DownloadCompletion completion) {
    downloadQueue_->async([weak = weak_from_this(), file, to, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) {
            completion(releasedError());
            return;
        }
        if (namesNothing(file)) {
            self.reset();
            completion(noSuchFileError());
            return;
        }
        const auto request = requestOf(std::move(self));
        if (!request) {
            completion(notInitializedError());
            return;
        }
        const auto& [provider, limit] = *request;
        if (!to.isFileURL() || to.pathBytes().empty()) {
            completion(OstraneError::make("invalid url"));
            return;
        }
        // A server may answer a folder's address with a page (an index, a listing): that page is
        // not the folder and must not be saved as if it were.
        auto [entry, attributesError] = attributesOf(provider, file, limit);
        if (!entry) {
            completion(attributesError);
            return;
        }
        if (entry->isDirectory()) {
            completion(isADirectoryError());
            return;
        }
        completion(downloadInPlace(provider, file, entry->size(), to.pathBytes(), limit));
    });
}

std::shared_ptr<NetworkFileDescriptor> FileProviderClient::open(const std::string& file) {
    // On the calling thread, as reads are: a player opening a file does not wait for a listing or
    // a download of the same server.
    auto provider = provider_->fileProvider();
    if (!provider || namesNothing(file))
        return nullptr;
    const auto limit = timeout();
    auto [entry, error] = attributesOf(provider, file, limit);
    // A folder is no file to read: its size is not the size of anything a read would answer.
    if (!entry || entry->isDirectory())
        return nullptr;
    auto reader = FileProviderReader::open(provider, file, entry->size(), limit);
    return std::make_shared<FileProviderFileDescriptor>(std::move(entry), std::move(reader));
}

std::optional<OstraneClient::Bytes> FileProviderClient::read(const std::shared_ptr<NetworkFileDescriptor>& file,
                                                             std::int64_t offset, std::ptrdiff_t size) {
    // On the calling thread: the provider serves several reads at once, and a listing or download
    // waiting on the queue does not hold up a player.
    auto descriptor = std::dynamic_pointer_cast<FileProviderFileDescriptor>(file);
    if (!descriptor || !descriptor->reader)
        return std::nullopt;
    return descriptor->reader->read(offset, size);
}

std::optional<std::int64_t> FileProviderClient::fileSize(const std::shared_ptr<NetworkFileDescriptor>& file) {
    // The reader's: the size the server's GET states, over the listing's.
    auto descriptor = std::dynamic_pointer_cast<FileProviderFileDescriptor>(file);
    if (!descriptor || !descriptor->reader || descriptor->reader->size() < 0)
        return std::nullopt;
    return descriptor->reader->size();
}

void FileProviderClient::close(const std::shared_ptr<NetworkFileDescriptor>& file) {
    if (auto descriptor = std::dynamic_pointer_cast<FileProviderFileDescriptor>(file); descriptor && descriptor->reader)
        descriptor->reader->close();
}

std::optional<std::string> FileProviderClient::address(const platform::URL& of) {
    if (info_.type != OstraneType::webdav && info_.type != OstraneType::ftp)
        return std::nullopt;
    return address(info_, info_.getPassword(), of);
}

std::optional<std::string> FileProviderClient::address(const OstraneInfo& info, const std::optional<std::string>& password,
                                                       const platform::URL& of) {
    const auto base = FileProviderWrapper::baseURL(info);
    if (!base)
        return std::nullopt;
    auto components = platform::URLComponents::fromURL(*base);
    const std::string user = FileProviderWrapper::trimmedUser(info.username);
    if (!user.empty()) {
        // Encoded by the components: a ":" or "@" in either cannot change where the URL points.
        components.setUser(user);
        if (password)
            components.setPassword(*password);
    }
    auto url = components.url();
    if (!url)
        return std::nullopt;
    std::string path = of.pathBytes();
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    if (!path.empty())
        url = url->appendingPathComponent(path, false);
    return url->absoluteString();
}

std::optional<OstraneClient::UserPassword> FileProviderClient::userpassword(const platform::URL&) {
    return std::nullopt;
}

}  // namespace Ostrane
