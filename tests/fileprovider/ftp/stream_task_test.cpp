// test-labels: unit tsan
#include "fileprovider/ftp/FileProviderStreamTask.hpp"
#include "fileprovider/ftp/LoopbackPeer.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace RiridOzizevud;
using ostrane_test::await;
using ostrane_test::hangLimitSeconds;
using ostrane_test::LoopbackPeer;
using ostrane_test::waitUntil;
using platform::Data;
using platform::ErrorRef;
using platform::URLError;

namespace {

// Collects the three arguments of a read completion so the test thread can check them after the
// callback has run; hadData separates an absent Data from an empty one.
struct ReadResult {
    std::string text;
    bool hadData = false;
    bool atEnd = false;
    ErrorRef error;
};

// Turns the callback-based readData into a blocking call: the promise is held by a shared_ptr
// copied into the lambda, so it stays alive wherever and whenever the completion runs, and the
// caller waits on its future through await.
ReadResult read(const std::shared_ptr<FileProviderStreamTask>& task, int64_t min, int64_t max, double timeout) {
    auto promise = std::make_shared<std::promise<ReadResult>>();
    auto future = promise->get_future();
    task->readData(min, max, timeout, [promise](std::optional<Data> data, bool atEnd, ErrorRef error) {
        ReadResult r;
        r.hadData = data.has_value();
        // Copied as a block: a byte-wise copy of megabytes is slow under the thread sanitizer.
        if (data) r.text.assign(reinterpret_cast<const char*>(data->data()), data->size());
        r.atEnd = atEnd;
        r.error = error;
        promise->set_value(r);
    });
    return await(future);
}

// Same promise-and-await pattern as read, for write: the returned error is null when the write
// completed.
ErrorRef write(const std::shared_ptr<FileProviderStreamTask>& task, Data data, double timeout = hangLimitSeconds) {
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto future = promise->get_future();
    task->write(std::move(data), timeout, [promise](ErrorRef e) { promise->set_value(e); });
    return await(future);
}

// Copies the characters of the string into a Data buffer and forwards it to the Data overload with
// the same timeout.
ErrorRef write(const std::shared_ptr<FileProviderStreamTask>& task, const std::string& text,
               double timeout = hangLimitSeconds) {
    return write(task, Data(text.begin(), text.end()), timeout);
}

// A null error gives false, so a missing error never matches any code.
bool isURLError(const ErrorRef& e, URLError::Code code) { return e && e->is(platform::NSURLErrorDomain, code); }

// Builds a session whose requests time out after requestTimeout seconds; with no CA file the TLS
// tests have no trust file, so a self-signed certificate is unknown to them.
std::shared_ptr<platform::URLSession> sessionWith(double requestTimeout, std::optional<std::string> caFile = std::nullopt) {
    platform::URLSessionConfiguration config;
    config.timeoutIntervalForRequest = requestTimeout;
    config.tlsCAFile = std::move(caFile);
    return platform::URLSession::make(config);
}

// An observer that keeps every notification in arrival order; the mutex is needed because
// notifications come from the task's threads while the test thread reads them through of().
struct Recorder : StreamTaskObserver {
    struct Note {
        std::string keyPath;
        int64_t oldValue, newValue;
        void* context;
    };
    std::mutex mutex;
    std::vector<Note> notes;
    void observeValue(const std::string& keyPath, const std::shared_ptr<FileProviderStreamTask>& object,
                      const platform::ValueDictionary& change, void* context) override {
        // Reading the counters from inside a notification must not block.
        (void)object->countOfBytesSent();
        (void)object->countOfBytesExpectedToSend();
        std::lock_guard lock(mutex);
        // Both the old and the new entry of the change are dereferenced as int64 values, so each
        // notification is expected to carry both.
        notes.push_back({keyPath, *change.at(NSKeyValueChangeOldKey).asInt64(), *change.at(NSKeyValueChangeNewKey).asInt64(),
                         context});
    }
    // Returns a copy of the notes for one key path, in arrival order, taken under the lock so it
    // can run while notifications still arrive.
    std::vector<Note> of(const std::string& keyPath) {
        std::lock_guard lock(mutex);
        std::vector<Note> out;
        for (auto& n : notes)
            if (n.keyPath == keyPath) out.push_back(n);
        return out;
    }
};

} // namespace

