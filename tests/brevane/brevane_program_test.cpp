// test-labels: brevane
// Drives the real brevane program through its standard input with the frames a browser sends, with a
// fake xdg-open on PATH; what it writes to standard error is kept to be read.
#include "support/TempFolder.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "brevane/NativeMessaging.hpp"
#include "platform/data/JSON.hpp"

extern char** environ;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the helper: the frames go in from a thread of their own while the answers are read,
// so neither side waits on a full pipe.
class Session {
public:
    struct Outcome {
        std::vector<json> messages;
        std::vector<std::size_t> sizes;  // of each message, in bytes as written
        std::string errors;  // its standard error
        int status = -1;
    };

    explicit Session(fs::path fakeBin = {}) : fakeBin_(std::move(fakeBin)) {}

    /// Sets (or with an empty value leaves out) one variable of the helper's environment.
    Session& env(std::string name, std::string value) {
        env_.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    /// Sends `frames`, waits until `beforeClosing` holds (if given), ends the input and reads every
    /// answer until the helper exits.
    Outcome run(const std::vector<std::string>& frames, std::function<bool()> beforeClosing = {}) {
        signal(SIGPIPE, SIG_IGN);
        start();
        std::thread writer([&] {
            for (const auto& frame : frames) {
                if (!Brevane::writeNativeMessage(input_, frame)) break;
            }
            if (beforeClosing) ostrane_test::waitUntil(beforeClosing);
            close(input_);
        });
        Outcome outcome;
        readAll(outcome);
        writer.join();
        close(output_);
        waitpid(pid_, &outcome.status, 0);
        outcome.errors = errors();
        return outcome;
    }

    std::string errors() const { return contentsOf(folder_.path / "stderr"); }

private:
    void start() {
        const fs::path binary = fs::path(OSTRANE_BINARY_DIR) / "brevane";
        ASSERT_TRUE(fs::exists(binary)) << binary;
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string errorsPath = (folder_.path / "stderr").string();
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);

        auto overridden = [this](const char* entry) {
            if (std::strncmp(entry, "PATH=", 5) == 0 || std::strncmp(entry, "BREVANE_URL_OPENER=", 19) == 0) return true;
            for (const auto& [name, value] : env_) {
                if (std::strncmp(entry, (name + "=").c_str(), name.size() + 1) == 0) return true;
            }
            return false;
        };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (!overridden(*e)) env.emplace_back(*e);
        }
        const char* path = std::getenv("PATH");
        env.push_back("PATH=" + (fakeBin_.empty() ? "" : fakeBin_.string() + ":") + (path ? path : "/usr/bin:/bin"));
        for (const auto& [name, value] : env_) {
            if (!value.empty()) env.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = binary.string();
        // Browsers pass arguments of their own; the helper ignores them.
        std::string origin = "chrome-extension://abcdef/";
        char* argv[] = {program.data(), origin.data(), nullptr};

        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }

    void readAll(Outcome& outcome) {
        std::string text;
        while (true) {
            pollfd pfd{output_, POLLIN, 0};
            // Bounded: the helper must exit after the end of its input.
            if (poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(ostrane_test::hangLimit).count())) <= 0) break;
            if (Brevane::readNativeMessage(output_, text) != Brevane::FrameResult::message) break;
            outcome.messages.push_back(json::parse(text));
            outcome.sizes.push_back(text.size());
        }
    }

    fs::path fakeBin_;
    std::vector<std::pair<std::string, std::string>> env_;
    testsupport::TempFolder folder_{"brevane-test"};
    pid_t pid_ = -1;
    int input_ = -1;   // its standard input
    int output_ = -1;  // its standard output
};

bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

json toolbarValidation(const json& id) { return {{"call", "validateToolbarItem"}, {"window", json::object()}, {"id", id}}; }
json toolbarAnswer(const json& id) {
    return {{"reply", "validateToolbarItem"}, {"id", id}, {"enabled", true}, {"badgeText", ""}};
}

}  // namespace

// A stand-in for the desktop's opener that notes each URL it is given, one a line.
struct Opener {
    testsupport::TempFolder folder{"brevane-opener"};
    fs::path opened = folder.path / "opened";

    explicit Opener(const std::string& name = "xdg-open", const std::string& then = "") {
        std::ofstream script(folder.path / name);
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n" << then;
        script.close();
        fs::permissions(folder.path / name, fs::perms::owner_all);
    }
    std::string program(const std::string& name = "xdg-open") const { return (folder.path / name).string(); }

    /// The first URL opened; waits for it, since the opener runs detached.
    std::string first() const {
        std::string line;
        ostrane_test::waitUntil([&] {
            std::ifstream in(opened);
            return std::getline(in, line) && !line.empty();
        });
        return line;
    }
};

