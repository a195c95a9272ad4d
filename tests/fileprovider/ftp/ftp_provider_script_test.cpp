// test-labels: unit tsan
// FTPFileProvider against a scripted loopback peer: the fall-backs and reply judgements that real
// servers do not show on demand.
#include "fileprovider/core/PlatformExtensions.hpp"
#include "fileprovider/ftp/FTPFileProvider.hpp"
#include "fileprovider/ftp/FTPReply.hpp"
#include "fileprovider/ftp/FileProviderFTPError.hpp"
#include "fileprovider/ftp/ScriptedFTPServer.hpp"
#include "platform/dispatch/Progress.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace RiridOzizevud;
using ostrane_test::ScriptedServer;
using ostrane_test::answerUpToTheTransfer;
using platform::ErrorRef;
using platform::URL;
using platform::URLError;

namespace {

// The provider points at the loopback server's port with "/pub/" as its base, in passive mode,
// logged in as ann. Both session time-outs are set to the hang limit, so an exchange that stalls
// ends with an error instead of blocking the test forever.
std::shared_ptr<FTPFileProvider> providerOn(int port) {
    auto p = FTPFileProvider::make(*URL::parse("ftp://127.0.0.1:" + std::to_string(port) + "/pub/"),
                                   FTPFileProvider::Mode::passive, platform::URLCredential("ann", "secret"), nullptr);
    platform::URLSessionConfiguration config;
    config.timeoutIntervalForRequest = ostrane_test::hangLimitSeconds;
    config.timeoutIntervalForResource = ostrane_test::hangLimitSeconds;
    p->setSession(platform::URLSession::make(config));
    return p;
}

template <class T>
T waitFor(std::future<T>& f) {
    return ostrane_test::awaitValue(f);
}

// run starts an operation that takes a completion handler, blocks until the handler fills the
// promise, and returns its error. The promise is held in a shared_ptr so the handler stays valid
// wherever the provider keeps it. A promise takes only one set_value, so tests that count
// completions build their own handler.
ErrorRef run(const std::function<ProgressRef(SimpleCompletionHandler)>& operation) {
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto f = promise->get_future();
    operation([promise](ErrorRef e) { promise->set_value(e); });
    return waitFor(f);
}

// A null error never matches.
bool isURLError(const ErrorRef& e, URLError::Code code) { return e && e->is(platform::NSURLErrorDomain, code); }

// login answers USER with 331 and PASS with 230. Any other command is left to the rest of the
// test's script.
void login(ScriptedServer& s, const std::string& c) {
    if (c.rfind("USER ", 0) == 0) s.reply("331 password\r\n");
    if (c.rfind("PASS ", 0) == 0) s.reply("230 in\r\n");
}

// without drops every command that starts with any of the prefixes and keeps the order of the
// rest, so the expectations list only the commands that matter.
std::vector<std::string> without(const std::vector<std::string>& commands, std::initializer_list<const char*> prefixes) {
    std::vector<std::string> out;
    for (const auto& c : commands) {
        bool skip = false;
        for (const char* p : prefixes) skip = skip || c.rfind(p, 0) == 0;
        if (!skip) out.push_back(c);
    }
    return out;
}

} // namespace

TEST(FTPProviderScript, MachineListingsAreGivenUpForGoodAfterA500) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c == "PASV") s.reply(s.passiveReply());
        // MLSD and MLST both get 500. For MLSD the data connection is accepted first and then
        // closed, so the client is not left waiting on it.
        if (c.rfind("MLSD ", 0) == 0 || c.rfind("MLST ", 0) == 0) {
            if (c.rfind("MLSD ", 0) == 0) {
                ASSERT_TRUE(s.data().accept());
            }
            s.reply("500 Unknown command.\r\n");
            s.data().closeConnection();
        }
        if (c.rfind("LIST ", 0) == 0) {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 listing\r\n");
            // The LIST answer carries a file of 42 bytes and a folder, in Unix form.
            s.data().send("-rw-r--r-- 1 o g 42 Jan 1 2020 a.txt\r\ndrwxr-xr-x 2 o g 0 Jan 1 2020 d\r\n");
            s.data().closeConnection();
            s.reply("226 done\r\n");
        }
    });
    auto p = providerOn(server.port());
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<std::vector<FileObjectRef>>>();
    auto f = promise->get_future();
    // The counter lets only the first completion fill the promise; a later check expects exactly
    // one call.
    p->contentsOfDirectory("/", [calls, promise](std::vector<FileObjectRef> files, ErrorRef) {
        if (calls->fetch_add(1) == 0) promise->set_value(files);
    });
    auto files = waitFor(f);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->name(), "a.txt");
    EXPECT_EQ(files[0]->path(), "/a.txt");
    // After the 500, the provider reports that it no longer supports machine listings.
    EXPECT_FALSE(p->supportsRFC3659());

    // Attributes without MLST: the item from its parent's listing.
    auto attr = std::make_shared<std::promise<FileObjectRef>>();
    auto fa = attr->get_future();
    // The attributes come from a listing of the parent, which holds a.txt with its size of 42.
    p->attributesOfItem("a.txt", true, [attr](FileObjectRef file, ErrorRef) { attr->set_value(file); });
    auto file = waitFor(fa);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 42);
    EXPECT_EQ(calls->load(), 1);

    const auto commands = without(server.commands(), {"USER", "PASS", "PASV", "QUIT"});
    // The expected commands are one MLSD and its LIST fallback. For the attributes they are one
    // MLST, refused, and then a LIST of the parent. No second MLSD is sent.
    EXPECT_EQ(commands, (std::vector<std::string>{"MLSD /pub", "LIST /pub", "MLST /pub/a.txt", "LIST /pub"}));
}

TEST(FTPProviderScript, RepliesAreJudgedCommandByCommand) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c == "MKD /pub/refused") s.reply("550 Permission denied.\r\n");
        if (c == "MKD /pub/busy") s.reply("421 Service not available, closing control connection.\r\n");
        if (c == "MKD /pub/fine") s.reply("257 \"/pub/fine\" created\r\n");
        if (c == "RNFR /pub/a") s.reply("350 Ready for destination name.\r\n");
        if (c == "RNTO /pub/b/a") s.reply("553 Not allowed.\r\n");
        if (c == "DELE /pub/dir") s.reply("550 Is a directory.\r\n");
        if (c == "SITE RMDIR /pub/dir") s.reply("250 Removed with all it held.\r\n");
        if (c == "SITE SYMLINK /pub/l /pub/t") s.reply("200 Link made.\r\n");
    });
    auto p = providerOn(server.port());
    // MKD answered with 550 ends the create with cannotCreateFile.
    EXPECT_TRUE(isURLError(run([&](SimpleCompletionHandler done) { return p->create("refused", "/", done); }), URLError::cannotCreateFile));
    // A 4xx reply is no success either.
    EXPECT_TRUE(isURLError(run([&](SimpleCompletionHandler done) { return p->create("busy", "/", done); }), URLError::cannotCreateFile));
    ProgressRef progress;
    // The progress is kept so its state can be checked once the create has succeeded.
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return progress = p->create("fine", "/", done); }));
    // A successful create reports one completed unit and a starting time.
    EXPECT_EQ(progress->completedUnitCount(), 1);
    EXPECT_TRUE(progress->userInfoObject(startingTimeKey));
    // RNFR is accepted with 350, but RNTO refused with 553 ends the move with cannotMoveFile.
    EXPECT_TRUE(isURLError(run([&](SimpleCompletionHandler done) { return p->moveItem("a", "b/a", true, done); }), URLError::cannotMoveFile));
    // DELE refused with 550 "Is a directory" is followed by SITE RMDIR, whose 250 makes the
    // removal succeed.
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->removeItem("dir", done); }));
    auto linked = std::make_shared<std::promise<ErrorRef>>();
    auto fl = linked->get_future();
    // The link's own path comes first in SITE SYMLINK, then its target, both below "/pub".
    p->createSymbolicLink("l", "t", [linked](ErrorRef e) { linked->set_value(e); });
    EXPECT_FALSE(waitFor(fl));

    // Each command went out on its own line, in order.
    const auto commands = without(server.commands(), {"USER", "PASS", "QUIT"});
    EXPECT_EQ(commands, (std::vector<std::string>{"MKD /pub/refused", "MKD /pub/busy", "MKD /pub/fine", "RNFR /pub/a",
                                                  "RNTO /pub/b/a", "DELE /pub/dir", "SITE RMDIR /pub/dir",
                                                  "SITE SYMLINK /pub/l /pub/t"}));

    // Storage figures: FTP has none.
    auto volume = std::make_shared<std::promise<bool>>();
    auto fv = volume->get_future();
    // With no storage figures, the provider is expected to hand back a null volume.
    p->storageProperties([volume](VolumeObjectRef v) { volume->set_value(v == nullptr); });
    EXPECT_TRUE(waitFor(fv));
}