// The session is null and port 1 is never contacted, because neither task is resumed.
TEST(StreamTask, IdentifiersCountUpFromTheModuleBase) {
    auto a = fpstreamTask(nullptr, "127.0.0.1", 1);
    auto b = fpstreamTask(nullptr, "127.0.0.1", 1);
    EXPECT_GT(a->taskIdentifier(), FileProviderStreamTask::firstTaskIdentifierBase);
    // Two tasks created one after the other get consecutive identifiers.
    EXPECT_EQ(b->taskIdentifier(), a->taskIdentifier() + 1);
    EXPECT_EQ(a->state(), FileProviderStreamTask::State::suspended);
    EXPECT_FALSE(a->originalRequest());
    EXPECT_FALSE(a->useURLSession());
    // Never resumed: suspending changes nothing, cancelling waits for a resume to finish.
    a->suspend();
    EXPECT_EQ(a->state(), FileProviderStreamTask::State::suspended);
    a->cancel();
    EXPECT_EQ(a->state(), FileProviderStreamTask::State::canceling);
}

TEST(StreamTask, ReadsHandOutWhatArrivedWithinTheirLimits) {
    LoopbackPeer peer;
    auto task = fpstreamTask(nullptr, "127.0.0.1", peer.port());
    task->resume();
    ASSERT_TRUE(peer.accept());

    peer.send("0123456789");
    // Ten bytes meet the minimum of 4 and fit under the maximum of 2048, so a single read hands
    // all of them out.
    auto r = read(task, 4, 2048, hangLimitSeconds);
    EXPECT_EQ(r.text, "0123456789");
    EXPECT_FALSE(r.error);

    const std::string big(3000, 'x');
    peer.send(big);
    // Wait until all of it is buffered, then read with a small maximum.
    ASSERT_TRUE(waitUntil([&] { return task->countOfBytesExpectedToReceive() >= 3000; }));
    r = read(task, 4, 2048, hangLimitSeconds);
    // With 3000 bytes buffered and a maximum of 2048, the first read takes 2048 and the second the
    // remaining 3000 - 2048 = 952.
    EXPECT_EQ(r.text.size(), 2048u);
    r = read(task, 4, 2048, hangLimitSeconds);
    EXPECT_EQ(r.text.size(), 952u);

    // A minimum the stream never reaches: what came is handed out at the time limit, no error.
    peer.send("ab");
    ASSERT_TRUE(waitUntil([&] { return task->countOfBytesExpectedToReceive() >= 2; }));
    // Only 2 of the 4 required bytes arrive; after 0.5 s the read still hands out "ab" and reports
    // no error.
    r = read(task, 4, 2048, 0.5);
    EXPECT_EQ(r.text, "ab");
    EXPECT_FALSE(r.error);

    // Nothing at all within the limit.
    r = read(task, 1, 2048, 0.3);
    EXPECT_FALSE(r.hadData);
    EXPECT_TRUE(isURLError(r.error, URLError::timedOut));

    // The end: the read that sees it reports it, and every later read answers at once with no
    // bytes (a limit twice the wait bound shows a read that waits for it).
    peer.send("end");
    peer.closeConnection();
    std::string rest;
    bool atEnd = false;
    // Up to five reads, because the bytes and the end of the stream may arrive in separate reads;
    // the loop stops at the first read that reports the end.
    for (int i = 0; i < 5 && !atEnd; ++i) {
        r = read(task, 1, 2048, hangLimitSeconds);
        rest += r.text;
        atEnd = r.atEnd;
    }
    EXPECT_EQ(rest, "end");
    EXPECT_TRUE(atEnd);
    for (int i = 0; i < 2; ++i) {
        r = read(task, 1, 2048, 2 * hangLimitSeconds);
        EXPECT_FALSE(r.hadData);
        EXPECT_TRUE(r.atEnd);
        EXPECT_FALSE(r.error);
    }
}

