// test-labels: unit
// ostrane-cli run as a user runs it, through a shell: several commands at once, records that cannot
// be read or saved, output that cannot be written. Its passwords go to a private SQLite keychain
// store, which the test reads after the commands have run.
#include "keychain/ItemStore.hpp"
#include "keychain/MemoryItemStore.hpp"
#include "keychain/SQLiteItemStore.hpp"
#include "ostrane/OstraneInfo.hpp"
#include "platform/data/JSON.hpp"
#include "support/ServerScript.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ostrane_test::shellQuote;

// Root passes file permissions: as root, the program runs without the capabilities for that, so
// that a folder it may not write stops it as it stops a user.
const std::string asUser = ::geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search " : "";

class OstraneCLI : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(data()); }

    fs::path records() const { return folder_.path / "config" / "servers.json"; }
    fs::path data() const { return folder_.path / "data"; }

    // Runs `ostrane-cli arguments` with the shell text `redirections` after it; its exit status, and
    // what it wrote to standard error (and standard output, unless redirected) into `output`.
    int cli(const std::string& arguments, std::string* output = nullptr, const std::string& redirections = "") const {
        std::string text;
        const int status = ostrane_test::runCommand(command(arguments) + " " + redirections, ostrane_test::commandLimit(), &text);
        if (output) *output = text;
        return status;
    }

    std::string command(const std::string& arguments) const {
        return "env HOME=" + shellQuote(folder_.path.string()) + " XDG_DATA_HOME=" + shellQuote(data().string()) +
               " OSTRANE_KEYCHAIN_STORE=sqlite OSTRANE_CLI_RECORDS=" + shellQuote(records().string()) + " " + asUser +
               shellQuote(std::string(OSTRANE_BINARY_DIR) + "/examples/ostrane-cli") + " " + arguments;
    }

    std::string add(const std::string& id, const std::string& password) const {
        return "printf '%s\\n' " + shellQuote(password) + " | " +
               command("add --type sftp --host 127.0.0.1 --user u --password-stdin --id " + id);
    }

    // The identifiers in the records file, in order.
    std::vector<std::string> savedIdentifiers() const {
        std::ifstream in(records());
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> ids;
        for (const auto& item : platform::JSON::parseOrThrow(text.str())) ids.push_back(item.at("identifier"));
        return ids;
    }

    // The password the program's keychain store holds for `id`; read only once its commands ran.
    // The password the program's keychain store holds for `id`; read only once its commands ran.
    std::optional<std::string> password(const std::string& id) const {
        KeychainStore::setItemStore(
            std::make_shared<KeychainStore::SQLiteItemStore>((data() / "ostrane" / "keychain.sqlite").string()));
        Ostrane::OstraneInfo record(Ostrane::OstraneType::sftp);
        record.identifier = id;
        auto found = record.getPassword();
        // Closes the file before the program runs again.
        KeychainStore::setItemStore(std::make_shared<KeychainStore::MemoryItemStore>());
        return found;
    }

    testsupport::TempFolder folder_{"ostrane-cli"};
};

TEST_F(OstraneCLI, CommandsRunAtOnceLoseNothing) {
    for (int i = 0; i < 6; ++i) ASSERT_EQ(ostrane_test::runCommand(add("old" + std::to_string(i), "p"), ostrane_test::commandLimit()), 0);
    std::string all = "failed=0; pids=''; ";
    for (int i = 0; i < 12; ++i) {
        all += command("add --type smb --host 127.0.0.1 --share s --id new" + std::to_string(i)) + " & pids=\"$pids $!\"; ";
        if (i < 6) all += command("remove old" + std::to_string(i)) + " & pids=\"$pids $!\"; ";
    }
    all += "for pid in $pids; do wait $pid || failed=1; done; exit $failed";
    std::string output;
    ASSERT_EQ(ostrane_test::runCommand(all, ostrane_test::commandLimit(), &output), 0) << output;

    const auto ids = savedIdentifiers();
    std::set<std::string> expected;
    for (int i = 0; i < 12; ++i) expected.insert("new" + std::to_string(i));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
    EXPECT_EQ(ids.size(), expected.size());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(password("old" + std::to_string(i)), std::nullopt) << i;
}

// What lies at a path, to see that a command left it alone.
std::string stateOf(const fs::path& path) {
    const auto status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
    if (fs::is_directory(status)) return fs::is_empty(path) ? "empty folder" : "folder with files";
    if (!fs::is_regular_file(status)) return "nothing";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return "file holding " + text.str();
}