TEST(FTPProviderScript, CancellingTheProgressEndsAStalledTransfer) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c == "TYPE I") s.reply("200 binary\r\n");
        // SIZE promises a million bytes, but only "first bytes" is ever sent, so the read can only
        // stall.
        if (c.rfind("SIZE ", 0) == 0) s.reply("213 1000000\r\n");
        if (c == "PASV") s.reply(s.passiveReply());
        if (c.rfind("RETR ", 0) == 0) {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 here it comes, slowly\r\n");
            s.data().send("first bytes");
            // ... and nothing more.
        }
    });
    auto p = providerOn(server.port());
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto f = promise->get_future();
    std::atomic<bool> gotData{false};
    // The piece handler only notes that data came. The completion handler fills the promise with
    // the error.
    auto progress = p->contents("big.bin", 0, -1, nullptr,
                                [&](int64_t, const platform::Data&) { gotData = true; },
                                [promise](ErrorRef e) { promise->set_value(e); });
    ASSERT_TRUE(progress);
    // The cancel is given only once data has flowed, so it meets a transfer that is under way.
    ASSERT_TRUE(ostrane_test::waitUntil([&] { return gotData.load(); }));
    EXPECT_TRUE(progress->userInfoObject(startingTimeKey));
    // Without the cancel the transfer would end only at the request time-out, the hang limit.
    progress->cancel();
    // Half the hang limit leaves room below the request time-out, so only the cancel can explain
    // an end within it.
    ASSERT_TRUE(ostrane_test::becomesReady(f, ostrane_test::hangLimit / 2)) << "the cancel did not end the transfer";
    // A cancelled transfer ends with an error.
    EXPECT_TRUE(f.get());
}

namespace {

// providerAt is like providerOn, but the caller chooses the base URL and the request time-out.
std::shared_ptr<FTPFileProvider> providerAt(const std::string& url, double requestTimeout) {
    auto p = FTPFileProvider::make(*URL::parse(url), FTPFileProvider::Mode::passive, platform::URLCredential("ann", "secret"),
                                   nullptr);
    platform::URLSessionConfiguration config;
    config.timeoutIntervalForRequest = requestTimeout;
    config.timeoutIntervalForResource = requestTimeout;
    p->setSession(platform::URLSession::make(config));
    return p;
}

// sent tells whether any command begins with the prefix.
bool sent(const std::vector<std::string>& commands, const std::string& prefix) {
    return std::any_of(commands.begin(), commands.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

} // namespace

TEST(FTPProviderScript, SchemesInCapitalsStillAskForTLS) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        // The server refuses AUTH TLS with 534.
        if (c == "AUTH TLS") s.reply("534 No TLS here.\r\n");
    });
    // The scheme is written in capitals and in mixed case; both must still ask for TLS.
    for (const std::string scheme : {"FTPES", "FtpEs"}) {
        auto p = providerAt(scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/", 30);
        ASSERT_TRUE(p) << scheme;
        ErrorRef e = run([&](SimpleCompletionHandler done) { return p->create("x", "/", done); });
        // The server cannot secure the connection: the login stops before the password crosses.
        ASSERT_TRUE(e) << scheme;
        // The commands pile up on the one server over both schemes, so checking for USER and PASS
        // covers both runs.
        const auto commands = server.commands();
        EXPECT_TRUE(sent(commands, "AUTH TLS")) << scheme;
        EXPECT_FALSE(sent(commands, "USER")) << scheme;
        EXPECT_FALSE(sent(commands, "PASS")) << scheme;
    }
}

TEST(FTPProviderScript, RepliesAreReadWhole) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c == "MKD /caf\xC3\xA9") {
            // The "é" is cut between two reads.
            s.reply("257 \"/caf\xC3");
            // The pause makes the client's read stop after the first part, with the multi-byte
            // character split between two reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            s.reply("\xA9\" created\r\n");
        }
        // The reply holds bytes that are not valid UTF-8 but is still a 257 and counts as a
        // success.
        if (c == "MKD /bad") s.reply("257 \"/\xC3(\" created\r\n");
        if (c == "MKD /last") {
            // The final reply without its line end, then the server goes away.
            s.reply("257 \"/last\" created");
            // After the hang-up, the reply that has no line end must still be taken as the final
            // reply.
            s.hangUp();
        }
    });
    // A long request time-out: only the peer's close may end the wait for the last reply.
    auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 600);
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->create("caf\xC3\xA9", "/", done); }));
    // A reply is its bytes: one that is not UTF-8 (a name as the server's disk has it) is still the reply.
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->create("bad", "/", done); }));
    // Given the long time-out, a success here shows that the peer's close ended the wait for the
    // reply without a line end.
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->create("last", "/", done); }));
}

TEST(FTPProviderScript, AReplyThatOutgrowsTheBoundFailsAndEndsTheConnection) {
    // cutOff is set when a write to the client throws, which the test reads as the client having
    // dropped the connection.
    auto cutOff = std::make_shared<std::atomic<bool>>(false);
    ScriptedServer server([cutOff](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c == "MKD /fine") s.reply("257 \"/fine\" created\r\n");
        if (c != "MKD /huge") return;
        // Feature lines without end, until the client stops taking them; a client that took them
        // all would get a well-formed reply at last.
        std::string lines;
        // Each block is a little over 64 KiB of feature lines.
        for (int i = 0; lines.size() < 64 * 1024; ++i) lines += " FEAT" + std::to_string(i) + "\r\n";
        try {
            s.reply("257-Created, and here is more\r\n");
            // The server sends at least twice maxReplySize, so a bounded scanner must refuse
            // before the closing "257 End" could arrive.
            for (size_t sent = 0; sent < 2 * FTPReplyScanner::maxReplySize; sent += lines.size()) s.reply(lines);
            s.reply("257 End\r\n");
        } catch (const std::exception&) {
            *cutOff = true;
        }
    });
    auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", ostrane_test::hangLimitSeconds);
    const ErrorRef e = run([&](SimpleCompletionHandler done) { return p->create("huge", "/", done); });
    // A reply past the bound ends the operation with dataLengthExceedsMaximum.
    EXPECT_TRUE(isURLError(e, URLError::dataLengthExceedsMaximum)) << (e ? e->localizedDescription() : "no error");
    // The server sees the connection go; the next operation has one of its own.
    EXPECT_TRUE(ostrane_test::waitUntil([&] { return cutOff->load(); }));
    // The next create succeeds, and the control connection it needs can only be a new one.
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->create("fine", "/", done); }));
}