TEST(BrevaneProgram, CarriesCallsAndOpensHandOffURL) {
    Opener opener;
    const json page = {{"id", 7}, {"url", "https://v.example/watch"}, {"title", "V"}};
    const std::vector<json> calls = {
        {{"call", "messageReceived"}, {"name", "safari_page_resource"}, {"page", page},
         {"userInfo", {{"resource", {{"url", "https://v.example/a b.mp4"}, {"title", "Ü"}}}}}},
        {{"call", "validateContextMenuItem"}, {"id", "q1"}, {"command", "calvora_playlist"}, {"page", page}},
        {{"call", "contextMenuItemSelected"}, {"command", "calvora_playlist"}, {"page", page}},
        {{"call", "validateToolbarItem"}, {"id", "q2"}, {"window", json::object()}},
        {{"call", "toolbarItemClicked"}, {"window", {{"activeTab", {{"activePage", page}}}}}},
    };
    std::vector<std::string> frames;
    for (const auto& call : calls) frames.push_back(call.dump());
    // Not JSON: ignored, the helper goes on.
    frames.push_back("{not json");

    const auto outcome = Session(opener.folder.path).run(frames);
    EXPECT_TRUE(exitedCleanly(outcome.status)) << outcome.status;

    const std::vector<json> expected = {
        {{"reply", "validateContextMenuItem"}, {"id", "q1"}, {"shouldHide", false}, {"text", nullptr}},
        toolbarAnswer("q2"),
        {{"dispatch", "calvora_command"}, {"page", 7}, {"userInfo", {{"command", "prepare"}}}},
        {{"dispatch", "calvora_open"}, {"page", 7}},
    };
    EXPECT_EQ(outcome.messages, expected);
    EXPECT_EQ(opener.first(),
              "dovavoziri:%7B%22command%22:%22addtoplaylist%22,%22title%22:%22%C3%9C%22,"
              "%22url%22:%22https:%5C/%5C/v.example%5C/a%20b.mp4%22%7D");
}

TEST(BrevaneProgram, RefusesAnOverDeepMessageAndGoesOnWithTheNext) {
    // Arrays nested `levels` deep inside the message object, which is one level of its own.
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::size_t bound = platform::JSON::maxDepth;
    const std::string million = nested(1'000'000);  // a 2 MB frame
    const std::vector<std::string> frames = {
        R"({"call":"messageReceived","name":"safari_page_resource","userInfo":{"resource":)" + million + "}}",
        R"({"call":"validateToolbarItem","window":{},"id":)" + million + "}",
        R"({"call":"validateToolbarItem","window":{},"id":)" + nested(bound) + "}",
        R"({"call":"validateToolbarItem","window":{},"id":)" + nested(bound - 1) + "}",
        R"({"call":"validateToolbarItem","window":{},"id":"after"})",
    };
    const auto outcome = Session().run(frames);
    EXPECT_TRUE(exitedCleanly(outcome.status)) << "status " << outcome.status;

    // Only the messages within the bound are answered, in order.
    const std::vector<json> expected = {toolbarAnswer(json::parse(nested(bound - 1))), toolbarAnswer("after")};
    EXPECT_EQ(outcome.messages, expected);
}

// Browsers close the port on a message from the helper over 1 MiB, and everything after it is lost.
TEST(BrevaneProgram, NeverWritesAnAnswerOverTheBrowsersLimit) {
    const std::size_t limit = 1u << 20;
    const std::size_t overhead = toolbarAnswer("").dump().size();  // an answer less its id's text
    const std::string exact(limit - overhead, 'q');
    std::string wide;  // fewer characters than the limit, more bytes
    for (int i = 0; i < 600'000; ++i) wide += "\xC3\xA9";
    const std::vector<json> refused = {
        toolbarValidation(std::string(limit - overhead + 1, 'q')),
        toolbarValidation(wide),
        // The page message at once and the delayed one: both carry the page's id.
        {{"call", "toolbarItemClicked"},
         {"window", {{"activeTab", {{"activePage", {{"id", std::string(1'100'000, 'q')}}}}}}}},
    };
    std::vector<std::string> frames = {toolbarValidation(exact).dump()};
    for (const auto& call : refused) frames.push_back(call.dump());
    frames.push_back(toolbarValidation("after").dump());

    const auto outcome = Session().run(frames);
    EXPECT_TRUE(exitedCleanly(outcome.status)) << outcome.status;
    ASSERT_EQ(outcome.messages.size(), 2u);
    EXPECT_EQ(outcome.sizes[0], limit);
    EXPECT_TRUE(outcome.messages[0] == toolbarAnswer(exact));
    EXPECT_EQ(outcome.messages[1], toolbarAnswer("after"));
    // One line for each answer left out, none holding the message's text.
    EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 4) << outcome.errors;
    EXPECT_EQ(outcome.errors.find("qqqq"), std::string::npos);
    EXPECT_EQ(outcome.errors.find("\xC3\xA9\xC3\xA9"), std::string::npos);
}

