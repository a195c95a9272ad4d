#pragma once
// A scripted loopback FTP peer: greets every control connection, records each command line and
// answers it by a script; QUIT ends a connection, and the next one is taken. One data peer serves
// the script's passive connections. What goes wrong on the server's thread fails the test with
// its message when the server is dropped.
#include "fileprovider/ftp/LoopbackPeer.hpp"
#include "fileprovider/ftp/FileProviderFTPError.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrane_test {

class ScriptedServer {
public:
    using Script = std::function<void(ScriptedServer&, const std::string& command)>;

    explicit ScriptedServer(Script script, std::string greeting = "220 ready\r\n")
        : script_(std::move(script)), greeting_(std::move(greeting)), thread_("scripted FTP server", [this] { run(); }) {}
    ~ScriptedServer() {
        stop_ = true;
        control_.stop();
        data_.stop();
        thread_.join();
    }
    int port() const { return control_.port(); }
    void reply(const std::string& text) { control_.send(text); }
    /// Closes the control connection from this side, as a server that goes away does.
    void hangUp() { control_.closeConnection(); }
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    LoopbackPeer& data() { return data_; }
    /// The "227" reply that names the data peer.
    std::string passiveReply() const {
        const int p = data_.port();
        return "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256) + ").\r\n";
    }

private:
    void run() {
        // Each connection in turn, until the server is dropped.
        while (!stop_) {
            if (!control_.accept(std::chrono::milliseconds(100))) continue;
            control_.send(greeting_);
            serve();
        }
    }
    void serve() {
        std::string line;
        while (!stop_) {
            const std::string c = control_.receive(1);
            if (c.empty()) return;
            if (c != "\n") {
                line += c;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(line);
            }
            if (line == "QUIT") {
                control_.send("221 bye\r\n");
                control_.closeConnection();
                return;
            }
            script_(*this, line);
            line.clear();
        }
    }

    Script script_;
    std::string greeting_;
    LoopbackPeer control_;
    LoopbackPeer data_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> commands_;
    FixtureThread thread_;
};

/// What a server that refuses a download midway answers before the transfer itself: the login,
/// the copy fall-back's look at "a.bin" and a free "b.bin", "TYPE I", "SIZE" and "PASV".
inline void answerUpToTheTransfer(ScriptedServer& s, const std::string& c) {
    if (c.rfind("USER ", 0) == 0) s.reply("331 password\r\n");
    if (c.rfind("PASS ", 0) == 0) s.reply("230 in\r\n");
    if (c.rfind("SITE CPFR ", 0) == 0) s.reply("500 Unknown SITE command.\r\n");
    if (c == "MLST /b.bin") s.reply("550 No such file.\r\n");
    if (c == "MLST /a.bin") s.reply("250-Listing\r\n type=file;size=100000000; a.bin\r\n250 End.\r\n");
    if (c == "TYPE I") s.reply("200 binary\r\n");
    if (c.rfind("SIZE ", 0) == 0) s.reply("213 100000000\r\n");
    if (c == "PASV") s.reply(s.passiveReply());
}

/// The FTP reply code an error carries; 0 for an error of another kind.
inline int64_t replyCodeOf(const platform::ErrorRef& e) {
    const auto* ftp = dynamic_cast<const RiridOzizevud::FileProviderFTPError*>(e.get());
    return ftp ? ftp->replyCode() : 0;
}

/// A server that refuses the download (`451`) after `before` pieces of 256 KiB, while its pieces
/// keep pouring in until the client lets the data connection go.
inline void refuseWhilePouring(ScriptedServer& s, const std::string& c, int before) {
    answerUpToTheTransfer(s, c);
    if (c.rfind("RETR ", 0) != 0) return;
    ASSERT_TRUE(s.data().accept());
    s.reply("150 here\r\n");
    const std::string block(256 * 1024, 'x');
    for (int i = 0; i < before; ++i) s.data().send(block);
    s.reply("451 Local error in processing.\r\n");
    try {
        for (int i = 0; i < 400; ++i) s.data().send(block);
    } catch (const std::exception&) {
    }
    s.data().closeConnection();
}

}  // namespace ostrane_test