TEST_F(OstraneCLI, RecordsThatCannotBeReadAreNoEmptyList) {
    const struct {
        const char* what;
        const char* make;  // shell text that makes something unreadable at "$R"
        const char* below;  // the records path given, below "$R"
    } cases[] = {
        {"a folder", "mkdir \"$R\"", ""},
        {"a path through a file", "echo '[]' > \"$R\"", "/servers.json"},
        {"a link to itself", "ln -s servers.json \"$R\"", ""},
        {"a file the user may not read", "echo '[]' > \"$R\" && chmod 0 \"$R\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto folder = records().parent_path();
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(ostrane_test::runCommand("R=" + shellQuote(records().string()) + "; " + c.make, ostrane_test::commandLimit()), 0);
        const std::string path = records().string() + c.below;
        const std::string before = stateOf(records());
        const std::string given = "--records " + shellQuote(path) + " ";

        std::string output;
        EXPECT_NE(cli(given + "servers", &output), 0) << output;
        EXPECT_NE(output.find("cannot read " + path + ": "), std::string::npos) << output;
        EXPECT_NE(ostrane_test::runCommand("printf 'secret\\n' | " + command(given + "add --type ftp --host h --id x --password-stdin"),
                                           ostrane_test::commandLimit(), &output),
                  0)
            << output;
        EXPECT_NE(output.find(path), std::string::npos) << output;
        EXPECT_NE(cli(given + "remove x", &output), 0) << output;
        EXPECT_NE(output.find(path), std::string::npos) << output;
        EXPECT_EQ(stateOf(records()), before);
        EXPECT_EQ(password("x"), std::nullopt);
    }
}

TEST_F(OstraneCLI, FailedSaveChangesNoPassword) {
    const struct {
        const char* what;
        std::string command;
        const char* kept;     // the password of "kept" afterwards
    } cases[] = {
        {"remove", command("remove kept"), "old"},
        {"add over it", add("kept", "new"), "old"},
        {"add another", add("fresh", "new"), "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(records().parent_path());
        fs::remove_all(data() / "ostrane");
        ASSERT_EQ(ostrane_test::runCommand(add("kept", "old"), ostrane_test::commandLimit()), 0);
        fs::permissions(records().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        std::string output;
        EXPECT_NE(ostrane_test::runCommand(c.command, ostrane_test::commandLimit(), &output), 0) << output;
        EXPECT_NE(output.find("ostrane-cli: "), std::string::npos) << output;
        fs::permissions(records().parent_path(), fs::perms::owner_all);
        EXPECT_EQ(savedIdentifiers(), std::vector<std::string>{"kept"});
        EXPECT_EQ(password("kept"), std::optional<std::string>(c.kept));
        EXPECT_EQ(password("fresh"), std::nullopt);
    }
}

// A keychain file the user may read but not write keeps its passwords: the command that would
// change one fails, says what was left where, and standard output (its answer) holds nothing else.
TEST_F(OstraneCLI, PasswordTheKeychainKeepsFailsItsCommand) {
    const auto errors = folder_.path / "errors";
    const auto keychain = data() / "ostrane" / "keychain.sqlite";
    const struct {
        const char* what;
        std::string command;
        const char* kept;  // the password of "kept" afterwards
    } cases[] = {
        {"remove", command("remove kept"), "old"},
        {"add over it", add("kept", "new"), "old"},
        {"add another", add("fresh", "new"), "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(records().parent_path());
        fs::remove_all(data() / "ostrane");
        ASSERT_EQ(ostrane_test::runCommand(add("kept", "old"), ostrane_test::commandLimit()), 0);
        fs::permissions(keychain, fs::perms::owner_read);
        std::string output;
        EXPECT_NE(ostrane_test::runCommand(c.command + " 2>" + shellQuote(errors.string()), ostrane_test::commandLimit(), &output), 0);
        EXPECT_EQ(output, "");
        const std::string said = stateOf(errors);
        EXPECT_NE(said.find("ostrane-cli: "), std::string::npos) << said;
        EXPECT_NE(said.find("password"), std::string::npos) << said;
        fs::permissions(keychain, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(savedIdentifiers(), std::vector<std::string>{"kept"});
        EXPECT_EQ(password("kept"), std::optional<std::string>(c.kept));
        EXPECT_EQ(password("fresh"), std::nullopt);
    }
    // Once the keychain can be written, the server goes with its password.
    std::string output;
    EXPECT_EQ(cli("remove kept", &output), 0) << output;
    EXPECT_EQ(savedIdentifiers(), std::vector<std::string>{});
    EXPECT_EQ(password("kept"), std::nullopt);
}

// The records say where the keychain's passwords go: under any umask, only their owner may change
// them, or write into the folders made for them.
TEST_F(OstraneCLI, RecordsAreTheOwnersAloneWhateverTheUmask) {
    const auto modeOf = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 07777u; };
    for (const char* umask : {"000", "022"}) {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(std::string("umask ") + umask + (replacing ? ", records there" : ""));
            fs::remove_all(records().parent_path());
            if (replacing) {
                fs::create_directories(records().parent_path());
                std::ofstream(records()) << "[]\n";
                fs::permissions(records(), fs::perms(0666));
            }
            std::string output;
            ASSERT_EQ(ostrane_test::runCommand("umask " + std::string(umask) + "; " + add("one", "p"), ostrane_test::commandLimit(), &output), 0)
                << output;
            EXPECT_EQ(savedIdentifiers(), std::vector<std::string>{"one"});
            EXPECT_EQ(modeOf(records()), 0600u);
            EXPECT_EQ(modeOf(records().string() + ".lock"), 0600u);
            if (!replacing) {
                EXPECT_EQ(modeOf(records().parent_path()), 0700u);
            }
        }
    }
}

TEST_F(OstraneCLI, OutputThatCannotBeWrittenFails) {
    ASSERT_EQ(ostrane_test::runCommand(add("kept", "old"), ostrane_test::commandLimit()), 0);
    ASSERT_EQ(cli("add --type webdav --host 127.0.0.1 --port 9 --user u --id dav"), 0);
    const std::string commands[] = {"servers", "address dav /film.mkv", "add --type ftp --host h --id added"};
    for (const auto& arguments : commands) {
        for (const std::string redirection : {">/dev/full", ">&-"}) {
            SCOPED_TRACE(arguments + " " + redirection);
            std::string output;
            EXPECT_EQ(cli(arguments, &output, redirection), 1) << output;
            EXPECT_NE(output.find("ostrane-cli: write error: "), std::string::npos) << output;
        }
    }
    // Nothing the program opened took the place of the closed output.
    EXPECT_EQ(savedIdentifiers(), (std::vector<std::string>{"kept", "dav", "added"}));
    EXPECT_EQ(password("kept"), std::optional<std::string>("old"));
}

} // namespace
