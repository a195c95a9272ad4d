// test-labels: unit http tsan
#include "platform/net/URLSession.hpp"
#include "platform/net/URLSessionEngine.hpp"

#include "platform/dispatch/OperationQueue.hpp"
#include "support/FakeHTTPServer.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace platform;
using ostrane_test::FakeHTTPServer;

namespace {

// Exercises URLSession end to end against FakeHTTPServer instances on the loopback address: data,
// download and upload tasks, redirects, Basic and Digest challenges, time-outs, cancellation, body
// receivers, progress counters and both ways of invalidating a session. RecordingDelegate logs
// every delegate callback under its mutex and notifies its condition variable, so the test thread
// can block in waitCompleted or waitInvalid until the delegate queue has delivered enough. Its
// Enter guard flags any callback that overlaps another or runs off the delegate queue.
// SessionFixture builds a fresh server, delegate and session for each test, and TearDown
// invalidates the session, waits for the invalid callback, then fails the test if either flag was
// raised. fetch wraps a completion-handler data task in a promise, and the TEST cases without the
// fixture build and tear down their own sessions and servers.
std::string text(const Data& d) { return std::string(d.begin(), d.end()); }
// Copies the string's characters into a Data buffer; text is the inverse, so bodies can be
// compared as strings.
Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// Builds a request from a URL string with the method given, or GET when none is; the string goes
// to URL::parse unchanged.
URLRequest request(const std::string& url, const std::string& method = "GET") {
    URLRequest r(URL::parse(url));
    r.httpMethod = method;
    return r;
}

// Records every callback; checks that callbacks never overlap and run on the delegate queue.
class RecordingDelegate : public URLSessionDelegate {
public:
    // The delegate queue the session was made with; Enter flags any callback that runs while this
    // queue is not current, and skips that check while it is null.
    std::shared_ptr<OperationQueue> queue;
    // Credential offered to challenges; while it is empty, every challenge gets default handling.
    std::optional<URLCredential> credential;
    int answerCredentialBelow = 2;  // failure counts that get the credential
    // Seconds each didReceiveData sleeps before it stores its chunk, to make the delegate lag;
    // zero means no sleep.
    double dataDelay = 0;

    // Guards every container below and invalid; changed is notified on each change so waiters wake
    // and check again.
    std::mutex mutex;
    std::condition_variable changed;
    // Callback kinds in arrival order; consecutive data callbacks fold into one "data" entry.
    std::vector<std::string> events;
    // Body bytes per task identifier, appended in callback order so the whole body can be compared
    // at the end.
    std::map<uint64_t, Data> data;
    std::map<uint64_t, ErrorRef> errors;
    std::map<uint64_t, std::shared_ptr<const URLResponse>> responses;
    std::map<uint64_t, std::string> downloaded;  // contents of the file at the callback
    std::map<uint64_t, std::string> downloadPath;
    // previousFailureCount of each challenge in arrival order, with each challenge's protection
    // space kept in spaces at the same index.
    std::vector<int> challengeCounts;
    std::vector<URLProtectionSpace> spaces;
    // Last totalBytesSent reported for each task.
    std::map<uint64_t, int64_t> sent;
    // Identifiers of tasks that have completed; a second completion for the same task fails the
    // insert check in didCompleteWithError.
    std::set<uint64_t> completed;
    bool invalid = false;
    // Number of callbacks inside an Enter guard; overlapped and offQueue latch once set and are
    // read in TearDown.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offQueue{false};

    // Scope guard at the top of every callback: a nonzero count before the increment means another
    // callback was still running.
    struct Enter {
        RecordingDelegate& d;
        explicit Enter(RecordingDelegate& d) : d(d) {
            if (d.inside.fetch_add(1) != 0) d.overlapped = true;
            if (d.queue && !d.queue->isCurrent()) d.offQueue = true;
            // Widens the window in which an overlapping callback would show.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ~Enter() { d.inside.fetch_sub(1); }
    };

    // Appends an event and wakes waiters; the caller must not hold mutex already, since std::mutex
    // is not recursive and lock_guard here would deadlock.
    void record(const std::string& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
        changed.notify_all();
    }