// Firefox sends messages of any length: one over the helper's limit costs only itself.
TEST(BrevaneProgram, DropsAMessageOverTheLimitAndAnswersTheNext) {
    const std::size_t limit = Brevane::maxNativeMessageSize;
    // A page's resource, padded to `size` bytes.
    auto resource = [](std::size_t size) {
        const std::string head = R"({"call":"messageReceived","name":"safari_page_resource","userInfo":{"resource":{"url":"u","pad":")";
        const std::string tail = R"("}}})";
        return head + std::string(size - head.size() - tail.size(), 'p') + tail;
    };
    auto menuValidation = [](int id) {
        return json{{"call", "validateContextMenuItem"}, {"id", id}, {"command", "c"}}.dump();
    };
    auto menuAnswer = [](int id, bool shouldHide) {
        return json{{"reply", "validateContextMenuItem"}, {"id", id}, {"shouldHide", shouldHide}, {"text", nullptr}};
    };
    const std::vector<std::string> frames = {
        resource(limit + 1), menuValidation(1),
        resource(70'000'000), menuValidation(2),
        resource(limit), menuValidation(3),
    };

    const auto outcome = Session().run(frames);
    EXPECT_TRUE(exitedCleanly(outcome.status)) << outcome.status;
    // Only the message of exactly the limit was collected.
    const std::vector<json> expected = {menuAnswer(1, true), menuAnswer(2, true), menuAnswer(3, false)};
    EXPECT_EQ(outcome.messages, expected);
    EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 2) << outcome.errors;
    EXPECT_EQ(outcome.errors.find("pppp"), std::string::npos);
}

// Browsers pass on half of a surrogate pair (a page title cut inside an emoji) as an escape.
TEST(BrevaneProgram, ReadsAnUnpairedSurrogateAsTheReplacementCharacter) {
    const struct {
        const char* id;  // as JSON text
        json expected;
    } cases[] = {
        {R"("a\ud83db")", "a\uFFFD" "b"},
        {R"("\ude00")", "\uFFFD"},
        {R"("\ud83d")", "\uFFFD"},
        {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
        {R"("\uD83D\u0041")", "\uFFFD" "A"},
        {R"("\ud83d\\ude00")", "\uFFFD\\ude00"},
        {R"("\\ud83d")", "\\ud83d"},
        {R"({"\udc00k":["\ud800"]})", {{"\uFFFD" "k", {"\uFFFD"}}}},
        {R"("\ud83d\ude00")", "\U0001F600"},
    };
    std::vector<std::string> frames;
    std::vector<json> expected;
    for (const auto& c : cases) {
        frames.push_back(R"({"call":"validateToolbarItem","window":{},"id":)" + std::string(c.id) + "}");
        expected.push_back(toolbarAnswer(c.expected));
    }
    frames.push_back(
        R"({"call":"messageReceived","name":"safari_page_resource","userInfo":{"resource":{"url":"u","title":"cut \ud83d"}}})");
    frames.push_back(R"({"call":"contextMenuItemSelected","command":"c"})");

    Opener opener;
    const auto outcome = Session().env("BREVANE_URL_OPENER", opener.program()).run(frames);
    EXPECT_TRUE(exitedCleanly(outcome.status)) << outcome.status;
    EXPECT_EQ(outcome.messages, expected);
    EXPECT_EQ(opener.first(), "dovavoziri:%7B%22command%22:%22open%22,%22title%22:%22cut%20%EF%BF%BD%22,%22url%22:%22u%22%7D");
    EXPECT_EQ(outcome.errors, "");
}

// The user learns why nothing opened, without the resource's text.
TEST(BrevaneProgram, SaysWhenAHandOffIsNotOpened) {
    Opener failing("no-handler", "exit 3\n");  // what xdg-open does for a scheme nobody handles
    const struct {
        const char* what;
        std::string opener;
    } cases[] = {
        {"no opener", (failing.folder.path / "missing").string()},
        {"no handler for the scheme", failing.program("no-handler")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session session;
        session.env("BREVANE_URL_OPENER", c.opener);
        const auto outcome = session.run(
            {R"({"call":"messageReceived","name":"safari_page_resource","userInfo":{"resource":{"url":"https://v.example/secret"}}})",
             R"({"call":"contextMenuItemSelected","command":"c"})"},
            [&] { return !session.errors().empty(); });
        EXPECT_TRUE(exitedCleanly(outcome.status)) << outcome.status;
        EXPECT_NE(outcome.errors.find("brevane: "), std::string::npos) << outcome.errors;
        EXPECT_EQ(outcome.errors.find("v.example"), std::string::npos) << outcome.errors;
    }
}
