// test-labels: unit http tsan
// SessionDelegate's own rules: challenge answers, which uploads report progress and how much,
// byte observation into a Progress, and the handler tables.
#include "fileprovider/core/test_http_provider.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "support/FakeHTTPServer.hpp"

#include <gtest/gtest.h>

using namespace fptest;
using platform::URLAuthenticationChallenge;
using platform::URLCredential;
using Disposition = platform::URLSessionAuthChallengeDisposition;

namespace {

struct Fixture : ::testing::Test {
    // Fields initialise in declaration order, so `session()` runs before `sessionDelegate()` is
    // read, which is the same order the credential test uses for its own provider. Port 9 on
    // loopback is only an address for building requests and protection spaces; none of these
    // fixture tests needs a reply from it.
    std::shared_ptr<TestHTTPProvider> provider = TestHTTPProvider::make("http://127.0.0.1:9/base/");
    std::shared_ptr<RecordingProviderDelegate> reports = std::make_shared<RecordingProviderDelegate>();
    std::shared_ptr<platform::URLSession> session = provider->session();
    std::shared_ptr<SessionDelegate> delegate = provider->sessionDelegate();

    // With `reports` as the provider's delegate, every progress fraction the session delegate
    // reports is appended to `reports->fractions`, which `fractions()` reads back.
    void SetUp() override { provider->setDelegate(reports); }

    // The task description is where the delegate finds the JSON file operation that decides
    // whether and how progress is reported; `std::nullopt` leaves the task with no operation at
    // all.
    std::shared_ptr<platform::URLSessionDataTask> dataTask(std::optional<std::string> description) {
        auto task = session->dataTask(platform::URLRequest(platform::URL::parse("http://127.0.0.1:9/x")));
        task->setTaskDescription(std::move(description));
        return task;
    }
    // Reports travel through the main queue: let it run what is queued.
    std::vector<float> fractions() {
        // Because `sync` on the main queue returns only after the blocks queued before it have
        // run, every report already posted has landed by the next line.
        platform::DispatchQueue::main()->sync([] {});
        // The copy is taken under the recorder's mutex, so a report written from another thread
        // cannot race the read; callers get a snapshot, not a live view.
        std::lock_guard lock(reports->mutex);
        return reports->fractions;
    }
};

// The space of the fixture's provider, "http://127.0.0.1:9/base/".
platform::URLProtectionSpace space(std::string host = "127.0.0.1", int port = 9, std::string protocol = "http") {
    // Each call changes one of host, port or protocol from the fixture's values, so a test can
    // name exactly which part of the server differs; the method stays HTTP Basic throughout.
    platform::URLProtectionSpace s;
    s.host = std::move(host);
    s.port = port;
    s.protocol_ = std::move(protocol);
    s.authenticationMethod = platform::NSURLAuthenticationMethodHTTPBasic;
    return s;
}

// This builds a challenge and calls `didReceiveChallenge` with no session and no task, so the
// answer depends only on the challenge. The answer must come synchronously and exactly once,
// because `calls` is checked as soon as the call returns.
std::pair<Disposition, std::optional<URLCredential>> answer(SessionDelegate& d, int failures,
                                                            std::optional<URLCredential> proposed = std::nullopt,
                                                            platform::URLProtectionSpace asking = space()) {
    URLAuthenticationChallenge c;
    c.protectionSpace = std::move(asking);
    c.previousFailureCount = failures;
    c.proposedCredential = std::move(proposed);
    // Cancel is never expected by any table row, so a completion handler that never ran shows up
    // as a wrong disposition as well as a wrong call count.
    std::pair<Disposition, std::optional<URLCredential>> out{Disposition::cancelAuthenticationChallenge, std::nullopt};
    int calls = 0;
    d.didReceiveChallenge(nullptr, nullptr, c, [&](Disposition disp, std::optional<URLCredential> cred) {
        ++calls;
        out = {disp, std::move(cred)};
    });
    EXPECT_EQ(calls, 1);
    return out;
}

}  // namespace

