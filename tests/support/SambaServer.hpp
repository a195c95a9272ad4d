#pragma once
// The smbd of tests/servers/samba.sh: its login and share, the folder it serves, and the processes
// that serve its clients' connections.

#include "support/ServerScript.hpp"
#include "support/Wait.hpp"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ostrane_test {

class SambaServer : public ServerScript {
public:
    static constexpr const char* user = "ostranesmb";
    static constexpr const char* password = "Ostrane-Smb-Test-1";
    static constexpr const char* share = "share";

    // The share's folder exists (empty) before start, so the script adds no sample content. `script`
    // is samba.sh or one of its dialects (samba-smb2_02.sh, ...).
    explicit SambaServer(const char* script = "samba.sh") : ServerScript(script) {
        std::filesystem::create_directories(shareDirectory());
    }

    std::filesystem::path shareDirectory() const { return directory() / "share"; }
    std::string url() const { return "smb://127.0.0.1:" + std::to_string(port()); }
    /// The process group of the running smbd and its connection processes (0 when not running).
    int processGroup() const {
        int group = 0;
        std::ifstream(directory() / "run" / "smbd.group") >> group;
        return group;
    }

    /// The sessions of the test user: the process that serves each and the dialect it speaks, as
    /// smbstatus names it ("SMB3_11", "SMB2_02").
    std::vector<std::pair<pid_t, std::string>> sessions() const {
        std::string out;
        const auto conf = directory() / "etc" / "smb.conf";
        if (runCommand("smbstatus -b -s " + shellQuote(conf.string()), commandLimit(), &out) != 0) {
            ADD_FAILURE() << "smbstatus: " << out;
            return {};
        }
        std::vector<std::pair<pid_t, std::string>> found;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string pid, login, group, machine, address, protocol;
            fields >> pid >> login >> group >> machine >> address >> protocol;
            if (!pid.empty() && std::all_of(pid.begin(), pid.end(), ::isdigit) && login == user) {
                found.emplace_back(static_cast<pid_t>(std::stol(pid)), protocol);
            }
        }
        return found;
    }

    /// Kills the processes that serve the clients' connections, by their PIDs, as a crash or a
    /// network fault ends them; smbd itself and its helpers go on serving on the same port. Returns
    /// once they are gone.
    void loseConnections() const {
        const auto served = sessions();
        if (served.empty()) ADD_FAILURE() << "no connection to lose";
        for (const auto& [pid, protocol] : served) ::kill(pid, SIGKILL);
        for (const auto& [pid, protocol] : served) {
            // smbd reaps its children: a killed one is gone once kill finds no process.
            EXPECT_TRUE(waitUntil([pid = pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
                << "connection process " << pid << " still there";
        }
    }
};

}  // namespace ostrane_test