    void didReceiveChallenge(const SessionRef&, const TaskRef&, const URLAuthenticationChallenge& c,
                             ChallengeCompletionHandler completion) override {
        Enter e(*this);
        {
            // Counts and spaces are stored in their own scope so the lock is released before
            // record takes it again.
            std::lock_guard lock(mutex);
            challengeCounts.push_back(c.previousFailureCount);
            spaces.push_back(c.protectionSpace);
        }
        record("challenge");
        // With answerCredentialBelow at 2, failure counts 0 and 1 get the credential and the third
        // challenge (count 2) gets default handling, so a wrong password gives counts 0, 1, 2.
        if (credential && c.previousFailureCount < answerCredentialBelow)
            completion(URLSessionAuthChallengeDisposition::useCredential, credential);
        else
            completion(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
    }
    void didReceiveResponse(const SessionRef&, const DataTaskRef& task, const std::shared_ptr<const URLResponse>& r,
                            std::function<void(URLSessionResponseDisposition)> completion) override {
        Enter e(*this);
        {
            std::lock_guard lock(mutex);
            responses[task->taskIdentifier()] = r;
        }
        record("response");
        // Every response is allowed, so each task goes on to its body.
        completion(URLSessionResponseDisposition::allow);
    }
    void didReceiveData(const SessionRef&, const DataTaskRef& task, const Data& d) override {
        Enter e(*this);
        if (dataDelay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(dataDelay));
        std::lock_guard lock(mutex);
        auto& all = data[task->taskIdentifier()];
        all.insert(all.end(), d.begin(), d.end());
        // Consecutive data chunks collapse into one event, which keeps the list short for bodies
        // that arrive in many pieces.
        if (events.empty() || events.back() != "data") events.push_back("data");
        changed.notify_all();
    }
    void didSendBodyData(const SessionRef&, const TaskRef& task, int64_t, int64_t total, int64_t) override {
        Enter e(*this);
        std::lock_guard lock(mutex);
        sent[task->taskIdentifier()] = total;
    }
    // Reads the temporary file while still inside the callback, because the tests expect it to be
    // gone afterwards; the path is kept so they can check that.
    void didFinishDownloadingTo(const SessionRef&, const DownloadTaskRef& task, const URL& location) override {
        Enter e(*this);
        std::ifstream in(location.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        {
            std::lock_guard lock(mutex);
            downloaded[task->taskIdentifier()] = content;
            downloadPath[task->taskIdentifier()] = location.path();
        }
        record("downloaded");
    }
    void didCompleteWithError(const SessionRef&, const TaskRef& task, const ErrorRef& error) override {
        Enter e(*this);
        std::lock_guard lock(mutex);
        // insert's second member is false for an identifier already present, which catches a task
        // completed twice.
        EXPECT_TRUE(completed.insert(task->taskIdentifier()).second) << "completed twice";
        errors[task->taskIdentifier()] = error;
        events.push_back("complete");
        changed.notify_all();
    }
    void didBecomeInvalidWithError(const SessionRef&, const ErrorRef&) override {
        Enter e(*this);
        std::lock_guard lock(mutex);
        invalid = true;
        events.push_back("invalid");
        changed.notify_all();
    }

    // Returns true once at least count tasks have completed; tests assert on the result so a
    // stalled session stops the test.
    bool waitCompleted(size_t count) {
        std::unique_lock lock(mutex);
        return ostrane_test::waitUntil(changed, lock, [&] { return completed.size() >= count; });
    }
    bool waitInvalid() {
        std::unique_lock lock(mutex);
        return ostrane_test::waitUntil(changed, lock, [&] { return invalid; });
    }
    // Returns a copy taken under the lock, so callers can scan it while callbacks keep appending.
    std::vector<std::string> eventList() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Per-test server, delegate and session; a test may replace delegate and call makeSession again,
// and TearDown checks whichever delegate is current at the end.
struct SessionFixture : ::testing::Test {
    FakeHTTPServer server;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<URLSession> session;

    // The default (concurrent) limit: the session alone must keep its callbacks in line.
    void makeSession(URLSessionConfiguration config = URLSessionConfiguration::defaultConfiguration()) {
        // A new queue each time, stored before make so the Enter guard compares against the same
        // queue the session delivers on.
        delegate->queue = OperationQueue::make("test.delegate");
        session = URLSession::make(config, delegate, delegate->queue);
    }
    void SetUp() override { makeSession(); }
    // Invalidation comes first so the overlap and off-queue flags are read only after the
    // session's last reported callback.
    void TearDown() override {
        session->invalidateAndCancel();
        EXPECT_TRUE(delegate->waitInvalid());
        EXPECT_FALSE(delegate->overlapped.load()) << "two callbacks ran at once";
        EXPECT_FALSE(delegate->offQueue.load()) << "a callback ran off the delegate queue";
    }

    // Everything a completion handler reported: data is absent on failure, and response and error
    // may be null.
    struct Result {
        std::optional<Data> data;
        std::shared_ptr<const URLResponse> response;
        ErrorRef error;
    };
    // Runs one request through a completion-handler task and blocks for its result; the promise is
    // set from the handler, not from the delegate.
    Result fetch(const URLRequest& r) {
        std::promise<Result> done;
        auto future = done.get_future();
        auto task = session->dataTask(r, [&done](std::optional<Data> d, std::shared_ptr<const URLResponse> resp, ErrorRef e) {
            done.set_value({std::move(d), std::move(resp), std::move(e)});
        });
        task->resume();
        // On a hang the task is cancelled and the result is still waited for, relying on cancel to
        // deliver the completion.
        if (!ostrane_test::becomesReady(future)) {
            ADD_FAILURE() << "no completion";
            task->cancel();
            return future.get();
        }
        return future.get();
    }
};

}  // namespace

// Two tasks run together. The 300000-byte body arrives over several data callbacks, and its
// repeating a–z pattern (byte i is 'a' + i % 26, so byte 27 is 'b') shows any chunk out of place.
TEST_F(SessionFixture, DataTaskDeliversResponseDataAndCompletionInOrder) {
    std::string body(300000, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    server.putFile("/big.bin", body);
    server.script("GET", "/missing", {FakeHTTPServer::answer(404, "no such thing")});

    auto ok = session->dataTask(request(server.url("/big.bin")));
    auto missing = session->dataTask(request(server.url("/missing")));
    ok->resume();
    missing->resume();
    ASSERT_TRUE(delegate->waitCompleted(2));

    EXPECT_EQ(text(delegate->data[ok->taskIdentifier()]), body);
    EXPECT_EQ(delegate->errors[ok->taskIdentifier()], nullptr);
    EXPECT_EQ(statusOf(delegate->responses[ok->taskIdentifier()]), 200);
    // Both counters equal the body's 300000 bytes: the expected length taken from the response
    // matches what arrived.
    EXPECT_EQ(ok->countOfBytesReceived(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(ok->countOfBytesExpectedToReceive(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(ok->state(), URLSessionTask::State::completed);
    // An HTTP error is an answer, not a failure of the task.
    EXPECT_EQ(delegate->errors[missing->taskIdentifier()], nullptr);
    EXPECT_EQ(statusOf(missing->response()), 404);
    EXPECT_EQ(text(delegate->data[missing->taskIdentifier()]), "no such thing");
    EXPECT_NE(ok->taskIdentifier(), missing->taskIdentifier());
}

TEST_F(SessionFixture, CompletionHandlerTaskSendsBodyAndMethod) {
    server.route("POST", "/echo", [](const FakeHTTPServer::Request& r) {
        return FakeHTTPServer::answer(207, r.method + ":" + r.body + ":" + r.header("X-Test").value_or(""), {}, "text/plain");
    });
    auto r = request(server.url("/echo"), "POST");
    r.httpBody = bytes("hello body");
    r.setValue("yes", "X-Test");
    auto result = fetch(r);
    ASSERT_EQ(result.error, nullptr);
    EXPECT_EQ(statusOf(result.response), 207);
    ASSERT_TRUE(result.data);
    EXPECT_EQ(text(*result.data), "POST:hello body:yes");
}

// About 2000 lines of repetitive text; the test checks that the last request carried
// Accept-Encoding and that the result is the plain text, whatever encoding the server chose.
TEST_F(SessionFixture, BodiesArriveDecompressed) {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + " of a compressible text\n";
    server.route("GET", "/text", [body](const FakeHTTPServer::Request&) { return FakeHTTPServer::answer(200, body, {}, "text/plain"); });
    auto result = fetch(request(server.url("/text")));
    ASSERT_EQ(result.error, nullptr);
    ASSERT_TRUE(result.data);
    EXPECT_EQ(text(*result.data), body);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().header("Accept-Encoding").has_value());
}

// The Location here is relative; task->response() must end as the 200 for the final path, not the
// 302.
TEST_F(SessionFixture, RedirectsAreFollowedToTheFinalAnswer) {
    server.putFile("/final.txt", "arrived");
    server.script("GET", "/old", {FakeHTTPServer::answer(302, "moved", {{"Location", "/final.txt"}})});
    auto task = session->dataTask(request(server.url("/old")));
    task->resume();
    ASSERT_TRUE(delegate->waitCompleted(1));
    EXPECT_EQ(text(delegate->data[task->taskIdentifier()]), "arrived");
    ASSERT_TRUE(task->response() && task->response()->url());
    EXPECT_EQ(task->response()->url()->path(), "/final.txt");
    EXPECT_EQ(statusOf(task->response()), 200);
}

// Two downloads run together: a 100000-byte file and a 404 page. The delegate copies each file
// inside didFinishDownloadingTo, and afterwards the path it saw must no longer exist.
TEST_F(SessionFixture, DownloadFileExistsOnlyDuringTheCallback) {
    server.putFile("/movie.mkv", std::string(100000, 'm'));
    server.script("GET", "/gone", {FakeHTTPServer::answer(404, "error page", {}, "text/html")});
    auto ok = session->downloadTask(request(server.url("/movie.mkv")));
    auto gone = session->downloadTask(request(server.url("/gone")));
    ok->resume();
    gone->resume();
    ASSERT_TRUE(delegate->waitCompleted(2));
    EXPECT_EQ(delegate->downloaded[ok->taskIdentifier()], std::string(100000, 'm'));
    EXPECT_FALSE(std::filesystem::exists(delegate->downloadPath[ok->taskIdentifier()]));
    // The error page is downloaded like any body; the status tells the caller.
    EXPECT_EQ(delegate->downloaded[gone->taskIdentifier()], "error page");
    EXPECT_EQ(statusOf(gone->response()), 404);
    const auto events = delegate->eventList();
    // Each download: finished, then completed.
    EXPECT_EQ(std::count(events.begin(), events.end(), "downloaded"), 2);
}

// Until a download is whole its file has no name, so a process that ends mid-download (a host's
// exit, a crash) leaves nothing in the temporary folder; the named file lives for the callback alone.
TEST_F(SessionFixture, ADownloadHasANameOnlyForItsCallback) {
    // A folder per process id, named through TMPDIR, so the emptiness check sees only files this
    // download made.
    const auto folder = std::filesystem::temp_directory_path() / ("url-session-names-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The previous TMPDIR is saved here and restored before any assertion runs, so a failure
    // cannot leave the process environment changed.
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved ? saved : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    const std::string body(40000, 'd');
    // The answer drips 2000 bytes every 0.02 s: 40000 / 2000 = 20 pieces, about 0.4 s in all,
    // which leaves time to look at the folder mid-transfer.
    server.route("GET", "/slow.bin", [body](const FakeHTTPServer::Request&) {
        auto r = FakeHTTPServer::answer(200, body);
        r.dripBytes = 2000;
        r.dripInterval = 0.02;
        return r;
    });
    auto task = session->downloadTask(request(server.url("/slow.bin")));
    task->resume();
    // Once any byte has been counted the download is under way, and the folder must still be empty
    // at that point.
    const bool writing = ostrane_test::waitUntil([&] { return task->countOfBytesReceived() > 0; });
    const bool unnamed = std::filesystem::is_empty(folder);
    const bool completed = delegate->waitCompleted(1);
    if (saved) ::setenv("TMPDIR", savedValue.c_str(), 1); else ::unsetenv("TMPDIR");
    EXPECT_TRUE(writing);
    EXPECT_TRUE(unnamed) << "a download under way has a name a process end would leave";
    ASSERT_TRUE(completed);
    EXPECT_EQ(delegate->errors[task->taskIdentifier()], nullptr);
    EXPECT_EQ(delegate->downloaded[task->taskIdentifier()], body);
    // The name handed to the callback lies inside the TMPDIR folder, and the folder is empty again
    // once the callback has returned.
    EXPECT_EQ(std::filesystem::path(delegate->downloadPath[task->taskIdentifier()]).parent_path(), folder);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
}

TEST_F(SessionFixture, ADownloadWithNoTemporaryFolderFailsOnce) {
    // TMPDIR names a file: the download cannot be kept, and says so instead of throwing out of the engine.
    const auto notAFolder = std::filesystem::temp_directory_path() / ("url-session-tmpdir-" + std::to_string(::getpid()));
    // A plain file sits at the path TMPDIR will name, so nothing can be created beneath it.
    std::ofstream(notAFolder) << "not a folder";
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved ? saved : "";
    ::setenv("TMPDIR", notAFolder.c_str(), 1);
    auto task = session->downloadTask(request(server.url("/movie.mkv")));
    task->resume();
    const bool completed = delegate->waitCompleted(1);
    if (saved) ::setenv("TMPDIR", savedValue.c_str(), 1); else ::unsetenv("TMPDIR");
    std::filesystem::remove(notAFolder);
    ASSERT_TRUE(completed);
    // One completion carrying cannotCreateFile and no didFinishDownloadingTo; the delegate's
    // duplicate-completion check covers the "once".
    auto err = std::dynamic_pointer_cast<const URLError>(delegate->errors[task->taskIdentifier()]);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errorCode(), URLError::cannotCreateFile);
    const auto events = delegate->eventList();
    EXPECT_EQ(std::count(events.begin(), events.end(), "downloaded"), 0);
}

// Four uploads at once: the same 200000 bytes from memory, from a file whose name contains a
// space, and from a stream, plus a file that does not exist.
TEST_F(SessionFixture, UploadsFromDataFileAndStream) {
    const std::string content(200000, 'u');
    const auto dir = std::filesystem::temp_directory_path() / ("url-session-upload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "local file.bin";
    std::ofstream(path, std::ios::binary) << content;

    auto fromData = session->uploadTask(request(server.url("/data.bin"), "PUT"), bytes(content));
    auto fromFile = session->uploadTask(request(server.url("/file.bin"), "PUT"), URL::fileURLWithPath(path.string()));
    auto fromStream = session->uploadTask(request(server.url("/stream.bin"), "PUT"), InputStream::make(bytes(content)));
    auto missingFile = session->uploadTask(request(server.url("/nothing.bin"), "PUT"), URL::fileURLWithPath((dir / "absent").string()));
    for (auto& t : {fromData, fromFile, fromStream, missingFile}) t->resume();
    ASSERT_TRUE(delegate->waitCompleted(4));

    // The fake server stores each PUT body under its path; all three sources must arrive byte for
    // byte.
    for (const char* name : {"/data.bin", "/file.bin", "/stream.bin"}) EXPECT_EQ(server.file(name), content) << name;
    EXPECT_EQ(fromData->countOfBytesSent(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(fromData->countOfBytesExpectedToSend(), static_cast<int64_t>(content.size()));
    // For the file upload, the last total reported to didSendBodyData must reach the file's size.
    EXPECT_EQ(delegate->sent[fromFile->taskIdentifier()], static_cast<int64_t>(content.size()));
    auto err = std::dynamic_pointer_cast<const URLError>(delegate->errors[missingFile->taskIdentifier()]);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errorCode(), URLError::fileDoesNotExist);
    // The missing file fails the task, and nothing is stored under that path on the server.
    EXPECT_FALSE(server.file("/nothing.bin"));
    std::filesystem::remove_all(dir);
}

// Basic and Digest, right and wrong passwords: the delegate is asked, the answer is retried.
TEST_F(SessionFixture, ChallengesGoThroughTheDelegate) {
    // password is what the delegate offers while the server wants "secret"; counts is the expected
    // sequence of previousFailureCount values.
    struct Case {
        bool digest;
        std::string password;
        int status;
        std::vector<int> counts;
    };
    const std::vector<Case> cases = {
        {false, "secret", 200, {0}},
        {false, "wrong", 401, {0, 1, 2}},
        {true, "secret", 200, {0}},
        {true, "wrong", 401, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.digest ? "digest " : "basic ") + c.password);
        // Each case gets its own server, delegate, queue and session, so challenge counts and
        // nonces do not carry over between cases.
        FakeHTTPServer guarded;
        guarded.putFile("/private.txt", "the secret");
        if (c.digest) guarded.requireDigest("alice", "secret");
        else guarded.requireBasic("alice", "secret");
        auto d = std::make_shared<RecordingDelegate>();
        d->credential = URLCredential("alice", c.password);
        d->queue = OperationQueue::make("test.auth");
        auto s = URLSession::make(URLSessionConfiguration::defaultConfiguration(), d, d->queue);
        auto task = s->dataTask(request(guarded.url("/private.txt")));
        task->resume();
        ASSERT_TRUE(d->waitCompleted(1));
        EXPECT_EQ(statusOf(task->response()), c.status);
        EXPECT_EQ(d->challengeCounts, c.counts);
        if (c.status == 200) { EXPECT_EQ(text(d->data[task->taskIdentifier()]), "the secret"); }
        for (const auto& r : guarded.requests()) {
            // The password never travels in the clear for Digest.
            if (c.digest) { EXPECT_EQ(r.header("Authorization").value_or("").find("Basic"), std::string::npos); }
        }
        // The task has already completed, so finishing is enough; waiting for invalid lets the
        // session end before this case's delegate and server leave scope.
        s->finishTasksAndInvalidate();
        EXPECT_TRUE(d->waitInvalid());
    }
}

// After one challenged fetch, a second fetch to another path on the same server must neither raise
// challengesSent nor ask the delegate again.
TEST_F(SessionFixture, DigestCredentialIsReusedWithoutAnotherChallenge) {
    FakeHTTPServer guarded;
    guarded.requireDigest("bob", "pw");
    guarded.putFile("/a", "A");
    guarded.putFile("/b", "B");
    delegate->credential = URLCredential("bob", "pw");
    EXPECT_EQ(statusOf(fetch(request(guarded.url("/a"))).response), 200);
    const int afterFirst = guarded.challengesSent();
    const auto second = fetch(request(guarded.url("/b")));
    EXPECT_EQ(statusOf(second.response), 200);
    EXPECT_EQ(guarded.challengesSent(), afterFirst) << "the kept nonce should answer at once";
    EXPECT_EQ(delegate->challengeCounts.size(), 1u);
}

// New connections to a server that took a Digest login (several requests at once) send it ahead on
// the server's nonce rather than each being challenged; a nonce gone stale is replaced once,
// without the delegate.
TEST_F(SessionFixture, ADigestLoginGoesAheadOnNewConnections) {
    FakeHTTPServer guarded;
    guarded.requireDigest("dora", "pw");
    guarded.putFile("/first", "first");
    // Each answer waits for all of them: each request holds a connection of its own.
    // (The server's threads own what they meet on, as long as they run.)
    constexpr int together = 3;
    // Shared by the route's calls through the shared_ptr captured in the handler, so it lives as
    // long as the route does.
    struct Meeting {
        std::mutex m;
        std::condition_variable arrivedMore;
        int arrived = 0;
    };
    guarded.route("GET", "/together", [meeting = std::make_shared<Meeting>()](const FakeHTTPServer::Request&) {
        std::unique_lock lock(meeting->m);
        ++meeting->arrived;
        meeting->arrivedMore.notify_all();
        // Each handler returns only when all three requests are inside the server at once, or
        // after hangLimit; requests queued on one connection would stall here.
        meeting->arrivedMore.wait_for(lock, ostrane_test::hangLimit, [&] { return meeting->arrived >= together; });
        return FakeHTTPServer::answer(200, "together");
    });
    delegate->credential = URLCredential("dora", "pw");
    // The first fetch performs the one Digest login, and challenged records how many challenges
    // that took.
    ASSERT_EQ(statusOf(fetch(request(guarded.url("/first"))).response), 200);
    const int challenged = guarded.challengesSent();

    // Sized once before the handlers capture references to its elements, so no reallocation can
    // move a promise that a handler still points to.
    std::vector<std::promise<int>> statuses(together);
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    for (auto& status : statuses) {
        tasks.push_back(session->dataTask(request(guarded.url("/together")),
                                          [&status](std::optional<Data>, std::shared_ptr<const URLResponse> response, ErrorRef) {
                                              status.set_value(statusOf(response));
                                          }));
    }
    for (const auto& task : tasks) task->resume();
    for (auto& status : statuses) {
        auto future = status.get_future();
        ASSERT_TRUE(ostrane_test::becomesReady(future));
        EXPECT_EQ(future.get(), 200);
    }
    // Three requests on new connections and no new challenge: the login went ahead on the kept
    // nonce.
    EXPECT_EQ(guarded.challengesSent(), challenged);

    // After the nonce is renewed, the next request meets one stale challenge: challengesSent grows
    // by exactly one, and the delegate is still asked only once in the whole test.
    guarded.renewDigestNonce();
    const auto afterStale = fetch(request(guarded.url("/first")));
    EXPECT_EQ(statusOf(afterStale.response), 200);
    ASSERT_TRUE(afterStale.data);
    EXPECT_EQ(text(*afterStale.data), "first");
    EXPECT_EQ(guarded.challengesSent(), challenged + 1);
    EXPECT_EQ(delegate->challengeCounts.size(), 1u);
    // Across every request in the test, no Authorization header ever starts with Basic.
    for (const auto& r : guarded.requests()) {
        EXPECT_EQ(r.header("Authorization").value_or("").find("Basic"), std::string::npos);
    }
}

// The first request is refused with a Digest challenge, and the 50000 streamed bytes must still
// reach the server whole with the retry.
TEST_F(SessionFixture, StreamedUploadIsSentAgainAfterAChallenge) {
    FakeHTTPServer guarded;
    guarded.requireDigest("carol", "pw");
    delegate->credential = URLCredential("carol", "pw");
    const std::string content(50000, 's');
    auto task = session->uploadTask(request(guarded.url("/up.bin"), "PUT"), InputStream::make(bytes(content)));
    task->resume();
    ASSERT_TRUE(delegate->waitCompleted(1));
    EXPECT_EQ(delegate->errors[task->taskIdentifier()], nullptr);
    EXPECT_EQ(guarded.file("/up.bin"), content);
}

// What a 401 offers: the schemes among its challenges, however the fields split them, and the first
// realm given (quoted text unescaped, commas inside quotes kept).
TEST(URLSessionChallenge, AnAnswerOffersItsSchemesAndItsFirstRealm) {
    // Each case holds the header fields of a 401, whether Basic and Digest are offered, and the
    // realm expected.
    struct Case {
        HTTPURLResponse::HeaderFields fields;
        bool basic;
        bool digest;
        std::optional<std::string> realm;
    };
    // The first case splits its challenges over two fields whose names differ in case. The third
    // puts a Bearer challenge first, and its realm still counts as the first. The last two offer
    // neither scheme and no realm.
    const Case cases[] = {
        {{{"WWW-Authenticate", R"(Digest realm="files, music", nonce="n,1", qop="auth,auth-int")"},
          {"www-authenticate", R"(Basic realm="other")"}},
         true, true, "files, music"},
        {{{"WWW-Authenticate", R"(Basic charset="UTF-8", realm="a \"quoted\" realm")"}}, true, false, R"(a "quoted" realm)"},
        {{{"WWW-Authenticate", R"(Bearer realm="api", Digest realm="x", nonce="n")"}}, false, true, "api"},
        {{{"WWW-Authenticate", "Negotiate"}, {"WWW-Authenticate", "NTLM"}}, false, false, std::nullopt},
        {{{"Content-Type", "text/html"}}, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Traced by the first field's value, which is enough to tell the cases apart.
        SCOPED_TRACE(c.fields.front().second);
        const auto offer = parseAuthenticate(c.fields);
        EXPECT_EQ(offer.basic, c.basic);
        EXPECT_EQ(offer.digest, c.digest);
        EXPECT_EQ(offer.realm, c.realm);
    }
}

TEST(URLSessionChallenge, ADelegateThatNeverAnswersTimesOut) {
    // Keeps every completion handler without calling it, so the challenge stays unanswered until
    // the time-out.
    struct Silent : URLSessionDelegate {
        std::mutex m;
        std::vector<ChallengeCompletionHandler> kept;
        void didReceiveChallenge(const SessionRef&, const TaskRef&, const URLAuthenticationChallenge&,
                                 ChallengeCompletionHandler completion) override {
            std::lock_guard lock(m);
            kept.push_back(std::move(completion));
        }
    };
    FakeHTTPServer guarded;
    guarded.requireBasic("u", "p");
    auto delegate = std::make_shared<Silent>();
    URLSessionConfiguration config;
    // One second per request, so the unanswered challenge has to end in timedOut.
    config.timeoutIntervalForRequest = 1;
    auto session = URLSession::make(config, delegate);
    std::promise<ErrorRef> done;
    auto task = session->dataTask(request(guarded.url("/x")),
                                  [&](std::optional<Data>, std::shared_ptr<const URLResponse>, ErrorRef e) { done.set_value(e); });
    task->resume();
    auto f = done.get_future();
    ASSERT_TRUE(ostrane_test::becomesReady(f));
    auto err = std::dynamic_pointer_cast<const URLError>(f.get());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errorCode(), URLError::timedOut);
    // A late answer changes nothing.
    std::vector<ChallengeCompletionHandler> kept;
    {
        std::lock_guard lock(delegate->m);
        kept.swap(delegate->kept);
    }
    // Answering after the time-out must not complete the task a second time; done has already been
    // set.
    for (auto& k : kept) k(URLSessionAuthChallengeDisposition::useCredential, URLCredential("u", "p"));
    session->invalidateAndCancel();
}

TEST_F(SessionFixture, IdleTimeoutFailsASilentServerButNotASlowSteadyOne) {
    // The fixture's session is replaced by one with a 3-second time-out, and the old one is
    // invalidated and waited for before its delegate is swapped out.
    URLSessionConfiguration config;
    config.timeoutIntervalForRequest = 3;
    session->invalidateAndCancel();
    ASSERT_TRUE(delegate->waitInvalid());
    delegate = std::make_shared<RecordingDelegate>();
    makeSession(config);

    auto steady = FakeHTTPServer::answer(200, std::string(20, 'd'), {}, "text/plain");
    steady.dripBytes = 1;
    steady.dripInterval = 0.25;  // 4.75 s in all, longer than the time-out, each byte well within it
    server.script("GET", "/steady", {steady});
    auto silent = FakeHTTPServer::answer(200, "late", {}, "text/plain");
    silent.delay = 2 * ostrane_test::hangLimitSeconds;  // held back until the server stops
    server.script("GET", "/silent", {silent});

    const auto started = std::chrono::steady_clock::now();
    auto a = session->dataTask(request(server.url("/steady")));
    auto b = session->dataTask(request(server.url("/silent")));
    a->resume();
    b->resume();
    ASSERT_TRUE(delegate->waitCompleted(2));
    EXPECT_EQ(delegate->errors[a->taskIdentifier()], nullptr);
    EXPECT_EQ(text(delegate->data[a->taskIdentifier()]), std::string(20, 'd'));
    auto err = std::dynamic_pointer_cast<const URLError>(delegate->errors[b->taskIdentifier()]);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errorCode(), URLError::timedOut);
    // Twenty single bytes leave 19 gaps of 0.25 s, so a finish any sooner would mean the steady
    // answer did not drip as scripted.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4750));
}

TEST_F(SessionFixture, CancelMidTransferCompletesOnceWithCancelled) {
    // A body that would take far longer than the test to arrive.
    auto slow = FakeHTTPServer::answer(200, std::string(100, 'c'), {}, "text/plain");
    slow.dripBytes = 1;
    // 100 bytes one at a time, each gap a tenth of hangLimitSeconds, so the whole body would take
    // ten hang limits.
    slow.dripInterval = ostrane_test::hangLimitSeconds / 10;
    server.script("GET", "/slow", {slow});
    auto task = session->dataTask(request(server.url("/slow")));
    task->resume();
    {
        // Waits on the delegate's own mutex and condition variable until the first data callback,
        // so that cancel lands mid-transfer.
        std::unique_lock lock(delegate->mutex);
        ASSERT_TRUE(ostrane_test::waitUntil(delegate->changed, lock, [&] { return !delegate->data.empty(); }));
    }
    // Cancelling twice must still produce exactly one completion.
    task->cancel();
    task->cancel();
    ASSERT_TRUE(delegate->waitCompleted(1));
    auto err = std::dynamic_pointer_cast<const URLError>(delegate->errors[task->taskIdentifier()]);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errorCode(), URLError::cancelled);
    // The quiet period gives any second completion time to arrive before the count is checked.
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    EXPECT_EQ(delegate->completed.size(), 1u);
}

TEST_F(SessionFixture, TransportFailuresBecomeURLErrors) {
    auto dropped = FakeHTTPServer::answer(200, std::string(10000, 'x'), {}, "application/octet-stream");
    dropped.dropAfter = 100;
    server.script("GET", "/dropped", {dropped});
    // The server made here leaves scope before its port is used, so nothing this test started is
    // listening there.
    const int closedPort = [] {
        FakeHTTPServer gone;
        return gone.port();
    }();
    // Expected error per URL: a connection dropped after 100 bytes of the 10000-byte body, a port
    // with no listener, and a scheme the session does not take.
    const struct {
        std::string url;
        URLError::Code code;
    } cases[] = {
        {server.url("/dropped"), URLError::networkConnectionLost},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", URLError::cannotConnectToHost},
        {"ftp://127.0.0.1:" + std::to_string(closedPort) + "/x", URLError::unsupportedURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto result = fetch(request(c.url));
        auto err = std::dynamic_pointer_cast<const URLError>(result.error);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->errorCode(), c.code);
        // No data on failure, not even the bytes that arrived before the drop.
        EXPECT_FALSE(result.data);
    }
}

// 24 MiB (25165824 bytes) go to a delegate that sleeps 2 ms per data callback, so bytes arrive
// faster than the delegate takes them.
TEST_F(SessionFixture, SlowDelegateGetsEveryByteInOrder) {
    std::string body(24 << 20, '\0');
    // Each byte depends on its position, through i * 7 and the 4096-byte block number, so a
    // dropped, repeated or swapped chunk changes the content.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    server.putFile("/large", body);
    delegate->dataDelay = 0.002;
    auto task = session->dataTask(request(server.url("/large")));
    task->resume();
    ASSERT_TRUE(delegate->waitCompleted(1));
    EXPECT_EQ(delegate->errors[task->taskIdentifier()], nullptr);
    // Compared with == rather than EXPECT_EQ so that a failure does not print two 24 MiB strings.
    EXPECT_TRUE(text(delegate->data[task->taskIdentifier()]) == body);
}

// A task with a receiver hands it the final answer and then every byte of its body, all before
// the delegate hears of the completion; the delegate gets the response but none of the body, and
// the page of a challenge answered meanwhile reaches neither.
TEST_F(SessionFixture, ABodyReceiverTakesTheWholeBodyBeforeTheCompletion) {
    // A 3 MiB position-dependent body; both rounds run, the second behind Digest, so a 401 page
    // comes before the real answer.
    std::string body(3 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 65536);
    for (const bool guarded : {false, true}) {
        SCOPED_TRACE(guarded ? "behind a login" : "open");
        // This server shadows the fixture's; each round has its own server, delegate and session.
        FakeHTTPServer server;
        server.putFile("/body.bin", body);
        if (guarded) server.requireDigest("alice", "secret");
        auto d = std::make_shared<RecordingDelegate>();
        d->credential = URLCredential("alice", "secret");
        d->queue = OperationQueue::make("test.receiver");
        auto s = URLSession::make(URLSessionConfiguration::defaultConfiguration(), d, d->queue);
        // Touched on the session's thread only until the completion, which comes after it.
        struct Received {
            std::vector<int> statuses;
            std::string bytes;
            bool bytesBeforeResponse = false;
        };
        auto received = std::make_shared<Received>();
        URLSession::BodyReceiver receiver;
        // Records every status passed to it; only the final 200 may appear, never the 401.
        receiver.response = [received](const std::shared_ptr<const URLResponse>& r) { received->statuses.push_back(statusOf(r)); };
        // Returning true takes the bytes; bytesBeforeResponse latches if any arrive before a
        // response was recorded.
        receiver.bytes = [received](const uint8_t* bytes, size_t count) {
            if (received->statuses.empty()) received->bytesBeforeResponse = true;
            received->bytes.append(reinterpret_cast<const char*>(bytes), count);
            return true;
        };
        auto task = s->dataTask(request(server.url("/body.bin")), std::move(receiver));
        task->resume();
        ASSERT_TRUE(d->waitCompleted(1));
        EXPECT_EQ(d->errors[task->taskIdentifier()], nullptr);
        EXPECT_EQ(received->statuses, std::vector<int>{200});
        EXPECT_FALSE(received->bytesBeforeResponse);
        EXPECT_TRUE(received->bytes == body) << received->bytes.size() << " bytes of " << body.size();
        EXPECT_EQ(statusOf(d->responses[task->taskIdentifier()]), 200);
        // The delegate saw the response but none of the body: every byte went to the receiver.
        EXPECT_TRUE(d->data[task->taskIdentifier()].empty());
        EXPECT_EQ(task->countOfBytesReceived(), static_cast<int64_t>(body.size()));
        EXPECT_EQ(d->challengeCounts.size(), guarded ? 1u : 0u);
        s->finishTasksAndInvalidate();
        EXPECT_TRUE(d->waitInvalid());
    }
}

// A receiver without room holds the body: the transfer waits on its connection, counts nothing it
// was refused, and after resume() offers the same bytes again; the body arrives whole and in order
// from the one request, however often it was held.
TEST_F(SessionFixture, AReceiverWithoutRoomHoldsTheBodyUntilResumed) {
    std::string body(6 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 29 + i / 65521);
    server.putFile("/held.bin", body);
    // The receiver takes at most allowed bytes. That starts at 1 MiB and grows by 1 MiB per hold,
    // reaching 4 MiB after three rounds, then the whole 6 MiB.
    constexpr size_t room = 1 << 20;
    struct Received {
        std::mutex mutex;
        std::condition_variable changed;
        std::string bytes;
        size_t allowed = room;  // bytes taken at most until the test allows more
        int holds = 0;
    };
    auto received = std::make_shared<Received>();
    URLSession::BodyReceiver receiver;
    receiver.bytes = [received](const uint8_t* bytes, size_t count) {
        std::lock_guard lock(received->mutex);
        // A chunk that would pass the limit is refused whole: it is counted as a hold, false is
        // returned and nothing of it is appended.
        if (received->bytes.size() + count > received->allowed) {
            ++received->holds;
            received->changed.notify_all();
            return false;
        }
        received->bytes.append(reinterpret_cast<const char*>(bytes), count);
        return true;
    };
    auto task = session->dataTask(request(server.url("/held.bin")), std::move(receiver));
    task->resume();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("hold " + std::to_string(round));
        std::unique_lock lock(received->mutex);
        // Waits for this round's hold, then checks that the task is still running and has counted
        // no more than the receiver took.
        ASSERT_TRUE(received->changed.wait_for(lock, ostrane_test::hangLimit, [&] { return received->holds >= round; }));
        EXPECT_LE(received->bytes.size(), received->allowed);
        EXPECT_EQ(task->state(), URLSessionTask::State::running);
        EXPECT_LE(task->countOfBytesReceived(), static_cast<int64_t>(received->bytes.size()));
        received->allowed += room;
        // Unlocked before resume, so the receiver, which takes the same mutex when bytes are
        // offered, is not blocked by the test thread.
        lock.unlock();
        task->resume();
    }
    {
        std::lock_guard lock(received->mutex);
        // The final limit is the whole body, so the last resume lets the transfer finish.
        received->allowed = body.size();
    }
    task->resume();
    ASSERT_TRUE(delegate->waitCompleted(1));
    EXPECT_EQ(delegate->errors[task->taskIdentifier()], nullptr);
    std::lock_guard lock(received->mutex);
    EXPECT_TRUE(received->bytes == body) << received->bytes.size() << " bytes of " << body.size();
    // One GET in all: the holds paused the same request rather than sending it again.
    EXPECT_EQ(server.count("GET"), 1u);
}

// Observers on a 500000-byte download: received values must never go down and must end at the full
// size, and the expected-length observer must end at the same size.
TEST_F(SessionFixture, CounterObserversFollowTheTransfer) {
    server.putFile("/counted", std::string(500000, 'k'));
    auto task = session->downloadTask(request(server.url("/counted")));
    std::mutex m;
    std::vector<int64_t> received;
    int64_t expected = 0;
    // Both observers write under m, and the test reads under m only after completion.
    task->addObserver("countOfBytesReceived", [&](const std::shared_ptr<URLSessionTask>&, const std::string& key, int64_t v) {
        EXPECT_EQ(key, "countOfBytesReceived");
        std::lock_guard lock(m);
        received.push_back(v);
    });
    const auto token = task->addObserver("countOfBytesExpectedToReceive",
                                         [&](const std::shared_ptr<URLSessionTask>&, const std::string&, int64_t v) {
                                             std::lock_guard lock(m);
                                             expected = v;
                                         });
    task->resume();
    ASSERT_TRUE(delegate->waitCompleted(1));
    // Removed by the token that addObserver returned; the received-count observer is left in
    // place.
    task->removeObserver(token);
    std::lock_guard lock(m);
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(received.back(), 500000);
    EXPECT_EQ(expected, 500000);
}

TEST_F(SessionFixture, InvalidationModes) {
    // /slow sends 20 bytes two at a time every 0.05 s; /stalled keeps the same pieces but waits a
    // tenth of hangLimitSeconds between them, so its ten pieces take a whole hang limit.
    auto slow = FakeHTTPServer::answer(200, std::string(20, 'i'), {}, "text/plain");
    slow.dripBytes = 2;
    slow.dripInterval = 0.05;
    server.script("GET", "/slow", {slow});
    auto stalled = slow;
    stalled.dripInterval = ostrane_test::hangLimitSeconds / 10;
    server.script("GET", "/stalled", {stalled});

    // Finishing lets the running task end, then reports the session invalid, last.
    auto running = session->dataTask(request(server.url("/slow")));
    running->resume();
    // Invalidated while /slow is running: that task must end normally, a task created afterwards
    // must end cancelled, and invalid must be the last event.
    session->finishTasksAndInvalidate();
    auto late = session->dataTask(request(server.url("/slow")));
    late->resume();
    ASSERT_TRUE(delegate->waitInvalid());
    EXPECT_EQ(delegate->errors[running->taskIdentifier()], nullptr);
    EXPECT_EQ(text(delegate->data[running->taskIdentifier()]), std::string(20, 'i'));
    auto lateError = std::dynamic_pointer_cast<const URLError>(delegate->errors[late->taskIdentifier()]);
    ASSERT_TRUE(lateError);
    EXPECT_EQ(lateError->errorCode(), URLError::cancelled);
    EXPECT_EQ(delegate->eventList().back(), "invalid");
    // The session must drop its delegate once invalid; the wait allows that to happen after the
    // callback.
    EXPECT_TRUE(ostrane_test::waitUntil([&] { return session->delegate() == nullptr; }))
        << "an invalid session lets its delegate go";

    // Cancelling ends the running tasks with cancelled.
    delegate = std::make_shared<RecordingDelegate>();
    // A new delegate and session for the second mode, since the first session is already invalid.
    makeSession();
    auto cancelled = session->dataTask(request(server.url("/stalled")));
    // GETs are counted first, so the wait below is for this task's request to reach the server
    // before the session is cancelled.
    const size_t asked = server.count("GET");
    cancelled->resume();
    ASSERT_TRUE(server.waitForRequests("GET", asked + 1));
    session->invalidateAndCancel();
    ASSERT_TRUE(delegate->waitInvalid());
    auto err = std::dynamic_pointer_cast<const URLError>(delegate->errors[cancelled->taskIdentifier()]);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errorCode(), URLError::cancelled);
    EXPECT_EQ(delegate->eventList().back(), "invalid");
}

// No delegate, with the caller's queue; cancelling before resume must still call the completion
// handler, with cancelled.
TEST(URLSessionTask, CancelBeforeResumeCompletesWithCancelled) {
    auto queue = OperationQueue::make("test.unstarted");
    auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration(), nullptr, queue);
    std::promise<ErrorRef> done;
    auto task = session->dataTask(request("http://127.0.0.1:9/never"),
                                  [&](std::optional<Data>, std::shared_ptr<const URLResponse>, ErrorRef e) { done.set_value(e); });
    task->cancel();
    task->resume();
    auto f = done.get_future();
    ASSERT_TRUE(ostrane_test::becomesReady(f));
    auto err = std::dynamic_pointer_cast<const URLError>(f.get());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errorCode(), URLError::cancelled);
    session->invalidateAndCancel();
}

TEST(URLResponseFields, ReadsTypeLengthAndName) {
    // Header parsing: the media type is lowercased, the charset unquoted, the file name stripped
    // of directory parts, the length ignored when encoded or negative, and same-named fields (case
    // aside) joined with ", ".
    HTTPURLResponse r(URL::parse("http://h/dir/file.txt"), 200,
                      {{"Content-Type", "Text/HTML; charset=\"utf-8\""},
                       {"Content-Length", "42"},
                       {"Content-Disposition", "attachment; filename=\"../../etc/passwd\""},
                       {"X-A", "1"},
                       {"x-a", "2"}});
    EXPECT_EQ(r.mimeType(), "text/html");
    EXPECT_EQ(r.textEncodingName(), "utf-8");
    EXPECT_EQ(r.expectedContentLength(), 42);
    EXPECT_EQ(r.suggestedFilename(), "passwd");
    EXPECT_EQ(r.value("X-A"), "1, 2");
    HTTPURLResponse encoded(std::nullopt, 200, {{"Content-Length", "42"}, {"Content-Encoding", "gzip"}});
    EXPECT_EQ(encoded.expectedContentLength(), -1);
    HTTPURLResponse bad(std::nullopt, 200, {{"Content-Length", "-5"}});
    EXPECT_EQ(bad.expectedContentLength(), -1);
}

// Redirects as the engine follows them: a See Other asks the place it names with GET and no body,
// at once; the others repeat the request with its body. The request's login and cookies go only
// to its own server.
TEST(URLSessionRedirect, MethodBodyAndLoginFollowTheRedirect) {
    // Both servers accept any method, so PROPFIND and the like get their scripted answers.
    FakeHTTPServer origin{FakeHTTPServer::AnyMethod{}};
    FakeHTTPServer other{FakeHTTPServer::AnyMethod{}};
    struct Case {
        int status;
        std::string method;
        bool toOther;
        std::string targetMethod;  // what the target must see
        bool bodyAgain;
    };
    // 303 turns every method but HEAD into a GET without a body, while 301, 302, 307 and 308
    // repeat method and body. For 302 POST to the other server, origin sees POST with the body,
    // and other sees POST with the body and Content-Type but no Authorization or Cookie.
    const std::vector<Case> cases = {
        {303, "POST", false, "GET", false},     {303, "PROPFIND", false, "GET", false},
        {303, "PATCH", true, "GET", false},     {303, "PUT", false, "GET", false},
        {303, "HEAD", false, "HEAD", false},    {303, "DELETE", true, "GET", false},
        {301, "PUT", false, "PUT", true},       {302, "POST", true, "POST", true},
        {307, "PROPFIND", true, "PROPFIND", true}, {308, "POST", false, "POST", true},
        {307, "DELETE", false, "DELETE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method + (c.toOther ? " to another server" : ""));
        // A session of its own: the fake names a method it does not know only on a new connection.
        auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
        FakeHTTPServer& target = c.toOther ? other : origin;
        origin.clearRequests();
        other.clearRequests();
        // The Location is absolute and names whichever server the case targets.
        origin.script(c.method, "/start", {FakeHTTPServer::answer(c.status, "", {{"Location", target.url("/target")}})});
        target.script(c.targetMethod, "/target", {FakeHTTPServer::answer(200, "target")});
        auto r = request(origin.url("/start"), c.method);
        // HEAD and DELETE are sent without a body, so for them neither request may carry one.
        const bool withBody = c.method != "HEAD" && c.method != "DELETE";
        if (withBody) {
            r.httpBody = bytes("the body");
            r.setValue("application/xml", "Content-Type");
        }
        r.setValue("Bearer token", "Authorization");
        r.setValue("c=1", "Cookie");
        std::promise<std::tuple<std::optional<Data>, int, ErrorRef>> done;
        auto f = done.get_future();
        session->dataTask(r, [&](std::optional<Data> d, std::shared_ptr<const URLResponse> resp, ErrorRef e) {
            done.set_value({std::move(d), statusOf(resp), e});
        })->resume();
        ASSERT_TRUE(ostrane_test::becomesReady(f));
        auto [data, status, error] = f.get();
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(status, 200);
        if (c.targetMethod != "HEAD") { EXPECT_EQ(text(data.value_or(Data{})), "target"); }

        auto seen = origin.requests();
        // Origin's requests come first, then the other server's, so seen holds the first request
        // and then the redirected one.
        if (c.toOther) for (const auto& q : other.requests()) seen.push_back(q);
        // Exactly two requests: the redirect goes straight to its target with nothing in between.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].body, withBody ? "the body" : "");
        const auto& second = seen[1];
        EXPECT_EQ(second.method, c.targetMethod);
        EXPECT_EQ(second.path, "/target");
        EXPECT_EQ(second.body, c.bodyAgain && withBody ? "the body" : "");
        EXPECT_EQ(second.header("Content-Type").has_value(), c.bodyAgain && withBody);
        EXPECT_EQ(second.header("Authorization").has_value(), !c.toOther);
        EXPECT_EQ(second.header("Cookie").has_value(), !c.toOther);
        session->invalidateAndCancel();
    }
}

// A 302 that names itself: the session stops with httpTooManyRedirects after 17 GETs, which is the
// first request plus 16 redirects followed.
TEST(URLSessionRedirect, ALoopEndsAfterSeventeenRequests) {
    FakeHTTPServer server;
    server.script("GET", "/loop", {FakeHTTPServer::answer(302, "", {{"Location", "/loop"}})});
    auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration());
    std::promise<ErrorRef> done;
    auto f = done.get_future();
    session->dataTask(request(server.url("/loop")), [&](std::optional<Data>, std::shared_ptr<const URLResponse>, ErrorRef e) {
        done.set_value(e);
    })->resume();
    ASSERT_TRUE(ostrane_test::becomesReady(f));
    auto err = std::dynamic_pointer_cast<const URLError>(f.get());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errorCode(), URLError::httpTooManyRedirects);
    EXPECT_EQ(server.count("GET"), 17u);
    session->invalidateAndCancel();
}

// A server that asks for a login after a redirect is the one the challenge names and the one the
// answer goes to; the first server never sees the scheme the second one asked for.
TEST(URLSessionChallenge, AChallengeNamesTheServerThatAsked) {
    // For both redirect statuses, origin demands Digest and then sends the task on to other, which
    // demands Basic.
    for (int status : {302, 307}) {
        SCOPED_TRACE(status);
        FakeHTTPServer origin;
        FakeHTTPServer other;
        origin.requireDigest("alice", "secret");
        other.requireBasic("alice", "secret");
        origin.script("GET", "/file", {FakeHTTPServer::answer(status, "", {{"Location", other.url("/file")}})});
        other.putFile("/file", "elsewhere");
        auto d = std::make_shared<RecordingDelegate>();
        d->credential = URLCredential("alice", "secret");
        d->queue = OperationQueue::make("test.spaces");
        auto s = URLSession::make(URLSessionConfiguration::defaultConfiguration(), d, d->queue);
        auto task = s->dataTask(request(origin.url("/file")));
        task->resume();
        ASSERT_TRUE(d->waitCompleted(1));
        EXPECT_EQ(statusOf(task->response()), 200);
        EXPECT_EQ(text(d->data[task->taskIdentifier()]), "elsewhere");
        // Two challenges, one per server, each naming its own port and scheme.
        ASSERT_EQ(d->spaces.size(), 2u);
        EXPECT_EQ(d->spaces[0].port, origin.port());
        EXPECT_EQ(d->spaces[0].authenticationMethod, NSURLAuthenticationMethodHTTPDigest);
        EXPECT_EQ(d->spaces[1].host, "127.0.0.1");
        EXPECT_EQ(d->spaces[1].port, other.port());
        EXPECT_EQ(d->spaces[1].protocol_, "http");
        EXPECT_EQ(d->spaces[1].authenticationMethod, NSURLAuthenticationMethodHTTPBasic);
        // Each login is kept for the server it was given to: the next task is asked for none.
        auto again = s->dataTask(request(origin.url("/file")));
        again->resume();
        ASSERT_TRUE(d->waitCompleted(2));
        EXPECT_EQ(statusOf(again->response()), 200);
        EXPECT_EQ(d->spaces.size(), 2u);
        for (const auto& r : origin.requests()) {
            // rfind at position 0 matches only at the start of the value: no origin request may
            // open its Authorization with Basic.
            EXPECT_EQ(r.header("Authorization").value_or("").rfind("Basic", 0), std::string::npos) << "Basic to a Digest server";
        }
        s->finishTasksAndInvalidate();
        EXPECT_TRUE(d->waitInvalid());
    }
}