TEST(FTPProviderScript, WithoutMachineListingsTheRootIsAskedFor) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c == "PASV") s.reply(s.passiveReply());
        if (c.rfind("LIST ", 0) == 0) {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 listing\r\n");
            // The listing is empty, so the listing alone cannot show that the folder exists.
            s.data().closeConnection();
            s.reply("226 done\r\n");
        }
        // An empty listing is checked: the folder is there.
        if (c == "CWD /pub") s.reply("250 Directory successfully changed.\r\n");
    });
    auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub/", 30);
    // Machine listings are off, so the root's attributes have to come from LIST.
    p->setSupportsRFC3659(false);
    auto attr = std::make_shared<std::promise<std::pair<FileObjectRef, ErrorRef>>>();
    auto fa = attr->get_future();
    p->attributesOfItem("/", [attr](FileObjectRef f, ErrorRef e) { attr->set_value({f, e}); });
    const auto [root, error] = waitFor(fa);
    ASSERT_TRUE(root);
    EXPECT_FALSE(error);
    EXPECT_TRUE(root->isDirectory());
    // The root "/" is the base, so the listing asked for is "/pub".
    EXPECT_TRUE(sent(server.commands(), "LIST /pub"));

    // Nothing listens on a port that was just let go.
    int deadPort;
    {
        // The peer takes a port and gives it up at the end of this block, leaving a port that
        // nothing listens on.
        ostrane_test::LoopbackPeer gone;
        deadPort = gone.port();
    }
    // Reachability must fail with and without machine listings.
    for (bool rfc3659 : {false, true}) {
        auto dead = providerAt("ftp://127.0.0.1:" + std::to_string(deadPort) + "/", 30);
        dead->setSupportsRFC3659(rfc3659);
        auto reach = std::make_shared<std::promise<std::pair<bool, ErrorRef>>>();
        auto fr = reach->get_future();
        dead->isReachable([reach](bool ok, ErrorRef e) { reach->set_value({ok, e}); });
        const auto [reachable, reachError] = waitFor(fr);
        // The provider is expected to report the host as unreachable and to give an error with it.
        EXPECT_FALSE(reachable) << rfc3659;
        EXPECT_TRUE(reachError) << rfc3659;
    }
}

TEST(FTPProviderScript, TheCopyThroughALocalFileIsOneAllowedOperation) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        // The server-side copy is refused, so the copy has to go through a local file: a RETR and
        // then a STOR.
        if (c.rfind("SITE CPFR ", 0) == 0) s.reply("500 Unknown SITE command.\r\n");
        // Nothing is at the destination yet; the source is a file.
        if (c == "MLST /b.bin") s.reply("550 No such file.\r\n");
        if (c == "MLST /a.bin") s.reply("250-Listing\r\n type=file;size=5; a.bin\r\n250 End.\r\n");
        if (c == "TYPE I") s.reply("200 binary\r\n");
        if (c.rfind("SIZE ", 0) == 0) s.reply("213 5\r\n");
        if (c == "PASV") s.reply(s.passiveReply());
        if (c.rfind("RETR ", 0) == 0) {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 here\r\n");
            s.data().send("hello");
            s.data().closeConnection();
            s.reply("226 sent\r\n");
        }
        if (c.rfind("STOR ", 0) == 0) {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 go on\r\n");
            s.data().receiveAll();
            s.data().closeConnection();
            s.reply("226 stored\r\n");
        }
    });
    // Allows the copy and nothing else: the copy's own steps are not new operations to ask about.
    struct OnlyCopies : FileOperationDelegate {
        std::mutex mutex;
        std::vector<FileOperationType> asked;
        bool fileProviderShouldStart(const std::shared_ptr<FileProviderOperations>&, const FileOperationType& operation) override {
            std::lock_guard lock(mutex);
            asked.push_back(operation);
            // Only a copy whose source is "a.bin" is allowed. Any other operation offered to the
            // delegate is refused, and the copy then fails.
            return operation.kind() == FileOperationType::Kind::copy && operation.source() == "a.bin";
        }
        bool fileProviderShouldProceed(const std::shared_ptr<FileProviderOperations>&, const ErrorRef&,
                                       const FileOperationType&) override {
            return true;
        }
    };
    auto delegate = std::make_shared<OnlyCopies>();
    auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 30);
    p->setFileOperationDelegate(delegate);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto f = promise->get_future();
    // copyItem must return a progress.
    ASSERT_TRUE(p->copyItem("a.bin", "b.bin", false, [calls, promise](ErrorRef e) {
        if (calls->fetch_add(1) == 0) promise->set_value(e);
    }));
    EXPECT_FALSE(waitFor(f));
    const auto commands = server.commands();
    std::string seen;
    for (const auto& c : commands) seen += c + "; ";
    EXPECT_TRUE(sent(commands, "STOR /b.bin")) << seen;
    // The copy is expected to complete exactly once.
    EXPECT_EQ(calls->load(), 1);
    std::lock_guard lock(delegate->mutex);
    // The delegate is asked once. The download and the upload inside the copy are not offered as
    // operations of their own.
    EXPECT_EQ(delegate->asked.size(), 1u);
}

namespace {

// Answers the commands of a passive transfer that stores or renames, so that a replacement that
// should never have gone out succeeds and is seen.
void acceptReplacements(ScriptedServer& s, const std::string& c) {
    // Rename and server-side copy are both accepted in two steps: 350 and then 250.
    if (c.rfind("RNFR ", 0) == 0 || c.rfind("SITE CPFR ", 0) == 0) s.reply("350 Ready for the destination.\r\n");
    if (c.rfind("RNTO ", 0) == 0 || c.rfind("SITE CPTO ", 0) == 0) s.reply("250 Done.\r\n");
    if (c == "TYPE I") s.reply("200 binary\r\n");
    if (c == "PASV") s.reply(s.passiveReply());
    // Any STOR is accepted and its data taken in full, so an upload that goes out shows up as a
    // success.
    if (c.rfind("STOR ", 0) == 0) {
        ASSERT_TRUE(s.data().accept());
        s.reply("150 go on\r\n");
        s.data().receiveAll();
        s.data().closeConnection();
        s.reply("226 stored\r\n");
    }
}

} // namespace

