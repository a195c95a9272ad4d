/*
 * Runs one curl transfer per perform on an easy handle kept for the life of the request. Options
 * are held as a list of variants, and when several of one kind are present the last one wins. Each
 * run resets the handle and sets every option again. The body goes to a sink, or is gathered into
 * the response when there is none. Header lines are trimmed, capped and searched from the end.
 * Curl's failures and exceptions raised in callbacks both come back to the caller as throws, and a
 * mutex makes perform, addOptions and reset on one request take turns.
 */
#include "ostrane/curl/CURLRequest.hpp"

#include "ostrane/curl/TransferExit.hpp"
#include "platform/net/CurlCloseOnExec.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// Called by every constructor, before any handle is made.
void globalInit() { Ostrane::TransferActivity::prepare(); }

// The unsigned char cast keeps tolower defined for bytes above 127.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Leading spaces and tabs go, and trailing CR and LF go as well, so "Content-Length: 12\r\n"
// becomes "Content-Length: 12".
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// A server has no business sending more header lines than this; beyond it they are dropped.
constexpr std::size_t kMaxHeaderLines = 1000;

// Lives on run's stack, and both callbacks get its address. Exceptions must not cross curl's C
// frames, so a callback stores them in failure instead.
struct Transfer {
    CURLResponse response;
    const CURLRequest::BodySink* sink = nullptr;
    bool discardBody = false;  // a size query: curl repeats its header lines as body
    std::exception_ptr failure;
    bool stoppedBySink = false;
};

// Curl counts the delivered bytes as size times count. Any other return aborts the transfer with
// CURLE_WRITE_ERROR.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    try {
        if (transfer->discardBody) return bytes;
        if (transfer->sink) {
            if (!(*transfer->sink)(reinterpret_cast<const std::uint8_t*>(data), bytes)) {
                // Marked so that run can tell a stop the sink asked for from a real write error.
                transfer->stoppedBySink = true;
                return CURL_WRITEFUNC_ERROR;
            }
        } else {
            transfer->response.bodyBytes.insert(transfer->response.bodyBytes.end(),
                                                reinterpret_cast<const std::uint8_t*>(data),
                                                reinterpret_cast<const std::uint8_t*>(data) + bytes);
        }
    } catch (...) {
        transfer->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

// Called by curl at least once a second: a process that exits stops its transfers.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes curl abort the transfer.
    return Ostrane::TransferActivity::exiting() ? 1 : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    try {
        const auto line = trimmed(std::string_view(data, bytes));
        // Blank lines, such as the one that ends HTTP headers, are skipped. Lines past the cap are
        // dropped, but the transfer goes on.
        if (!line.empty() && transfer->response.headerLines.size() < kMaxHeaderLines) {
            transfer->response.headerLines.emplace_back(line);
        }
    } catch (...) {
        transfer->failure = std::current_exception();
        // Returning 0 instead of bytes makes curl abort. run then rethrows the stored exception
        // before looking at curl's code.
        return 0;
    }
    return bytes;
}

}  // namespace

std::string_view HTTPResponseHeader::text(Name name) {
    switch (name) {
    case Name::contentLength: return "Content-Length";
    case Name::acceptRanges: return "Accept-Ranges";
    case Name::lastModified: return "Last-Modified";
    }
    return "";
}

CURLResponse::Error::Error(int code, std::string description) : code_(code), description_(std::move(description)) {}

std::optional<std::string> CURLResponse::get(HTTPResponseHeader::Name name) const {
    const auto wanted = HTTPResponseHeader::text(name);
    // The last one: FTP reply lines of the login come first, and a banner may say anything.
    for (auto it = headerLines.rbegin(); it != headerLines.rend(); ++it) {
        const auto& line = *it;
        // Lines with no colon, such as FTP reply lines, cannot name a header and are skipped.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (equalsNoCase(trimmed(std::string_view(line).substr(0, colon)), wanted)) {
            // For "content-length :  42" the trimmed name matches "Content-Length" and the value
            // returned is "42".
            return std::string(trimmed(std::string_view(line).substr(colon + 1)));
        }
    }
    return std::nullopt;
}

struct CURLRequest::Handle {
    CURL* easy = nullptr;
    // curl_easy_init may return null. run then throws CURLE_FAILED_INIT instead of using the
    // handle.
    Handle() : easy(curl_easy_init()) {
        if (easy) platform::curlEasyPerformCloseOnExec(easy);
    }
    ~Handle() {
        // Once the process exits, the libraries under curl may be gone: the handle is left to the exit.
        if (easy && !Ostrane::TransferActivity::librariesGone()) curl_easy_cleanup(easy);
    }
};

CURLRequest::CURLRequest(std::string url, std::vector<Option> options) {
    globalInit();
    handle_ = std::make_unique<Handle>();
    // The URL goes first, so a URL option passed in options overrides it: run keeps the last
    // option of each kind.
    options_.push_back(URL{std::move(url)});
    for (auto& o : options) options_.push_back(std::move(o));
}