TEST(StreamTask, ASlowReaderHoldsTheConnectionBackNotTheMemory) {
    LoopbackPeer peer;
    auto task = fpstreamTask(nullptr, "127.0.0.1", peer.port());
    task->resume();
    ASSERT_TRUE(peer.accept());
    // 16 MiB is sent on its own thread, so the test thread is free to watch the buffer and then
    // drain it while the sender is held back.
    const size_t total = 16 * 1024 * 1024;
    ostrane_test::FixtureThread sender("sender", [&] { peer.send(std::string(total, 'd')); });
    // Nobody reads: the buffer fills up to its limit and stays there.
    const auto limit = static_cast<int64_t>(FileProviderStreamTask::receiveBufferLimit);
    ASSERT_TRUE(waitUntil([&] { return task->countOfBytesExpectedToReceive() >= limit; }));
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    // After a quiet period the buffered amount is still below twice the limit, which shows the
    // task stopped taking bytes near its limit instead of buffering the whole 16 MiB.
    EXPECT_LT(task->countOfBytesExpectedToReceive(), 2 * static_cast<int64_t>(FileProviderStreamTask::receiveBufferLimit));
    size_t got = 0;
    // Drains in chunks of up to 1 MiB; a read with no data ends the loop, so a stream that ends
    // early fails the count check instead of looping forever.
    while (got < total) {
        auto r = read(task, 1, 1 << 20, hangLimitSeconds);
        if (!r.hadData) break;
        got += r.text.size();
    }
    // The sender is joined only after draining, since it can finish only once the reader has made
    // room.
    sender.join();
    EXPECT_EQ(got, total);
}

TEST(StreamTask, WritesQueuedBeforeResumeGoOutOnceResumed) {
    LoopbackPeer peer;
    auto task = fpstreamTask(nullptr, "127.0.0.1", peer.port());
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto future = promise->get_future();
    task->write(Data{'h', 'i'}, hangLimitSeconds, [promise](ErrorRef e) { promise->set_value(e); });
    // While the task is suspended the write's completion does not run, so the future is still
    // unset after the quiet period.
    EXPECT_EQ(future.wait_for(ostrane_test::quietPeriod), std::future_status::timeout);
    task->resume();
    ASSERT_TRUE(peer.accept());
    // Once resumed and connected, the queued write completes with no error and its two bytes reach
    // the peer.
    EXPECT_FALSE(await(future));
    EXPECT_EQ(peer.receive(2), "hi");
}

TEST(StreamTask, CloseWriteSendsEverythingQueuedThenEndsTheStream) {
    LoopbackPeer peer;
    auto task = fpstreamTask(nullptr, "127.0.0.1", peer.port());
    task->resume();
    ASSERT_TRUE(peer.accept());
    std::vector<std::future<ErrorRef>> writes;
    for (const char* part : {"LIST /a\r\n", "NOOP\r\n", "QUIT\r\n"}) {
        auto promise = std::make_shared<std::promise<ErrorRef>>();
        writes.push_back(promise->get_future());
        std::string text = part;
        task->write(Data(text.begin(), text.end()), hangLimitSeconds, [promise](ErrorRef e) { promise->set_value(e); });
    }
    // closeWrite is called right after three writes are queued, and none of them is lost:
    // receiveAll sees all three in order before the stream ends.
    task->closeWrite();
    EXPECT_EQ(peer.receiveAll(), "LIST /a\r\nNOOP\r\nQUIT\r\n");
    for (auto& w : writes) EXPECT_FALSE(await(w));
    // "LIST /a\r\n" is 9 bytes and "NOOP\r\n" and "QUIT\r\n" are 6 each, so both counters read 9 +
    // 6 + 6 = 21.
    EXPECT_EQ(task->countOfBytesSent(), 21);
    EXPECT_EQ(task->countOfBytesExpectedToSend(), 21);
}