// Without overwrite, nothing that replaces goes out unless the server said the destination is free:
// a look that fails (a busy server, a refusal, no answer at all) fails the operation.
TEST(FTPProviderScript, AFailedLookAtTheDestinationReplacesNothing) {
    // rfc3659 false makes the provider a LIST-only client, which looks at the destination through
    // the parent's listing instead of MLST.
    struct Case {
        const char* name;
        const char* mlst;  // the answer to MLST of the destination; nullptr: none at all
        bool rfc3659 = true;
    };
    const Case cases[] = {
        {"busy", "421 Too many connections, try later.\r\n"},
        {"refused", "502 Command not implemented for that path.\r\n"},
        {"not logged in", "530 Please login first.\r\n"},
        {"no answer", nullptr},
        {"an entry that does not parse", "250-Listing\r\n what is this\r\n250 End.\r\n"},
        {"no reply code", "what is this\r\n"},
        {"a listing that fails", nullptr, false},
    };
    // The process id keeps the local folder apart from other runs of this test.
    const auto local = std::filesystem::temp_directory_path() / ("ostrane-ftp-guard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(local);
    std::ofstream(local / "up.txt") << "up";
    // The local file to upload for the fourth operation.
    const URL upload = URL::fileURLWithPath((local / "up.txt").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&c](ScriptedServer& s, const std::string& command) {
            login(s, command);
            // With no answer given, the client's look waits until the 2-second request time-out.
            if (command.rfind("MLST ", 0) == 0 && c.mlst) s.reply(c.mlst);
            // The parent's listing of a LIST-only server is refused for a while.
            if (command.rfind("LIST ", 0) == 0) s.reply("450 Directory temporarily unavailable.\r\n");
            acceptReplacements(s, command);
        });
        // Short: the server that never answers ends each look by the request time-out.
        auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 2);
        p->setSupportsRFC3659(c.rfc3659);
        // Four operations that would replace b.txt: a move, a server-side copy, a write and an
        // upload from a local file.
        const std::function<ProgressRef(SimpleCompletionHandler)> operations[] = {
            [&](SimpleCompletionHandler done) { return p->moveItem("a.txt", "b.txt", false, done); },
            [&](SimpleCompletionHandler done) { return p->copyItem("a.txt", "b.txt", false, done); },
            [&](SimpleCompletionHandler done) {
                return p->writeContents("b.txt", Data{'n', 'e', 'w'}, false, false, done);
            },
            [&](SimpleCompletionHandler done) { return p->copyItem(upload, "b.txt", false, done); },
        };
        // Every operation must fail when the look at the destination fails.
        for (const auto& operation : operations) EXPECT_TRUE(run(operation));
        const auto commands = server.commands();
        std::string seen;
        for (const auto& command : commands) seen += command + "; ";
        // None of the replacing commands may have gone out, in any case.
        for (const char* replacing : {"RNFR", "RNTO", "SITE CPFR", "SITE CPTO", "STOR"})
            EXPECT_FALSE(sent(commands, replacing)) << replacing << " went out: " << seen;
    }
    std::filesystem::remove_all(local);
}

// A server that lists with LIST may leave the destination out of its parent's listing (vsftpd hides
// dot files unless told otherwise; a line may not parse): the item itself is asked about, and only
// "550" to both questions lets a replacing command go out.
// A LIST leaves out what it does not show (vsftpd hides dot files by default, a line may not
// parse): such an item is asked about itself, both before an operation counts its destination as
// free and when its attributes are asked for.
TEST(FTPProviderScript, AnItemMissingFromAListingIsAskedAboutItself) {
    // The expected result of asking for the attributes of ".b".
    enum class Seen { file, folder, missing, failure };
    struct Case {
        const char* name;
        const char* listing;  // the parent's listing
        const char* size;     // the answer to SIZE of the destination; nullptr: none at all
        const char* cwd;      // the answer to CWD into it
        bool replaces;
        Seen attributes;
    };
    // SIZE answered with 213 means a file. SIZE refused with 550 and CWD answered with 250 means a
    // folder. 550 to both means nothing is there. Anything else means a failure, not a missing
    // item: a 421, no SIZE answer at all, or a 530 to CWD. A 502 to SIZE with 550 to CWD still
    // counts as missing.
    const Case cases[] = {
        {"a hidden file", "-rw-r--r-- 1 o g 1 Jan 1 2020 a.txt\r\n", "213 3\r\n", "550 Not a folder.\r\n", false, Seen::file},
        {"a hidden folder", "-rw-r--r-- 1 o g 1 Jan 1 2020 a.txt\r\n", "550 Not a plain file.\r\n", "250 Changed.\r\n", false, Seen::folder},
        {"a line that does not parse", "what is this\r\n", "213 3\r\n", "550 Not a folder.\r\n", false, Seen::file},
        {"a busy server", "-rw-r--r-- 1 o g 1 Jan 1 2020 a.txt\r\n", "421 Too many connections.\r\n", "550 No.\r\n", false, Seen::failure},
        {"no answer to SIZE", "-rw-r--r-- 1 o g 1 Jan 1 2020 a.txt\r\n", nullptr, "550 No.\r\n", false, Seen::failure},
        {"a refused folder check", "-rw-r--r-- 1 o g 1 Jan 1 2020 a.txt\r\n", "550 No.\r\n", "530 Not logged in.\r\n", false, Seen::failure},
        {"nothing there", "-rw-r--r-- 1 o g 1 Jan 1 2020 a.txt\r\n", "550 No such file.\r\n", "550 No such folder.\r\n", true, Seen::missing},
        {"nothing there, no SIZE", "what is this\r\n", "502 Command not implemented.\r\n", "550 No such folder.\r\n", true, Seen::missing},
    };
    const auto local = std::filesystem::temp_directory_path() / ("ostrane-ftp-listed-" + std::to_string(::getpid()));
    std::filesystem::create_directories(local);
    std::ofstream(local / "up.txt") << "up";
    const URL upload = URL::fileURLWithPath((local / "up.txt").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&c](ScriptedServer& s, const std::string& command) {
            login(s, command);
            if (command == "LIST /") {
                ASSERT_TRUE(s.data().accept());
                s.reply("150 listing\r\n");
                s.data().send(c.listing);
                s.data().closeConnection();
                s.reply("226 done\r\n");
            }
            if (command == "CWD /") s.reply("250 Changed.\r\n");
            // With no answer to SIZE, the look ends only at the 2-second request time-out.
            if (command == "SIZE /.b" && c.size) s.reply(c.size);
            // MDTM's stamp, with its ".250" fraction dropped, is expected to give 1577934245
            // seconds.
            if (command == "MDTM /.b") s.reply("213 20200102030405.250\r\n");
            if (command == "CWD /.b") s.reply(c.cwd);
            acceptReplacements(s, command);
        });
        auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 2);
        p->setSupportsRFC3659(false);

        auto attributes = std::make_shared<std::promise<std::pair<FileObjectRef, ErrorRef>>>();
        auto found = attributes->get_future();
        // ".b" is never in the parent's listing, so it has to be asked about by its own path.
        p->attributesOfItem(".b", [attributes](FileObjectRef f, ErrorRef e) { attributes->set_value({f, e}); });
        const auto [file, error] = waitFor(found);
        switch (c.attributes) {
            case Seen::file:
                ASSERT_TRUE(file);
                EXPECT_FALSE(file->isDirectory());
                EXPECT_EQ(file->name(), ".b");
                EXPECT_EQ(file->path(), "/.b");
                // The size comes from SIZE's "213 3" answer, not from a listing.
                EXPECT_EQ(file->size(), 3);
                ASSERT_TRUE(file->modifiedDate());
                EXPECT_EQ(file->modifiedDate()->timeIntervalSince1970(), 1577934245);
                break;
            case Seen::folder:
                ASSERT_TRUE(file);
                EXPECT_TRUE(file->isDirectory());
                EXPECT_EQ(file->path(), "/.b");
                break;
            case Seen::missing:
                EXPECT_FALSE(file);
                EXPECT_TRUE(isURLError(error, URLError::fileDoesNotExist));
                break;
            case Seen::failure:
                EXPECT_FALSE(file);
                EXPECT_TRUE(error);
                // A failed look must not be reported as a missing file.
                EXPECT_FALSE(isURLError(error, URLError::fileDoesNotExist));
                break;
        }

        const std::function<ProgressRef(SimpleCompletionHandler)> operations[] = {
            [&](SimpleCompletionHandler done) { return p->moveItem("a.txt", ".b", false, done); },
            [&](SimpleCompletionHandler done) { return p->writeContents(".b", Data{'n', 'e', 'w'}, false, false, done); },
            [&](SimpleCompletionHandler done) { return p->copyItem(upload, ".b", false, done); },
        };
        for (const auto& operation : operations) {
            const ErrorRef error = run(operation);
            // Only the cases where nothing is there may succeed.
            EXPECT_EQ(error == nullptr, c.replaces) << (error ? error->localizedDescription() : "");
        }
        const auto commands = server.commands();
        std::string seen;
        for (const auto& command : commands) seen += command + "; ";
        // RNTO and STOR go out exactly in the cases where nothing is there.
        for (const char* replacing : {"RNTO", "STOR"}) EXPECT_EQ(sent(commands, replacing), c.replaces) << replacing << ": " << seen;
    }
    std::filesystem::remove_all(local);
}

