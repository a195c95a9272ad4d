// The engine under platform::URLSession, shared by the files that make it up: the state of one
// task on the wire (SessionTransfer) and the engine that runs them all on one worker thread over
// libcurl's multi handle.
#pragma once

#include "platform/net/URLSession.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unistd.h>

namespace platform {

using Clock = std::chrono::steady_clock;

// Data waiting for the delegate beyond this pauses the transfers that feed it. A reader keeps
// several ranged requests of a few MiB under way: a smaller bound pauses them whenever the
// delegate's thread waits for a turn, and each pause costs the link a round of wake-ups.
constexpr int64_t kQueuedDataLimit = 16 << 20;
// Pieces handed to the delegate are gathered up to this size within one turn of the worker; the
// byte counters' observers hear of received bytes at most once per this many too (libcurl hands
// over 16 KiB at a time, and an observer per callback cost the worker more than the bytes).
constexpr size_t kDeliveryChunk = 256 << 10;
// Buffers of delivered pieces kept for the next ones, as many as may wait for the delegate at once
// (so the peak stays what it was), until the worker idles: fresh memory costs the worker a page
// fault per page.
constexpr size_t kSparePieces = kQueuedDataLimit / kDeliveryChunk;
// The body of an answer that may still be replaced (401, redirect) is held up to this size.
constexpr size_t kHeldBodyLimit = 1 << 20;
constexpr int kMaxRedirects = 16;
// Bodies from this size on ask "100 Continue" of a server that may still ask for a login.
constexpr int64_t kExpectContinueFrom = 1 << 20;
// An idle worker waits this long for the next task before its thread ends: starting a thread for
// each request of a reader that asks for one range at a time cost more than the request itself on
// a busy machine (a new thread waits for a whole time slice; a woken one runs at once).
constexpr auto kWorkerLinger = std::chrono::seconds(5);

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The URL without user and password: those are never put on the wire unasked nor into errors.
std::optional<URL> withoutUserInfo(const URL& url);
// "scheme://host:port", lower case, the port always given: one server.
std::string originOf(const URL& url);

struct AuthOffer {
    bool basic = false;
    bool digest = false;
    std::optional<std::string> realm;
};

AuthOffer parseAuthenticate(const HTTPURLResponse::HeaderFields& fields);

struct RememberedCredential {
    URLCredential credential;
    long authMask;
};

// A server's last Digest challenge: a new connection of a login it took sends the login ahead on
// its nonce, with a count of its own, instead of paying a round trip for a challenge of its own.
struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::optional<std::string> opaque;
    std::string algorithm;  // as the server named it; empty where it named none (MD5)
    bool qop = false;       // it asks for the quality of protection "auth"
    bool stale = false;     // it refused a right login on a nonce it no longer takes
    uint32_t count = 0;     // the nonce count sent last
};

// The Digest challenge among the fields of a 401 that a login can be sent ahead on: none where
// there is none, or it asks for what this side does not compute (a hashed user name, a protection
// of the body only).
std::optional<DigestChallenge> parseDigestChallenge(const HTTPURLResponse::HeaderFields& fields);
// The Authorization field of a request on `challenge`'s nonce with its next count; none where the
// user name cannot go in a quoted string as it is (curl's own exchange then answers for it).
std::optional<std::string> digestAuthorization(DigestChallenge& challenge, const std::string& user,
                                               const std::string& password, const std::string& method,
                                               const std::string& target);

struct URLSessionEngine;

struct SessionTransfer : std::enable_shared_from_this<SessionTransfer> {
    URLSessionEngine* engine = nullptr;  // curl's callbacks reach the engine through this
    std::shared_ptr<URLSessionTask> task;
    std::shared_ptr<URLSession> session;  // a running task keeps its session
    URLSession::DataCompletionHandler completion;
    std::shared_ptr<const URLSession::BodyReceiver> receiver;  // takes the body in place of the delegate
    std::optional<URL> url;               // the request's, without user info
    std::string firstOrigin;              // url's: the request's own login fields go only there
    std::optional<URLCredential> urlCredential;  // url's user info, for url's server only
    // Where this attempt goes: the request's URL, or where redirects led.
    std::optional<URL> current;
    std::string origin;                   // current's: key of the handle pool and of remembered logins
    std::string method;                   // current's (a See Other turns it into GET)
    bool bodyDropped = false;             // a See Other asked for the target without the body
    int redirects = 0;

    // Body.
    enum class Body { none, data, file, stream } body = Body::none;
    Data bodyData;
    size_t bodyPos = 0;
    std::string bodyPath;
    std::FILE* bodyFile = nullptr;
    std::shared_ptr<InputStream> bodyStream;
    int64_t bodySize = -1;
    int64_t bodyOffset = 0;  // of the next byte read; the sent counter shows the furthest reached
    ErrorRef bodyError;

    // curl.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    bool inMulti = false;
    bool paused = false;    // the delegate is behind
    bool bodyHeld = false;  // the receiver has no room yet
    Clock::time_point lastActivity = Clock::now();
    Clock::time_point attemptStart = Clock::now();  // when this attempt's request went to curl
    double idleTimeout = 60;

    // The answer being received.
    int status = 0;
    HTTPURLResponse::HeaderFields headers;
    bool committed = false;
    Data held;
    Data pending;      // body not yet handed to the delegate
    int64_t unreported = 0;  // received bytes the counter does not show yet
    Data collected;    // completion-style tasks
    bool cacheable = false;  // the cache may keep this answer
    uint64_t cacheChanges = 0;  // the cache's count of changes when the request went out
    Data cacheBody;          // ... and this is its body (delegate-style data tasks)
    std::shared_ptr<const HTTPURLResponse> response;