TEST(StreamTask, FailuresReachTheCompletions) {
    // Nobody listens.
    const int port = ostrane_test::freeLoopbackPort();
    // The free port has no listener, so the connection is refused.
    auto refused = fpstreamTask(nullptr, "127.0.0.1", port);
    refused->resume();
    auto r = read(refused, 1, 10, hangLimitSeconds);
    EXPECT_FALSE(r.hadData);
    ASSERT_TRUE(r.error);
    // The refusal reaches the pending read as an error in the POSIX domain, not as a URL error.
    EXPECT_EQ(r.error->domain(), platform::NSPOSIXErrorDomain);
    // A write on the failed task also fails, and the task keeps the error.
    EXPECT_TRUE(write(refused, "x"));
    EXPECT_TRUE(refused->error());

    // A cancelled task refuses writes at once.
    refused->cancel();
    EXPECT_TRUE(isURLError(write(refused, "x"), URLError::cancelled));

    // A read queued on a task that is dropped before it ever runs still completes.
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto future = promise->get_future();
    {
        auto never = fpstreamTask(nullptr, "127.0.0.1", port);
        never->readData(1, 10, 1, [promise](std::optional<Data>, bool, ErrorRef e) { promise->set_value(e); });
    }
    EXPECT_TRUE(isURLError(await(future), URLError::cancelled));
}

TEST(StreamTask, AWriteThatCannotFinishInTimeFails) {
    LoopbackPeer peer;
    // The session's request timeout is 1 s, while the write itself has a limit of 0.5 s.
    auto task = fpstreamTask(sessionWith(1), "127.0.0.1", peer.port());
    task->resume();
    ASSERT_TRUE(peer.accept());
    // Shrinking the peer's receive buffer makes the socket fill up sooner, so the 64 MiB write
    // cannot complete within 0.5 s.
    peer.shrinkReceiveBuffer();
    // The peer reads nothing: far more than both socket buffers can hold.
    const Data flood(64 * 1024 * 1024, 'z');
    ErrorRef e = write(task, flood, 0.5);
    EXPECT_TRUE(isURLError(e, URLError::timedOut));
    // The connection is broken for later writes too; nothing is reported as sent that was not.
    EXPECT_TRUE(write(task, "more", 0.5));
    // The sent counter stays below the size of the flood, because only bytes that actually left
    // are counted.
    EXPECT_LT(task->countOfBytesSent(), static_cast<int64_t>(flood.size()));
}

TEST(StreamTask, CounterObserversHearEachChangeTwice) {
    LoopbackPeer peer;
    auto task = fpstreamTask(nullptr, "127.0.0.1", peer.port());
    auto recorder = std::make_shared<Recorder>();
    auto other = std::make_shared<Recorder>();
    int context = 0;
    // Only the countOfBytesSent registration passes a context pointer, so the notes show that each
    // observer gets back the context it registered with.
    task->addObserver(recorder, "countOfBytesSent", 0, &context);
    task->addObserver(recorder, "countOfBytesExpectedToSend", 0, nullptr);
    task->addObserver(recorder, "state", 0, nullptr);
    task->addObserver(recorder, "countOfBytesReceived", 0, nullptr);
    task->addObserver(other, "countOfBytesReceived", 0, nullptr);
    task->resume();
    ASSERT_TRUE(peer.accept());

    EXPECT_FALSE(write(task, std::string(100, 'a')));
    EXPECT_EQ(peer.receive(100).size(), 100u);
    auto sent = recorder->of("countOfBytesSent");
    // One change of the sent counter, from 0 to 100, produces exactly two notifications, each with
    // the same old value, new value and context.
    ASSERT_EQ(sent.size(), 2u);
    for (auto& n : sent) {
        EXPECT_EQ(n.oldValue, 0);
        EXPECT_EQ(n.newValue, 100);
        EXPECT_EQ(n.context, &context);
    }
    // These observers are registered, yet this write and the resume before it produce no
    // notification for either key path.
    EXPECT_TRUE(recorder->of("countOfBytesExpectedToSend").empty());
    EXPECT_TRUE(recorder->of("state").empty());

    peer.send("hello");
    EXPECT_EQ(read(task, 5, 100, hangLimitSeconds).text, "hello");
    EXPECT_EQ(task->countOfBytesReceived(), 5);
    EXPECT_FALSE(recorder->of("countOfBytesReceived").empty());

    // Removing one observer of a key path silences every observer of it.
    task->removeObserver(other, "countOfBytesReceived");
    const size_t before = recorder->of("countOfBytesReceived").size();
    const size_t otherBefore = other->of("countOfBytesReceived").size();
    peer.send("again");
    EXPECT_EQ(read(task, 5, 100, hangLimitSeconds).text, "again");
    // After the removal neither recorder hears about the next 5 received bytes, including the one
    // that was never removed.
    EXPECT_EQ(recorder->of("countOfBytesReceived").size(), before);
    EXPECT_EQ(other->of("countOfBytesReceived").size(), otherBefore);

    // Cancelling zeroes the counters, with two notifications each.
    task->cancel();
    EXPECT_TRUE(waitUntil([&] { return task->state() == FileProviderStreamTask::State::completed; }));
    // The notifications from cancelling can arrive after the state reads completed, so the test
    // waits for them.
    EXPECT_TRUE(waitUntil([&] { return recorder->of("countOfBytesSent").size() >= 4; }));
    sent = recorder->of("countOfBytesSent");
    ASSERT_EQ(sent.size(), 4u);
    // The third and fourth notes are the pair for the reset: the first carries the old value 100,
    // the second the new value 0.
    EXPECT_EQ(sent[2].oldValue, 100);
    EXPECT_EQ(sent[3].newValue, 0);
    EXPECT_EQ(task->countOfBytesSent(), 0);
}

