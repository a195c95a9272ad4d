/*
 * Builds, archives and copies a LocalFileProvider rooted in a ubiquity container or in a plain
 * folder, and answers reachability, sharing and eviction for it. A provider made from a container
 * keeps its identifier and scope, so encode writes both and make(coder) resolves the container
 * again before falling back to the archived base URL. Each make returns a shared_ptr, which
 * cloudSelf relies on, and calls didInitialize before handing the provider out. The helpers here
 * (value-list attributes, parentPath, pathComparison) feed the metadata searches.
 */
#include "fileprovider/cloud/CloudFileProvider.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/fs/MetadataQuery.hpp"
#include "platform/fs/UbiquityContainer.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace RiridOzizevud {

namespace {

using platform::URL;
using platform::Value;

} // namespace

// Maps a scope to the metadata query scope string that encode stores; anything but documents
// becomes the data scope.
std::string rawValue(UbiquitousScope scope) {
    return scope == UbiquitousScope::documents ? platform::NSMetadataQueryUbiquitousDocumentsScope
                                               : platform::NSMetadataQueryUbiquitousDataScope;
}

// Inverse of rawValue; a string naming neither scope gives nullopt, which sends make(coder) to the
// base URL.
std::optional<UbiquitousScope> ubiquitousScopeFromRawValue(std::string_view raw) {
    if (raw == platform::NSMetadataQueryUbiquitousDataScope) return UbiquitousScope::data;
    if (raw == platform::NSMetadataQueryUbiquitousDocumentsScope) return UbiquitousScope::documents;
    return std::nullopt;
}

// --- Life -----------------------------------------------------------------------------------------

CloudFileProvider::CloudFileProvider(const URL& baseURL, std::optional<std::string> containerId, UbiquitousScope scope,
                                     bool madeFromContainer)
    : LocalFileProvider(baseURL, staticType()), containerId_(std::move(containerId)), scope_(scope),
      madeFromContainer_(madeFromContainer) {}

// Null when no identity token is present or the container cannot be located. The documents scope
// roots the provider in the container's Documents folder, the data scope in the container itself.
std::shared_ptr<CloudFileProvider> CloudFileProvider::make(const std::optional<std::string>& containerId,
                                                           UbiquitousScope scope) {
    if (!platform::UbiquityContainer::identityToken()) return nullptr;
    const auto container = platform::UbiquityContainer::containerURL(containerId);
    if (!container) return nullptr;
    const URL base = scope == UbiquitousScope::documents ? container->appendingPathComponent("Documents", true) : *container;
    std::shared_ptr<CloudFileProvider> provider(new CloudFileProvider(base, containerId, scope, true));
    provider->didInitialize();
    // The base is made before the provider is returned, so the first listing of a fresh container
    // finds its folder.
    try {
        provider->fileManager()->createDirectory(base, true);
    } catch (const platform::Exception&) {
        // A base that cannot be made shows itself at the first operation.
    }
    return provider;
}

// A folder-rooted provider: no container identifier, data scope and madeFromContainer false, so
// copy keeps this exact base URL.
std::shared_ptr<CloudFileProvider> CloudFileProvider::make(const URL& baseURL) {
    std::shared_ptr<CloudFileProvider> provider(
        new CloudFileProvider(baseURL, std::nullopt, UbiquitousScope::data, false));
    provider->didInitialize();
    return provider;
}

// Takes the container path only when both containerId and a known scope decode; that path can
// return null when the container is unavailable, and does not fall back. Otherwise a missing
// baseURL throws coderValueNotFound.
std::shared_ptr<CloudFileProvider> CloudFileProvider::make(const platform::KeyedUnarchiver& coder) {
    if (const auto containerId = coder.decodeString("containerId")) {
        if (const auto scopeText = coder.decodeString("scope")) {
            if (const auto scope = ubiquitousScopeFromRawValue(*scopeText)) return make(containerId, *scope);
        }
    }
    const auto base = coder.decodeURL("baseURL");
    if (!base)
        platform::throwError(platform::CocoaError::withDescription(platform::CocoaError::coderValueNotFound,
                                                                   "Base URL is not set."));
    return make(*base);
}

// After the base provider's keys, containerId goes in as an empty Value when absent and scope as
// its raw string.
void CloudFileProvider::encode(platform::KeyedArchiver& coder) const {
    LocalFileProvider::encode(coder);
    coder.encode(containerId_ ? Value(*containerId_) : Value(), "containerId");
    coder.encode(rawValue(scope_), "scope");
}

