/*
 * Serves a OneDrive drive through the Graph service. Provider paths become Graph URLs through
 * OneDriveFileObject::url, and requests carry the bearer token only when they go to the base URL's
 * own server. The session is built once, on first use, with a delegate that answers authentication
 * challenges only from that server. Answers become OneDriveFileObject entries, volumes, sharing
 * links, properties or thumbnails. Failed answers become FileProviderOneDriveError through
 * answerError and serverError. Listings and searches follow "@odata.nextLink" page by page, and a
 * remote copy that the service accepts with 202 is followed by polling its monitor URL. The
 * class-wide Graph URL and version are shared under one mutex and are read when a provider is made
 * with a default base URL.
 */
#include "fileprovider/onedrive/OneDriveFileProvider.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "fileprovider/core/RFCStandards.hpp"
#include "fileprovider/core/RequestHeaders.hpp"
#include "fileprovider/info/LocalFileInformationGenerator.hpp"
#include "platform/media/ImageSource.hpp"
#include "platform/data/JSON.hpp"
#include "platform/net/URLResponse.hpp"
#include "platform/text/Strings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace RiridOzizevud {

namespace {

using Json = nlohmann::json;
using platform::URL;
using platform::URLRequest;

using platform::startsWith;

using platform::statusOf;


// Serializes JSON into a request body made of the dumped text's bytes.
Data bytes(const Json& json) {
    const std::string text = platform::JSON::dump(json);
    return Data(text.begin(), text.end());
}

using platform::lowercased;

int effectivePort(const URL& url) {
    if (const auto port = url.port())
        return *port;
    return lowercased(url.scheme().value_or("")) == "https" ? 443 : 80;
}

// One trailing "/" dropped, as the platform's path functions see a path.
std::string withoutTrailingSlash(std::string path) {
    // Only one slash is removed, and "/" stays as it is: "a//" becomes "a/".
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// "/Docs/a.txt/" gives "a.txt", "/" gives "/", and "name" with no slash gives "name".
std::string lastPathComponent(const std::string& path) {
    const std::string p = withoutTrailingSlash(path);
    if (p == "/")
        return p;
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "/Docs/a.txt" gives "/Docs", "/a" gives "/", and "a" with no slash gives "".
std::string parentPath(const std::string& path) {
    const std::string p = withoutTrailingSlash(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return "";
    if (slash == 0)
        return "/";
    return p.substr(0, slash);
}

// Guards both settings below, since any thread may read or change them.
std::mutex settingsMutex;
// Empty until first read; graphURL then fills it from defaultGraphURL.
std::optional<URL> graphURLSetting;
// The API version segment that defaultBaseURL appends after the Graph URL.
std::string graphVersionSetting = "v1.0";

// The server's item answers; anything else when it asked to continue or failed.
ErrorRef badServerResponse(const URL& url) { return platform::URLError::make(platform::URLError::badServerResponse, url); }

} // namespace

// --- Class settings ------------------------------------------------------------------------------

URL OneDriveFileProvider::graphURL() {
    // The default URL is parsed once, on the first read, and kept until setGraphURL replaces it.
    std::lock_guard lock(settingsMutex);
    if (!graphURLSetting)
        graphURLSetting = URL::parse(defaultGraphURL);
    return *graphURLSetting;
}

// Affects only base URLs built later by defaultBaseURL; a provider already made keeps its own base
// URL.
void OneDriveFileProvider::setGraphURL(const URL& url) {
    std::lock_guard lock(settingsMutex);
    graphURLSetting = url;
}

std::string OneDriveFileProvider::graphVersion() {
    std::lock_guard lock(settingsMutex);
    return graphVersionSetting;
}

// Like setGraphURL, this changes only base URLs built after the call.
void OneDriveFileProvider::setGraphVersion(const std::string& version) {
    std::lock_guard lock(settingsMutex);
    graphVersionSetting = version;
}

// --- Creation ------------------------------------------------------------------------------------

namespace {

URL defaultBaseURL(const std::optional<URL>& serverURL) {
    URL url = serverURL ? serverURL->absoluteURL() : OneDriveFileProvider::graphURL();
    url = url.appendingPathComponent(OneDriveFileProvider::graphVersion(), true);
    if (!url.absoluteString().ends_with("/"))
        url = url.appendingPathComponent("", true);
    return url;
}

} // namespace

OneDriveFileProvider::OneDriveFileProvider(Token, const URL& baseURL, std::optional<platform::URLCredential> credential,
                                           Route route, std::shared_ptr<platform::URLCache> cache)
    : HTTPFileProvider(staticType(), baseURL, std::move(credential), std::move(cache)), route_(std::move(route)) {}

// Takes a ready base URL only from defaultBaseURL, so a caller's server URL always gets the
// version appended.
std::shared_ptr<OneDriveFileProvider> OneDriveFileProvider::make(std::optional<platform::URLCredential> credential,
                                                                 const std::optional<URL>& serverURL, Route route,
                                                                 std::shared_ptr<platform::URLCache> cache) {
    return std::make_shared<OneDriveFileProvider>(Token{}, defaultBaseURL(serverURL), std::move(credential),
                                                  std::move(route), std::move(cache));
}

std::shared_ptr<OneDriveFileProvider> OneDriveFileProvider::make(std::optional<platform::URLCredential> credential,
                                                                 const std::optional<URL>& serverURL,
                                                                 const std::optional<std::string>& drive,
                                                                 std::shared_ptr<platform::URLCache> cache) {
    // A drive string that is not a UUID falls back to the signed-in user's drive, the same as no
    // drive at all.
    const auto uuid = drive ? platform::UUID::fromString(*drive) : std::nullopt;
    return make(std::move(credential), serverURL, uuid ? Route::drive(*uuid) : Route::me(), std::move(cache));
}

// A decodable "drive" UUID wins over the "route" raw value; with neither, the route is
// Route::me(). The decoded provider has no cache object, while the useCache and validatingCache
// flags are restored.
std::shared_ptr<OneDriveFileProvider> OneDriveFileProvider::make(const platform::KeyedUnarchiver& coder) {
    std::optional<Route> route;
    if (const auto drive = coder.decodeString("drive"))
        if (const auto uuid = platform::UUID::fromString(*drive))
            route = Route::drive(*uuid);
    if (!route)
        if (const auto raw = coder.decodeString("route"))
            route = Route::fromRawValue(*raw);
    const auto baseURL = coder.decodeURL("baseURL");
    auto provider = std::make_shared<OneDriveFileProvider>(Token{}, baseURL ? *baseURL : defaultBaseURL(std::nullopt),
                                                           decodeCredential(coder), route.value_or(Route::me()), nullptr);
    provider->setUseCache(coder.decodeBool("useCache"));
    provider->setValidatingCache(coder.decodeBool("validatingCache"));
    return provider;
}

// The copy shares the credential, route, cache and both delegates, and builds its own session when
// it is first used.
std::shared_ptr<OneDriveFileProvider> OneDriveFileProvider::copy() const {
    auto copy = std::make_shared<OneDriveFileProvider>(Token{}, *baseURL(), credential(), route_, cache());
    copy->setDelegate(delegate());
    copy->setFileOperationDelegate(fileOperationDelegate());
    copy->setUseCache(useCache());
    copy->setValidatingCache(validatingCache());
    return copy;
}

// The route is stored as its raw value under "route", which make(coder) reads back when no "drive"
// key is present.
void OneDriveFileProvider::encode(platform::KeyedArchiver& coder) const {
    HTTPFileProvider::encode(coder);
    coder.encode(route_.rawValue(), "route");
}

// Uses the base's shared_from_this, so the provider must be owned by a shared_ptr, as every make
// function here creates it.
std::shared_ptr<OneDriveFileProvider> OneDriveFileProvider::self() {
    return std::dynamic_pointer_cast<OneDriveFileProvider>(FileProviderBasic::shared_from_this());
}

// --- Session -------------------------------------------------------------------------------------

namespace {

// The credential's password is a bearer token: a challenge from another server (an upload
// session's host, a redirect's target) must not get it as a password.
class OwnServerSessionDelegate : public SessionDelegate {
public:
    // base is the provider's base URL, against which each challenge's protection space is matched.
    OwnServerSessionDelegate(const std::shared_ptr<FileProviderOperations>& provider, URL base)
        : SessionDelegate(provider), base_(std::move(base)) {}

    void didReceiveChallenge(const SessionRef& session, const TaskRef& task,
                             const platform::URLAuthenticationChallenge& challenge,
                             platform::ChallengeCompletionHandler completionHandler) override {
        // A challenge from any other server gets the default handling and no credential.
        if (!isOwn(challenge.protectionSpace)) {
            if (completionHandler)
                completionHandler(platform::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
            return;
        }
        SessionDelegate::didReceiveChallenge(session, task, challenge, std::move(completionHandler));
    }
    void didReceiveChallenge(const SessionRef& session, const platform::URLAuthenticationChallenge& challenge,
                             platform::ChallengeCompletionHandler completionHandler) override {
        // Session-level challenges get the same check as task-level ones.
        if (!isOwn(challenge.protectionSpace)) {
            if (completionHandler)
                completionHandler(platform::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
            return;
        }
        SessionDelegate::didReceiveChallenge(session, challenge, std::move(completionHandler));
    }

    // An upload tells its own share, from what the service has: a chunk alone knows neither a
    // range asked for again nor whether the service took the last bytes.
    void didSendBodyData(const SessionRef& session, const TaskRef& task, int64_t bytesSent, int64_t totalBytesSent,
                         int64_t totalBytesExpectedToSend) override {
        // A chunk task sends no progress of its own; every other task reports as the base delegate
        // does.
        if (task && isUploadChunk(*task))
            return;
        SessionDelegate::didSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
    }

private:
    // A chunk task is recognized by a task description that parses as a JSON object with an
    // "uploadedBytes" key.
    static bool isUploadChunk(const platform::URLSessionTask& task) {
        const auto text = task.taskDescription();
        const auto description = text ? platform::JSON::parse(*text) : std::nullopt;
        return description && description->is_object() && description->contains("uploadedBytes");
    }

    bool isOwn(const platform::URLProtectionSpace& space) const {
        return lowercased(space.protocol_) == lowercased(base_.scheme().value_or("")) &&
               lowercased(space.host) == lowercased(base_.host().value_or("")) && space.port == effectivePort(base_);
    }

    const URL base_;
};

} // namespace

// The flag is set before the session is built, under sessionMutex_, so concurrent first calls
// build only one session. Later calls return the stored session.
std::shared_ptr<platform::URLSession> OneDriveFileProvider::session() {
    {
        std::lock_guard lock(sessionMutex_);
        if (!sessionMade_) {
            sessionMade_ = true;
            auto delegate = std::make_shared<OwnServerSessionDelegate>(selfOperations(), *baseURL());
            auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
            configuration.urlCache = cache();
            // This is only the session's default; graphRequest and the copy monitor set their own
            // cache policy on each request.
            configuration.requestCachePolicy = URLRequest::CachePolicy::returnCacheDataElseLoad;
            auto session = platform::URLSession::make(configuration, delegate, operation_queue());
            // Each session gets a fresh UUID string as its description.
            session->setSessionDescription(platform::newUUIDString());
            setSession(session);
        }
    }
    return HTTPFileProvider::session();
}

// --- Addressing ----------------------------------------------------------------------------------

URL OneDriveFileProvider::url(const std::string& of) const { return url(of, std::nullopt); }

// Every provider URL goes through OneDriveFileObject::url with this provider's base URL and route.
URL OneDriveFileProvider::url(const std::string& of, const std::optional<std::string>& modifier) const {
    return OneDriveFileObject::url(of, modifier, *baseURL(), route_);
}

std::string OneDriveFileProvider::relativePathOf(const URL& url) const {
    return OneDriveFileObject::relativePathOf(url, baseURL(), route_);
}

bool OneDriveFileProvider::isOwnServer(const URL& url) const {
    const URL base = *baseURL();
    return lowercased(url.scheme().value_or("")) == lowercased(base.scheme().value_or("")) &&
           lowercased(url.host().value_or("")) == lowercased(base.host().value_or("")) &&
           effectivePort(url) == effectivePort(base);
}

// The OAuth2 header is added only for the base's own server, so tokens never reach other hosts
// such as upload or redirect targets.
void OneDriveFileProvider::authorize(URLRequest& request) const {
    if (request.url && isOwnServer(*request.url))
        setAuthorizationHeader(request, credential(), URLRequestAuthenticationType::oAuth2);
}

// Every Graph request made here has a 60-second timeout and the protocol's own cache policy.
URLRequest OneDriveFileProvider::graphRequest(const URL& url, const std::string& method) const {
    URLRequest request(url, URLRequest::CachePolicy::useProtocolCachePolicy, 60);
    request.httpMethod = method;
    authorize(request);
    return request;
}

// A transport error is returned first; otherwise any status of 300 or more becomes serverError
// with the body's description. A status below 300 gives null.
ErrorRef OneDriveFileProvider::answerError(const std::shared_ptr<const platform::URLResponse>& response,
                                           const ErrorRef& error, const std::string& path,
                                           const std::optional<Data>& data) {
    if (error)
        return error;
    if (const int status = statusOf(response); status >= 300)
        return serverError(status, path, data);
    return nullptr;
}

// --- Accepted copies -----------------------------------------------------------------------------

void OneDriveFileProvider::operationEnded(const FileOperationType& operation,
                                          const std::shared_ptr<const platform::URLResponse>& response,
                                          std::function<void(ErrorRef failure, ErrorRef unfinished)> ended) {
    // Only a copy between two remote paths that the service answered with HTTP 202 needs
    // following; every other operation ends here with no failure and no unfinished error.
    const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
    const auto destination = operation.destination();
    if (operation.kind() != FileOperationType::Kind::copy || !http || http->statusCode() != 202 ||
        startsWith(operation.source(), "file://") || (destination && startsWith(*destination, "file://")))
        return ended(nullptr, nullptr);
    // Location must parse as a URL with both a scheme and a host. Otherwise the copy is reported
    // through the second argument: accepted, but not known to be done.
    const auto location = http->value("Location");
    const auto monitor = location ? URL::parse(*location) : std::nullopt;
    if (!monitor || !monitor->scheme() || !monitor->host())
        return ended(nullptr, copyNotFinished(operation));
    // Polling starts with no asks made and no time waited.
    followCopyMonitor(*monitor, operation, 0, 0, std::move(ended));
}

// The error names the operation's destination, or an empty name when it has none.
ErrorRef OneDriveFileProvider::copyNotFinished(const FileOperationType& operation) {
    return platform::CocoaError::withDescription(platform::CocoaError::fileWriteUnknown,
                                                 "The service had not told that the copy to “" +
                                                     operation.destination().value_or("") + "” was done.");
}

namespace {

// The seconds an answer asks its asker to wait before asking again ("Retry-After": seconds or an
// HTTP date); none when it does not say.
std::optional<double> retryAfter(const std::shared_ptr<const platform::URLResponse>& response) {
    // Examples: " 30 " gives 30; "5000000000" is capped to 1e9; a number too long for uint64_t
    // also gives 1e9; an HTTP date gives the seconds until then, or 0 once it has passed. Text
    // that is neither gives none.
    const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
    const auto text = http ? http->value("Retry-After") : std::nullopt;
    if (!text)
        return std::nullopt;
    std::string_view value = *text;
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.remove_suffix(1);
    uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The number counts only when it takes up the whole trimmed value; "30s" falls through to the
    // date parse.
    if (!value.empty() && end == value.data() + value.size()) {
        // Any number of seconds past the limit is as good as never.
        if (error == std::errc::result_out_of_range)
            return 1e9;
        if (error == std::errc())
            return static_cast<double>(std::min<uint64_t>(seconds, 1'000'000'000));
    }
    if (const auto date = dateFromRFCString(value))
        return std::max(0.0, date->timeIntervalSince1970() - platform::Date::now().timeIntervalSince1970());
    return std::nullopt;
}

} // namespace

// Polls the monitor URL of an accepted copy and calls ended exactly once, with a failure, with an
// unfinished error, or with neither once the service reports the copy done.
void OneDriveFileProvider::followCopyMonitor(const URL& monitor, const FileOperationType& operation, int asked,
                                             double waited, std::function<void(ErrorRef failure, ErrorRef unfinished)> ended) {
    // About two minutes in all: quick at first, then once a second, or as long as the service asks.
    constexpr int maximumAsks = 130;
    // Upper bound, in seconds, on the sum of all delays between asks.
    constexpr double maximumWait = 120;
    // The monitor lives on another server and needs no token: none is sent.
    URLRequest request(monitor, URLRequest::CachePolicy::reloadIgnoringLocalCacheData, 60);
    // The task holds only a weak reference, so a pending poll does not keep the provider alive; if
    // the provider is gone, ended gets a cancellation error.
    std::weak_ptr<OneDriveFileProvider> weak = self();
    auto task = session()->dataTask(request, [weak, monitor, operation, asked, waited, ended = std::move(ended)](
                                                 std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response,
                                                 ErrorRef error) mutable {
        auto self = weak.lock();
        if (!self)
            return ended(platform::URLError::make(platform::URLError::cancelled), nullptr);
        const int status = statusOf(response);
        // The JSON body is read only when the transport succeeded, and the "status" text is empty
        // when the body has none.
        const auto json = error ? std::nullopt : platform::JSON::object(data);
        const Json* state = json ? platform::JSON::member(*json, "status") : nullptr;
        const std::string text = state && state->is_string() ? state->get<std::string>() : std::string();
        // A done monitor may send the asker on to the item it made (See Other), which answers
        // without the token as it will: being sent on tells it is done.
        const bool sentOn = !error && text.empty() && status != 202 && response && response->url() &&
                            response->url()->absoluteString() != monitor.absoluteString();
        // The copy counts as done when the monitor says "completed", when the answer came from
        // another URL after a redirect, or when a 2xx answer carries an item with an "id".
        if (text == "completed" || sentOn || (status >= 200 && status < 300 && json && platform::JSON::member(*json, "id")))
            return ended(nullptr, nullptr);
        // A "failed" status is reported as a 500 error on the source path, described from the
        // monitor's body.
        if (text == "failed")
            return ended(self->serverError(500, operation.source(), data), nullptr);
        // Asked too often, or the monitor tells nothing: the copy stays accepted, not known done.
        if (asked + 1 >= maximumAsks || error || (status >= 300 && status != 429 && status < 500))
            return ended(nullptr, copyNotFinished(operation));
        // A busy service (429, 503) says how long to wait: never sooner; a wait past the limit
        // leaves the copy accepted, not known done.
        const double delay =
            std::max(std::min(1.0, 0.02 * static_cast<double>(1 << std::min(asked, 6))), retryAfter(response).value_or(0));
        // The delay doubles from 0.02 s at asked 0 (0.04, 0.08 … 0.64 at asked 5) and stays at 1 s
        // from asked 6 on, unless Retry-After asks for longer. A delay that would take the total
        // past 120 s ends the poll as unfinished.
        if (waited + delay > maximumWait)
            return ended(nullptr, copyNotFinished(operation));
        // The next ask runs on the provider's dispatch queue after the delay, again through a weak
        // reference, with one more ask and the delay added to the time waited.
        self->dispatch_queue()->asyncAfter(delay, [weak, monitor, operation, asked, waited, delay, ended = std::move(ended)]() mutable {
            if (auto self = weak.lock())
                self->followCopyMonitor(monitor, operation, asked + 1, waited + delay, std::move(ended));
            else
                ended(platform::URLError::make(platform::URLError::cancelled), nullptr);
        });
    });
    task->resume();
}

// --- Listing -------------------------------------------------------------------------------------

HTTPFileProvider::Page OneDriveFileProvider::page(const std::optional<Data>& data, const std::string& path,
                                                  const platform::PredicateRef& filter,
                                                  const FoundItemHandler& foundItemHandler) const {
    // The body must be a JSON object with a "value" array; otherwise the page carries
    // badServerResponse for the directory's URL and no next token.
    const auto json = platform::JSON::object(data);
    const Json* value = json ? platform::JSON::member(*json, "value") : nullptr;
    if (!value || !value->is_array())
        return {{}, badServerResponse(url(path)), std::nullopt};
    std::vector<FileObjectRef> files;
    // Items that make no entry are skipped. The filter runs before the handler, so
    // foundItemHandler and the result see only the matching entries.
    for (const Json& item : *value) {
        auto entry = OneDriveFileObject::make(baseURL(), route_, item);
        if (!entry)
            continue;
        if (filter && !filter->evaluate(entry->predicateAttributes()))
            continue;
        if (foundItemHandler)
            foundItemHandler(entry);
        files.push_back(std::move(entry));
    }
    std::optional<std::string> next;
    // "@odata.nextLink" becomes the next page's token; without it the listing has no further page.
    if (const Json* link = platform::JSON::member(*json, "@odata.nextLink"); link && link->is_string())
        next = link->get<std::string>();
    return {std::move(files), nullptr, std::move(next)};
}

namespace {

// A next link is followed only as an absolute web URL; anything else ends the listing with an
// error rather than starting it over.
std::optional<URL> nextLinkURL(const std::string& token) {
    // The token must parse as an http or https URL with a host; relative or other links give none.
    const auto url = URL::parse(token);
    if (!url)
        return std::nullopt;
    const std::string scheme = lowercased(url->scheme().value_or(""));
    if ((scheme != "http" && scheme != "https") || !url->host())
        return std::nullopt;
    return url;
}

} // namespace

// paginated asks the first closure for each request: no token gives the children of path, and a
// later token gives its next link. A closure that returns none stops the requests.
void OneDriveFileProvider::contentsOfDirectory(const std::string& path, FilesCompletionHandler completionHandler) {
    std::weak_ptr<OneDriveFileProvider> weak = self();
    paginated(
        path,
        [weak, path](const std::optional<std::string>& token) -> std::optional<URLRequest> {
            auto self = weak.lock();
            if (!self)
                return std::nullopt;
            if (!token)
                return self->graphRequest(self->url(path, "children"), "GET");
            const auto next = nextLinkURL(*token);
            if (!next)
                return std::nullopt;
            return self->graphRequest(*next, "GET");
        },
        [weak, path](const std::optional<Data>& data, const ProgressRef&) -> Page {
            auto self = weak.lock();
            if (!self)
                return {{}, platform::URLError::make(platform::URLError::cancelled), std::nullopt};
            // Directory listings pass no filter and no found-item handler, so every entry that
            // make accepts is kept.
            return self->page(data, path, nullptr, nullptr);
        },
        std::move(completionHandler));
}

// The completion captures a strong reference, so the provider stays alive until the answer
// arrives.
void OneDriveFileProvider::attributesOfItem(const std::string& path, FileCompletionHandler completionHandler) {
    auto self = this->self();
    auto task = session()->dataTask(
        graphRequest(url(path), "GET"),
        [self, path, completionHandler = std::move(completionHandler)](
            std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
            if (!completionHandler)
                return;
            if (const ErrorRef failure = self->answerError(response, error, path, data)) {
                completionHandler(nullptr, failure);
                return;
            }
            const auto json = platform::JSON::object(data);
            // A body that is no JSON object, or an item without a name and id, ends as
            // badServerResponse for the item's URL.
            auto entry = json ? OneDriveFileObject::make(self->baseURL(), self->route_, *json) : nullptr;
            completionHandler(entry, entry ? nullptr : badServerResponse(self->url(path)));
        });
    task->resume();
}

void OneDriveFileProvider::storageProperties(std::function<void(VolumeObjectRef volume)> completionHandler) {
    // The drive path is resolved against the base URL, and the base URL itself is used if that
    // resolution fails.
    const auto driveURL = URL::parse(route_.drivePath(), *baseURL());
    auto request = graphRequest(driveURL ? driveURL->absoluteURL() : *baseURL(), "GET");
    const URL requestURL = *request.url;
    auto task = session()->dataTask(
        request, [requestURL, completionHandler = std::move(completionHandler)](
                     std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
            if (!completionHandler)
                return;
            const auto json = platform::JSON::object(data);
            // An error page is no volume.
            if (error || statusOf(response) >= 300 || !json) {
                completionHandler(nullptr);
                return;
            }
            auto volume = std::make_shared<VolumeObject>(platform::ValueDictionary{});
            volume->setUrl(requestURL);
            const auto* id = platform::JSON::member(*json, "id");
            volume->setUuid(id && id->is_string() ? std::optional<std::string>(id->get<std::string>()) : std::nullopt);
            const auto* name = platform::JSON::member(*json, "name");
            volume->setName(name && name->is_string() ? std::optional<std::string>(name->get<std::string>()) : std::nullopt);
            const auto* created = platform::JSON::member(*json, "createdDateTime");
            volume->setCreationDate(created && created->is_string() ? dateFromRFCString(created->get<std::string>())
                                                                    : std::nullopt);
            // Without a quota object, total capacity is -1 and available capacity is 0; missing or
            // unreadable quota fields get the same defaults.
            int64_t total = -1, remaining = 0;
            if (const auto* quota = platform::JSON::member(*json, "quota"); quota && quota->is_object()) {
                total = platform::JSON::lenient<int64_t>(*quota, "total").value_or(-1);
                remaining = platform::JSON::lenient<int64_t>(*quota, "remaining").value_or(0);
            }
            volume->allValues()[platform::URLResourceKey::volumeTotalCapacityKey] = total;
            volume->allValues()[platform::URLResourceKey::volumeAvailableCapacityKey] = remaining;
            completionHandler(volume);
        });
    task->resume();
}

// --- Search --------------------------------------------------------------------------------------

std::optional<std::string> OneDriveFileProvider::searchTerm(const platform::PredicateRef& query) {
    // Example: a query comparing name with "rep" gives "rep". The first non-negated name
    // comparison decides; if its value is not a string, the search falls back to the first string
    // value of any comparison, negated ones included.
    if (!query)
        return std::nullopt;
    for (const auto& comparison : query->flattenedComparisons(std::string("name"))) {
        if (comparison.negated)
            continue;
        if (const auto* text = comparison.value.asString())
            return *text;
        break;
    }
    for (const auto& comparison : query->flattenedComparisons())
        if (const auto* text = comparison.value.asString())
            return *text;
    return std::nullopt;
}

URLRequest OneDriveFileProvider::searchRequest(const std::optional<std::string>& term, bool recursive) const {
    // The search always runs from the drive's root, whatever folder path the caller gave.
    const URL searchURL = baseURL()->appendingPathComponent(route_.drivePath(), false).appendingPathComponent("root/search", false);
    auto components = platform::URLComponents::fromURL(searchURL);
    // Without a term the service is asked for "*"; a recursive search also asks for children to be
    // expanded.
    std::vector<platform::URLQueryItem> items{{"q", term.value_or("*")}};
    if (recursive)
        items.push_back({"expand", "children"});
    components.setQueryItems(items);
    // If the components do not make a URL, the search URL is used without its query.
    return graphRequest(components.url().value_or(searchURL), "GET");
}

ProgressRef OneDriveFileProvider::searchFiles(const std::string& path, bool recursive, const platform::PredicateRef& query,
                                              FoundItemHandler foundItemHandler, FilesCompletionHandler completionHandler) {
    const auto term = searchTerm(query);
    // Without a query, the always-true predicate lets page keep every result; with one, the
    // service's text search is narrowed again by the full query on each entry.
    const auto filter = query ? query : platform::Predicate::value(true);
    std::weak_ptr<OneDriveFileProvider> weak = self();
    return paginated(
        path,
        [weak, term, recursive](const std::optional<std::string>& token) -> std::optional<URLRequest> {
            auto self = weak.lock();
            if (!self)
                return std::nullopt;
            if (!token)
                return self->searchRequest(term, recursive);
            const auto next = nextLinkURL(*token);
            if (!next)
                return std::nullopt;
            return self->graphRequest(*next, "GET");
        },
        [weak, path, filter, foundItemHandler](const std::optional<Data>& data, const ProgressRef&) -> Page {
            auto self = weak.lock();
            if (!self)
                return {{}, platform::URLError::make(platform::URLError::cancelled), std::nullopt};
            // path only names the target in a page error; the results come from the whole drive.
            return self->page(data, path, filter, foundItemHandler);
        },
        std::move(completionHandler));
}

// --- Reachability --------------------------------------------------------------------------------

void OneDriveFileProvider::isReachable(std::function<void(bool reachable, ErrorRef error)> completionHandler) {
    // Sends a HEAD for the drive's root item.
    auto self = this->self();
    auto task = session()->dataTask(
        graphRequest(url(""), "HEAD"),
        [self, completionHandler = std::move(completionHandler)](
            std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
            if (!completionHandler)
                return;
            // No answer at all reads as status 400, the transport's error kept beneath it.
            if (error || !response) {
                // The path is empty because reachability concerns the drive, not an item.
                completionHandler(false, FileProviderOneDriveError::make(400, "", std::nullopt, error));
                return;
            }
            const int status = statusOf(response);
            // Only status 200 counts as reachable; 204, for example, gives false with no error.
            // Status 0 gives badServerResponse for the root URL.
            if (status < 300) {
                completionHandler(status == 200, status == 0 ? badServerResponse(self->url("")) : nullptr);
                return;
            }
            std::optional<std::string> text;
            // A non-empty body becomes the error's description only when it is valid UTF-8 text.
            if (data && !data->empty()) {
                std::string body(data->begin(), data->end());
                if (platform::isValidUTF8(body))
                    text = std::move(body);
            }
            completionHandler(false, FileProviderOneDriveError::make(status, "", text));
        });
    task->resume();
}

// --- Requests ------------------------------------------------------------------------------------

URLRequest OneDriveFileProvider::request(const FileOperationType& operation, bool overwrite,
                                         const platform::ValueDictionary&) {
    using Kind = FileOperationType::Kind;
    // Builds the Graph request for one file operation; the provider's generic operation code sends
    // it and hands the answer to operationEnded.
    const std::string& source = operation.source();
    const std::string destination = operation.destination().value_or("");

    // overwrite false: the server must not replace an item (uploads replace by default).
    const auto failOnConflict = [overwrite](const URL& url) {
        // An unchanged URL lets the service replace an existing item, as uploads do by default.
        if (overwrite)
            return url;
        // The query is appended with "?" directly to the URL, which url() builds from path
        // components only.
        const auto suffixed = URL::parse(url.absoluteString() + "?@name.conflictBehavior=fail");
        if (!suffixed)
            platform::throwError(platform::URLError::make(platform::URLError::badURL, url));
        return *suffixed;
    };
    // overwrite true: copies and moves replace an item in the way (they fail by default).
    const auto replaceOnConflict = [overwrite](const URL& url) {
        // Without overwrite, copies and moves keep the service's default and fail on a name
        // conflict.
        if (!overwrite)
            return url;
        const auto suffixed = URL::parse(url.absoluteString() + "?@microsoft.graph.conflictBehavior=replace");
        if (!suffixed)
            platform::throwError(platform::URLError::make(platform::URLError::badURL, url));
        return *suffixed;
    };
    // Throws a featureUnsupported error that names the operation.
    const auto unimplemented = [&operation]() {
        platform::throwError(platform::CocoaError::withDescription(
            platform::CocoaError::featureUnsupported, "Unimplemented operation " + operation.description()));
    };

    std::optional<URL> url;
    std::string method;
    std::optional<Json> body;
    bool referenceBody = false;
    switch (operation.kind()) {
    // Only folders can be created, named by a path ending in "/". Example: "/Docs/New/" posts
    // {"name":"New",…} to the children of "/Docs". Any other path throws.
    case Kind::create:
        if (source.empty() || source.back() != '/')
            unimplemented();
        method = "POST";
        url = this->url(parentPath(source), "children");
        body = Json{{"name", lastPathComponent(source)},
                    {"folder", Json::object()},
                    {"@microsoft.graph.conflictBehavior", "fail"}};
        break;
    case Kind::copy:
        if (startsWith(source, "file://")) {
            method = "PUT";
            url = failOnConflict(this->url(destination, "content"));
        } else if (startsWith(destination, "file://")) {
            method = "GET";
            url = this->url(source, "content");
        } else {
            method = "POST";
            url = replaceOnConflict(this->url(source, "copy"));
            referenceBody = true;
        }
        break;
    // A move is a PATCH of the item's parentReference and name, so it can rename and relocate the
    // item in one request.
    case Kind::move:
        method = "PATCH";
        url = replaceOnConflict(this->url(source));
        referenceBody = true;
        break;
    // A modify replaces the item's content and fails on an existing item unless overwrite is set.
    case Kind::modify:
        method = "PUT";
        url = failOnConflict(this->url(source, "content"));
        break;
    case Kind::remove:
        method = "DELETE";
        url = this->url(source);
        break;
    case Kind::fetch:
        method = "GET";
        url = this->url(source, "content");
        break;
    // Linking throws, so url always has a value when the switch ends.
    case Kind::link:
        unimplemented();
    }

    URLRequest request = graphRequest(*url, method);
    // A download asks for deflate or identity encoding only.
    if (method == "GET") {
        request.setValue(std::string("deflate"), "Accept-Encoding");
        request.addValue("identity", "Accept-Encoding");
    }
    // Only create has a body at this point; its JSON content type carries no charset.
    if (body) {
        setContentTypeHeader(request, ContentMIMEType("application/json"));
    } else if (referenceBody) {
        // Copies and moves get a JSON body naming the destination's parent and the new name.
        setContentTypeHeader(request, ContentMIMEType("application/json"), StringEncoding::utf8);
        // A path destination gets a leading "/" and loses one trailing "/": "Docs/b.txt/" becomes
        // "/Docs/b.txt". An id destination is left as it is.
        std::string dest = destination;
        if (!startsWith(dest, "id:")) {
            if (dest.empty() || dest.front() != '/')
                dest.insert(dest.begin(), '/');
            if (dest.size() > 1 && dest.back() == '/')
                dest.pop_back();
        }
        Json parentReference = Json::object();
        // For "id:ABC/b.txt" the parent id is "ABC" and the name "b.txt".
        if (startsWith(dest, "id:")) {
            const std::string first = dest.substr(0, dest.find('/'));
            parentReference["id"] = first.substr(3);
        } else {
            // "/Docs/b.txt" gives the parent path "/drive/root:/Docs"; "/b.txt" gives
            // "/drive/root:".
            const std::string parent = parentPath(dest);
            parentReference["path"] = parent == "/" || parent.empty() ? std::string("/drive/root:") : "/drive/root:" + parent;
        }
        // A route for a specific drive also names that drive in the reference.
        if (route_.kind() == Route::Kind::drive)
            parentReference["driveId"] = route_.uuid()->uuidString();
        body = Json{{"parentReference", parentReference}, {"name", lastPathComponent(dest)}};
    }
    if (body)
        request.httpBody = bytes(*body);
    return request;
}

std::shared_ptr<const FileProviderHTTPError> OneDriveFileProvider::serverError(FileProviderHTTPErrorCode code,
                                                                               const std::optional<std::string>& path,
                                                                               const std::optional<Data>& data) {
    return serverError(rawValue(code), path, data);
}

// A missing path becomes empty, and the description is read from the body by
// oneDriveServerDescription.
std::shared_ptr<const FileProviderHTTPError> OneDriveFileProvider::serverError(int statusCode,
                                                                               const std::optional<std::string>& path,
                                                                               const std::optional<Data>& data) {
    return FileProviderOneDriveError::make(statusCode, path.value_or(""), oneDriveServerDescription(data));
}

// --- Sharing links, properties, thumbnails -------------------------------------------------------

void OneDriveFileProvider::publicLink(const std::string& to,
                                      std::function<void(std::optional<URL> link, FileObjectRef attribute,
                                                         std::optional<platform::Date> expiration, ErrorRef error)>
                                          completionHandler) {
    // The service answers nothing without the token, and reads the body as JSON.
    URLRequest request = graphRequest(url(to, "createLink"), "POST");
    // Asks for a read-only "view" link.
    setContentTypeHeader(request, ContentMIMEType("application/json"));
    request.httpBody = bytes(Json{{"type", "view"}});
    // The completion captures a strong reference, so the provider stays alive until the answer
    // arrives.
    auto self = this->self();
    auto task = session()->dataTask(
        request, [self, to, completionHandler = std::move(completionHandler)](
                     std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
            if (!completionHandler)
                return;
            if (const ErrorRef failure = self->answerError(response, error, to, data)) {
                completionHandler(std::nullopt, nullptr, std::nullopt, failure);
                return;
            }
            // The link is read from link.webUrl; a missing or unparsable link ends as
            // badServerResponse for the createLink URL.
            std::optional<URL> link;
            if (const auto json = platform::JSON::object(data)) {
                const Json* object = platform::JSON::member(*json, "link");
                const Json* web = object && object->is_object() ? platform::JSON::member(*object, "webUrl") : nullptr;
                if (web && web->is_string())
                    link = URL::parse(web->get<std::string>());
            }
            completionHandler(link, nullptr, std::nullopt, link ? nullptr : badServerResponse(self->url(to, "createLink")));
        });
    task->resume();
}

// Claims support for every path; propertiesOfFile fetches the item itself.
bool OneDriveFileProvider::propertiesOfFileSupported(const std::string&) { return true; }

// Fetches the item's JSON and passes it to mapMediaInfo for properties and their keys.
ProgressRef OneDriveFileProvider::propertiesOfFile(const std::string& path, PropertiesCompletionHandler completionHandler) {
    auto self = this->self();
    auto task = session()->dataTask(
        graphRequest(url(path), "GET"),
        [self, path, completionHandler = std::move(completionHandler)](
            std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
            if (!completionHandler)
                return;
            if (const ErrorRef failure = self->answerError(response, error, path, data)) {
                completionHandler({}, {}, failure);
                return;
            }
            const auto json = platform::JSON::object(data);
            if (!json) {
                completionHandler({}, {}, badServerResponse(self->url(path)));
                return;
            }
            auto [properties, keys] = mapMediaInfo(*json);
            completionHandler(std::move(properties), std::move(keys), nullptr);
        });
    task->resume();
    // No progress object is returned; the completion handler is the only result.
    return nullptr;
}

// The extension is compared without regard to case. Names such as ".jpg" (dot first) or "a." (dot
// last), and names without a dot, give false.
bool OneDriveFileProvider::thumbnailOfFileSupported(const std::string& path) {
    static const std::vector<std::string> extensions = {
        "jpg", "jpeg", "bmp", "gif", "png", "tif", "tiff", "mp3", "aac", "m4a", "wma", "mp4",
        "mpg", "3gp", "mov", "avi", "wmv", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf"};
    const std::string name = lastPathComponent(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return false;
    return std::find(extensions.begin(), extensions.end(), lowercased(name.substr(dot + 1))) != extensions.end();
}

// Sizes by the longer side: 150×80 gives "medium", 200×10 gives "large", and no dimension counts
// as 0 and gives "small".
std::string OneDriveFileProvider::thumbnailSizeName(const std::optional<platform::Size>& dimension) {
    const double x = dimension ? std::max(dimension->width, dimension->height) : 0;
    if (x >= 0 && x <= 96)
        return "small";
    if (x >= 97 && x <= 176)
        return "medium";
    return "large";
}

// Example: "/a.jpg" with no dimension gives …/root:/a.jpg:/thumbnails/0/small/content, the first
// thumbnail set at the chosen size.
URL OneDriveFileProvider::thumbnailURL(const std::string& path, const std::optional<platform::Size>& dimension) const {
    return url(path, "thumbnails")
        .appendingPathComponent("0", false)
        .appendingPathComponent(thumbnailSizeName(dimension), false)
        .appendingPathComponent("content", false);
}

// An answer that is an error status becomes a server error for path before any image decoding.
ProgressRef OneDriveFileProvider::thumbnailOfFile(const std::string& path, const std::optional<platform::Size>& dimension,
                                                  ThumbnailCompletionHandler completionHandler) {
    auto self = this->self();
    const URL thumbnail = thumbnailURL(path, dimension);
    auto task = session()->dataTask(
        graphRequest(thumbnail, "GET"),
        [self, path, thumbnail, completionHandler = std::move(completionHandler)](
            std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response, ErrorRef error) {
            if (!completionHandler)
                return;
            if (const ErrorRef failure = self->answerError(response, error, path, data)) {
                completionHandler(nullptr, failure);
                return;
            }
            std::shared_ptr<platform::Image> image;
            // An empty body or data that no image source accepts leaves image null.
            if (data && !data->empty())
                if (const auto source = platform::ImageSource::make(*data))
                    image = LocalFileInformationGenerator::imageSourceThumbnail(*source, std::nullopt);
            // No image and no error would read as success.
            if (!image) {
                // An undecodable thumbnail is reported against the thumbnail URL, not the item's
                // path.
                completionHandler(nullptr,
                                  platform::URLError::make(platform::URLError::cannotDecodeContentData, thumbnail));
                return;
            }
            completionHandler(std::move(image), nullptr);
        });
    task->resume();
    return nullptr;
}

} // namespace RiridOzizevud
