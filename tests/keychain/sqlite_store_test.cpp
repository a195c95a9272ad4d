// test-labels: keychain
#include "StoreBehaviour.hpp"
#include "keychain/SQLiteItemStore.hpp"
#include "support/Wait.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <iostream>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keychain_test {
namespace {

namespace fs = std::filesystem;

fs::path scratchFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "ostrane-sqlite-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        if (!made) std::abort();
        return fs::path(made);
    }();
    return folder;
}

fs::path freshDatabase() {
    static int counter = 0;
    return scratchFolder() / ("keychain-" + std::to_string(++counter) + ".sqlite");
}

// Runs `body` in a child process and gives its exit code (bounded by the body itself).
int inChild(const std::function<int()>& body) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs `body` in a child process and gives the text it returns ("child failed" when it throws).
std::string textFromChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text;
        try {
            text = body();
        } catch (...) {
            text = "child failed";
        }
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// Gives up what lets root past file modes, so that this process meets them as any user does
// (tests run as root in CI). Without those capabilities it changes nothing.
bool meetFileModes() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Sets or clears the file's immutable flag; false where the file system or our rights lack it.
bool setImmutable(const fs::path& path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// What `action` gives, or the code it throws.
std::string outcomeOf(const std::function<std::string()>& action) {
    try {
        return action();
    } catch (const platform::Exception& e) {
        return "throws " + std::to_string(e.error()->code());
    }
}

class SQLiteStore : public testing::Test {
protected:
    void TearDown() override { setItemStore(nullptr); }
};

// Removes the scratch folder after every suite of this program has run.
class ScratchCleanup : public testing::Environment {
public:
    void TearDown() override {
        setItemStore(nullptr);
        fs::remove_all(scratchFolder());
    }
};
const auto* const cleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

}  // namespace