// Null when a container-made copy can no longer resolve its container; otherwise the copy shares
// this provider's delegate and file operation delegate.
std::shared_ptr<LocalFileProvider> CloudFileProvider::copy() const {
    // A provider made on a folder stays on it; one of the default container would otherwise move.
    auto copy = madeFromContainer_ ? make(containerId_, scope_) : make(*baseURL());
    if (!copy) return nullptr;
    copy->setDelegate(delegate());
    copy->setFileOperationDelegate(fileOperationDelegate());
    return copy;
}

// The map is swapped out under monitorsMutex_, so each monitor is stopped with the lock released
// and monitors_ left empty.
CloudFileProvider::~CloudFileProvider() {
    std::map<std::string, Monitor> monitors;
    {
        std::lock_guard lock(monitorsMutex_);
        monitors.swap(monitors_);
    }
    for (const auto& [path, monitor] : monitors) stopMonitor(monitor);
}

// Works only while the provider is owned by a shared_ptr, as every make ensures; the const cast
// lets const methods hand out a mutable owning pointer.
std::shared_ptr<CloudFileProvider> CloudFileProvider::cloudSelf() const {
    return std::dynamic_pointer_cast<CloudFileProvider>(std::const_pointer_cast<FileProviderBasic>(shared_from_this()));
}

// Built once on first use; searches ask the query for these values and entry() reads them back.
const std::vector<std::string>& CloudFileProvider::valueListAttributes() {
    static const std::vector<std::string> attributes = {
        platform::NSMetadataItemURLKey,           platform::NSMetadataItemFSNameKey,
        platform::NSMetadataItemPathKey,          platform::NSMetadataItemFSSizeKey,
        platform::NSMetadataItemContentTypeTreeKey, platform::NSMetadataItemFSCreationDateKey,
        platform::NSMetadataItemFSContentChangeDateKey};
    return attributes;
}

// --- Paths -----------------------------------------------------------------------------------------

std::string CloudFileProvider::filePath(const std::string& path) const { return url(path).absoluteURL().pathBytes(); }

// Text before the last slash: "/a/b" gives "/a", "/a" gives "/", and a path with no slash gives an
// empty string.
std::string CloudFileProvider::parentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

// No case or diacritic options are set, so equalTo matches only the exact path text.
platform::PredicateRef CloudFileProvider::pathComparison(platform::ComparisonPredicate::Operator op,
                                                         const std::string& path) {
    using platform::ComparisonPredicate;
    using platform::Expression;
    return std::make_shared<ComparisonPredicate>(Expression::keyPath(platform::NSMetadataItemPathKey),
                                                 Expression::constantValue(path), ComparisonPredicate::Modifier::direct,
                                                 op, ComparisonPredicate::none);
}

// --- Reachability -----------------------------------------------------------------------------------

void CloudFileProvider::isReachable(std::function<void(bool reachable, ErrorRef error)> completionHandler) {
    // Answers on the provider's queue: reachable exactly when an identity token is present, and
    // the error is always null.
    dispatch_queue()->async([completionHandler = orNothing(std::move(completionHandler))] {
        completionHandler(platform::UbiquityContainer::identityToken().has_value(), nullptr);
    });
}

// --- Sharing and eviction -------------------------------------------------------------------------------

void CloudFileProvider::publicLink(const std::string& to,
                                   std::function<void(std::optional<URL> link, FileObjectRef attribute,
                                                      std::optional<platform::Date> expiration, ErrorRef error)>
                                       completionHandler) {
    // Public links are never offered: a set handler gets featureUnsupported on the provider's
    // queue.
    dispatch_queue()->async([to, completionHandler = std::move(completionHandler)] {
        if (completionHandler)
            completionHandler(std::nullopt, nullptr, std::nullopt,
                              platform::CocoaError::make(platform::CocoaError::featureUnsupported, to));
    });
}

// The path is resolved before the hop so the block carries only strings. An item lstat cannot find
// reports its errno as a file error; an existing one gets featureUnsupported, so eviction never
// reports success.
void CloudFileProvider::evictItem(const std::string& path, SimpleCompletionHandler completionHandler) {
    const std::string itemPath = filePath(path);
    dispatch_queue()->async([path, itemPath, completionHandler = std::move(completionHandler)] {
        struct stat st {};
        const ErrorRef error = ::lstat(itemPath.c_str(), &st) != 0
                                   ? platform::cocoaFileError(errno, path, false)
                                   : platform::CocoaError::make(platform::CocoaError::featureUnsupported, path);
        if (completionHandler) completionHandler(error);
    });
}

} // namespace RiridOzizevud