// A removal reaches no further than the tree it was asked for: a link to a folder that a server
// lists as a folder (pyftpdlib's MLSD follows links) is deleted as a link, never entered.
TEST(FTPProviderScript, ARemovalDeletesALinkToAFolderAndNothingBehindIt) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c == "PASV") s.reply(s.passiveReply());
        auto listing = [&s](const std::string& lines) {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 listing\r\n");
            s.data().send(lines);
            s.data().closeConnection();
            s.reply("226 done\r\n");
        };
        // "link" is listed as a folder. DELE of "/tree/link" succeeds, while DELE of the real
        // folders gets 550 and the folders are emptied instead.
        if (c == "MLSD /tree") listing("type=dir; link\r\ntype=file;size=1; f.txt\r\ntype=dir; sub\r\n");
        if (c == "MLSD /tree/sub") listing("type=file;size=1; g.txt\r\n");
        // What the link leads to, outside the tree.
        if (c == "MLSD /tree/link") listing("type=file;size=1; precious.txt\r\n");
        if (c == "DELE /tree" || c == "DELE /tree/sub") s.reply("550 Is a directory.\r\n");
        // SITE RMDIR of the whole tree is refused, so the tree has to be removed item by item.
        if (c == "SITE RMDIR /tree") s.reply("500 Unknown SITE command.\r\n");
        if (c == "DELE /tree/link" || c == "DELE /tree/f.txt" || c == "DELE /tree/sub/g.txt" ||
            c == "DELE /tree/link/precious.txt")
            s.reply("250 Deleted.\r\n");
        if (c == "RMD /tree/sub" || c == "RMD /tree" || c == "RMD /tree/link") s.reply("250 Removed.\r\n");
    });
    auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 30);
    EXPECT_FALSE(run([&](SimpleCompletionHandler done) { return p->removeItem("tree", done); }));
    const auto commands = without(server.commands(), {"USER", "PASS", "PASV", "QUIT"});
    std::string seen;
    for (const auto& c : commands) seen += c + "; ";
    // No command may reach below the link.
    for (const auto& c : commands) EXPECT_EQ(c.find("/tree/link/"), std::string::npos) << seen;
    EXPECT_FALSE(sent(commands, "MLSD /tree/link")) << seen;
    EXPECT_TRUE(sent(commands, "DELE /tree/link")) << seen;
    EXPECT_TRUE(sent(commands, "DELE /tree/sub/g.txt")) << seen;
    // What a folder held goes before the folder.
    const auto at = [&](const std::string& c) { return std::find(commands.begin(), commands.end(), c) - commands.begin(); };
    EXPECT_LT(at("DELE /tree/sub/g.txt"), at("RMD /tree/sub")) << seen;
    EXPECT_LT(at("RMD /tree/sub"), at("RMD /tree")) << seen;
    // The tree's own folder is the last thing removed.
    EXPECT_EQ(commands.back(), "RMD /tree") << seen;
}

// A queue item that throws takes no completion with it: without a temporary folder the copy through
// a local file completes once, with an error.
TEST(FTPProviderScript, TheCopyFallBackCompletesWhenThereIsNoTemporaryFolder) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c.rfind("SITE CPFR ", 0) == 0) s.reply("500 Unknown SITE command.\r\n");
        if (c == "MLST /b.bin") s.reply("550 No such file.\r\n");
        if (c == "MLST /a.bin") s.reply("250-Listing\r\n type=file;size=5; a.bin\r\n250 End.\r\n");
    });
    // A plain file is placed where TMPDIR will point, so no temporary folder can be made there.
    const auto notAFolder = std::filesystem::temp_directory_path() / ("ostrane-not-a-folder-" + std::to_string(::getpid()));
    std::ofstream(notAFolder) << "a file";
    const char* previous = std::getenv("TMPDIR");
    // The old TMPDIR is kept so it can be restored before any assertion can stop the test.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", notAFolder.c_str(), 1);
    auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 30);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto f = promise->get_future();
    ASSERT_TRUE(p->copyItem("a.bin", "b.bin", false, [calls, promise](ErrorRef e) {
        if (calls->fetch_add(1) == 0) promise->set_value(e);
    }));
    // Half the hang limit: a copy that never completes fails here instead of hanging the run.
    const bool completed = ostrane_test::becomesReady(f, ostrane_test::hangLimit / 2);
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove(notAFolder);
    ASSERT_TRUE(completed) << "the copy never completed";
    EXPECT_TRUE(f.get());
    // No STOR may follow a local file that was never made.
    EXPECT_FALSE(sent(server.commands(), "STOR")) << "nothing is stored from a file that was never made";
    // The failed copy is expected to complete exactly once.
    EXPECT_EQ(calls->load(), 1);
}

// Cancelled while its file comes down, the copy through a local file ends once, cancelled, and
// stores nothing.
TEST(FTPProviderScript, ACopyThroughALocalFileCancelledDuringItsDownloadStoresNothing) {
    auto retrieving = std::make_shared<std::promise<void>>();
    auto started = retrieving->get_future();
    ScriptedServer server([retrieving](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c.rfind("SITE CPFR ", 0) == 0) s.reply("500 Unknown SITE command.\r\n");
        if (c == "MLST /b.bin") s.reply("550 No such file.\r\n");
        if (c == "MLST /a.bin") s.reply("250-Listing\r\n type=file;size=5; a.bin\r\n250 End.\r\n");
        if (c == "TYPE I") s.reply("200 binary\r\n");
        if (c.rfind("SIZE ", 0) == 0) s.reply("213 5\r\n");
        if (c == "PASV") s.reply(s.passiveReply());
        if (c.rfind("RETR ", 0) == 0) {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 here\r\n");
            // Part of the file, and then nothing until the client gives up.
            s.data().send("he");
            // The promise is set when RETR has begun, which tells the test the download is under
            // way.
            retrieving->set_value();
        }
    });
    auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 30);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto f = promise->get_future();
    auto progress = p->copyItem("a.bin", "b.bin", false, [calls, promise](ErrorRef e) {
        if (calls->fetch_add(1) == 0) promise->set_value(e);
    });
    ASSERT_TRUE(progress);
    // The cancel is given only after the download has started, so it lands during the download.
    ASSERT_TRUE(ostrane_test::becomesReady(started)) << "the download never started";
    progress->cancel();
    EXPECT_TRUE(waitFor(f));
    // The quiet period leaves time for a late second completion or a stray STOR to show up.
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    EXPECT_EQ(calls->load(), 1);
    EXPECT_FALSE(sent(server.commands(), "STOR")) << "a cancelled copy stored its file";
}