INSTANTIATE_TEST_SUITE_P(SQLite, StoreBehaviour,
                         testing::Values(StoreFactory{"SQLite",
                                                      [] { return std::make_shared<SQLiteItemStore>(freshDatabase().string()); }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SQLiteStore, FileIsPrivateToItsOwner) {
    fs::path path = freshDatabase();
    umask(0);   // even a permissive umask must not widen the file
    setItemStore(std::make_shared<SQLiteItemStore>(path.string()));
    Keychain::make("svc")->set("pw", "k", true);
    umask(022);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SQLiteStore, DefaultPathFollowsXDGDataHome) {
    fs::path home = scratchFolder() / "xdg";
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    EXPECT_EQ(SQLiteItemStore::defaultPath(), (home / "ostrane" / "keychain.sqlite").string());
    setItemStore(std::make_shared<SQLiteItemStore>());
    Keychain::make("svc")->set("pw", "k", true);
    struct stat st {};
    ASSERT_EQ(stat((home / "ostrane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((home / "ostrane" / "keychain.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    setenv("XDG_DATA_HOME", "relative/path", 1);
    EXPECT_NE(SQLiteItemStore::defaultPath().rfind("relative", 0), 0u) << "a relative XDG_DATA_HOME is ignored";
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

TEST_F(SQLiteStore, RefusesFilesOthersCanReach) {
    // A database that other users can read, and a link to one, are refused, not used.
    fs::path path = freshDatabase();
    setItemStore(std::make_shared<SQLiteItemStore>(path.string()));
    Keychain::make("svc")->set("pw", "k", true);
    setItemStore(nullptr);

    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    auto store = std::make_shared<SQLiteItemStore>(path.string());
    setItemStore(store);
    std::optional<int> thrown;
    std::string out = stdoutOf([&] { thrown = thrownStatus([] { Keychain::make("svc")->getString("k", true); }); });
    EXPECT_EQ(thrown, Status::invalidKeychain);
    EXPECT_EQ(out, "OSStatus error:[-25295] The specified keychain is not a valid keychain file.\n");

    // Also when the file is opened up after the store opened it.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(Keychain::make("svc")->getString("k", true), "pw");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    stdoutOf([&] { thrown = thrownStatus([] { Keychain::make("svc")->getString("k", true); }); });
    EXPECT_EQ(thrown, Status::invalidKeychain);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    fs::path link = scratchFolder() / "link.sqlite";
    fs::create_symlink(path, link);
    setItemStore(std::make_shared<SQLiteItemStore>(link.string()));
    stdoutOf([&] { thrown = thrownStatus([] { Keychain::make("svc")->getString("k", true); }); });
    EXPECT_EQ(thrown, Status::invalidKeychain);
}

TEST_F(SQLiteStore, ItemsOutliveTheProcess) {
    fs::path path = freshDatabase();
    int code = inChild([&] {
        setItemStore(std::make_shared<SQLiteItemStore>(path.string()));
        Keychain::make("svc")->set("kept", "k", true);
        return 0;
    });
    ASSERT_EQ(code, 0);
    setItemStore(std::make_shared<SQLiteItemStore>(path.string()));
    EXPECT_EQ(Keychain::make("svc")->getString("k", true), "kept");
}

TEST_F(SQLiteStore, TwoProcessesWritingAtOnce) {
    // Children add the same item and items of their own at the same moment: the shared item
    // exists once (every other adder gets -25299), and no item of any child is lost.
    fs::path path = freshDatabase();
    setItemStore(std::make_shared<SQLiteItemStore>(path.string()));
    Keychain::make("svc")->set("x", "warm-up", true);   // the table exists before the race
    setItemStore(nullptr);

    constexpr int children = 4;
    constexpr int each = 25;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < children; ++c) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[1]);
            char go;
            if (read(pipefd[0], &go, 1) != 1) _exit(2);
            setItemStore(std::make_shared<SQLiteItemStore>(path.string(), ostrane_test::hangLimit));
            const Dictionary shared{{kSecClass, kSecClassGenericPassword}, {kSecAttrService, "svc"},
                                    {kSecAttrAccount, "shared"}, {kSecValueData, bytes("s")}};
            OSStatus s = SecItemAdd(shared, nullptr);
            int result = s == 0 ? 10 : s == Status::duplicateItem ? 20 : 30;
            for (int i = 0; i < each; ++i) {
                const Dictionary own{{kSecClass, kSecClassGenericPassword}, {kSecAttrService, "svc"},
                                     {kSecAttrAccount, "c" + std::to_string(c) + "-" + std::to_string(i)},
                                     {kSecValueData, bytes("v")}};
                if (SecItemAdd(own, nullptr) != 0) result = 40;
            }
            _exit(result);
        }
        pids.push_back(pid);
    }
    close(pipefd[0]);
    ASSERT_EQ(write(pipefd[1], "gogo", children), children);
    close(pipefd[1]);

    int added = 0, duplicates = 0;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        EXPECT_NE(code, 40) << "a child's own item failed";
        added += code == 10;
        duplicates += code == 20;
    }
    EXPECT_EQ(added, 1);
    EXPECT_EQ(duplicates, children - 1);

    setItemStore(std::make_shared<SQLiteItemStore>(path.string()));
    EXPECT_EQ(Keychain::make("svc")->allKeys().size(), static_cast<std::size_t>(1 + 1 + children * each));
}

TEST_F(SQLiteStore, FileThatCannotBeWrittenIsStillRead) {
    // Reads work, writes say that the keychain cannot be modified, and nothing else is reported as
    // a missing keychain. Each case is met by a child process that has given up root's way past
    // file modes.
    struct Case {
        const char* what;
        std::function<bool(const fs::path& folder, const fs::path& file)> restrict;
        std::function<void(const fs::path& folder, const fs::path& file)> undo;
    };
    const Case cases[] = {
        {"file of mode 0400", [](const fs::path&, const fs::path& file) { return chmod(file.c_str(), 0400) == 0; },
         [](const fs::path&, const fs::path& file) { chmod(file.c_str(), 0600); }},
        {"immutable file", [](const fs::path&, const fs::path& file) { return setImmutable(file, true); },
         [](const fs::path&, const fs::path& file) { setImmutable(file, false); }},
        {"folder of mode 0500", [](const fs::path& folder, const fs::path&) { return chmod(folder.c_str(), 0500) == 0; },
         [](const fs::path& folder, const fs::path&) { chmod(folder.c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path folder = scratchFolder() / ("readonly-" + std::to_string(&c - cases));
        fs::create_directory(folder);
        chmod(folder.c_str(), 0700);
        fs::path file = folder / "keychain.sqlite";
        setItemStore(std::make_shared<SQLiteItemStore>(file.string()));
        Keychain::make("svc")->set("pw", "k", true);
        setItemStore(nullptr);
        if (!c.restrict(folder, file)) {
            // The immutable flag needs a file system that has it (and the right to set it).
            std::cout << "[ NOTE ] " << c.what << ": cannot be set up here, not checked\n";
            continue;
        }
        std::string seen = textFromChild([&] {
            if (!meetFileModes()) return std::string("cannot give up capabilities");
            const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) close(fd);
            const fs::path probe = folder / "probe";
            const int made = open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (made >= 0) close(made), unlink(probe.c_str());
            if (fd >= 0 && made >= 0) return std::string("file and folder are still writable");
            setItemStore(std::make_shared<SQLiteItemStore>(file.string()));
            auto keychain = Keychain::make("svc");
            std::string text;
            std::string line = stdoutOf([&] {
                text += "read " + outcomeOf([&] { return keychain->getString("k", true).value_or("none"); });
                text += ", keys " + outcomeOf([&] { return std::to_string(keychain->allKeys().size()); });
                text += ", other service " +
                        outcomeOf([&] { return Keychain::make("elsewhere")->getString("k", true).value_or("none"); });
                text += ", contains " + outcomeOf([&] {
                    return std::string(keychain->contains("k", true) ? "k" : "no k") +
                           (keychain->contains("absent", true) ? " and absent" : " only");
                });
                text += ", set " + outcomeOf([&] { return keychain->set("new", "k", true), std::string("done"); });
                text += ", add " + outcomeOf([&] { return keychain->set("new", "fresh", true), std::string("done"); });
                text += ", remove " + outcomeOf([&] { return keychain->remove("k", true), std::string("done"); });
                text += ", remove absent " +
                        outcomeOf([&] { return keychain->remove("absent", true), std::string("done"); });
                text += ", remove all " + outcomeOf([&] { return keychain->removeAll(), std::string("done"); });
                text += ", read " + outcomeOf([&] { return keychain->getString("k", true).value_or("none"); });
            });
            return text + "\n" + line;
        });
        EXPECT_EQ(seen,
                  "read pw, keys 1, other service none, contains k only, set throws -25292, add throws -25292, "
                  "remove throws -25292, remove absent done, remove all throws -25292, read pw\n"
                  "OSStatus error:[-25292] This keychain cannot be modified.\n"
                  "OSStatus error:[-25292] This keychain cannot be modified.\n"
                  "OSStatus error:[-25292] This keychain cannot be modified.\n"
                  "OSStatus error:[-25292] This keychain cannot be modified.\n");
        c.undo(folder, file);
        // Writable again, the same store object writes.
        setItemStore(std::make_shared<SQLiteItemStore>(file.string()));
        Keychain::make("svc")->set("after", "k", true);
        EXPECT_EQ(Keychain::make("svc")->getString("k", true), "after");
        setItemStore(nullptr);
    }
}

TEST_F(SQLiteStore, DamagedFileIsReportedAndKept) {
    // A file damaged by a crash, a full disk or a careless copy: every call reports it, nothing
    // crashes, and no call writes to the file, so what can still be saved from it is still there.
    auto readAll = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto overwrite = [](std::streamoff offset, std::string bytes) {
        return [=](const fs::path& file) {
            std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
            io.seekp(offset);
            io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        };
    };
    auto sql = [](const char* statement) {
        return [=](const fs::path& file) {
            sqlite3* db = nullptr;
            sqlite3_open(file.c_str(), &db);
            sqlite3_exec(db, statement, nullptr, nullptr, nullptr);
            sqlite3_close(db);
        };
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> damage;
        const char* seen;
    };
    // The listing of keys says nothing of failures; each other call does.
    const char* damaged = "read throws -25295, keys 0, set throws -25295, add throws -25295, remove throws -25295, "
                          "remove all throws -25295";
    const Case cases[] = {
        {"text in place of a database",
         [](const fs::path& file) { std::ofstream(file, std::ios::trunc) << std::string(8192, 'x'); }, damaged},
        {"truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }, damaged},
        {"header overwritten", overwrite(0, std::string(100, '\xff')), damaged},
        {"page overwritten", overwrite(4096 + 8, std::string(512, '\x5a')), damaged},
        {"the table of another shape", sql("ALTER TABLE items DROP COLUMN data"), damaged},
    };
    // One file of many items, over several pages, filled once: each case damages a copy of it.
    const fs::path filled = freshDatabase();
    setItemStore(std::make_shared<SQLiteItemStore>(filled.string()));
    auto keychain = Keychain::make("svc");
    for (int i = 0; i < 200; ++i) keychain->set("secret-" + std::to_string(i), "k" + std::to_string(i), true);
    setItemStore(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path file = freshDatabase();
        fs::copy_file(filled, file);
        c.damage(file);
        const std::string before = readAll(file);

        setItemStore(std::make_shared<SQLiteItemStore>(file.string()));
        std::string seen;
        const std::string printed = stdoutOf([&] {
            seen += "read " + outcomeOf([&] { return keychain->getString("k1", true).value_or("none"); });
            seen += ", keys " + outcomeOf([&] { return std::to_string(keychain->allKeys().size()); });
            seen += ", set " + outcomeOf([&] { return keychain->set("new", "k1", true), std::string("done"); });
            seen += ", add " + outcomeOf([&] { return keychain->set("new", "fresh", true), std::string("done"); });
            seen += ", remove " + outcomeOf([&] { return keychain->remove("k1", true), std::string("done"); });
            seen += ", remove all " + outcomeOf([&] { return keychain->removeAll(), std::string("done"); });
        });
        setItemStore(nullptr);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(printed.find("secret-"), std::string::npos) << printed;
        EXPECT_TRUE(readAll(file) == before) << "the damaged file was changed";
    }
}

TEST_F(SQLiteStore, AnUnreadableRowAnswersForItselfAlone) {
    // One row damaged (edited by hand, a flipped bit): it stays as it is, and every other item
    // stays in reach. Where only an unreadable value spoils the row, its account is known: the
    // calls on that account report it, and no second item of the account is made beside it. A row
    // of which nothing can be read is meant by no call: it answers for no account.
    struct Case {
        const char* what;
        const char* damage;   // SQL on the row of "k2"
        const char* seen;
    };
    const char* wholeRow = "read k1 secret-1, read k2 none, keys 4, set k1 done, add fresh done, set k2 done, "
                           "remove k1 done, remove k2 done, remove k2 done, remove all done, keys 0, read k2 none";
    const Case cases[] = {
        {"attributes unreadable", "UPDATE items SET attributes = '{' WHERE id = 3", wholeRow},
        {"attributes of the wrong shape", "UPDATE items SET attributes = '[1]' WHERE id = 3", wholeRow},
        {"one value unreadable",
         "UPDATE items SET attributes = json_set(attributes, '$.kSecAttrCreationDate', json('{\"t\":\"x\"}')) "
         "WHERE id = 3",
         "read k1 secret-1, read k2 throws -67598, keys 4, set k1 done, add fresh done, set k2 throws -67598, "
         "remove k1 done, remove k2 throws -67598, remove k2 throws -67598, remove all done, keys 0, "
         "read k2 throws -67598"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = freshDatabase();
        setItemStore(std::make_shared<SQLiteItemStore>(file.string()));
        auto keychain = Keychain::make("svc");
        for (int i = 0; i < 5; ++i) keychain->set("secret-" + std::to_string(i), "k" + std::to_string(i), true);
        setItemStore(nullptr);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.damage, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        const auto row = [db] {
            std::string text;
            sqlite3_exec(
                db, "SELECT attributes || '|' || hex(data) FROM items WHERE id = 3", +[](void* out, int, char** values, char**) {
                    *static_cast<std::string*>(out) = values[0] ? values[0] : "";
                    return 0;
                }, &text, nullptr);
            return text;
        };
        const std::string damaged = row();
        ASSERT_FALSE(damaged.empty());

        setItemStore(std::make_shared<SQLiteItemStore>(file.string()));
        const auto read = [&](const std::string& key) {
            return outcomeOf([&] { return keychain->getString(key, true).value_or("none"); });
        };
        const auto done = [&](const std::function<void()>& action) {
            return outcomeOf([&] { return action(), std::string("done"); });
        };
        std::string seen;
        stdoutOf([&] {
            seen += "read k1 " + read("k1");
            seen += ", read k2 " + read("k2");
            seen += ", keys " + outcomeOf([&] { return std::to_string(keychain->allKeys().size()); });
            seen += ", set k1 " + done([&] { keychain->set("new", "k1", true); });
            EXPECT_EQ(keychain->getString("k1", true), "new");
            seen += ", add fresh " + done([&] { keychain->set("new", "fresh", true); });
            seen += ", set k2 " + done([&] { keychain->set("again", "k2", true); });
            seen += ", remove k1 " + done([&] { keychain->remove("k1", true); });
            seen += ", remove k2 " + done([&] { keychain->remove("k2", true); });
            seen += ", remove k2 " + done([&] { keychain->remove("k2", true); });
            seen += ", remove all " + done([&] { keychain->removeAll(); });
            seen += ", keys " + outcomeOf([&] { return std::to_string(keychain->allKeys().size()); });
            seen += ", read k2 " + read("k2");
        });
        setItemStore(nullptr);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(row(), damaged) << "the damaged row was changed";
        sqlite3_close(db);
    }
}

TEST_F(SQLiteStore, FileRemovedOrReplacedWhileInUse) {
    // The store is in use when its file goes away or another takes its place (the user removes it
    // and adds the server again, or a sync tool writes a new copy): the next call uses the file
    // now at the path, never the old one.
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> change;
        const char* readAfter;   // what a read of "k" finds after the change
    };
    auto replaceWith = [](const std::string& password, mode_t mode) {
        return [=](const fs::path& file) {
            fs::path other = file.parent_path() / "incoming.sqlite";
            setItemStore(std::make_shared<SQLiteItemStore>(other.string()));
            Keychain::make("svc")->set(password, "k", true);
            setItemStore(nullptr);
            chmod(other.c_str(), mode);
            fs::rename(other, file);
        };
    };
    const Case cases[] = {
        {"removed", [](const fs::path& file) { fs::remove(file); }, "none"},
        {"replaced", replaceWith("theirs", 0600), "theirs"},
        {"replaced by a file others can read", replaceWith("theirs", 0644), "throws -25295"},
        {"folder removed", [](const fs::path& file) { fs::remove_all(file.parent_path()); }, "none"},
    };
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The default path, whose folders the store makes when they are missing.
        fs::path home = scratchFolder() / ("moved-" + std::to_string(&c - cases));
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        fs::path file = home / "ostrane" / "keychain.sqlite";
        auto store = std::make_shared<SQLiteItemStore>();
        ASSERT_EQ(store->path(), file.string());
        setItemStore(store);
        auto keychain = Keychain::make("svc");
        keychain->set("ours", "k", true);
        ASSERT_EQ(keychain->getString("k", true), "ours");

        c.change(file);
        setItemStore(store);
        std::string read;
        stdoutOf([&] { read = outcomeOf([&] { return keychain->getString("k", true).value_or("none"); }); });
        EXPECT_EQ(read, c.readAfter);
        if (read.rfind("throws", 0) == 0) continue;
        keychain->set("new", "k", true);
        EXPECT_EQ(keychain->getString("k", true), "new");

        // The write went into the file at the path, made as the store makes its files.
        setItemStore(std::make_shared<SQLiteItemStore>(file.string()));
        EXPECT_EQ(Keychain::make("svc")->getString("k", true), "new");
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

}  // namespace keychain_test
