#pragma once
// The FTP servers of tests/servers/ftp.sh: pyftpdlib and vsftpd (plain, demanding explicit TLS, or
// speaking implicit TLS), each serving root() on its own loopback port with one test login; and
// plain pyftpdlib on the IPv6 loopback address (ftp-pyftpdlib-ipv6.sh).
#include "support/ServerScript.hpp"

#include <filesystem>
#include <fstream>
#include <string>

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

    /// Writes a file under root(), readable by the server's user.
    void write(const std::string& relative, const std::string& content) const {
        const auto path = root() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    }

private:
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