// A refusal on the control connection while a piece is in the caller's hands: the transfer ends
// once, with the refusal, only after that piece has been handed on, and no piece follows the end.
TEST(FTPProviderScript, ARefusalWhileAPieceIsInHandEndsTheTransferAfterThatPiece) {
    // Each refusal, 451 and 426, runs through the whole test.
    for (const std::string refusal : {"451 Local error in processing.", "426 Connection closed; transfer aborted."}) {
        SCOPED_TRACE(refusal);
        // The server holds at goOn until the first piece is in the handler. refused opens once the
        // refusal has been written.
        auto goOn = std::make_shared<ostrane_test::Gate>();
        auto refused = std::make_shared<ostrane_test::Gate>();
        ostrane_test::GateOpener letGo(goOn);
        ScriptedServer server([goOn, refused, refusal](ScriptedServer& s, const std::string& c) {
            answerUpToTheTransfer(s, c);
            if (c.rfind("RETR ", 0) == 0) {
                ASSERT_TRUE(s.data().accept());
                s.reply("150 here\r\n");
                s.data().send("first piece");
                // The server goes on only when the handler holds the first piece.
                ASSERT_TRUE(goOn->pass());
                // More arrives while the first piece is in hand, and then the refusal.
                s.data().send("second piece");
                s.data().flush();
                s.reply(refusal + "\r\n");
                refused->open();
            }
        });
        auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 30);
        auto completions = std::make_shared<std::atomic<int>>(0);
        auto endedDuringThePiece = std::make_shared<std::atomic<bool>>(false);
        auto pieceAfterTheEnd = std::make_shared<std::atomic<bool>>(false);
        auto pieces = std::make_shared<std::atomic<int>>(0);
        auto handed = std::make_shared<ostrane_test::Gate>();
        auto promise = std::make_shared<std::promise<ErrorRef>>();
        auto f = promise->get_future();
        auto progress = p->contents(
            "a.bin", 0, -1, nullptr,
            [=](int64_t, const platform::Data&) {
                // Any piece handed on after a completion is recorded as a failure.
                if (completions->load() > 0) *pieceAfterTheEnd = true;
                // Only the first piece does the checks; later pieces return at once.
                if (pieces->fetch_add(1) > 0) return;
                ostrane_test::GateOpener done(handed);
                goOn->open();
                // The handler waits until the refusal has been written. If that gate never opens,
                // it returns.
                if (!refused->pass()) return;
                // The refusal is on its way in: the end must wait for this piece.
                ostrane_test::waitUntil([&] { return completions->load() > 0; }, ostrane_test::quietPeriod);
                if (completions->load() > 0) *endedDuringThePiece = true;
            },
            [completions, promise](ErrorRef e) {
                if (completions->fetch_add(1) == 0) promise->set_value(e);
            });
        ASSERT_TRUE(progress);
        const ErrorRef error = waitFor(f);
        ASSERT_TRUE(handed->pass()) << "the first piece never came";
        // The error's reply code must match the refusal's first three digits.
        EXPECT_EQ(ostrane_test::replyCodeOf(error), std::stoi(refusal.substr(0, 3))) << (error ? error->localizedDescription() : "no error");
        EXPECT_FALSE(*endedDuringThePiece) << "the transfer ended while a piece was in the caller's hands";
        std::this_thread::sleep_for(ostrane_test::quietPeriod);
        EXPECT_FALSE(*pieceAfterTheEnd) << "a piece came after the end";
        EXPECT_EQ(completions->load(), 1);
        // After the refusal, the progress is expected to read as cancelled.
        EXPECT_TRUE(progress->isCancelled());
    }
}