TEST_F(Fixture, ChallengesOfferTheCredentialTwiceThenLetTheSessionDecide) {
    const URLCredential mine("me", "pw");
    const URLCredential proposed("them", "x");
    struct Case {
        std::optional<URLCredential> held;
        int failures;
        Disposition disposition;
        std::optional<URLCredential> credential;
    };
    // A held credential is offered on failure counts 0 and 1 and given up at 2. With nothing held,
    // the proposed credential is used only on the first try; after one failure the session decides
    // with no credential.
    const std::vector<Case> cases = {
        {mine, 0, Disposition::useCredential, mine},
        {mine, 1, Disposition::useCredential, mine},
        {mine, 2, Disposition::performDefaultHandling, std::nullopt},
        {std::nullopt, 0, Disposition::useCredential, proposed},
        {std::nullopt, 1, Disposition::performDefaultHandling, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + (c.held ? " held" : " none"));
        // The credential is set on every row, so a row cannot inherit the previous row's
        // credential.
        delegate->setCredential(c.held);
        const auto [disposition, credential] = answer(*delegate, c.failures, proposed);
        EXPECT_EQ(disposition, c.disposition);
        EXPECT_EQ(credential, c.credential);
    }
    // Another scheme, host or port is another server: it gets neither the credential nor the proposed one.
    delegate->setCredential(mine);
    for (const auto& other : {space("127.0.0.2"), space("127.0.0.1", 8080), space("127.0.0.1", 9, "https"),
                              space("LOCALHOST"), space("")}) {
        SCOPED_TRACE(other.protocol_ + "://" + other.host + ":" + std::to_string(other.port));
        for (int failures : {0, 1}) {
            EXPECT_EQ(answer(*delegate, failures, proposed, other),
                      std::make_pair(Disposition::performDefaultHandling, std::optional<URLCredential>()));
        }
    }
    // Only the scheme's letter case differs here, and the credential is still used, so the scheme
    // comparison ignores case.
    EXPECT_EQ(answer(*delegate, 0, proposed, space("127.0.0.1", 9, "HTTP")).first, Disposition::useCredential);
    // The delegate made for a provider starts with the provider's credential.
    auto withCredential = TestHTTPProvider::make("http://127.0.0.1:9/", mine);
    // The delegate is read only after `session()` has been called, matching the fixture's field
    // order.
    withCredential->session();
    EXPECT_EQ(withCredential->sessionDelegate()->credential(), mine);
}

