#include "ostrane/fileprovider/FileProviderClient.hpp"

#include "ostrane/fileprovider/FileProviderReader.hpp"
#include "ostrane/fileprovider/ProviderAnswer.hpp"

#include "fileprovider/core/FileProvider.hpp"
#include "fileprovider/core/FileProviderHTTPError.hpp"
#include "fileprovider/webdav/WebDavFileObject.hpp"
#include "keychain/ApplicationIdentity.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/fs/FilePlacement.hpp"
#include "platform/dispatch/Progress.hpp"
#include "platform/base/Trace.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>


#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <iostream>

namespace Ostrane {

namespace {

using RiridOzizevud::FileObject;
using RiridOzizevud::FileObjectRef;
using RiridOzizevud::FileProvider;

OstraneErrorRef releasedError() { return OstraneError::make("The client was released"); }
OstraneErrorRef notInitializedError() { return OstraneError::make("file provider not initialized"); }
OstraneErrorRef timedOutError() { return OstraneError::make("The request timed out."); }
OstraneErrorRef notADirectoryError() { return OstraneError::make("Not a directory"); }
OstraneErrorRef isADirectoryError() { return OstraneError::make("Is a directory"); }

OstraneErrorRef flattened(const platform::ErrorRef& error) {
    return OstraneError::make(error ? error->localizedDescription() : "Failed to connect");
}

using Attributes = std::pair<FileObjectRef, platform::ErrorRef>;

/// The entry of a path, or the error (a time-out when the provider never answered).
std::pair<FileObjectRef, OstraneErrorRef> attributesOf(const std::shared_ptr<FileProvider>& provider,
                                                      const std::string& path, std::chrono::milliseconds limit) {
    auto answer = std::make_shared<ProviderAnswer<Attributes>>();
    provider->attributesOfItem(path, [answer](FileObjectRef entry, platform::ErrorRef error) {
        answer->set({std::move(entry), std::move(error)});
    });
    auto result = answer->wait(limit);
    if (!result) return {nullptr, timedOutError()};
    if (result->second || !result->first) return {nullptr, flattened(result->second)};
    return {std::move(result->first), nullptr};
}

/// The entries of a folder, or the error. A listing of a file is no folder's listing: WebDAV answers
/// it as an empty folder, so an empty answer is checked against the path's own kind.
std::pair<std::optional<std::vector<FileObjectRef>>, OstraneErrorRef> listDirectory(
    const std::shared_ptr<FileProvider>& provider, const std::string& path, std::chrono::milliseconds limit) {
    using ListAnswer = std::pair<std::vector<FileObjectRef>, platform::ErrorRef>;
    auto answer = std::make_shared<ProviderAnswer<ListAnswer>>();
    provider->contentsOfDirectory(path, [answer](std::vector<FileObjectRef> files, platform::ErrorRef error) {
        answer->set({std::move(files), std::move(error)});
    });
    auto result = answer->wait(limit);
    if (!result) return {std::nullopt, timedOutError()};
    if (result->second) return {std::nullopt, flattened(result->second)};
    if (result->first.empty()) {
        auto [entry, error] = attributesOf(provider, path, limit);
        if (entry && !entry->isDirectory()) return {std::nullopt, notADirectoryError()};
    }
    return {std::move(result->first), nullptr};
}

/// Streams a file into place at `destination` (replacing a file there, never a folder). The bytes
/// go, as they arrive, into a file beside the destination that has no name until it is whole: a
/// failure, or the end of the process, leaves nothing and keeps what was there before.
OstraneErrorRef downloadInPlace(const std::shared_ptr<FileProvider>& provider, const std::string& file,
                                std::int64_t size, const std::string& destination, std::chrono::milliseconds limit) {
    auto progressive = std::dynamic_pointer_cast<RiridOzizevud::FileProviderReadWriteProgressive>(provider);
    if (!progressive)
        return OstraneError::make("The provider cannot stream a download");
    struct Sink {
        explicit Sink(std::string destination) : file(std::move(destination)) {}
        platform::PlacementFile file;
        OstraneErrorRef failure;  // written once, by the piece handler, before it answers
    };
    std::shared_ptr<Sink> sink;
    try {
        sink = std::make_shared<Sink>(destination);
    } catch (...) {
        return flattened(platform::errorFromException(std::current_exception()));
    }
    auto answer = std::make_shared<ProviderAnswer<platform::ErrorRef>>();
    const auto progress = progressive->contents(
        file, 0, -1, nullptr,
        [sink, answer](std::int64_t position, const platform::Data& piece) {
            // One piece at a time, in order, on the provider's operation queue.
            if (sink->failure)
                return;
            try {
                if (position != sink->file.size())
                    throw platform::Exception(platform::POSIXError::make(EIO, sink->file.destination()));
                sink->file.write(piece.data(), piece.size());
            } catch (...) {
                sink->failure = flattened(platform::errorFromException(std::current_exception()));
                answer->set(nullptr);
            }
        },
        [answer](platform::ErrorRef error) { answer->set(std::move(error)); });
    // A transfer may take long; it is given up only when it stops moving.
    const auto error = answer->wait(limit, progress);
    if (!error) {
        if (progress)
            progress->cancel();
        return timedOutError();
    }
    if (*error || sink->failure) {
        if (progress)
            progress->cancel();
        return sink->failure ? sink->failure : flattened(*error);
    }
    if (size >= 0 && sink->file.size() != size)
        return OstraneError::make("The server sent " + std::to_string(sink->file.size()) + " of " +
                                  std::to_string(size) + " bytes");
    try {
        sink->file.place(true);
    } catch (...) {
        return flattened(platform::errorFromException(std::current_exception()));
    }
    return nullptr;
}

std::string resourceName(const FileObject& entry) {
    if (const auto* dav = dynamic_cast<const RiridOzizevud::WebDavFileObject*>(&entry))
        return dav->resourceName();
    return entry.name();
}

void appendText(xmlNode* node, std::string& out) {
    for (; node; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content) {
                // Runs of white space read as one space, as a browser shows them.
                for (const char* c = reinterpret_cast<const char*>(node->content); *c; ++c) {
                    if (std::isspace(static_cast<unsigned char>(*c))) {
                        if (!out.empty() && out.back() != ' ' && out.back() != '\n')
                            out += ' ';
                    } else {
                        out += *c;
                    }
                }
            }
            continue;
        }
        if (node->type != XML_ELEMENT_NODE)
            continue;
        const std::string name = node->name ? reinterpret_cast<const char*>(node->name) : "";
        if (name == "script" || name == "style" || name == "head")
            continue;
        static const char* const blocks[] = {"p", "div", "br", "h1", "h2", "h3", "h4", "h5", "h6", "li", "tr",
                                             "address", "hr", "pre", "title", "ul", "ol", "table", "body"};
        bool block = false;
        for (const char* b : blocks)
            block = block || name == b;
        auto newline = [&out] {
            while (!out.empty() && out.back() == ' ')
                out.pop_back();
            if (!out.empty() && out.back() != '\n')
                out += '\n';
        };
        if (block)
            newline();
        appendText(node->children, out);
        if (block)
            newline();
    }
}

}  // namespace