TEST(StreamTask, ActiveModeServiceTakesTheFirstCaller) {
    // Port 0 lets the listener take any free port; it is known only after publish, hence the check
    // that it is positive.
    auto service = NetService::make("", "_tcp.", "", 0);
    service->publish(NetService::listenForConnections);
    ASSERT_GT(service->port(), 0);
    auto task = fpstreamTask(nullptr, service);
    task->resume();
    // This thread plays the server side of the data connection: it connects, sends one line and
    // closes, so the task's reads end with the end of the stream.
    std::thread caller([port = service->port()] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const char text[] = "listing line\r\n";
            ::send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
        }
        ::close(fd);
    });
    std::string all;
    // At most five reads, stopping at the end of the stream or at an error, so a broken connection
    // cannot hang the test.
    for (int i = 0; i < 5; ++i) {
        auto r = read(task, 1, 4096, hangLimitSeconds);
        all += r.text;
        if (r.atEnd || r.error) break;
    }
    caller.join();
    EXPECT_EQ(all, "listing line\r\n");
}

TEST(StreamTask, ActiveModeServiceTurnsAwayStrangers) {
    auto service = NetService::make("", "_tcp.", "", 0);
    service->setBindAddress("127.0.0.1");
    service->setExpectedPeerAddress("127.0.0.2");
    service->publish(NetService::listenForConnections);
    ASSERT_GT(service->port(), 0);
    auto task = fpstreamTask(nullptr, service);
    task->resume();
    // Binding the client socket to a chosen source address before connecting sets the peer address
    // the listener sees.
    auto call = [port = service->port()](const char* from, const std::string& text) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ::close(fd);
    };
    // The stranger calls first; its bytes must never appear in the reads, and the task must keep
    // waiting for the expected peer.
    call("127.0.0.1", "stolen");
    call("127.0.0.2", "from the server");
    std::string all;
    for (int i = 0; i < 5; ++i) {
        auto r = read(task, 1, 4096, hangLimitSeconds);
        all += r.text;
        if (r.atEnd || r.error) break;
    }
    EXPECT_EQ(all, "from the server");
    // The task reports the address of the caller it took, not the one it turned away.
    EXPECT_EQ(task->peerAddress(), "127.0.0.2");
}

TEST(StreamTask, ASessionDelegateHearsOfTheStreamsAndTheirClosing) {
    struct Listener : FPSStreamDelegate {
        std::mutex mutex;
        std::vector<std::string> events;
        void note(const std::string& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        }
        void streamTaskDidBecomeStreams(const SessionRef&, const StreamTaskRef&) override { note("streams"); }
        void readClosedFor(const SessionRef&, const StreamTaskRef&) override { note("read closed"); }
        void writeClosedFor(const SessionRef&, const StreamTaskRef&) override { note("write closed"); }
        void streamTaskDidCompleteWithError(const SessionRef&, const StreamTaskRef&, const ErrorRef&) override { note("error"); }
        std::vector<std::string> seen() {
            std::lock_guard lock(mutex);
            return events;
        }
    };
    auto listener = std::make_shared<Listener>();
    auto session = platform::URLSession::make(platform::URLSessionConfiguration::defaultConfiguration(), listener);
    LoopbackPeer peer;
    auto task = fpstreamTask(session, "127.0.0.1", peer.port());
    task->resume();
    ASSERT_TRUE(peer.accept());
    // closeWrite with nothing queued just ends the stream, so the peer receives no bytes.
    task->closeWrite();
    EXPECT_EQ(peer.receiveAll(), "");
    peer.closeConnection();
    task->closeRead();
    EXPECT_TRUE(waitUntil([&] { return listener->seen().size() >= 3; }));
    // The delegate hears of the streams first and then of each side's closing, in the order the
    // sides were closed.
    EXPECT_EQ(listener->seen(), (std::vector<std::string>{"streams", "write closed", "read closed"}));

    // A connection that fails is reported as the task's error.
    auto refused = fpstreamTask(session, "127.0.0.1", ostrane_test::freeLoopbackPort());
    refused->resume();
    EXPECT_TRUE(waitUntil([&] { return listener->seen().size() >= 5; }));
    EXPECT_EQ(listener->seen().back(), "error");
    session->invalidateAndCancel();
}