// Every transfer that a server refuses while its pieces still pour in ends once with the refusal
// and leaves nothing: no file at a download's destination, no temporary beside it, nothing stored
// by a copy. The threads that write the pieces and the one that reads the refusal never meet on
// the same file or buffer (run under AddressSanitizer and ThreadSanitizer).
TEST(FTPProviderScript, ATransferRefusedWhilePiecesPourInLeavesNothing) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) { ostrane_test::refuseWhilePouring(s, c, 16); });
    auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 30);
    const auto local = std::filesystem::temp_directory_path() / ("ostrane-ftp-refused-" + std::to_string(::getpid()));
    // The folder starts empty, so any file left in it was left by the transfer.
    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local);
    const URL destination = URL::fileURLWithPath((local / "down.bin").string());
    struct Case {
        const char* name;
        std::function<ProgressRef(SimpleCompletionHandler)> operation;
    };
    // Each case is a transfer whose download is refused while data pours in: to a local file,
    // through a local file, into memory, and as a stream.
    const Case cases[] = {
        {"download", [&](SimpleCompletionHandler done) { return p->copyItem("a.bin", destination, done); }},
        {"copy through a local file", [&](SimpleCompletionHandler done) { return p->copyItem("a.bin", "b.bin", false, done); }},
        {"read into memory",
         [&](SimpleCompletionHandler done) {
             return p->contents("a.bin", 0, -1, [done](std::optional<platform::Data> data, ErrorRef e) {
                 // A refused read into memory gives no data, only the error.
                 EXPECT_FALSE(data);
                 done(e);
             });
         }},
        {"streamed read", [&](SimpleCompletionHandler done) { return p->contents("a.bin", 0, -1, nullptr, [](int64_t, const platform::Data&) {}, done); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three rounds run on the same provider and server, so a refusal must also leave things in
        // order for the next transfer.
        for (int round = 0; round < 3; ++round) {
            auto calls = std::make_shared<std::atomic<int>>(0);
            auto promise = std::make_shared<std::promise<ErrorRef>>();
            auto f = promise->get_future();
            ASSERT_TRUE(c.operation([calls, promise](ErrorRef e) {
                if (calls->fetch_add(1) == 0) promise->set_value(e);
            }));
            const ErrorRef error = waitFor(f);
            EXPECT_EQ(ostrane_test::replyCodeOf(error), 451) << (error ? error->localizedDescription() : "no error");
            // Neither the destination nor a temporary file may be left in the folder.
            EXPECT_TRUE(std::filesystem::is_empty(local)) << "the failed download left a file";
            EXPECT_FALSE(sent(server.commands(), "STOR")) << "the copy stored a file it never had whole";
            EXPECT_EQ(calls->load(), 1);
        }
    }
    std::filesystem::remove_all(local);
}

// However the refusal meets the data (in one read with the preliminary reply, before the data
// connection is taken, after it ended, while pieces still pour in or none ever come), a refused
// download ends with the refusal, once, and leaves nothing.
TEST(FTPProviderScript, ARefusedDownloadEndsWithTheRefusalHoweverItMeetsTheData) {
    // Pieces until the client lets the connection go.
    const auto pour = [](ScriptedServer& s) {
        // Up to 2000 blocks of 64 KiB, about 125 MiB. A send that throws because the client let go
        // simply ends the pour.
        const std::string block(64 * 1024, 'x');
        try {
            for (int i = 0; i < 2000; ++i) s.data().send(block);
        } catch (const std::exception&) {
        }
    };
    const std::string refusal = "451 Local error in processing.\r\n";
    struct Case {
        const char* name;
        std::function<void(ScriptedServer&)> retrieve;
    };
    const Case cases[] = {
        {"preliminary reply and refusal in one write, pieces pouring",
         [&](ScriptedServer& s) {
             ASSERT_TRUE(s.data().accept());
             s.reply("150 here\r\n" + refusal);
             pour(s);
         }},
        // Once refused, the client may never take the data connection: the test may end first.
        {"refusal before the data connection is taken, pieces after",
         [&](ScriptedServer& s) {
             s.reply("150 here\r\n" + refusal);
             // accept may fail when the client never opens the data connection, so the pour runs
             // only if it succeeded.
             if (s.data().accept()) pour(s);
         }},
        {"refusal alone, the data connection never taken", [&](ScriptedServer& s) { s.reply(refusal); }},
        {"refusal alone, pieces pouring",
         [&](ScriptedServer& s) {
             ASSERT_TRUE(s.data().accept());
             s.reply(refusal);
             pour(s);
         }},
        {"data ended before the preliminary reply",
         [&](ScriptedServer& s) {
             ASSERT_TRUE(s.data().accept());
             s.data().send("some");
             s.data().closeConnection();
             // Here the data connection has already ended before the preliminary reply and the
             // refusal arrive together.
             s.reply("150 here\r\n" + refusal);
         }},
        {"data ended, then the refusal",
         [&](ScriptedServer& s) {
             ASSERT_TRUE(s.data().accept());
             s.reply("150 here\r\n");
             s.data().send("some");
             s.data().flush();
             s.data().closeConnection();
             s.reply(refusal);
         }},
        {"refusal, then the data ends",
         [&](ScriptedServer& s) {
             ASSERT_TRUE(s.data().accept());
             s.reply("150 here\r\n");
             s.data().send("some");
             s.data().flush();
             s.reply(refusal);
             s.data().closeConnection();
         }},
        {"refusal while the data connection stays open and silent",
         [&](ScriptedServer& s) {
             // The data connection stays open and silent, so only the refusal on the control
             // connection can end the download.
             ASSERT_TRUE(s.data().accept());
             s.reply("150 here\r\n");
             s.reply(refusal);
         }},
    };
    const auto local = std::filesystem::temp_directory_path() / ("ostrane-ftp-refusals-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](ScriptedServer& s, const std::string& command) {
            answerUpToTheTransfer(s, command);
            if (command.rfind("RETR ", 0) == 0) c.retrieve(s);
        });
        auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 30);
        // Each case starts from an empty folder.
        std::filesystem::remove_all(local);
        std::filesystem::create_directories(local);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto promise = std::make_shared<std::promise<ErrorRef>>();
        auto f = promise->get_future();
        ASSERT_TRUE(p->copyItem("a.bin", URL::fileURLWithPath((local / "down.bin").string()), [calls, promise](ErrorRef e) {
            if (calls->fetch_add(1) == 0) promise->set_value(e);
        }));
        const ErrorRef error = waitFor(f);
        // The download must end with the 451, whatever order the refusal and the data came in.
        EXPECT_EQ(ostrane_test::replyCodeOf(error), 451) << (error ? error->localizedDescription() : "no error");
        EXPECT_TRUE(std::filesystem::is_empty(local)) << "the refused download left a file";
        EXPECT_EQ(calls->load(), 1);
    }
    std::filesystem::remove_all(local);
}

// The copy through a local file looks at its destination again once the file is down: only the
// answer that nothing is there lets the upload go out without overwrite, judged as the first look
// judges it; a busy server or any other failure fails the copy.
TEST(FTPProviderScript, TheSecondLookAtACopysDestinationReplacesNothingOnAFailedAnswer) {
    struct Case {
        const char* name;
        bool rfc3659;
        const char* second;  // the second answer about the destination: MLST's, or SIZE's for LIST servers
        const char* cwd;     // CWD into the destination, for LIST servers
        bool stores;
    };
    const Case cases[] = {
        {"busy", true, "450 Requested file action not taken.\r\n", nullptr, false},
        {"local error", true, "451 Local error in processing.\r\n", nullptr, false},
        {"not logged in", true, "530 Please login first.\r\n", nullptr, false},
        {"a command it does not know", true, "502 Command not implemented.\r\n", nullptr, false},
        {"something came", true, "250-Listing\r\n type=file;size=3; b.bin\r\n250 End.\r\n", nullptr, false},
        {"still free", true, "550 No such file.\r\n", nullptr, true},
        {"busy, LIST server", false, "450 Requested file action not taken.\r\n", "550 No.\r\n", false},
        {"a file came, LIST server", false, "213 3\r\n", "550 No.\r\n", false},
        {"a folder came, LIST server", false, "550 Not a plain file.\r\n", "250 Changed.\r\n", false},
        {"a refused folder check, LIST server", false, "550 No.\r\n", "421 Too many connections.\r\n", false},
        {"still free, LIST server", false, "550 No such file.\r\n", "550 No such folder.\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters tell the first look from the second. The first answer about b.bin always
        // says it is free, and later answers use the case's reply.
        auto looks = std::make_shared<std::atomic<int>>(0);
        auto sizes = std::make_shared<std::atomic<int>>(0);
        auto cwds = std::make_shared<std::atomic<int>>(0);
        ScriptedServer server([&c, looks, sizes, cwds](ScriptedServer& s, const std::string& command) {
            login(s, command);
            if (command.rfind("SITE CPFR ", 0) == 0) s.reply("500 Unknown SITE command.\r\n");
            // The first look finds the destination free; the second gets the case's answer.
            if (command == "MLST /b.bin") s.reply(looks->fetch_add(1) == 0 ? "550 No such file.\r\n" : c.second);
            if (command == "MLST /a.bin") s.reply("250-Listing\r\n type=file;size=5; a.bin\r\n250 End.\r\n");
            if (command == "TYPE I") s.reply("200 binary\r\n");
            if (command == "SIZE /a.bin") s.reply("213 5\r\n");
            // For LIST servers the looks use SIZE and CWD. Both follow the same first-free, then
            // case-answer pattern.
            if (command == "SIZE /b.bin") s.reply(sizes->fetch_add(1) == 0 ? "550 No such file.\r\n" : c.second);
            if (command == "CWD /b.bin") s.reply(cwds->fetch_add(1) == 0 ? "550 No such folder.\r\n" : c.cwd);
            // MDTM is refused and adds nothing to the look.
            if (command == "MDTM /b.bin") s.reply("502 Command not implemented.\r\n");
            if (command == "PASV") s.reply(s.passiveReply());
            // The parent's listing shows only a.bin, so b.bin has to be asked about by its own
            // path.
            if (command == "LIST /") {
                ASSERT_TRUE(s.data().accept());
                s.reply("150 listing\r\n");
                s.data().send("-rw-r--r-- 1 o g 5 Jan 1 2020 a.bin\r\n");
                s.data().closeConnection();
                s.reply("226 done\r\n");
            }
            if (command == "RETR /a.bin") {
                ASSERT_TRUE(s.data().accept());
                s.reply("150 here\r\n");
                s.data().send("hello");
                s.data().closeConnection();
                s.reply("226 sent\r\n");
            }
            if (command.rfind("STOR ", 0) == 0) {
                ASSERT_TRUE(s.data().accept());
                s.reply("150 go on\r\n");
                s.data().receiveAll();
                s.data().closeConnection();
                s.reply("226 stored\r\n");
            }
        });
        auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 30);
        p->setSupportsRFC3659(c.rfc3659);
        const ErrorRef error = run([&](SimpleCompletionHandler done) { return p->copyItem("a.bin", "b.bin", false, done); });
        const auto commands = server.commands();
        std::string seen;
        for (const auto& command : commands) seen += command + "; ";
        // The download always happens; only the second look decides the upload.
        EXPECT_TRUE(sent(commands, "RETR /a.bin")) << seen;
        // STOR goes out only when the second look still finds nothing there.
        EXPECT_EQ(sent(commands, "STOR"), c.stores) << seen;
        // The copy succeeds exactly when it stored its file.
        EXPECT_EQ(error == nullptr, c.stores) << (error ? error->localizedDescription() : "");
    }
}

