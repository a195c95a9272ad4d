/*
 * Implements a WebDAV file provider over HTTP. It turns each file operation into a request, lists
 * folders and searches with PROPFIND, and reads attributes, quota figures, reachability and, on a
 * matching service host only, thumbnails and public links. A listing flows through searchFiles,
 * which builds the request and a shared Listing. sendListing or the cache then feeds the Listing
 * its response, then body pieces, then a single completion, and the completion decides between a
 * result, an error and a folder-by-folder Walk. Listing locks every entry point because session
 * callbacks can arrive on other threads, and Walk lists one folder at a time, each step starting
 * only when the previous one has completed.
 */
#include "fileprovider/webdav/WebDAVFileProvider.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "fileprovider/core/RFCStandards.hpp"
#include "fileprovider/info/LocalFileInformationGenerator.hpp"
#include "platform/media/ImageSource.hpp"
#include "platform/text/Strings.hpp"
#include "platform/net/URLResponse.hpp"

#include <cerrno>
#include <charconv>
#include <deque>
#include <set>
#include <cmath>
#include <limits>

namespace RiridOzizevud {

namespace {

using platform::URL;
using platform::URLRequest;

using platform::startsWith;

using platform::lowercased;

// A provider path with the file scheme names a local file; request() uses this to turn a copy into
// an upload (PUT) or a download (GET) instead of a server-side COPY.
bool isLocal(const std::string& path) { return startsWith(path, "file://"); }

/// `request` naming its item, and its "Destination", as a folder: each with a final "/"; none
/// when both have it already.
std::optional<URLRequest> asFolder(const URLRequest& request) {
    // Works on a copy, so the caller's request is untouched. It returns no value when there is no
    // URL, when the slashed URL fails to parse, or when nothing changed, so a retry is only
    // offered when it differs from the refused request. Example: a request for ".../a" with
    // Destination ".../b" becomes ".../a/" with Destination ".../b/".
    URLRequest folder = request;
    bool changed = false;
    if (!request.url) return std::nullopt;
    if (const std::string source = request.url->absoluteString(); !source.ends_with("/")) {
        const auto url = URL::parse(source + "/");
        if (!url) return std::nullopt;
        folder.url = *url;
        changed = true;
    }
    if (const auto destination = request.value("Destination"); destination && !destination->ends_with("/")) {
        folder.setValue(*destination + "/", "Destination");
        changed = true;
    }
    // Returning an unchanged request would just repeat the refusal, so no retry is offered.
    if (!changed) return std::nullopt;
    return folder;
}

using platform::statusOf;

// No data gives an empty span, which the multistatus parser then sees as an empty body.
std::span<const uint8_t> bytesOf(const std::optional<Data>& data) {
    return data ? std::span<const uint8_t>(data->data(), data->size()) : std::span<const uint8_t>();
}

/// The preview bytes as an image at their own size; nullptr when they are none.
std::shared_ptr<platform::Image> previewImage(const std::optional<Data>& data) {
    // An empty body counts as no image, so the caller reports a decoding error instead of success.
    if (!data || data->empty())
        return nullptr;
    const auto source = platform::ImageSource::make(*data);
    // Passing no maximum size keeps the thumbnail at the image's own size; a source that cannot be
    // made from the bytes also yields nullptr.
    return source ? LocalFileInformationGenerator::imageSourceThumbnail(*source, std::nullopt) : nullptr;
}

// A null predicate or one whose format is TRUEPREDICATE matches every entry; Listing uses this to
// skip evaluating each entry.
bool matchesEverything(const platform::PredicateRef& predicate) {
    return !predicate || predicate->predicateFormat() == "TRUEPREDICATE";
}

/// A PROPFIND that came back as something other than a multistatus (an HTML page with 200, or no
/// body) is no listing.
ErrorRef notMultistatus(const URL& url) { return platform::URLError::make(platform::URLError::cannotParseResponse, url); }

// A file is no folder with nothing in it: listing one fails with the local provider's error for
// it, told in the words of its cause ("Not a directory", as the registry's clients say it).
ErrorRef notADirectory(const std::string& path) {
    // The POSIX ENOTDIR error becomes the underlying cause, and its localized description is
    // copied into the outer error's description together with the path.
    const auto cause = platform::POSIXError::make(ENOTDIR);
    return std::make_shared<const platform::CocoaError>(
        platform::CocoaError::fileReadNoSuchFile,
        platform::ValueDictionary{{platform::NSFilePathErrorKey, path},
                                  {platform::NSLocalizedDescriptionKey, cause->localizedDescription()}},
        cause);
}

} // namespace

// Formats a double so that a finite value always shows a "." or an exponent, using the shortest
// round-trip form from to_chars. Example: 64 gives "64" and then "64.0", 0.5 stays "0.5", and 1e21
// keeps its exponent. NaN and infinities get fixed words.
std::string doubleDescription(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// --- Creation ------------------------------------------------------------------------------------

WebDAVFileProvider::WebDAVFileProvider(Token, const URL& baseURL, std::optional<platform::URLCredential> credential,
                                       std::shared_ptr<platform::URLCache> cache)
    : HTTPFileProvider(staticType(), baseURL, std::move(credential), std::move(cache)) {}

// Returns nullptr unless the URL, made absolute, has an http or https scheme (compared in lower
// case) and a non-empty host. Any user and password are moved out of the address into the
// credential, and the path is given a final "/", so a base path "/dav" becomes "/dav/" and an
// empty one becomes "/".
std::shared_ptr<WebDAVFileProvider> WebDAVFileProvider::make(const URL& baseURL,
                                                             std::optional<platform::URLCredential> credential,
                                                             std::shared_ptr<platform::URLCache> cache) {
    // Resolving first means a URL relative to another base is checked by its full scheme and host.
    const URL absolute = baseURL.absoluteURL();
    const auto scheme = absolute.scheme();
    if (!scheme || (lowercased(*scheme) != "http" && lowercased(*scheme) != "https"))
        return nullptr;
    if (!absolute.host() || absolute.host()->empty())
        return nullptr;
    auto components = platform::URLComponents::fromURL(absolute);
    // Every entry's and error's URL grows from the base URL: it carries no login. A login written
    // into the address is not lost: without a credential of its own, the provider logs in with it.
    if (!credential && components.user() && !components.user()->empty())
        credential = platform::URLCredential(*components.user(), components.password().value_or(""));
    components.setUser(std::nullopt);
    components.setPassword(std::nullopt);
    // The final "/" makes the base name a folder.
    if (components.percentEncodedPath.empty() || components.percentEncodedPath.back() != '/')
        components.percentEncodedPath += '/';
    // Rebuilding can fail after the edits; the provider is then not made.
    const auto base = components.url();
    if (!base)
        return nullptr;
    return std::make_shared<WebDAVFileProvider>(Token{}, *base, std::move(credential), std::move(cache));
}

// A missing base URL throws coderValueNotFound. A base URL that make() rejects yields nullptr. The
// cache object is not restored (nullptr), while the two cache flags are.
std::shared_ptr<WebDAVFileProvider> WebDAVFileProvider::make(const platform::KeyedUnarchiver& coder) {
    const auto baseURL = coder.decodeURL("baseURL");
    if (!baseURL)
        platform::throwError(platform::CocoaError::withDescription(platform::CocoaError::coderValueNotFound,
                                                                   "Base URL is not set."));
    // The credential comes back through decodeCredential, and make() applies the same checks and
    // normalization as direct creation.
    auto provider = make(*baseURL, decodeCredential(coder), nullptr);
    if (!provider)
        return nullptr;
    provider->setUseCache(coder.decodeBool("useCache"));
    provider->setValidatingCache(coder.decodeBool("validatingCache"));
    return provider;
}

// Goes through make(), so the copy gets the same normalization. It shares the same cache object
// and both delegates, and takes over both cache flags. It yields nullptr if make() rejects the
// base URL.
std::shared_ptr<WebDAVFileProvider> WebDAVFileProvider::copy() const {
    auto copy = make(*baseURL(), credential(), cache());
    if (!copy)
        return nullptr;
    copy->setDelegate(delegate());
    copy->setFileOperationDelegate(fileOperationDelegate());
    copy->setUseCache(useCache());
    copy->setValidatingCache(validatingCache());
    return copy;
}

// Needs the object to be owned by a shared_ptr, which make() guarantees; the cast is used to hand
// out weak references to this provider type.
std::shared_ptr<WebDAVFileProvider> WebDAVFileProvider::self() {
    return std::dynamic_pointer_cast<WebDAVFileProvider>(shared_from_this());
}

// --- Requests ------------------------------------------------------------------------------------

URLRequest WebDAVFileProvider::request(const FileOperationType& operation, bool overwrite,
                                       const platform::ValueDictionary&) {
    using Kind = FileOperationType::Kind;
    // Picks the HTTP method by operation kind. The URL is the source's, except for an upload,
    // which targets the destination.
    const std::string& source = operation.source();
    const auto& destination = operation.destination();
    URL url = this->url(source);
    std::string method;
    switch (operation.kind()) {
    case Kind::create:
        // A create whose resolved URL ends in "/" makes a folder (MKCOL); any other create writes
        // a file with PUT.
        method = url.absoluteString().ends_with("/") ? "MKCOL" : "PUT";
        break;
    case Kind::copy:
        if (isLocal(source)) {
            // Upload from a local file: the request goes to the destination, and a missing
            // destination resolves as the empty path.
            url = this->url(destination.value_or(""));
            method = "PUT";
        } else if (destination && isLocal(*destination)) {
            // Download to a local file: a GET of the remote source.
            method = "GET";
        } else {
            method = "COPY";
        }
        break;
    case Kind::move:
        method = "MOVE";
        break;
    case Kind::modify:
        method = "PUT";
        break;
    case Kind::remove:
        method = "DELETE";
        break;
    case Kind::fetch:
        method = "GET";
        break;
    case Kind::link:
        // No symbolic links over WebDAV: the operation fails instead of stopping the process.
        platform::throwError(platform::CocoaError::withDescription(platform::CocoaError::featureUnsupported,
                                                                   "Unimplemented operation Link"));
    }

    // Every operation request uses the protocol's cache policy and a 60-second timeout.
    URLRequest request(url, URLRequest::CachePolicy::useProtocolCachePolicy, 60);
    request.httpMethod = method;
    setAuthorizationHeader(request, credential(), credentialType());
    // The Overwrite header is set on every request, whatever the method, as "T" or "F".
    request.setValue(std::string(overwrite ? "T" : "F"), "Overwrite");
    // Destination is set whenever the destination is remote, so the upload PUT carries it too; a
    // local destination never appears in a header.
    if (destination && !isLocal(*destination)) {
        std::string target = this->url(*destination).absoluteString();
        // A folder named as one ("/" at its end) goes where one is named the same way: nginx
        // refuses a folder's copy or move whose two names differ in this.
        if ((method == "COPY" || method == "MOVE") && url.absoluteString().ends_with("/") && !target.ends_with("/"))
            target += "/";
        request.setValue(target, "Destination");
    }
    // "Overwrite" binds COPY and MOVE only; a PUT that must not replace a file says so itself.
    if (method == "PUT" && !overwrite)
        request.setValue(std::string("*"), "If-None-Match");
    return request;
}

// Forwards the code's raw status number to the integer overload, so both build the same error
// type.
std::shared_ptr<const FileProviderHTTPError> WebDAVFileProvider::serverError(FileProviderHTTPErrorCode code,
                                                                             const std::optional<std::string>& path,
                                                                             const std::optional<Data>& data) {
    return serverError(rawValue(code), path, data);
}

std::shared_ptr<const FileProviderHTTPError> WebDAVFileProvider::serverError(int statusCode,
                                                                             const std::optional<std::string>& path,
                                                                             const std::optional<Data>& data) {
    // A missing path becomes the empty path, and the error's URL is that path resolved against the
    // base.
    const std::string p = path.value_or("");
    return FileProviderWebDavError::make(statusCode, p, utf8Text(data), url(p));
}

std::optional<URLRequest> WebDAVFileProvider::requestAfterCheck(const URLRequest& request, const FileOperationType& operation,
                                                               const platform::ValueDictionary& attributes,
                                                               const OverwriteTarget& found, ErrorRef& error) {
    // The base check runs first. A WebDAV "If" header is added only when the check found an
    // existing target with an entity tag, the destination is remote, and the method is COPY or
    // MOVE. The header has the form "<destination URL> ([tag])", so the server only replaces the
    // target if it still carries the tag seen during the check.
    auto checked = HTTPFileProvider::requestAfterCheck(request, operation, attributes, found, error);
    const auto destination = operation.destination();
    if (!checked || found.absent || !found.entryTag || !destination || isLocal(*destination) ||
        (checked->httpMethod != "COPY" && checked->httpMethod != "MOVE"))
        return checked;
    checked->setValue("<" + url(*destination).absoluteString() + "> ([" + *found.entryTag + "])", "If");
    return checked;
}

void WebDAVFileProvider::requestAfterRefusal(const FileOperationType& operation, const URLRequest& request, int status,
                                             std::function<void(std::optional<URLRequest> again)> decided) {
    const std::string& method = request.httpMethod;
    // Only a 400 or 409 on COPY, MOVE or DELETE is retried as a folder; every other refusal is
    // passed on as no retry.
    auto folder = (status == 400 || status == 409) && (method == "COPY" || method == "MOVE" || method == "DELETE")
                      ? asFolder(request)
                      : std::nullopt;
    // No retry is offered when asFolder finds nothing to change.
    if (!folder) return decided(std::nullopt);
    // Only a folder the server itself shows now goes again, by the name the refused request
    // gave: a refused file operation stays refused.
    currentAttributesOfItem(operation.source(), [folder = std::move(*folder), decided = std::move(decided)](
                                                    FileObjectRef file, ErrorRef) {
        // The lookup bypasses the local cache. A failed lookup or a non-folder result means no
        // retry, and any lookup error is dropped.
        if (file && file->isDirectory()) decided(folder);
        else decided(std::nullopt);
    });
}

std::shared_ptr<const FileProviderHTTPError> WebDAVFileProvider::multiStatusError(const FileOperationType& operation,
                                                                                  const Data& data) {
    // Takes the first response in the multistatus whose status is above 299 and builds the error
    // from that status, the source path and the whole reply body. It yields nullptr when every
    // response succeeded or none carries a status.
    for (const auto& response : DavResponse::parse(std::span<const uint8_t>(data.data(), data.size()), baseURL())) {
        if (response.status && *response.status > 299)
            return serverError(*response.status, operation.source(), data);
    }
    return nullptr;
}

// Depth is passed through as given: "0" for one item, "1" for a folder's entries, "infinity" for a
// recursive search. The body asks for `keys`, uses a UTF-8 XML content type and a 60-second
// timeout, and is authorized with the provider's credential.
URLRequest WebDAVFileProvider::propfindRequest(const URL& url, const std::string& depth,
                                               const std::vector<std::string>& keys) const {
    URLRequest request(url, URLRequest::CachePolicy::useProtocolCachePolicy, 60);
    request.httpMethod = "PROPFIND";
    request.setValue(depth, "Depth");
    setAuthorizationHeader(request, credential(), credentialType());
    setContentTypeHeader(request, ContentMIMEType::xml, StringEncoding::utf8);
    request.httpBody = propfindBody(keys);
    return request;
}

// --- Listing, attributes, search -----------------------------------------------------------------

void WebDAVFileProvider::contentsOfDirectory(const std::string& path, FilesCompletionHandler completionHandler) {
    // Non-recursive search with a predicate that is always true, so every entry of the folder is
    // returned.
    contentsOfDirectory(path, {}, std::move(completionHandler));
}

void WebDAVFileProvider::contentsOfDirectory(const std::string& path, const std::vector<std::string>& including,
                                             FilesCompletionHandler completionHandler) {
    // No found-item handler is given, so entries arrive only through the completion handler.
    searchFiles(path, false, platform::Predicate::value(true), including, nullptr, std::move(completionHandler));
}

void WebDAVFileProvider::attributesOfItem(const std::string& path, FileCompletionHandler completionHandler) {
    attributesOfItem(path, {}, std::move(completionHandler));
}

void WebDAVFileProvider::attributesOfItem(const std::string& path, const std::vector<std::string>& including,
                                          FileCompletionHandler completionHandler) {
    // Allows cached answers.
    attributesOfItem(path, including, false, std::move(completionHandler));
}

void WebDAVFileProvider::currentAttributesOfItem(const std::string& path, FileCompletionHandler completionHandler) {
    // Forces a fresh answer from the server; requestAfterRefusal relies on this to see the item as
    // it is now.
    attributesOfItem(path, {}, true, std::move(completionHandler));
}

// Sends a Depth 0 PROPFIND. A transport error wins, and otherwise a status of 300 or above becomes
// a WebDAV error carrying the server's text. A reply that parses to no responses counts as no
// multistatus, and the first response is taken as the item.
void WebDAVFileProvider::attributesOfItem(const std::string& path, const std::vector<std::string>& including,
                                          bool fromServer, FileCompletionHandler completionHandler) {
    const URL url = this->url(path);
    auto request = propfindRequest(url, "0", including);
    // Ignoring local cache data makes the answer reflect the server at this moment.
    if (fromServer) request.cachePolicy = URLRequest::CachePolicy::reloadIgnoringLocalCacheData;
    // The base URL is captured by value so the callback does not need the provider to be alive.
    const auto base = baseURL();
    runDataTask(request, std::nullopt,
                [path, url, base, completionHandler = std::move(completionHandler)](
                    std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
                    const int status = statusOf(response);
                    if (!error && status >= 300)
                        error = FileProviderWebDavError::make(status, path, utf8Text(data), url);
                    if (error) {
                        completionHandler(nullptr, error);
                        return;
                    }
                    // Parsing is relative to the captured base so response paths come back as
                    // provider paths.
                    auto responses = DavResponse::parse(bytesOf(data), base);
                    if (responses.empty()) {
                        completionHandler(nullptr, notMultistatus(url));
                        return;
                    }
                    completionHandler(WebDavFileObject::make(responses.front()), nullptr);
                });
}

ProgressRef WebDAVFileProvider::searchFiles(const std::string& path, bool recursive, const platform::PredicateRef& query,
                                            FoundItemHandler foundItemHandler, FilesCompletionHandler completionHandler) {
    return searchFiles(path, recursive, query, {}, std::move(foundItemHandler), std::move(completionHandler));
}

namespace {

/// One listing or search while its reply arrives: a successful reply is parsed piece by piece (so
/// a large folder costs little beyond its transfer), an error reply is kept for its text.
class Listing {
public:
    /// `progress`, when given, counts the entries found as their pieces arrive: a caller that
    /// waits sees a long reply move while it moves. With `streamed`, each entry found goes there
    /// as it is read instead of being kept.
    Listing(std::string path, URL url, std::optional<URL> base, platform::PredicateRef query,
            std::weak_ptr<platform::Progress> progress = {}, FoundItemHandler streamed = nullptr)
        : path_(std::move(path)),
          url_(std::move(url)),
          listed_(davProviderPath(url_, base)),
          query_(std::move(query)),
          progress_(std::move(progress)),
          everything_(matchesEverything(query_)),
          streamed_(std::move(streamed)),
          parser_(std::move(base), [this](DavResponse&& response) { take(std::move(response)); }) {}

    // Records the status; it stays 0 until a response arrives, and data() uses it to decide
    // between parsing and keeping an error page.
    void response(const std::shared_ptr<const platform::URLResponse>& response) {
        std::lock_guard lock(mutex_);
        status_ = statusOf(response);
    }

    // Body pieces are expected only after response(). The caller gives no order guarantee beyond
    // that, so the lock keeps every piece and the status consistent across threads.
    void data(const Data& piece) {
        std::lock_guard lock(mutex_);
        if (status_ >= 300) {
            // An error page is kept for its text, up to a size no page needs.
            const std::size_t room = maximumPage - std::min(maximumPage, page_.size());
            // The room left is clamped at zero, so the page never grows past maximumPage. Example:
            // with 1,048,000 bytes kept and a 1,000-byte piece, the room is 576, so 576 bytes are
            // appended and the rest is dropped.
            page_.insert(page_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(room, piece.size())));
            return;
        }
        // Marks that a successful body arrived; a 2xx reply with no body at all later fails as no
        // multistatus.
        received_ = true;
        const std::int64_t before = count_;
        // The parser calls take() synchronously while this lock is held. take() therefore does not
        // lock, and the mutex is not recursive, so taking it there would deadlock.
        parser_.feed(std::span<const uint8_t>(piece.data(), piece.size()), false);
        // Progress is only touched when new matches were counted, and the weak pointer means the
        // Listing never keeps the caller's progress alive.
        if (count_ != before)
            if (auto progress = progress_.lock())
                progress->setCompletedUnitCount(count_);
    }

    /// The entries, or the error that ends the listing.
    std::pair<std::vector<FileObjectRef>, ErrorRef> finish(ErrorRef error) {
        // Errors are chosen in this order: the transport error, then an HTTP status of 300 or
        // above, then a reply that was empty, failed the parser's final feed or held no response
        // element, and last a listed path that turned out to be a file. The found entries are
        // moved out, so they are handed over once.
        std::lock_guard lock(mutex_);
        if (!error && status_ >= 300)
            error = FileProviderWebDavError::make(status_, path_, utf8Text(page_), url_);
        if (!error && (!received_ || !parser_.feed({}, true) || !sawResponse_))
            error = notMultistatus(url_);
        if (!error && listedFile_)
            error = notADirectory(path_);
        if (error)
            return {{}, error};
        return {std::move(found_), nullptr};
    }

    // Read under the lock because the completion may run on another thread than response().
    int status() {
        std::lock_guard lock(mutex_);
        return status_;
    }

    /// The provider paths of the folders the reply listed (the listed one left out).
    std::vector<std::string> folders() {
        // Returns a copy, so a Walk can queue the folders while the Listing stays intact.
        std::lock_guard lock(mutex_);
        return folders_;
    }

private:
    // 1 << 20 bytes, that is 1,048,576, is the most an error page keeps for its text.
    static constexpr std::size_t maximumPage = 1 << 20;

    // Runs inside data() or finish() with the mutex already held. An entry whose path equals the
    // listed folder is never reported; it only records whether the listed path is a file.
    void take(DavResponse&& response) {
        sawResponse_ = true;
        auto entry = WebDavFileObject::make(response);
        if (response.path == listed_) {
            listedFile_ = listedFile_ || !entry->isDirectory();
            return;
        }
        // Folders are recorded before the predicate is applied, so a Walk descends into folders
        // even when they do not match the query themselves.
        if (entry->isDirectory())
            folders_.push_back(response.path);
        if (!everything_ && !query_->evaluate(entry->predicateAttributes()))
            return;
        // count_ counts only matching entries, and it is the figure the progress shows.
        ++count_;
        // A streamed entry is handed out under the lock and not kept, so the final entry list is
        // empty; the handler must not call back into this Listing.
        if (streamed_)
            streamed_(entry);
        else
            found_.push_back(std::move(entry));
    }

    std::mutex mutex_;
    const std::string path_;
    const URL url_;
    // The listed folder's provider path, derived from url_; it depends on url_ being declared, and
    // so initialized, before it.
    const std::string listed_;
    const platform::PredicateRef query_;
    const std::weak_ptr<platform::Progress> progress_;
    // Computed from query_ in the initializer list, which is valid only because query_ is declared
    // earlier.
    const bool everything_;
    const FoundItemHandler streamed_;
    std::int64_t count_ = 0;
    int status_ = 0;
    bool received_ = false;
    bool sawResponse_ = false;
    bool listedFile_ = false;
    Data page_;
    std::vector<FileObjectRef> found_;
    std::vector<std::string> folders_;
    // Declared last so that every field take() uses is constructed before the parser's callback,
    // which captures this, can run.
    MultistatusParser parser_;
};

/// Sends a listing's PROPFIND; its reply is parsed as it arrives.
void sendListing(const std::shared_ptr<platform::URLSession>& session, const URLRequest& request,
                 const std::shared_ptr<Listing>& listing, const ProgressRef& progress,
                 const std::function<void(ErrorRef)>& complete) {
    // The response, data and completion handlers are registered in tables keyed by the session's
    // description and the task's identifier.
    auto task = session->dataTask(request);
    const auto description = session->sessionDescription().value_or("");
    const auto id = task->taskIdentifier();
    // If any of the three registrations fails, the response and data registrations are removed and
    // a new task delivers the whole reply to one callback. The callback feeds the Listing in the
    // same order: response, then data, then completion.
    if (!setTaskResponseHandler(description, id, [listing](auto response) { listing->response(response); }) ||
        !setTaskDataHandler(description, id, [listing](const Data& piece) { listing->data(piece); }) ||
        !setTaskCompletionHandler(description, id, complete)) {
        // A session without handler tables (installed from outside): the reply comes whole.
        removeTaskResponseHandler(description, id);
        removeTaskDataHandler(description, id);
        task = session->dataTask(request, [listing, complete](std::optional<Data> data,
                                                              std::shared_ptr<const platform::URLResponse> response,
                                                              ErrorRef error) {
            listing->response(response);
            if (data)
                listing->data(*data);
            complete(std::move(error));
        });
    }
    // The cancellation handler holds the task weakly, so the progress does not keep a finished
    // task alive; cancelling goes to whichever task was finally created.
    std::weak_ptr<platform::URLSessionTask> weakTask = task;
    progress->setCancellationHandler([weakTask] {
        if (auto t = weakTask.lock())
            t->cancel();
    });
    // The request is only sent here, after the handlers are in place.
    task->resume();
}

/// A recursive search as depth-1 listings, folder by folder, for a server that refuses
/// "Depth: infinity". A folder is listed once and the walk goes no deeper than `maximumDepth`, so a
/// server that links a folder into itself cannot keep it going.
class Walk : public std::enable_shared_from_this<Walk> {
public:
    // What one depth-1 listing needs: the folder's URL, its PROPFIND, the session to send it on
    // and the base for parsing paths.
    struct Step {
        URL url;
        URLRequest request;
        std::shared_ptr<platform::URLSession> session;
        std::optional<URL> base;
    };
    /// The depth-1 listing of a provider path, or nothing once the provider is gone.
    using StepMaker = std::function<std::optional<Step>(const std::string& path)>;

    // The Walk owns the caller's handlers, reports every match itself and completes exactly once,
    // with either all matches or an error.
    Walk(StepMaker makeStep, platform::PredicateRef query, ProgressRef progress, FoundItemHandler foundItemHandler,
         FilesCompletionHandler completionHandler)
        : makeStep_(std::move(makeStep)),
          query_(std::move(query)),
          progress_(std::move(progress)),
          foundItemHandler_(std::move(foundItemHandler)),
          completionHandler_(std::move(completionHandler)) {}

    // The start path counts as seen, so a reply that lists it again is not queued a second time.
    void start(const std::string& path) {
        seen_.insert(path);
        pending_.push_back({path, 0});
        next();
    }

private:
    // The start folder is at depth 0, and subfolders are queued only while depth + 1 < 64, so at
    // most 64 levels are listed, down to depth 63.
    static constexpr int maximumDepth = 64;

    void next() {
        // An empty queue means every reachable folder has been listed, so everything found is
        // handed over.
        if (pending_.empty()) {
            completionHandler_(std::move(found_), nullptr);
            return;
        }
        // Named copies, not a structured binding: clang before 16 cannot capture a binding.
        const std::string path = pending_.front().first;
        const int depth = pending_.front().second;
        pending_.pop_front();
        auto step = makeStep_(path);
        // A provider that is gone (no step) or a cancelled progress ends the walk with a
        // cancellation error; it carries the folder's URL when a step exists.
        if (!step || progress_->isCancelled()) {
            completionHandler_({}, platform::URLError::make(platform::URLError::cancelled, step ? std::optional<URL>(step->url) : std::nullopt));
            return;
        }
        // These Listings get no progress and no stream; the Walk counts across all folders itself.
        auto listing = std::make_shared<Listing>(path, step->url, step->base, query_);
        // Capturing shared_from_this keeps the Walk alive while a request is in flight, so the
        // Walk must be owned by a shared_ptr, as searchFiles makes it.
        sendListing(step->session, step->request, listing, progress_,
                    [self = shared_from_this(), listing, depth](ErrorRef error) { self->listed(*listing, depth, std::move(error)); });
    }

    // The Listing's checks apply to each folder. Any failure, including a folder path that is a
    // file, ends the whole walk with no results.
    void listed(Listing& listing, int depth, ErrorRef error) {
        auto [found, failure] = listing.finish(std::move(error));
        if (failure) {
            // A search that could not see everything is no search: nothing found is passed off.
            completionHandler_({}, failure);
            return;
        }
        for (auto& entry : found) {
            // The count runs over the whole walk, so the progress keeps rising from folder to
            // folder.
            progress_->setCompletedUnitCount(++count_);
            if (foundItemHandler_)
                foundItemHandler_(entry);
            found_.push_back(std::move(entry));
        }
        if (depth + 1 < maximumDepth) {
            for (auto& folder : listing.folders()) {
                // Only folders seen for the first time are queued, breaking cycles and duplicates;
                // the queue is first-in first-out, so the walk goes level by level.
                if (seen_.insert(folder).second)
                    pending_.push_back({std::move(folder), depth + 1});
            }
        }
        // Moves on to the next folder only after this one is handled, so exactly one request is in
        // flight at a time.
        next();
    }

    const StepMaker makeStep_;
    const platform::PredicateRef query_;
    const ProgressRef progress_;
    const FoundItemHandler foundItemHandler_;
    const FilesCompletionHandler completionHandler_;
    // Queued provider paths together with their depth.
    std::deque<std::pair<std::string, int>> pending_;
    std::set<std::string> seen_;
    std::vector<FileObjectRef> found_;
    int64_t count_ = 0;
};

} // namespace

ProgressRef WebDAVFileProvider::searchFiles(const std::string& path, bool recursive, const platform::PredicateRef& query,
                                            const std::vector<std::string>& including, FoundItemHandler foundItemHandler,
                                            FilesCompletionHandler completionHandler) {
    // The plain search may use the cache.
    return searchFiles(path, recursive, query, including, false, std::move(foundItemHandler), std::move(completionHandler));
}

ProgressRef WebDAVFileProvider::listEachOfDirectory(const std::string& path, FoundItemHandler each,
                                                   FilesCompletionHandler completionHandler) {
    // Each entry goes to `each` as it is parsed and is not kept, so the completion receives an
    // empty list when the listing succeeds.
    return searchFiles(path, false, platform::Predicate::value(true), {}, false, nullptr, std::move(completionHandler),
                       std::move(each));
}

void WebDAVFileProvider::currentContentsOfDirectory(const std::string& path, FilesCompletionHandler completionHandler) {
    // Bypasses the cache by asking for a fresh server answer.
    searchFiles(path, false, platform::Predicate::value(true), {}, true, nullptr, std::move(completionHandler));
}

ProgressRef WebDAVFileProvider::searchFiles(const std::string& path, bool recursive, const platform::PredicateRef& query,
                                            const std::vector<std::string>& including, bool fromServer,
                                            FoundItemHandler foundItemHandler, FilesCompletionHandler completionHandler,
                                            FoundItemHandler streamed) {
    const URL url = this->url(path);
    // A recursive search first tries one "Depth: infinity" request; a non-recursive one asks for
    // depth 1.
    const auto request = propfindRequest(url, recursive ? "infinity" : "1", including);
    // -1 leaves the total unknown; the completed count grows with the matches.
    auto progress = platform::Progress::make(-1);
    progress->setUserInfoObject(platform::Value(url), platform::Progress::fileURLKey);
    progress->setUserInfoObject(platform::Value(platform::Date::now()), startingTimeKey);

    std::weak_ptr<platform::Progress> weakProgress = progress;
    // The Listing holds the progress only weakly, so a caller that drops it does not keep it
    // alive.
    auto listing = std::make_shared<Listing>(path, url, baseURL(), query, weakProgress, std::move(streamed));
    // The completion holds the provider weakly; a provider that is gone leaves any later Walk step
    // with nothing to send.
    std::weak_ptr<WebDAVFileProvider> weakProvider = self();
    auto complete = [listing, weakProgress, weakProvider, path, recursive, query, including,
                     foundItemHandler = std::move(foundItemHandler),
                     completionHandler = std::move(completionHandler)](ErrorRef error) {
        // Decided before finish() because finish() turns the 403 into an error. A walk happens
        // only for a recursive search whose reply was a 403 without a transport error.
        const bool walk = recursive && !error && listing->status() == 403;
        // finish() still runs on a 403 that leads to a walk; its result is discarded, and the walk
        // starts again from `path`.
        auto [found, failure] = listing->finish(std::move(error));
        if (walk) {
            // A caller that let go of the progress cannot cancel; the walk still counts on one.
            auto progress = weakProgress.lock();
            if (!progress)
                progress = platform::Progress::make(-1);
            // The server refuses "Depth: infinity" (lighttpd, or any server that asks for finite
            // depth): the same search, one folder at a time.
            auto makeStep = [weakProvider, including](const std::string& folder) -> std::optional<Walk::Step> {
                // Each step locks the provider anew, so a walk that outlives the provider stops
                // with a cancellation error.
                auto provider = weakProvider.lock();
                if (!provider)
                    return std::nullopt;
                const URL folderURL = provider->url(folder);
                // Each folder gets a depth-1 PROPFIND asking for the same keys as the original
                // search.
                return Walk::Step{folderURL, provider->propfindRequest(folderURL, "1", including), provider->session(),
                                  provider->baseURL()};
            };
            std::make_shared<Walk>(std::move(makeStep), query, progress, foundItemHandler, completionHandler)->start(path);
            return;
        }
        if (failure) {
            // A failed listing is no listing: nothing of the reply is passed off as entries.
            completionHandler({}, failure);
            return;
        }
        // The progress counted the entries as they arrived.
        if (foundItemHandler)
            for (const auto& entry : found)
                foundItemHandler(entry);
        completionHandler(std::move(found), nullptr);
    };

    // With caching off, or when a fresh answer is required, the request goes straight to the
    // session.
    if (!useCache() || fromServer) {
        sendListing(session(), request, listing, progress, complete);
        return progress;
    }
    // The cache check may wait for a HEAD: never on the caller's thread.
    const bool validating = validatingCache();
    // Captures the validation flag now, so a later change does not affect this listing, and holds
    // the provider weakly; a provider that is gone completes with a cancellation error.
    dispatch_queue()->async([weak = std::weak_ptr<WebDAVFileProvider>(self()), request, listing, progress, complete, validating] {
        auto provider = weak.lock();
        if (!provider) {
            complete(platform::URLError::make(platform::URLError::cancelled, request.url));
            return;
        }
        // When the cache answers, the whole cached reply feeds the Listing in the same order as a
        // network reply. Otherwise, answerFromCache returns false and the request is sent.
        const bool answered = provider->answerFromCache(
            request, validating,
            [listing, complete](std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
                listing->response(response);
                if (data)
                    listing->data(*data);
                complete(std::move(error));
            });
        if (!answered)
            sendListing(provider->session(), request, listing, progress, complete);
    });
    // The progress is returned at once, before any reply, so the caller can cancel the request.
    return progress;
}

// --- Storage and reachability --------------------------------------------------------------------

void WebDAVFileProvider::storageProperties(std::function<void(VolumeObjectRef volume)> completionHandler) {
    // Without a base URL the handler still runs asynchronously, with no volume.
    const auto base = baseURL();
    if (!base) {
        dispatch_queue()->async([completionHandler = std::move(completionHandler)] { completionHandler(nullptr); });
        return;
    }
    using Key = platform::URLResourceKey;
    // A Depth 0 PROPFIND on the base asking for total and available capacity and the creation
    // date.
    const auto request = propfindRequest(*base, "0", {Key::volumeTotalCapacityKey, Key::volumeAvailableCapacityKey,
                                                      Key::creationDateKey});
    runDataTask(request, std::nullopt,
                [base, completionHandler = std::move(completionHandler)](
                    std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
                    const int status = statusOf(response);
                    // Any error or a status outside 200–299 yields no volume, and no error reaches
                    // the caller.
                    if (error || status < 200 || status >= 300) {
                        completionHandler(nullptr);
                        return;
                    }
                    const auto responses = DavResponse::parse(bytesOf(data), base);
                    if (responses.empty()) {
                        completionHandler(nullptr);
                        return;
                    }
                    completionHandler(storageVolume(responses.front()));
                });
}

// Builds the volume from the first response's properties by their names: creation date, available
// bytes and used bytes.
VolumeObjectRef WebDAVFileProvider::storageVolume(const DavResponse& response) {
    const auto& prop = response.prop;
    auto volume = std::make_shared<VolumeObject>(platform::ValueDictionary{});
    if (auto it = prop.find("creationdate"); it != prop.end())
        volume->setCreationDate(dateFromRFCString(it->second));
    // A server without quotas says nothing about capacity: leave it unknown rather than report a
    // full disk.
    std::optional<int64_t> available;
    // The available figure is set as parsed, and a value that does not parse leaves it unset.
    if (auto it = prop.find("quota-available-bytes"); it != prop.end())
        available = parseDecimalInt64(it->second);
    if (available)
        volume->setAvailableCapacity(*available);
    // The total is set only when the used and available figures both parse and are both at least
    // zero. Example: 3 used and 7 available give a total of 10. If adding them overflows, the
    // total is INT64_MAX.
    if (auto it = prop.find("quota-used-bytes"); it != prop.end() && available) {
        // A sum past the range is as full as the range goes; a negative figure leaves the total
        // unknown.
        int64_t total = 0;
        const auto used = parseDecimalInt64(it->second);
        if (used && *used >= 0 && *available >= 0)
            volume->setTotalCapacity(__builtin_add_overflow(*used, *available, &total) ? std::numeric_limits<int64_t>::max()
                                                                                         : total);
    }
    return volume;
}

void WebDAVFileProvider::isReachable(std::function<void(bool reachable, ErrorRef error)> completionHandler) {
    const auto base = baseURL();
    // Without a base URL the handler runs asynchronously with false and a bad URL error.
    if (!base) {
        dispatch_queue()->async([completionHandler = std::move(completionHandler)] {
            completionHandler(false, platform::URLError::make(platform::URLError::badURL));
        });
        return;
    }
    using Key = platform::URLResourceKey;
    auto request = propfindRequest(*base, "0", {Key::volumeTotalCapacityKey, Key::volumeAvailableCapacityKey});
    // Whether the server answers now: a kept answer tells nothing about that.
    request.cachePolicy = URLRequest::CachePolicy::reloadIgnoringLocalCacheData;
    runDataTask(request, std::nullopt,
                [base, completionHandler = std::move(completionHandler)](
                    std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
                    // No answer at all reads as status 400, the transport's error kept beneath it.
                    if (error || !response) {
                        completionHandler(false, FileProviderWebDavError::make(400, "", std::nullopt, *base, error));
                        return;
                    }
                    const int status = statusOf(response);
                    // Any 2xx status, including 207 multistatus, counts as reachable.
                    if (status >= 200 && status < 300) {
                        completionHandler(true, nullptr);
                        return;
                    }
                    // A status of 0 is reported as 400, so the error always carries a real status
                    // number.
                    completionHandler(false, FileProviderWebDavError::make(status ? status : 400, "", utf8Text(data), *base));
                });
}

// --- Thumbnails, properties, public links --------------------------------------------------------

bool WebDAVFileProvider::isServiceHost() const {
    // The check is on the base host: it is lowercased and must contain serviceHostFragment.
    // Thumbnails and public links depend on it.
    const auto base = baseURL();
    if (!base)
        return false;
    const auto host = base->host();
    return host && lowercased(*host).find(serviceHostFragment) != std::string::npos;
}

// Properties are never offered; propertiesOfFile always fails.
bool WebDAVFileProvider::propertiesOfFileSupported(const std::string&) { return false; }

ProgressRef WebDAVFileProvider::propertiesOfFile(const std::string& path, PropertiesCompletionHandler completionHandler) {
    const URL url = this->url(path);
    // Always fails asynchronously with resourceUnavailable and returns no progress.
    dispatch_queue()->async([url, completionHandler = std::move(completionHandler)] {
        completionHandler({}, {}, platform::URLError::make(platform::URLError::resourceUnavailable, url));
    });
    return nullptr;
}

bool WebDAVFileProvider::thumbnailOfFileSupported(const std::string& path) {
    if (!isServiceHost())
        return false;
    // The extension is compared exactly, so only these four spellings qualify, and only on the
    // service host.
    const std::string extension = url(path).pathExtension();
    return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "gif";
}

std::string WebDAVFileProvider::thumbnailURLString(const std::string& path,
                                                   const std::optional<platform::Size>& dimension) const {
    // With no size given, the default 64×64 gives a URL ending "?preview&size=64.0x64.0".
    const platform::Size size = dimension.value_or(platform::Size{64.0, 64.0});
    return url(path).absoluteString() + "?preview&size=" + doubleDescription(size.width) + "x" +
           doubleDescription(size.height);
}

ProgressRef WebDAVFileProvider::thumbnailOfFile(const std::string& path, const std::optional<platform::Size>& dimension,
                                                ThumbnailCompletionHandler completionHandler) {
    // Off the service host it fails asynchronously with resourceUnavailable and returns no
    // progress.
    const URL fileURL = url(path);
    if (!isServiceHost()) {
        dispatch_queue()->async([fileURL, completionHandler = std::move(completionHandler)] {
            completionHandler(nullptr, platform::URLError::make(platform::URLError::resourceUnavailable, fileURL));
        });
        return nullptr;
    }
    const auto previewURL = URL::parse(thumbnailURLString(path, dimension));
    // If the preview URL does not parse, the request falls back to the file's own URL.
    URLRequest request(previewURL.value_or(fileURL), URLRequest::CachePolicy::useProtocolCachePolicy, 60);
    request.httpMethod = "GET";
    setAuthorizationHeader(request, credential(), credentialType());
    auto task = session()->dataTask(
        request, [path, fileURL, completionHandler = std::move(completionHandler)](
                     std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
            // A transport error wins, and otherwise a status of 300 or above becomes a WebDAV
            // error carrying the server's text and the file URL.
            const int status = statusOf(response);
            if (!error && status >= 300)
                error = FileProviderWebDavError::make(status, path, utf8Text(data), fileURL);
            if (error) {
                completionHandler(nullptr, error);
                return;
            }
            auto image = previewImage(data);
            // No image and no error would read as success.
            if (!image)
                error = platform::URLError::make(platform::URLError::cannotDecodeContentData, fileURL);
            completionHandler(std::move(image), error);
        });
    // The task goes straight to the session and returns no progress, so the caller cannot cancel
    // it.
    task->resume();
    return nullptr;
}

std::string WebDAVFileProvider::publicLinkBody() {
    // A PROPPATCH body that sets the public_url property, in its own namespace, to true.
    return "<propertyupdate xmlns=\"DAV:\">\n<set><prop>\n"
           "<public_url xmlns=\"urn:yandex:disk:meta\">true</public_url>\n</prop></set>\n</propertyupdate>";
}

void WebDAVFileProvider::publicLink(const std::string& to,
                                    std::function<void(std::optional<URL> link, FileObjectRef attribute,
                                                       std::optional<platform::Date> expiration, ErrorRef error)>
                                        completionHandler) {
    const URL url = this->url(to);
    // Off the service host it fails asynchronously with resourceUnavailable.
    if (!isServiceHost()) {
        dispatch_queue()->async([url, completionHandler = std::move(completionHandler)] {
            completionHandler(std::nullopt, nullptr, std::nullopt,
                              platform::URLError::make(platform::URLError::resourceUnavailable, url));
        });
        return;
    }
    // A PROPPATCH on the item, authorized and sent as UTF-8 XML.
    URLRequest request(url, URLRequest::CachePolicy::useProtocolCachePolicy, 60);
    request.httpMethod = "PROPPATCH";
    setAuthorizationHeader(request, credential(), credentialType());
    setContentTypeHeader(request, ContentMIMEType::xml, StringEncoding::utf8);
    const std::string body = publicLinkBody();
    request.httpBody = Data(body.begin(), body.end());
    const auto base = baseURL();
    runDataTask(request, std::nullopt,
                [to, url, base, completionHandler = std::move(completionHandler)](
                    std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
                    const int status = statusOf(response);
                    if (!error && status >= 300)
                        error = FileProviderWebDavError::make(status, to, utf8Text(data), url);
                    const auto responses = DavResponse::parse(bytesOf(data), base);
                    // A link is taken only when there was no error, the reply parsed, and the
                    // first response's public_url value parses as a URL with a scheme. The
                    // attribute and the expiration are always empty.
                    if (!error && !responses.empty()) {
                        const auto& prop = responses.front().prop;
                        if (auto it = prop.find("public_url"); it != prop.end()) {
                            if (auto link = URL::parse(it->second); link && link->scheme()) {
                                completionHandler(*link, nullptr, std::nullopt, nullptr);
                                return;
                            }
                        }
                    }
                    // A successful reply without a usable link is reported as cannotParseResponse;
                    // an HTTP or transport error keeps priority over this.
                    if (!error)
                        error = platform::URLError::make(platform::URLError::cannotParseResponse, url);
                    completionHandler(std::nullopt, nullptr, std::nullopt, error);
                });
}

} // namespace RiridOzizevud