// --- TLS ----------------------------------------------------------------------------------------

class StreamTaskTLS : public ::testing::Test {
protected:
    // One certificate is made per suite and shared by its tests; it is deleted and the pointer
    // reset when the suite ends.
    static void SetUpTestSuite() { certificate = new ostrane_test::TestCertificate(); }
    static void TearDownTestSuite() {
        delete certificate;
        certificate = nullptr;
    }
    static ostrane_test::TestCertificate* certificate;
};
ostrane_test::TestCertificate* StreamTaskTLS::certificate = nullptr;

TEST_F(StreamTaskTLS, ImplicitTLSIsTheFirstThingOnTheWire) {
    LoopbackPeer peer;
    // The context from serverContext is released by the test with SSL_CTX_free once it is done
    // with it.
    SSL_CTX* ctx = certificate->serverContext();
    auto task = fpstreamTask(sessionWith(hangLimitSeconds, certificate->cert()), "127.0.0.1", peer.port());
    // Requesting TLS before resume makes the handshake the first thing sent once the connection is
    // up, before any plain bytes.
    task->startSecureConnection();
    task->resume();
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.startTLS(ctx));
    peer.send("220 secure hello\r\n");
    EXPECT_EQ(read(task, 4, 2048, hangLimitSeconds).text, "220 secure hello\r\n");
    EXPECT_FALSE(write(task, "USER x\r\n"));
    EXPECT_EQ(peer.receive(8), "USER x\r\n");
    // After the handshake the task holds a peer ID, which a later connection can present to resume
    // the session.
    EXPECT_TRUE(task->getSSLPeerID().peerID);
    SSL_CTX_free(ctx);
}

TEST_F(StreamTaskTLS, UnknownCertificatesAreRefusedUnlessEvaluationIsOff) {
    // Without a trust file, both no policy and the default evaluation refuse the self-signed
    // certificate; only disabled evaluation accepts it.
    struct Case {
        std::optional<ServerTrustPolicy> policy;
        bool accepted;
    } cases[] = {
        {std::nullopt, false},
        {ServerTrustPolicy::performDefaultEvaluation(false), false},
        {ServerTrustPolicy::disableEvaluation(), true},
    };
    SSL_CTX* ctx = certificate->serverContext();
    for (const auto& c : cases) {
        LoopbackPeer peer;
        // No trust file: the self-signed certificate is unknown.
        auto task = fpstreamTask(sessionWith(hangLimitSeconds), "127.0.0.1", peer.port());
        if (c.policy) task->setServerTrustPolicy(*c.policy);
        task->startSecureConnection();
        task->resume();
        ASSERT_TRUE(peer.accept());
        // The peer's handshake result is checked only in the accepted case; in the refused cases
        // the client ends the handshake from its side.
        const bool handshook = peer.startTLS(ctx);
        if (c.accepted) {
            ASSERT_TRUE(handshook);
            peer.send("220 ok\r\n");
            EXPECT_EQ(read(task, 4, 100, hangLimitSeconds).text, "220 ok\r\n");
        } else {
            auto r = read(task, 4, 100, hangLimitSeconds);
            EXPECT_FALSE(r.hadData);
            // On failure the error's debug description is printed to show what was reported
            // instead.
            EXPECT_TRUE(isURLError(r.error, URLError::serverCertificateUntrusted)) << (r.error ? r.error->debugDescription() : "");
        }
    }
    SSL_CTX_free(ctx);
}

