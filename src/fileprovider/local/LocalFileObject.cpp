#include "fileprovider/local/LocalFileObject.hpp"

#include "platform/base/Error.hpp"
#include "platform/fs/FileManager.hpp"

#include <cstdio>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace RiridOzizevud {

namespace {

std::string dropOneLeadingSlash(const std::string& s) { return !s.empty() && s[0] == '/' ? s.substr(1) : s; }

std::string dropLeadingSlashes(const std::string& s) {
    const auto first = s.find_first_not_of('/');
    return first == std::string::npos ? std::string() : s.substr(first);
}

// The last component of a decoded path ("/" for the root).
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos || path == "/" ? path : path.substr(slash + 1);
}

} // namespace

const std::vector<std::string>& LocalFileObject::resourceKeys() {
    // Never destroyed: a listing on a worker thread may still read it while the process exits.
    static const auto& keys = *new std::vector<std::string>{
        URLResourceKey::nameKey,
        URLResourceKey::fileSizeKey,
        URLResourceKey::totalFileSizeKey,
        URLResourceKey::fileAllocatedSizeKey,
        "NSURLTotalFileAllocatedSizeKey",
        URLResourceKey::creationDateKey,
        URLResourceKey::contentModificationDateKey,
        URLResourceKey::fileResourceTypeKey,
        URLResourceKey::isHiddenKey,
        URLResourceKey::isWritableKey,
        URLResourceKey::typeIdentifierKey,
        "NSURLGenerationIdentifierKey",
        "NSURLDocumentIdentifierKey",
    };
    return keys;
}

LocalFileObject::LocalFileObject(Token, platform::URL url, std::string name, std::string path)
    : FileObject(std::move(url), std::move(name), std::move(path)) {}

LocalFileObject::LocalFileObject(Token, platform::ValueDictionary values) : FileObject(std::move(values)) {}

std::shared_ptr<LocalFileObject> LocalFileObject::make(const platform::URL& fileWithURL) {
    // By bytes: the decoded getters give the encoded text back for a name that is not UTF-8.
    std::string path = platform::percentDecodedBytes(fileWithURL.percentEncodedRelativePath());
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path[0] != '/') path = "/" + path;
    return fill(std::make_shared<LocalFileObject>(Token{}, fileWithURL, std::string(), std::move(path)),
                [&](const auto& store) { platform::FileManager::resourceValues(fileWithURL, resourceKeys(), store); },
                [&] { return lastComponent(fileWithURL.pathBytes()); });
}

template <typename Examine, typename Name>
std::shared_ptr<LocalFileObject> LocalFileObject::fill(std::shared_ptr<LocalFileObject> entry, const Examine& examine,
                                                       const Name& fallbackName) {
    // The URL, name, path and revision; sizes, dates, flags, type and identity.
    entry->reserveValues(4, 10);
    bool named = false;
    try {
        // Straight into the entry: a dictionary per item in between cost more than the item.
        examine(std::function<void(const std::string&, platform::Value)>(
            [&](const std::string& key, platform::Value value) {
                if (key == URLResourceKey::pathKey) return;
                if (key == URLResourceKey::nameKey) {
                    if (!value.asString()) return;
                    named = true;
                }
                entry->setValue(key, std::move(value));
            }));
    } catch (const platform::Exception&) {
        return nullptr;
    }
    if (!named)
        entry->setName(fallbackName());
    return entry;
}