// A caller's piece handler that throws ends the streamed read once, with an error, instead of
// leaving it waiting for pieces nobody reads.
TEST(FTPProviderScript, APieceHandlerThatThrowsEndsTheReadWithAnError) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        answerUpToTheTransfer(s, c);
        if (c.rfind("RETR ", 0) == 0) {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 here\r\n");
            // The first piece, then nothing until the client lets the connection go.
            s.data().send("first piece");
            // receiveAll holds the data connection open until the client lets it go.
            s.data().receiveAll();
            s.data().closeConnection();
        }
    });
    // A long request time-out: only the thrown handler may end the read.
    auto p = providerAt("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 600);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<ErrorRef>>();
    auto f = promise->get_future();
    ASSERT_TRUE(p->contents("a.bin", 0, -1, nullptr,
                            [](int64_t, const platform::Data&) { throw std::runtime_error("the caller gives up"); },
                            [calls, promise](ErrorRef e) {
                                if (calls->fetch_add(1) == 0) promise->set_value(e);
                            }));
    // The thrown handler makes the read end with an error.
    EXPECT_TRUE(waitFor(f));
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    // One completion only, even after the quiet period.
    EXPECT_EQ(calls->load(), 1);
}

// A listing is split into lines at CR LF, at LF and at CR alone, however a server ends its lines.
TEST(FTPProviderScript, ListingLinesEndAsServersEndThem) {
    struct Case {
        const char* what;
        std::string listing;
    };
    // Two Unix lines of sizes 1 and 2; the cases below only change how they are ended.
    const std::string a = "-rw-r--r-- 1 o g 1 Jan 1 2020 a.txt", b = "-rw-r--r-- 1 o g 2 Jan 1 2020 b.txt";
    const std::vector<Case> cases = {
        {"CR LF", a + "\r\n" + b + "\r\n"},
        {"LF", a + "\n" + b + "\n"},
        {"CR alone", a + "\r" + b + "\r"},
        {"CR alone, no final line end", a + "\r" + b},
        {"mixed, with blank lines", a + "\r\r\n\n" + b + "\n\r"},
    };
    // The test thread sets the listing and the server thread reads it, so both go through the
    // mutex.
    auto listing = std::make_shared<std::string>();
    auto guard = std::make_shared<std::mutex>();
    ScriptedServer server([listing, guard](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c == "PASV") s.reply(s.passiveReply());
        if (c.rfind("LIST ", 0) == 0) {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 listing\r\n");
            std::lock_guard lock(*guard);
            s.data().send(*listing);
            s.data().closeConnection();
            s.reply("226 done\r\n");
        }
    });
    auto p = providerOn(server.port());
    // Machine listings are off, so contentsOfDirectory sends LIST.
    p->setSupportsRFC3659(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(*guard);
            *listing = c.listing;
        }
        auto promise = std::make_shared<std::promise<std::pair<std::vector<FileObjectRef>, ErrorRef>>>();
        auto f = promise->get_future();
        p->contentsOfDirectory("/", [promise](std::vector<FileObjectRef> files, ErrorRef e) { promise->set_value({files, e}); });
        const auto [files, error] = waitFor(f);
        // Blank lines from mixed endings give no entries and no error.
        ASSERT_FALSE(error) << error->localizedDescription();
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0]->name(), "a.txt");
        EXPECT_EQ(files[0]->size(), 1);
        EXPECT_EQ(files[1]->name(), "b.txt");
        EXPECT_EQ(files[1]->path(), "/b.txt");
    }
}

// Without machine listings, LIST of a file lists the file: the path is no folder, and the listing
// says so instead of showing the file inside itself. A folder holding one file of its own name
// still lists it.
TEST(FTPProviderScript, ListingAFileWithoutMachineListingsIsNotADirectory) {
    ScriptedServer server([](ScriptedServer& s, const std::string& c) {
        login(s, c);
        if (c == "PASV") s.reply(s.passiveReply());
        // The listings answered: a file by its name, a folder that holds a file of its own name,
        // and a file listed by its full path.
        if (c == "LIST /pub/a.txt" || c == "LIST /pub/same" || c == "LIST /pub/full.txt") {
            ASSERT_TRUE(s.data().accept());
            s.reply("150 listing\r\n");
            if (c == "LIST /pub/a.txt") s.data().send("-rw-r--r-- 1 o g 5 Jan 1 2020 a.txt\r\n");
            if (c == "LIST /pub/same") s.data().send("-rw-r--r-- 1 o g 5 Jan 1 2020 same\r\n");
            if (c == "LIST /pub/full.txt") s.data().send("-rw-r--r-- 1 o g 5 Jan 1 2020 /pub/full.txt\r\n");
            s.data().closeConnection();
            s.reply("226 done\r\n");
        }
        // CWD is refused for the two files, which marks those paths as not folders.
        if (c == "CWD /pub/a.txt" || c == "CWD /pub/full.txt") s.reply("550 Failed to change directory.\r\n");
        // CWD into "/pub/same" succeeds, so it is a folder, and its one entry is a file inside it.
        if (c == "CWD /pub/same") s.reply("250 Directory successfully changed.\r\n");
    });
    auto p = providerOn(server.port());
    p->setSupportsRFC3659(false);
    const auto list = [&](const std::string& path) {
        auto promise = std::make_shared<std::promise<std::pair<std::vector<FileObjectRef>, ErrorRef>>>();
        auto f = promise->get_future();
        p->contentsOfDirectory(path, [promise](std::vector<FileObjectRef> files, ErrorRef e) { promise->set_value({files, e}); });
        return waitFor(f);
    };
    // The file is given once by an absolute path and once by a relative one.
    for (const std::string path : {"/a.txt", "full.txt"}) {
        SCOPED_TRACE(path);
        const auto [files, error] = list(path);
        EXPECT_TRUE(files.empty());
        ASSERT_TRUE(error);
        // Listing a file fails with fileReadNoSuchFile, and its underlying error reads "Not a
        // directory".
        EXPECT_TRUE(error->is(platform::NSCocoaErrorDomain, platform::CocoaError::fileReadNoSuchFile)) << error->localizedDescription();
        ASSERT_TRUE(error->underlyingError());
        EXPECT_EQ(error->underlyingError()->localizedDescription(), "Not a directory");
    }
    const auto [files, error] = list("/same");
    EXPECT_FALSE(error);
    ASSERT_EQ(files.size(), 1u);
    // The entry of the folder "same" sits inside it, at "/same/same".
    EXPECT_EQ(files[0]->path(), "/same/same");
}