TEST_F(StreamTaskTLS, UpgradeInPlaceAndResumeTheSessionOnASecondConnection) {
    SSL_CTX* ctx = certificate->serverContext();
    auto session = sessionWith(hangLimitSeconds, certificate->cert());
    LoopbackPeer control;
    auto task = fpstreamTask(session, "127.0.0.1", control.port());
    task->resume();
    ASSERT_TRUE(control.accept());
    // Stopping TLS on a plain connection only clears the flag.
    task->stopSecureConnection();
    EXPECT_FALSE(task->isSecure());
    EXPECT_FALSE(write(task, "AUTH TLS\r\n"));
    EXPECT_EQ(control.receive(10), "AUTH TLS\r\n");
    control.send("234 go\r\n");

    // As the FTP engine does: the upgrade starts from the completion of the reply's read.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    // The completion captures the task and starts TLS from inside the read's callback, before the
    // next write is queued.
    task->readData(4, 2048, hangLimitSeconds, [task, promise](std::optional<Data> data, bool, ErrorRef) {
        task->startSecureConnection();
        promise->set_value(data ? std::string(data->begin(), data->end()) : "");
    });
    // The handshake needs both sides at once, so the peer's TLS side runs on its own thread while
    // the test thread waits for the read.
    ostrane_test::FixtureThread server("TLS server", [&] {
        ASSERT_TRUE(control.startTLS(ctx));
        EXPECT_EQ(control.receive(8), "PBSZ 0\r\n");
        control.send("200 PBSZ=0\r\n");
    });
    EXPECT_EQ(await(future), "234 go\r\n");
    // This write travels over the TLS connection started in the read completion, and the peer
    // thread expects to receive it there.
    EXPECT_FALSE(write(task, "PBSZ 0\r\n"));
    EXPECT_EQ(read(task, 4, 2048, hangLimitSeconds).text, "200 PBSZ=0\r\n");
    server.join();
    EXPECT_TRUE(task->isSecure());

    // A data connection presents the control connection's session.
    LoopbackPeer data;
    // The data task takes the control task's trust policy and peer ID, so its handshake can
    // present the control connection's session.
    auto dataTask = fpstreamTask(session, "127.0.0.1", data.port());
    dataTask->setServerTrustPolicy(task->serverTrustPolicy());
    dataTask->setPeerID(task->getSSLPeerID());
    dataTask->setSecurityLevel(StreamSocketSecurityLevel::TLSv1);
    dataTask->startSecureConnection();
    dataTask->resume();
    ASSERT_TRUE(data.accept());
    ASSERT_TRUE(data.startTLS(ctx));
    // The peer confirms that the session was resumed rather than negotiated anew.
    EXPECT_TRUE(data.sessionReused());
    data.send("line\r\n");
    // The peer closes right after sending, and the line must still be read in full.
    data.closeConnection();
    EXPECT_EQ(read(dataTask, 6, 100, hangLimitSeconds).text, "line\r\n");
    SSL_CTX_free(ctx);
}

// --- The end of the process ---------------------------------------------------------------------