TEST_F(Fixture, BodyProgressOnlyForUploadsAndNeverWithoutATotal) {
    struct Case {
        std::string description;
        int64_t sent, expected;
        std::optional<float> fraction;
    };
    // A fraction is (already uploaded bytes + bytes sent) / total. For example, (1000 + 1000) /
    // 4000 = 0.5. Without the offsets, the body's own counts are used: 25 / 100 = 0.25. Folder
    // creation, remote-to-remote copy, move, remove, an unknown (-1) or zero total, and a
    // description that is not a JSON object all report nothing.
    const std::vector<Case> cases = {
        {R"({"type":"Modify","source":"/f","uploadedBytes":1000,"totalBytes":4000})", 1000, 1000, 0.5f},
        {R"({"type":"Modify","source":"/f"})", 25, 100, 0.25f},
        {R"({"type":"Create","source":"/file"})", 10, 10, 1.0f},
        {R"({"type":"Copy","source":"file:///tmp/a","dest":"/a"})", 5, 20, 0.25f},
        {R"({"type":"Create","source":"/folder/"})", 10, 10, std::nullopt},
        {R"({"type":"Copy","source":"/a","dest":"/b"})", 10, 10, std::nullopt},
        {R"({"type":"Move","source":"/a","dest":"/b"})", 10, 10, std::nullopt},
        {R"({"type":"Remove","source":"/a"})", 10, 10, std::nullopt},
        {R"({"type":"Modify","source":"/f"})", 10, -1, std::nullopt},
        {R"({"type":"Modify","source":"/f"})", 0, 0, std::nullopt},
        {"not json", 10, 10, std::nullopt},
        {R"(["Modify"])", 10, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The count is taken after draining the main queue, so reports left from the previous row
        // are not counted as this row's.
        const size_t before = fractions().size();
        // `sent` is passed as both the bytes sent this time and the total sent so far, which is
        // the case for a single body chunk.
        delegate->didSendBodyData(session, dataTask(c.description), c.sent, c.sent, c.expected);
        const auto after = fractions();
        if (c.fraction) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_FLOAT_EQ(after.back(), *c.fraction);
        } else {
            EXPECT_EQ(after.size(), before);
        }
    }
}

TEST_F(Fixture, DownloadProgressNeedsAKnownSize) {
    auto task = session->downloadTask(platform::URLRequest(platform::URL::parse("http://127.0.0.1:9/x")));
    // With a fetch operation, unknown and zero expected sizes produce no report, and only the last
    // call reports: 50 / 200 = 0.25.
    task->setTaskDescription(FileOperationType::fetch("/x").jsonString());
    delegate->didWriteData(session, task, 50, 50, platform::NSURLSessionTransferSizeUnknown);
    delegate->didWriteData(session, task, 50, 50, 0);
    delegate->didWriteData(session, task, 50, 50, 200);
    const auto f = fractions();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_FLOAT_EQ(f[0], 0.25f);
}

TEST_F(Fixture, ObservationKeepsTheProgressInStep) {
    auto task = dataTask(R"({"type":"Copy","source":"file:///l","dest":"/r","uploadedBytes":1000,"totalBytes":4000})");
    auto progress = platform::Progress::make(-1);
    // A start date two seconds in the past lets the observer work out throughput and time
    // remaining from elapsed time.
    progress->setUserInfoObject(platform::Value(platform::Date().addingTimeInterval(-2)), startingTimeKey);

    // Bytes sent are added to the description's 1000 already-uploaded bytes, giving 2000.
    // Throughput is near 1000 bytes over about 2 s, so about 500 per second. Remaining time is
    // (4000 − 2000) / 500, about 4 s. The wide tolerances allow for time passing during the test.
    delegate->observeValue("countOfBytesSent", task, 1000, progress);
    EXPECT_EQ(progress->completedUnitCount(), 2000);
    const auto throughput = progress->userInfoObject(platform::Progress::throughputKey);
    ASSERT_TRUE(throughput && throughput->asNumber());
    EXPECT_NEAR(*throughput->asNumber(), 500.0, 100.0);
    const auto remaining = progress->userInfoObject(platform::Progress::estimatedTimeRemainingKey);
    ASSERT_TRUE(remaining && remaining->asNumber());
    EXPECT_NEAR(*remaining->asNumber(), 4.0, 1.0);

    // The expected-to-receive key sets the progress total and the received key sets the completed
    // count directly, with no upload offset; an unrecognised key changes nothing.
    delegate->observeValue("countOfBytesExpectedToReceive", task, 9000, progress);
    EXPECT_EQ(progress->totalUnitCount(), 9000);
    delegate->observeValue("countOfBytesReceived", task, 3000, progress);
    EXPECT_EQ(progress->completedUnitCount(), 3000);
    delegate->observeValue("somethingElse", task, 7, progress);
    EXPECT_EQ(progress->completedUnitCount(), 3000);

    // Without a start date the count is all there is.
    auto plain = platform::Progress::make(-1);
    delegate->observeValue("countOfBytesSent", task, 10, plain);
    EXPECT_EQ(plain->completedUnitCount(), 10);
    EXPECT_FALSE(plain->userInfoObject(platform::Progress::throughputKey));

    // A body sent again never takes the count back, and all of it sent is not yet the file stored.
    auto upload = platform::Progress::make(100);
    std::vector<int64_t> seen;
    for (int64_t sent : {60, 100, 0, 40, 100}) {
        // A task with no description carries no offset. The sequence 60, 100, 0, 40, 100 gives 60,
        // 99, 99, 99, 99: the count never goes down, and it stops one below the total of 100, so
        // the progress does not finish on bytes alone.
        delegate->observeValue("countOfBytesSent", dataTask(std::nullopt), sent, upload);
        seen.push_back(upload->completedUnitCount());
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{60, 99, 99, 99, 99}));
    EXPECT_FALSE(upload->isFinished());
}

// The provider's login goes to its own server only: a Digest server that redirects to one asking
// for Basic never gets the password in Basic, and the other server gets nothing.
TEST(SessionDelegateLogin, ARedirectToAnotherServerGetsNoLogin) {
    // Both a 302 and a 307 redirect are checked. The own server asks for Digest and the other asks
    // for Basic with the same login, so an answer to the other server would be visible in its
    // requests.
    for (int status : {302, 307}) {
        SCOPED_TRACE(status);
        ostrane_test::FakeHTTPServer own;
        ostrane_test::FakeHTTPServer other;
        own.requireDigest("alice", "secret");
        other.requireBasic("alice", "secret");
        own.script("GET", "/file", {ostrane_test::FakeHTTPServer::answer(status, "", {{"Location", other.url("/file")}})});
        own.putFile("/here", "own content");
        other.putFile("/file", "elsewhere");
        auto p = TestHTTPProvider::make(own.url("/"), URLCredential("alice", "secret"));
        Awaited<std::optional<Data>, ErrorRef> read;
        p->contents("/file", read.handler());
        ASSERT_TRUE(read.wait());
        // A non-null error means the read of the redirected path failed, because the other
        // server's challenge went unanswered.
        EXPECT_NE(std::get<1>(read.result()), nullptr) << "the other server's 401 stands";
        // The login still works where it belongs.
        Awaited<std::optional<Data>, ErrorRef> mine;
        p->contents("/here", mine.handler());
        ASSERT_TRUE(mine.wait());
        EXPECT_EQ(std::get<1>(mine.result()), nullptr);
        for (const auto& r : own.requests()) {
            // `rfind` with position 0 is a prefix test, and `value_or("")` lets requests without
            // the header pass.
            EXPECT_EQ(r.header("Authorization").value_or("").rfind("Basic", 0), std::string::npos) << "Basic to a Digest server";
        }
        for (const auto& r : other.requests()) { EXPECT_FALSE(r.header("Authorization")) << "a login to another server"; }
        // This shows the redirect really reached the other server, so the check above it cannot
        // pass just because no request was made.
        EXPECT_FALSE(other.requests().empty());
    }
}

TEST_F(Fixture, CallbacksRouteToTheTablesAndEmptyThem) {
    // The session description and the task identifier together are the key into every handler
    // table.
    const auto description = *session->sessionDescription();
    auto task = dataTask(std::nullopt);
    const auto id = task->taskIdentifier();
    std::vector<std::string> seen;
    setTaskResponseHandler(description, id, [&](std::shared_ptr<const platform::URLResponse>) { seen.push_back("response"); });
    setTaskDataHandler(description, id, [&](const Data& d) { seen.push_back("data " + std::to_string(d.size())); });
    setTaskCompletionHandler(description, id, [&](ErrorRef e) { seen.push_back(e ? "failed" : "completed"); });

    int allowed = 0;
    // A null response still reaches the response handler and the session is told to allow, exactly
    // once.
    delegate->didReceiveResponse(session, task, nullptr, [&](platform::URLSessionResponseDisposition d) {
        allowed += d == platform::URLSessionResponseDisposition::allow;
    });
    delegate->didReceiveData(session, task, Data(3));
    delegate->didReceiveData(session, task, Data(4));
    delegate->didCompleteWithError(session, task, nullptr);
    // The second completion finds no entry, because the first one removed it, so "completed"
    // appears only once. The zero counts below show that the response and data entries went too.
    delegate->didCompleteWithError(session, task, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"response", "data 3", "data 4", "completed"}));
    EXPECT_EQ(allowed, 1);
    const auto counts = sessionHandlerCounts(description);
    EXPECT_EQ(counts.completion, 0u);
    EXPECT_EQ(counts.data, 0u);
    EXPECT_EQ(counts.response, 0u);

    // A response without a closure is still allowed; a session without a description touches nothing.
    delegate->didReceiveResponse(session, task, nullptr, [&](platform::URLSessionResponseDisposition) { ++allowed; });
    EXPECT_EQ(allowed, 2);
    auto bare = platform::URLSession::make(platform::URLSessionConfiguration::defaultConfiguration());
    // Completing a task on a session that has no description finds no table to look in.
    delegate->didCompleteWithError(bare, task, nullptr);

    // A download: its closure gets the file, its completion is dropped; a failed one completes.
    auto download = session->downloadTask(platform::URLRequest(platform::URL::parse("http://127.0.0.1:9/d")));
    const auto did = download->taskIdentifier();
    setTaskDownloadHandler(description, did, [&](const platform::URL& u) { seen.push_back("file " + u.lastPathComponent()); });
    setTaskCompletionHandler(description, did, [&](ErrorRef) { seen.push_back("download completion"); });
    delegate->didFinishDownloadingTo(session, download, platform::URL::fileURLWithPath("/tmp/tmpfile"));
    delegate->didCompleteWithError(session, download, nullptr);
    // The last entry being the file name shows the download's completion handler added nothing
    // after a successful download.
    EXPECT_EQ(seen.back(), "file tmpfile");
    auto failing = session->downloadTask(platform::URLRequest(platform::URL::parse("http://127.0.0.1:9/e")));
    setTaskCompletionHandler(description, failing->taskIdentifier(), [&](ErrorRef e) { seen.push_back(e ? "download failed" : "?"); });
    setTaskDownloadHandler(description, failing->taskIdentifier(), [&](const platform::URL&) { seen.push_back("never"); });
    // On failure the completion handler gets the error and the download handler is not called; the
    // download table is left empty either way.
    delegate->didCompleteWithError(session, failing, platform::URLError::make(platform::URLError::timedOut));
    EXPECT_EQ(seen.back(), "download failed");
    EXPECT_EQ(sessionHandlerCounts(description).download, 0u);

    // Table helpers: entries only under a known session; removals give back what they took.
    EXPECT_FALSE(setTaskDataHandler("no such session", 1, [](const Data&) {}));
    EXPECT_FALSE(removeTaskCompletionHandler(description, 12345));
    EXPECT_FALSE(removeSessionResponseHandlers("no such session"));
    addSessionHandlerTables("temporary");
    setTaskCompletionHandler("temporary", 7, [](ErrorRef) {});
    // Removing a session's completion table gives back the entries it held, here the one under
    // identifier 7. Once all four tables are removed, the counts for that description are empty.
    const auto removed = removeSessionCompletionHandlers("temporary");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->count(7), 1u);
    removeSessionDownloadHandlers("temporary");
    removeSessionDataHandlers("temporary");
    removeSessionResponseHandlers("temporary");
    EXPECT_FALSE(sessionHandlerCounts("temporary").completion);
}