FileProviderClient::FileProviderClient(OstraneInfo info)
    : info_(std::move(info)),
      provider_(std::make_shared<FileProviderWrapper>(info_)),
      queue_(platform::DispatchQueue::make(KeychainStore::ApplicationIdentity::reverseDNSPrefix() + "." +
                                           [this] {
                                               std::string type(rawValue(info_.type));
                                               for (char& c : type)
                                                   c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                                               return type;
                                           }())) {}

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
        auto answered = std::make_shared<std::atomic<bool>>(false);
        self->queue_->asyncAfter(static_cast<double>(self->timeout().count()) / 1000.0 + 5.0, [weak, done, answered] {
            if (answered->exchange(true))
                return;
            if (auto client = weak.lock())
                client->isConnected_.store(false);
            done(timedOutError());
        });
        const std::string dir = self->baseDir();
        self.reset();
        provider->attributesOfItem(dir, [weak, done, answered](FileObjectRef entry, platform::ErrorRef error) {
            if (answered->exchange(true))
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
            std::string text = "Failed to connect";
            if (const auto* http = dynamic_cast<const RiridOzizevud::FileProviderHTTPError*>(error.get())) {
                text = http->description();
                if (const auto& page = http->serverDescription()) {
                    // The server's page says more than the status line, when it has any text.
                    if (auto plain = plainText(*page); plain && !plain->empty())
                        text = *plain;
                }
            }
            done(OstraneError::make(text));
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
        if (auto cached = directory->contents()) {
            self.reset();
            finish(std::move(*cached), nullptr);
            return;
        }
        // This request keeps the provider it starts with, whatever a later login builds.
        auto provider = self->provider_->fileProvider();
        const auto limit = self->timeout();
        self.reset();
        if (!provider) {
            finish(std::nullopt, notInitializedError());
            return;
        }
        auto [entries, error] = listDirectory(provider, directory->path(), limit);
        if (!entries) {
            // Not listed stays not listed: the next request asks the server again.
            directory->setContents(std::nullopt);
            finish(std::nullopt, error);
            return;
        }
        OstranePathComponent::Contents list;
        for (const auto& entry : *entries)
            if (entry)
                if (auto node = pathComponent(*entry, directory))
                    list.push_back(std::move(node));
        directory->setContents(list);
        finish(std::move(list), nullptr);
    });
}