std::shared_ptr<LocalFileObject> LocalFileObject::make(const std::string& fileWithPath,
                                                       const std::optional<platform::URL>& relativeTo) {
    std::string text = dropOneLeadingSlash(fileWithPath);
    if (!relativeTo) return make(platform::URL::fileURLWithPath(text));

    // An absolute path of an item inside the base names the same item as its relative path. The
    // base must be a whole leading run of components: "/srv/basement" is not inside "/srv/base".
    // Only a path given with its leading "/" is taken for absolute: a relative one that spells the
    // base's path names a folder inside the base (an archive extracted with absolute paths).
    const std::string basePath = dropLeadingSlashes(relativeTo->pathBytes());
    if (!basePath.empty() && fileWithPath.starts_with('/')) {
        if (text == basePath)
            text.clear();
        else if (text.size() > basePath.size() && text.compare(0, basePath.size(), basePath) == 0 &&
                 text[basePath.size()] == '/')
            text = dropOneLeadingSlash(text.substr(basePath.size()));
    }
    const std::string relative =
        dropLeadingSlashes(platform::URL::removeDotSegments("/" + percentEncodedPath(text)));
    const auto url = platform::URL::parse(relative, relativeTo->absoluteURL());
    if (!url) return nullptr;
    return make(*url);
}

std::optional<LocalFileObject::Folder> LocalFileObject::Folder::open(const std::string& folderPath,
                                                                     const platform::URL& relativeTo) {
    // An absolute path may spell the base's own path, which make() takes off first.
    if (folderPath.starts_with('/') || (!folderPath.empty() && folderPath.back() != '/')) return std::nullopt;
    Folder folder;
    folder.base_ = relativeTo.absoluteURL();
    // As make() resolves "folder/name": the name is a whole last segment, encoded alone.
    folder.relative_ = dropLeadingSlashes(platform::URL::removeDotSegments("/" + percentEncodedPath(folderPath)));
    folder.path_ = "/" + platform::percentDecodedBytes(folder.relative_);
    // The folder the entries' URLs name, found as they resolve: a base without its last "/" puts
    // them beside it, not in it.
    constexpr std::string_view probe = "x";
    const auto probed = platform::URL::parse(folder.relative_ + std::string(probe), folder.base_);
    if (!probed || !probed->isFileURL()) return std::nullopt;
    std::string filePath = probed->absoluteURL().pathBytes();
    if (!filePath.ends_with(std::string("/").append(probe))) return std::nullopt;
    filePath.resize(filePath.size() - probe.size());
    folder.fd_ = ::open(filePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd_ < 0) return std::nullopt;
    folder.filePath_ = std::move(filePath);
    return folder;
}

LocalFileObject::Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), filePath_(std::move(other.filePath_)), relative_(std::move(other.relative_)),
      path_(std::move(other.path_)), base_(other.base_) {}

LocalFileObject::Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<LocalFileObject> LocalFileObject::Folder::make(const std::string& name) const {
    const auto url = platform::URL::parse(relative_ + percentEncodedPath(name), base_);
    if (!url) return nullptr;
    return fill(std::make_shared<LocalFileObject>(Token{}, *url, std::string(), path_ + name),
                [&](const auto& store) {
                    platform::FileManager::resourceValuesAt(fd_, filePath_, name, resourceKeys(), store);
                },
                [&] { return name; });
}

int64_t LocalFileObject::allocatedSize() const {
    const auto v = valueFor(URLResourceKey::fileAllocatedSizeKey);
    return v && v->asInt64() ? *v->asInt64() : 0;
}

std::optional<int64_t> LocalFileObject::id() const {
    const auto v = valueFor("NSURLDocumentIdentifierKey");
    return v ? v->int64Value() : std::nullopt;
}

std::optional<std::string> LocalFileObject::rev() const {
    const auto v = valueFor("NSURLGenerationIdentifierKey");
    if (!v || !v->asData()) return std::nullopt;
    std::string out;
    for (uint8_t byte : *v->asData()) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02hhx", byte);
        out += buf;
    }
    return out;
}

std::optional<int64_t> LocalFileObject::childrensCount() const {
    try {
        return static_cast<int64_t>(platform::FileManager::defaultManager()->contentsOfDirectory(url().pathBytes()).size());
    } catch (const platform::Exception&) {
        return std::nullopt;
    }
}

void LocalFileObject::setChildrensCount(std::optional<int64_t>) {}

} // namespace RiridOzizevud
