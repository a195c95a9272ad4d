#pragma once
// The FTP servers of tests/servers/ftp.sh: pyftpdlib and vsftpd (plain, demanding explicit TLS, or
// speaking implicit TLS), each serving root() on its own loopback port with one test login; and
// plain pyftpdlib on the IPv6 loopback address (ftp-pyftpdlib-ipv6.sh).
#include "support/ServerScript.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrane_test {

class FTPTestServer : public ServerScript {
public:
    enum class Kind {
        pyftpdlib,
        vsftpd,
        pyftpdlibTLS,
        pyftpdlibImplicitTLS,
        pyftpdlibIPv6,
        vsftpdTLS,
        vsftpdImplicitTLS,
    };

    static constexpr const char* user = "ostraneftp";
    static constexpr const char* password = "Ostrane-Ftp-Test-1";

    /// With `samePortOnRestart`, a restart serves on the port of the first start (clients keep it).
    explicit FTPTestServer(Kind kind, bool samePortOnRestart = false)
        : ServerScript(script(kind), samePortOnRestart), kind_(kind) {
        // An existing root keeps the script from adding its sample content.
        std::filesystem::create_directories(root());
        std::filesystem::permissions(directory(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::others_exec |
                                                      std::filesystem::perms::group_exec);
    }

    Kind kind() const { return kind_; }
    bool tls() const {
        return kind_ == Kind::pyftpdlibTLS || kind_ == Kind::pyftpdlibImplicitTLS || kind_ == Kind::vsftpdTLS ||
               kind_ == Kind::vsftpdImplicitTLS;
    }
    /// The host of a record for this server: its scheme says which TLS it speaks.
    std::string recordHost() const {
        switch (kind_) {
        case Kind::pyftpdlibTLS:
        case Kind::vsftpdTLS: return "ftpes://127.0.0.1";
        case Kind::pyftpdlibImplicitTLS:
        case Kind::vsftpdImplicitTLS: return "ftps://127.0.0.1";
        case Kind::pyftpdlibIPv6: return "::1";
        default: return "127.0.0.1";
        }
    }
    std::string name() const { return name(kind_); }
    static std::string name(Kind kind) {
        switch (kind) {
        case Kind::pyftpdlib: return "pyftpdlib";
        case Kind::vsftpd: return "vsftpd";
        case Kind::pyftpdlibTLS: return "pyftpdlibTLS";
        case Kind::pyftpdlibImplicitTLS: return "pyftpdlibImplicitTLS";
        case Kind::pyftpdlibIPv6: return "pyftpdlibIPv6";
        case Kind::vsftpdTLS: return "vsftpdTLS";
        case Kind::vsftpdImplicitTLS: return "vsftpdImplicitTLS";
        }
        return "";
    }
    std::filesystem::path root() const { return directory() / "root"; }
    /// The self-signed certificate of the TLS server: the file a client must trust.
    std::filesystem::path certificate() const { return directory() / "tls" / "cert.pem"; }
    std::string hostPort() const {
        return (kind_ == Kind::pyftpdlibIPv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port());
    }

    /// Logins the server has accepted since it was first started (pyftpdlib's log).
    int logins() const {
        std::ifstream log(directory() / "log" / "pyftpdlib.log");
        int count = 0;
        for (std::string line; std::getline(log, line);) count += line.find("' logged in.") != std::string::npos;
        return count;
    }

    /// Ends every session the server holds, as a network fault does, and returns once they are gone;
    /// the server goes on serving on its port. vsftpd's session processes are killed by their PIDs
    /// (all that descend from the listener); pyftpdlib serves every session in its one process, so it
    /// starts again, on its port when made with `samePortOnRestart`.
    void loseSessions() {
        if (kind_ != Kind::vsftpd && kind_ != Kind::vsftpdTLS && kind_ != Kind::vsftpdImplicitTLS) {
            const int before = port();
            stop();
            start();
            if (port() != before) throw std::runtime_error(name() + " came back on another port");
            return;
        }
        std::ifstream pidFile(directory() / "run" / "vsftpd.pid");
        pid_t listener = 0;
        if (!(pidFile >> listener) || listener <= 0) throw std::runtime_error("vsftpd has no pid file");
        std::vector<pid_t> sessions = descendants(listener);
        for (const pid_t pid : sessions) ::kill(pid, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + hangLimit;
        for (const pid_t pid : sessions) {
            while (isLive(pid)) {
                if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("a vsftpd session outlived its kill");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    /// Writes a file under root(), readable by the server's user.
    void write(const std::string& relative, const std::string& content) const {
        const auto path = root() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    }

private:
    // Reads a /proc/<pid>/stat: its parent and whether it is still more than a zombie.
    static bool stat(pid_t pid, pid_t& parent, char& state) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line)) return false;
        const auto close = line.rfind(')');
        if (close == std::string::npos) return false;
        std::istringstream rest(line.substr(close + 1));
        return static_cast<bool>(rest >> state >> parent);
    }
    static bool isLive(pid_t pid) {
        pid_t parent = 0;
        char state = 0;
        return stat(pid, parent, state) && state != 'Z' && state != 'X';
    }
    static std::vector<pid_t> descendants(pid_t root) {
        std::multimap<pid_t, pid_t> children;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            pid_t parent = 0;
            char state = 0;
            if (stat(std::stoi(name), parent, state)) children.emplace(parent, std::stoi(name));
        }
        std::vector<pid_t> found;
        std::vector<pid_t> pending{root};
        while (!pending.empty()) {
            const pid_t at = pending.back();
            pending.pop_back();
            for (auto [it, end] = children.equal_range(at); it != end; ++it) {
                found.push_back(it->second);
                pending.push_back(it->second);
            }
        }
        return found;
    }

    static std::string script(Kind kind) {
        switch (kind) {
        case Kind::pyftpdlib: return "ftp-pyftpdlib.sh";
        case Kind::vsftpd: return "ftp-vsftpd.sh";
        case Kind::pyftpdlibTLS: return "ftp-pyftpdlib-tls.sh";
        case Kind::pyftpdlibImplicitTLS: return "ftp-pyftpdlib-implicit.sh";
        case Kind::pyftpdlibIPv6: return "ftp-pyftpdlib-ipv6.sh";
        case Kind::vsftpdTLS: return "ftp-vsftpd-tls.sh";
        case Kind::vsftpdImplicitTLS: return "ftp-vsftpd-implicit.sh";
        }
        return "";
    }

    Kind kind_;
};

}  // namespace ostrane_test