void FileProviderClient::contents(const std::string& dir, NamesCompletion finish) {
    queue_->async([weak = weak_from_this(), dir, finish = std::move(finish)] {
        auto self = weak.lock();
        if (!self) {
            finish(std::nullopt, releasedError());
            return;
        }
        auto provider = self->provider_->fileProvider();
        const auto limit = self->timeout();
        self.reset();
        if (!provider) {
            finish(std::nullopt, notInitializedError());
            return;
        }
        auto [entries, error] = listDirectory(provider, dir, limit);
        if (!entries) {
            finish(std::nullopt, error);
            return;
        }
        std::vector<std::string> names;
        for (const auto& entry : *entries) {
            if (!entry || !entry->isRegularFile())
                continue;
            const std::string name = resourceName(*entry);
            if (!name.empty())
                names.push_back(name);
        }
        finish(std::move(names), nullptr);
    });
}

void FileProviderClient::download(const std::string& file, const platform::URL& to, DownloadCompletion completion) {
    queue_->async([weak = weak_from_this(), file, to, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) {
            completion(releasedError());
            return;
        }
        auto provider = self->provider_->fileProvider();
        const auto limit = self->timeout();
        self.reset();
        if (!provider) {
            completion(notInitializedError());
            return;
        }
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

template <class F>
auto FileProviderClient::onQueue(F&& work) -> decltype(work()) {
    if (queue_->isCurrent())
        return work();
    return queue_->sync(std::forward<F>(work));
}

std::shared_ptr<NetworkFileDescriptor> FileProviderClient::open(const std::string& file) {
    auto provider = provider_->fileProvider();
    if (!provider)
        return nullptr;
    const auto limit = timeout();
    return onQueue([&]() -> std::shared_ptr<NetworkFileDescriptor> {
        auto [entry, error] = attributesOf(provider, file, limit);
        // A folder is no file to read: its size is not the size of anything a read would answer.
        if (!entry || entry->isDirectory())
            return nullptr;
        auto reader = std::make_shared<FileProviderReader>(provider, file, entry->size(), limit);
        return std::make_shared<FileProviderFileDescriptor>(std::move(entry), std::move(reader));
    });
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
    auto descriptor = std::dynamic_pointer_cast<FileProviderFileDescriptor>(file);
    if (!descriptor || !descriptor->file || descriptor->file->size() < 0)
        return std::nullopt;
    return descriptor->file->size();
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

std::optional<std::string> FileProviderClient::plainText(const std::string& fromHTML) {
    htmlDocPtr document = htmlReadMemory(fromHTML.data(), static_cast<int>(fromHTML.size()), nullptr, "UTF-8",
                                         HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                             HTML_PARSE_NONET);
    if (!document) {
        std::cout << "error: the page could not be read as HTML" << std::endl;
        return std::nullopt;
    }
    std::string text;
    appendText(xmlDocGetRootElement(document), text);
    xmlFreeDoc(document);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    return text.substr(first);
}

}  // namespace Ostrane
