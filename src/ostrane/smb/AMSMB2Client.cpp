#include "ostrane/smb/AMSMB2Client.hpp"

#include "keychain/ApplicationIdentity.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/net/IPv6Zone.hpp"
#include "platform/text/Strings.hpp"

#include <cctype>
#include <utility>

namespace Ostrane {

namespace {

OstraneErrorRef releasedError() { return OstraneError::make("The client was released"); }
OstraneErrorRef notConnectedError() { return OstraneError::make("Not connected"); }

using platform::startsWithNoCase;

using platform::trimSlashes;

}  // namespace

AMSMB2Client::AMSMB2Client(OstraneInfo info)
    : info_(std::move(info)), queue_(platform::DispatchQueue::make(KeychainStore::ApplicationIdentity::reverseDNSPrefix() + ".amsmb2")) {}

AMSMB2Client::~AMSMB2Client() = default;

std::shared_ptr<OstraneDirectory> AMSMB2Client::baseDirItem() {
    std::lock_guard guard(mutex_);
    if (!baseDirItem_) {
        baseDirItem_ = OstraneDirectory::make("/");
    }
    return baseDirItem_;
}

void AMSMB2Client::setBaseDirItem(std::shared_ptr<OstraneDirectory> item) {
    std::lock_guard guard(mutex_);
    baseDirItem_ = std::move(item);
}

bool AMSMB2Client::isConnected() const {
    if (!isConnected_.load()) {
        return false;
    }
    // A session whose worker process has ended is connected no more: the next login starts another.
    auto session = this->session();
    return !(session && session->hasEnded());
}

std::shared_ptr<AMSMB2> AMSMB2Client::session() const {
    std::lock_guard guard(mutex_);
    return session_;
}

void AMSMB2Client::replaceSession(std::shared_ptr<AMSMB2> session) {
    std::shared_ptr<AMSMB2> previous;
    {
        std::lock_guard guard(mutex_);
        previous = std::exchange(session_, std::move(session));
    }
    // `previous` goes here, outside the lock: freeing a session talks to the library.
}

std::optional<platform::URL> AMSMB2Client::serverURL() {
    std::lock_guard guard(mutex_);
    if (!serverURL_) {
        serverURL_ = makeServerURL(info_);
    }
    return *serverURL_;
}

std::optional<platform::URL> AMSMB2Client::makeServerURL(const OstraneInfo& info) {
    if (info.host.empty()) {
        return std::nullopt;
    }
    // Brackets only around an IPv6 literal: in "nas.local:445" the colon sets the port.
    auto text = platform::withURLHost(info.host);
    if (!text) {
        return std::nullopt;
    }
    if (!startsWithNoCase(*text, "smb://")) {
        *text = "smb://" + *text;
    }
    auto components = platform::URLComponents::parse(*text);
    if (!components || !components->percentEncodedHost || components->percentEncodedHost->empty()) {
        return std::nullopt;
    }
    // The record's port field wins over one written in the host.
    if (info.port) {
        if (!OstraneInfo::isUsablePort(*info.port)) {
            return std::nullopt;
        }
        components->port = static_cast<int>(*info.port);
    }
    return components->url();
}

std::string AMSMB2Client::shareName(const std::string& baseDir) {
    const auto first = baseDir.find_first_not_of("/ ");
    if (first == std::string::npos) {
        return {};
    }
    return baseDir.substr(first, baseDir.find_last_not_of("/ ") - first + 1);
}

void AMSMB2Client::login(LoginCompletion finish) {
    const auto url = serverURL();
    if (!url) {
        finish(OstraneError::make("invalid url"));
        return;
    }
    if (!info_.baseDir) {
        finish(OstraneError::make("invalid share name"));
        return;
    }
    const std::string share = shareName(*info_.baseDir);
    loginGate_.login(std::move(finish), [this, weak = weak_from_this(), url = *url, share](LoginGate::Finish done) {
        if (weak.expired()) {
            done(releasedError());
            return;
        }
        // Read at every login, so a password changed in the keychain applies to the next one.
        AMSMB2Credential credential{info_.username, info_.getPassword().value_or("")};
        const auto timeout = std::chrono::milliseconds(timeoutMilliseconds_.load());
        queue_->async([weak, url, share, credential = std::move(credential), timeout, done]() mutable {
            auto self = weak.lock();
            if (!self) {
                done(releasedError());
                return;
            }
            auto session = AMSMB2::make(url.absoluteString(), "", credential, timeout);
            std::fill(credential.password.begin(), credential.password.end(), '\0');
            self->replaceSession(session);
            if (!session) {
                self->setIsConnected(false);
                done(OstraneError::make("Failed to connect"));
                return;
            }
            self.reset();
            session->connectShare(share, false, [weak, done](std::optional<AMSMB2Error> error) {
                auto client = weak.lock();
                if (client) {
                    client->setIsConnected(!error);
                }
                client.reset();
                done(error ? OstraneError::make(error->localizedDescription()) : nullptr);
            });
        });
    });
}

bool AMSMB2Client::isShownName(const std::string& name) {
    // Hidden entries are dropped; "." and ".." with them. A "/" could never be a name here.
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos;
}

std::shared_ptr<OstranePathComponent> AMSMB2Client::component(const SMB2DirectoryEntry& entry,
                                                              const std::shared_ptr<OstraneDirectory>& parent) {
    if (!entry.name || !entry.type || !isShownName(*entry.name)) {
        return nullptr;
    }
    const std::string& name = *entry.name;
    switch (*entry.type) {
    case URLFileResourceType::regular:
        return OstraneFile::make(name, parent, entry.size.value_or(0));
    case URLFileResourceType::directory:
        return OstraneDirectory::make(name, parent);
    case URLFileResourceType::symbolicLink:
        return OstraneSymbolicLink::make(name, parent);
    default:
        return nullptr;
    }
}

void AMSMB2Client::contents(std::shared_ptr<OstranePathComponent> of, ContentsCompletion finish) {
    auto directory = std::dynamic_pointer_cast<OstraneDirectory>(of);
    if (!directory) {
        finish(std::nullopt, nullptr);
        return;
    }
    queue_->async([weak = weak_from_this(), directory, finish = std::move(finish)] {
        auto self = weak.lock();
        if (!self) {
            finish(std::nullopt, releasedError());
            return;
        }
        if (auto cached = directory->contents()) {
            self.reset();
            finish(std::move(*cached), nullptr);
            return;
        }
        auto session = self->session();
        self.reset();
        if (!session) {
            finish(std::nullopt, notConnectedError());
            return;
        }
        std::vector<SMB2DirectoryEntry> entries;
        try {
            entries = session->contentsOfDirectory(directory->path());
        } catch (const AMSMB2Error& error) {
            // Not listed stays not listed: the next request asks the server again.
            finish(std::nullopt, OstraneError::make(error.localizedDescription()));
            return;
        }
        OstranePathComponent::Contents list;
        list.reserve(entries.size());
        for (const auto& entry : entries) {
            if (auto child = component(entry, directory)) {
                list.push_back(std::move(child));
            }
        }
        sortByName(list);
        directory->setContents(list);
        finish(std::move(list), nullptr);
    });
}

void AMSMB2Client::contents(const std::string& dir, NamesCompletion finish) { gatheredNames(dir, std::move(finish)); }

void AMSMB2Client::listNames(const std::string& dir, NameSink sink, ListingCompletion finish) {
    queue_->async([weak = weak_from_this(), dir, sink = std::move(sink), finish = std::move(finish)] {
        auto self = weak.lock();
        if (!self) {
            finish(releasedError());
            return;
        }
        auto session = self->session();
        self.reset();
        if (!session) {
            finish(notConnectedError());
            return;
        }
        std::vector<SMB2DirectoryEntry> entries;
        try {
            entries = session->contentsOfDirectory(dir);
        } catch (const AMSMB2Error& error) {
            finish(OstraneError::make(error.localizedDescription()));
            return;
        }
        // The files that would become components, by name: no component is made for a name, and
        // each name goes once handed over, so what the sink keeps of it takes the room it leaves.
        for (auto& entry : entries) {
            if (entry.name && entry.type == URLFileResourceType::regular && isShownName(*entry.name))
                sink.add(*entry.name);
            entry.name.reset();
        }
        finish(nullptr);
    });
}

void AMSMB2Client::download(const std::string& file, const platform::URL& to, DownloadCompletion completion) {
    auto session = this->session();
    if (!session) {
        completion(notConnectedError());
        return;
    }
    // The destination is named by its bytes: a name that is not UTF-8 is written as it is.
    const auto destination = to.isFileURL() ? to.pathBytes() : std::string();
    if (destination.empty()) {
        completion(OstraneError::make("invalid url"));
        return;
    }
    session->downloadItem(file, destination, [completion = std::move(completion)](std::optional<AMSMB2Error> error) {
        completion(error ? OstraneError::make(error->localizedDescription()) : nullptr);
    });
}

std::shared_ptr<NetworkFileDescriptor> AMSMB2Client::open(const std::string& file) {
    auto session = this->session();
    if (!session) {
        return nullptr;
    }
    // On the calling thread, as reads: the session's worker takes its requests in turn, and the
    // queue may be busy with a large listing.
    const auto stripped = trimSlashes(file);
    auto handle = session->openFile(stripped);
    if (!handle && stripped != file) {
        handle = session->openFile(file);
    }
    if (!handle) {
        return nullptr;
    }
    return std::make_shared<AMSMB2FileDescriptor>(std::move(handle), session);
}

std::optional<OstraneClient::Bytes> AMSMB2Client::read(const std::shared_ptr<NetworkFileDescriptor>& file,
                                                       std::int64_t offset, std::ptrdiff_t size) {
    auto descriptor = std::dynamic_pointer_cast<AMSMB2FileDescriptor>(file);
    if (!descriptor || !descriptor->handle || !descriptor->session) {
        return std::nullopt;
    }
    // On the calling thread: the session takes its turns with the worker itself, and a hop through
    // the queue costs a player each read twice a wake-up, and the wait behind a listing.
    return descriptor->session->read(*descriptor->handle, offset, size);
}

std::optional<std::int64_t> AMSMB2Client::fileSize(const std::shared_ptr<NetworkFileDescriptor>& file) {
    auto descriptor = std::dynamic_pointer_cast<AMSMB2FileDescriptor>(file);
    if (!descriptor || !descriptor->handle || !descriptor->session) {
        return std::nullopt;
    }
    return descriptor->session->sizeOfFile(*descriptor->handle);
}

void AMSMB2Client::close(const std::shared_ptr<NetworkFileDescriptor>&) {}

std::optional<std::string> AMSMB2Client::address(const platform::URL&) { return std::nullopt; }

std::optional<OstraneClient::UserPassword> AMSMB2Client::userpassword(const platform::URL&) { return std::nullopt; }

void AMSMB2Client::data(const platform::URL&, DataCompletion finish) {
    finish(std::nullopt, OstraneError::make("Reading a whole file is not supported for SMB servers"));
}

}  // namespace Ostrane