    // Download: into a temporary file of ours, or into the caller's file. Ours has no name until
    // it is whole (where the folder takes unnamed files), so no end of the process leaves it behind.
    std::string tempPath;
    std::string tempFolder;  // where an unnamed file of ours gets its name
    std::FILE* out = nullptr;
    std::shared_ptr<PlacementFile> into;
    bool writeFailed = false;

    // Authentication.
    int failures = 0;
    std::optional<URLCredential> credential;
    long authMask = 0;
    bool waitingChallenge = false;
    bool sentAhead = false;     // this attempt sent the login on a nonce known before
    bool staleRetried = false;  // ... and was sent again on the nonce that replaced a stale one
    bool nothingAhead = false;  // which was refused too: curl's own exchange answers the challenge

    bool cancelled = false;
    ErrorRef cancelError;
    bool completed = false;

    // Coalesced progress reports; the counters below are touched on the delegate queue only.
    std::atomic<bool> sendReportQueued{false};
    std::atomic<bool> writeReportQueued{false};
    int64_t reportedSent = 0;
    int64_t reportedWritten = 0;
    std::atomic<bool> dataRefused{false};

    ~SessionTransfer() {
        if (headerList) curl_slist_free_all(headerList);
        if (bodyFile) std::fclose(bodyFile);
        if (out) std::fclose(out);
        if (!tempPath.empty()) ::unlink(tempPath.c_str());
    }
};

struct URLSessionEngine : std::enable_shared_from_this<URLSessionEngine> {
    URLSessionEngine(URLSessionConfiguration config, std::shared_ptr<URLSessionDelegate> delegate,
                     std::shared_ptr<OperationQueue> queue);
    ~URLSessionEngine();

    const URLSessionConfiguration config;
    const std::shared_ptr<OperationQueue> delegateQueue;
    std::weak_ptr<URLSession> session;
    CURLM* multi = nullptr;

    // Guarded by mutex.
    std::mutex mutex;
    std::shared_ptr<URLSessionDelegate> delegate_;
    bool invalidated = false;
    bool invalidNotified = false;
    size_t active = 0;
    std::deque<std::function<void()>> commands;
    bool workerRunning = false;
    std::set<std::shared_ptr<URLSessionTask>> activeTasks;
    std::map<std::string, RememberedCredential> remembered;

    // Worker thread only.
    std::map<URLSessionTask*, std::shared_ptr<SessionTransfer>> transfers;  // every task the worker holds
    std::map<std::string, std::vector<CURL*>> pool;
    std::map<std::string, DigestChallenge> digests;  // by origin

    // Delegate callbacks, one at a time in order.
    std::mutex callbackMutex;
    std::deque<std::function<void()>> callbacks;
    bool draining = false;
    std::atomic<int64_t> queuedBytes{0};
    std::atomic<bool> anyPaused{false};
    std::mutex spareMutex;
    std::vector<Data> spares;

    std::shared_ptr<URLSessionDelegate> delegate() {
        std::lock_guard lock(mutex);
        return delegate_;
    }

    // URLSessionDelegateDispatch.cpp
    void post(std::function<void()> callback);
    void drain();
    void commit(SessionTransfer& t);
    void flush(SessionTransfer& t);
    Data takePiece(size_t size);
    void givePiece(Data piece);
    void countReceived(SessionTransfer& t, size_t n);
    void reportReceived(SessionTransfer& t);
    void unpauseAll();
    void reportSend(SessionTransfer& t);
    void reportWrite(SessionTransfer& t);

    // URLSessionTransferLoop.cpp
    void command(std::function<void()> fn);
    void shutdown();
    void run();
    void flushAll();
    void checkIdle();
    void start(std::shared_ptr<SessionTransfer> t);
    void finished(std::shared_ptr<SessionTransfer> t, CURLcode rc);
    void cancel(URLSessionTask* task, ErrorRef error);
    std::function<void()> cacheStep(SessionTransfer& t, const ErrorRef& error);
    void complete(std::shared_ptr<SessionTransfer> t, ErrorRef error);
    void finishedTask(const std::shared_ptr<URLSessionTask>& task);
    void notifyInvalid(std::shared_ptr<URLSessionDelegate> d);

    // URLSessionTaskBodies.cpp
    static size_t onHeader(char* buffer, size_t size, size_t count, void* user);
    static bool mayBeReplaced(const SessionTransfer& t);
    static size_t onWrite(char* buffer, size_t size, size_t count, void* user);
    size_t write(SessionTransfer& t, const char* buffer, size_t n);
    static size_t onRead(char* buffer, size_t size, size_t count, void* user);
    size_t read(SessionTransfer& t, char* buffer, size_t max);
    static int onSeek(void* user, curl_off_t offset, int origin);
    bool seek(SessionTransfer& t, int64_t offset);

    // URLSessionHandlePool.cpp
    CURL* takeHandle(const std::string& origin);
    void giveBack(SessionTransfer& t, bool reusable);
    void attempt(std::shared_ptr<SessionTransfer> t);
    bool redirect(std::shared_ptr<SessionTransfer> t);

    // URLSessionAuthentication.cpp
    void challenge(std::shared_ptr<SessionTransfer> t, const AuthOffer& offer);
    // Keeps the Digest challenge of a 401 the transfer received, for its server.
    void noteChallenge(const SessionTransfer& t);
    // Puts the transfer's login ahead on its server's known nonce into its header list.
    void sendAhead(SessionTransfer& t);
    void answered(std::shared_ptr<SessionTransfer> t, URLSessionAuthChallengeDisposition disposition,
                  const std::optional<URLCredential>& credential, long mask);
};

} // namespace platform