CURLRequest::CURLRequest(std::string url, Option option) : CURLRequest(std::move(url), std::vector<Option>{option}) {}

CURLRequest::~CURLRequest() = default;

void CURLRequest::addOptions(const std::vector<Option>& options) {
    std::lock_guard lock(mutex_);
    // One option per kind, so a request reused for every read of a file does not grow.
    for (const auto& option : options) {
        // Matching by variant index means a new Range replaces the held Range, so two reads in
        // turn leave one Range, not two.
        std::erase_if(options_, [&](const Option& held) { return held.index() == option.index(); });
        options_.push_back(option);
    }
}

void CURLRequest::reset(std::vector<Option> options) {
    std::lock_guard lock(mutex_);
    // Replaces every option, the URL included. If no URL is passed, the next perform throws "No
    // URL set".
    options_ = std::move(options);
}

CURLResponse CURLRequest::perform() { return run(nullptr); }

CURLResponse CURLRequest::perform(const BodySink& sink) { return run(&sink); }

CURLResponse CURLRequest::run(const BodySink* sink) {
    std::lock_guard lock(mutex_);
    CURL* easy = handle_->easy;
    if (!easy) throw CURLResponse::Error(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    // Reset drops the settings of the last perform but keeps the connection to the server.
    curl_easy_reset(easy);

    std::optional<std::string> url, range, user, password;
    HTTPMethod method = HTTPMethod::get;
    std::chrono::milliseconds timeout = defaultTimeout;
    TLS tls = TLS::none;
    for (const auto& option : options_) {
        if (auto* o = std::get_if<URL>(&option)) url = o->value;
        if (auto* o = std::get_if<Method>(&option)) method = o->value;
        if (auto* o = std::get_if<Range>(&option)) range = o->value;
        if (auto* o = std::get_if<UserName>(&option)) user = o->value;
        if (auto* o = std::get_if<Password>(&option)) password = o->value;
        if (auto* o = std::get_if<Timeout>(&option)) timeout = o->value;
        if (auto* o = std::get_if<UseTLS>(&option)) tls = o->value;
    }
    if (!url) throw CURLResponse::Error(CURLE_URL_MALFORMAT, "No URL set");
    // USER and PASS are command lines of their own: a line break would smuggle in another command.
    const auto breaksCommand = [](const std::optional<std::string>& text) {
        return text && text->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    };
    if (breaksCommand(user) || breaksCommand(password)) {
        throw CURLResponse::Error(CURLE_BAD_FUNCTION_ARGUMENT, "The user name or password holds a line break");
    }
    // A zero or negative timeout becomes 1 ms. The seconds are rounded up and at least 1, so 1500
    // ms gives 2 s and 1 ms gives 1 s. Those options take whole seconds.
    if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(1);
    const long seconds = std::max<long>(1, static_cast<long>((timeout.count() + 999) / 1000));

    Transfer transfer;
    transfer.sink = sink;
    // A HEAD request also sets NOBODY below, and anything curl still hands to the body callback is
    // dropped.
    transfer.discardBody = method == HTTPMethod::head;
    // Zeroed so that an empty buffer after the transfer means curl wrote nothing, and
    // curl_easy_strerror supplies the text instead.
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    platform::curlCloseOnExec(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url->c_str());
    // Only these four protocols are allowed, and redirects are never followed, so a reply cannot
    // move the request to another scheme or host.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp,ftps,http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    // Larger reads than curl's 16 KiB: a download keeps pace with the curl program.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
    curl_easy_setopt(easy, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(timeout.count()));
    // A transfer that moves under 1 byte per second for the whole timeout is aborted. This bounds
    // each stall, not the whole transfer.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);

    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Set, non-empty environment variables replace curl's default trust store for this request.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    // CURLUSESSL_ALL makes curl fail, rather than carry on in plain text, when the server refuses
    // TLS.
    if (tls == TLS::required) curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));

    if (user) curl_easy_setopt(easy, CURLOPT_USERNAME, user->c_str());
    if (password) curl_easy_setopt(easy, CURLOPT_PASSWORD, password->c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, method == HTTPMethod::head ? 1L : 0L);
    if (range) curl_easy_setopt(easy, CURLOPT_RANGE, range->c_str());

    Ostrane::TransferActivity activity;
    CURLcode result = curl_easy_perform(easy);
    // The handle must not keep pointers into this frame or the secret after we return.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PASSWORD, "");

    if (transfer.failure) std::rethrow_exception(transfer.failure);
    // The sink chose to stop, so the transfer counts as succeeded with what arrived before the
    // stop.
    if (result == CURLE_WRITE_ERROR && transfer.stoppedBySink) result = CURLE_OK;
    if (result != CURLE_OK) {
        throw CURLResponse::Error(result, errorText[0] ? std::string(errorText) : curl_easy_strerror(result));
    }
    long code = 0;
    // For FTP this is the server's last reply code, and for HTTP the status code.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    transfer.response.responseCode = code;
    return std::move(transfer.response);
}

}  // namespace platform