namespace {

// Set for the child process of the exit test.
constexpr const char* exitChildVariable = "OSTRANE_TEST_STREAM_TASK_EXIT_CHILD";

// What every exit does (OpenSSL registers its clean-up with atexit), then a moment in which the
// process still lives, as a host application's teardown takes: the connections' threads run on.
void tearDownCryptoAndLinger() {
    // Runs OpenSSL's clean-up ahead of time, then keeps the process alive for 300 ms while the
    // tasks' threads go on running.
    OPENSSL_cleanup();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// A listener that takes every connection and never answers: each TLS handshake stays under way.
// Its thread does not touch OpenSSL, so it may run on while the process ends.
class SilentListener {
public:
    // Binds to an ephemeral loopback port and reads back the port given; any failure ends the
    // process with code 20 through _Exit, which skips the exit handlers.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::_Exit(20);
        port_ = ntohs(a.sin_port);
        // The detached thread captures the descriptor and the shared counter by value, so it keeps
        // the counter alive after the listener object is gone.
        std::thread([fd = fd_, hellos = hellos_] {
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                pollfd q{c, POLLIN, 0};
                // A connection counts as having sent its hello once it becomes readable within the
                // hang limit; nothing is ever read from it or answered.
                if (::poll(&q, 1, static_cast<int>(hangLimitSeconds * 1000)) == 1) hellos->fetch_add(1);
            }
        }).detach();
    }
    int port() const { return port_; }
    /// The connections whose client hello has arrived.
    int hellos() const { return hellos_->load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::shared_ptr<std::atomic<int>> hellos_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace

TEST_F(StreamTaskTLS, TheProcessEndsCleanlyWhileConnectionsHandshakeReadAndWrite) {
    // Only the child process has the variable set and runs this branch; the parent runs the part
    // after it.
    if (std::getenv(exitChildVariable)) {
        // The handler runs at std::exit while the tasks' threads are still at work.
        std::atexit(tearDownCryptoAndLinger);
        auto session = sessionWith(hangLimitSeconds, certificate->cert());
        std::vector<std::shared_ptr<FileProviderStreamTask>> tasks;
        auto ignore = [](std::optional<Data>, bool, ErrorRef) {};
        // The listener is made with new, held in a static and never deleted, so it outlives the
        // exit and the detached thread below can use it without a capture.
        static SilentListener* silent = new SilentListener;
        // Twelve TLS tasks to the silent listener, each with a read pending, so their handshakes
        // are under way when the process exits.
        for (int i = 0; i < 12; ++i) {
            auto task = fpstreamTask(session, "127.0.0.1", silent->port());
            task->startSecureConnection();
            task->resume();
            task->readData(1, 100, hangLimitSeconds, ignore);
            tasks.push_back(task);
        }
        // Exit code 21 if the twelve hellos never all arrive, so a setup failure is not mistaken
        // for a clean exit.
        if (!waitUntil([] { return silent->hellos() >= 12; })) std::_Exit(21);
        // One connection through with TLS and a read waiting, one writing to a peer that takes nothing.
        SSL_CTX* ctx = certificate->serverContext();
        LoopbackPeer reading, writing;
        for (auto* peer : {&reading, &writing}) {
            auto task = fpstreamTask(session, "127.0.0.1", peer->port());
            task->startSecureConnection();
            task->resume();
            // Exit code 22 if either peer cannot accept or complete its handshake.
            if (!peer->accept() || !peer->startTLS(ctx)) std::_Exit(22);
            tasks.push_back(task);
        }
        // The next-to-last task is the reading connection and the last one the writing connection,
        // in the order they were pushed.
        tasks[tasks.size() - 2]->readData(1, 100, hangLimitSeconds, ignore);
        writing.shrinkReceiveBuffer();
        // 8 MiB to a peer with a shrunken buffer that reads nothing, so the write is still in
        // progress when the exit begins.
        tasks.back()->write(Data(8 * 1024 * 1024, 'x'), 0, [](ErrorRef) {});
        // And connections that keep starting, through the exit.
        std::thread([session] {
            std::vector<std::shared_ptr<FileProviderStreamTask>> started;
            for (;;) {
                auto task = fpstreamTask(session, "127.0.0.1", silent->port());
                task->startSecureConnection();
                task->resume();
                started.push_back(task);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The marker is flushed before std::exit, so the parent can tell that the child got as far
        // as the exit.
        std::printf("exit-begins\n");
        std::fflush(stdout);
        std::exit(0);
    }

    // The parent runs the same binary again with the variable set and a filter that selects only
    // this test.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = std::string(exitChildVariable) + "=1 " + ostrane_test::shellQuote(self) +
                                " --gtest_filter=" +
                                ostrane_test::shellQuote(std::string(test->test_suite_name()) + "." + test->name());
    // A few times: the fault shows only when a thread touches the library at the wrong moment.
    for (int round = 0; round < 3; ++round) {
        std::string output;
        const int status = ostrane_test::runCommand(command, ostrane_test::commandLimit(), &output);
        // The child must exit with status 0, must have reached the marker, and its output must
        // contain no sanitizer report.
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("exit-begins"), std::string::npos) << output;
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    }
}
