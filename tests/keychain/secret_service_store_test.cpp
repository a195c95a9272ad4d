// test-labels: keychain
// The behaviour suite on the desktop Secret Service (GNOME Keyring on a private bus), with
// secret-tool as a second, independent program reading and writing the same keyring.
#include "SecretServiceSession.hpp"
#include "StoreBehaviour.hpp"
#include "keychain/SecretServiceItemStore.hpp"
#include "support/Wait.hpp"

#include <libsecret/secret.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace keychain_test {
namespace {

// Runs a command (arguments single-quoted) and gives its standard output.
std::string run(const std::vector<std::string>& argv, const std::string& input = "") {
    std::string command = "timeout 20";
    for (const std::string& a : argv) command += " '" + a + "'";
    if (!input.empty()) command = "printf '%s' '" + input + "' | " + command;
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 256> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    pclose(pipe);
    return output;
}

std::shared_ptr<SecretServiceItemStore> makeStore() {
    return std::make_shared<SecretServiceItemStore>(ostrane_test::hangLimit);
}

// The sessions open on the Secret Service, of every client (the test has the bus to itself).
int openSessions() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return -1;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/session",
                                                  "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return -1;
    const char* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    int count = 0;
    for (const char* p = xml; (p = std::strstr(p, "<node name=")); ++p) ++count;
    g_variant_unref(reply);
    return count;
}

// Our items of one service, as the keyring holds them (the caller unrefs them).
std::vector<SecretItem*> storedItems(const std::string& service) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(SecretServiceItemStore::schemaName));
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    GList* found = secrets ? secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr)
                           : nullptr;
    std::vector<SecretItem*> items;
    for (GList* l = found; l; l = l->next) items.push_back(SECRET_ITEM(g_object_ref(l->data)));
    g_list_free_full(found, g_object_unref);
    if (secrets) g_object_unref(secrets);
    g_hash_table_unref(attributes);
    return items;
}

std::string attributeOf(SecretItem* item, const char* name) {
    GHashTable* attributes = secret_item_get_attributes(item);
    auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
    std::string text = value ? value : "(none)";
    g_hash_table_unref(attributes);
    return text;
}

// This test program again, running one test as a child process on the same bus and keyring with
// `variable` set; its own report goes to a file, which finish() shows only when the child failed.
class Child {
public:
    Child(const std::string& test, const std::string& variable) {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
        std::vector<std::string> env{variable};
        // Without the test locale folder: glibc's reading of LOCPATH leaks, which LeakSanitizer
        // would count against the child.
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("LOCPATH=", 0) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=SecretService." + test;
        char* argv[] = {self, filter.data(), nullptr};
        static int made = 0;
        report_ = (std::filesystem::temp_directory_path() /
                   ("ostrane-child-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".txt"))
                      .string();
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, report_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, self, &quiet, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
    }
    bool started() const { return pid_ > 0; }
    /// Waits for the child; a failure of it fails the test.
    void finish() {
        if (pid_ <= 0) return;
        int status = -1;
        ASSERT_TRUE(ostrane_test::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
        pid_ = -1;
        std::ifstream report(report_);
        const std::string said((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child failed (" << status << "):\n" << said;
        std::remove(report_.c_str());
    }

private:
    pid_t pid_ = -1;
    std::string report_;
};

class SecretService : public testing::Test {
protected:
    void SetUp() override { setItemStore(makeStore()); }
    void TearDown() override { setItemStore(nullptr); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(SecretService, StoreBehaviour,
                         testing::Values(StoreFactory{"SecretService", [] { return makeStore(); }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SecretService, SecretToolReadsWhatWeWrote) {
    auto keychain = Keychain::make("test.reader");
    keychain->set("s3cret pass", "alice", true);
    EXPECT_EQ(run({"secret-tool", "lookup", "xdg:schema", SecretServiceItemStore::schemaName, "service", "test.reader",
                   "account", "alice"}),
              "s3cret pass");
    keychain->remove("alice", true);
    EXPECT_EQ(run({"secret-tool", "lookup", "xdg:schema", SecretServiceItemStore::schemaName, "service", "test.reader",
                   "account", "alice"}),
              "");
}

TEST_F(SecretService, OtherProgramsSecretsAreLeftAlone) {
    // An item of another program with the very attributes ours would have, but not our schema.
    run({"secret-tool", "store", "--label=foreign", "class", kSecClassGenericPassword, "service", "test.foreign",
         "account", "bob", "synchronizable", "false"},
        "theirs");
    ASSERT_EQ(run({"secret-tool", "lookup", "service", "test.foreign", "account", "bob"}), "theirs");

    auto keychain = Keychain::make("test.foreign");
    EXPECT_FALSE(keychain->contains("bob", true));
    EXPECT_FALSE(keychain->getString("bob", true).has_value());
    EXPECT_TRUE(keychain->allKeys().empty());
    keychain->set("ours", "bob", true);
    EXPECT_EQ(keychain->getString("bob", true), "ours");
    keychain->removeAll();
    EXPECT_FALSE(keychain->contains("bob", true));
    EXPECT_EQ(run({"secret-tool", "lookup", "service", "test.foreign", "account", "bob"}), "theirs");
}

TEST_F(SecretService, CallsLeaveNoSessionOpen) {
    auto keychain = Keychain::make("test.sessions");
    keychain->set("pw", "k", true);
    const int before = openSessions();
    ASSERT_GE(before, 0) << "the keyring lists its sessions";
    for (int i = 0; i < 100; ++i) ASSERT_EQ(keychain->getString("k", true), "pw");
    keychain->set("pw2", "k", true);
    EXPECT_TRUE(keychain->contains("k", true));
    keychain->remove("k", true);
    EXPECT_EQ(openSessions(), before);
}

TEST_F(SecretService, DatesWrittenByOlderBuildsAreRead) {
    // Older builds wrote dates with printf's "%.17g" in the process's locale: with a decimal point
    // under "C", with a comma under de_DE, with U+066B in some others. Such items are found and read
    // in either locale.
    const std::string comma = commaLocale();
    ASSERT_FALSE(comma.empty()) << "localedef could not build de_DE.UTF-8";
    char cText[64];
    std::snprintf(cText, sizeof cText, "%.17g", 1765432100.123);
    struct Case { std::string stored; double seconds; };
    const Case cases[] = {{"1765432100,25", 1765432100.25},
                          {cText, 1765432100.123},
                          {"1765432100", 1765432100.0},
                          {"1765432100\u066B5", 1765432100.5}};   // a separator of several bytes
    auto keychain = Keychain::make("test.comma");
    for (const Case& c : cases) {
        for (const std::string& locale : {std::string("C"), comma}) {
            keychain->set("old", "k", true);
            auto items = storedItems("test.comma");
            ASSERT_EQ(items.size(), 1u);
            GHashTable* attributes = secret_item_get_attributes(items[0]);
            g_hash_table_insert(attributes, g_strdup("created"), g_strdup(c.stored.c_str()));
            g_hash_table_insert(attributes, g_strdup("modified"), g_strdup(c.stored.c_str()));
            GError* error = nullptr;
            ASSERT_TRUE(secret_item_set_attributes_sync(items[0], nullptr, attributes, nullptr, &error))
                << (error ? error->message : "");
            g_hash_table_unref(attributes);
            g_object_unref(items[0]);

            LocaleScope scope(locale);
            ASSERT_TRUE(scope.active()) << locale;
            EXPECT_EQ(keychain->getString("k", true), "old") << c.stored << " in " << locale;
            auto a = keychain->subscriptAttributes("k");
            ASSERT_TRUE(a && a->creationDate()) << c.stored << " in " << locale;
            EXPECT_EQ(a->creationDate()->timeIntervalSince1970(), c.seconds) << c.stored << " in " << locale;

            keychain->set("new", "k", true);
            EXPECT_EQ(keychain->getString("k", true), "new");
            items = storedItems("test.comma");
            ASSERT_EQ(items.size(), 1u) << "the write updated the item, it added none";
            const std::string written = attributeOf(items[0], "created");
            double back = 0;
            const auto [end, failed] = std::from_chars(written.data(), written.data() + written.size(), back);
            EXPECT_TRUE(failed == std::errc() && end == written.data() + written.size() && back == c.seconds)
                << written << ": written again, the same in every locale";
            EXPECT_EQ(attributeOf(items[0], "modified").find(','), std::string::npos);
            for (SecretItem* item : items) g_object_unref(item);
        }
    }
    keychain->removeAll();
}

// Without a runtime folder the calls of the user's processes take turns on lock files in a folder
// of the user's own: files another user put at a predictable place in /tmp cannot turn the lock off.
TEST_F(SecretService, LockFilesWithoutARuntimeFolderAreTheUsersOwn) {
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
    std::vector<std::string> planted;
    for (const char* suffix : {"lock", "turnstile"}) {
        planted.push_back("/tmp/ostrane-keychain-" + std::to_string(::getuid()) + "." + suffix);
        std::ofstream(planted.back()) << "";
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(planted.back().c_str(), 65534, 65534), 0);
        }
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    auto keychain = Keychain::make("test.lockFolder");
    keychain->set("value", "account", true);
    const auto read = keychain->getString("account", true);
    keychain->removeAll();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (const auto& path : planted) std::filesystem::remove(path);
    EXPECT_EQ(read, std::optional<std::string>("value"));

    const auto folder = data / "ostrane";
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((folder / "ostrane-keychain.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// One of the writers of the test below, run as a process of its own on the same bus and keyring.
TEST_F(SecretService, WriterOfTwoProcesses) {
    const char* role = std::getenv("OSTRANE_KEYCHAIN_WRITER");
    if (!role) GTEST_SKIP() << "runs only as a child of TwoProcessesWritingOneAccountKeepOneItem";
    // Each turn removes the item first, so each set is an add that races the other writer's.
    auto keychain = Keychain::make("test.twoProcesses");
    for (int i = 0; i < 25; ++i) {
        if (i < 24) keychain->remove("shared", true);
        keychain->set(std::string(role) + std::to_string(i), "shared", true);
        EXPECT_LE(keychain->allKeys().size(), 1u) << "both writers added the account";
    }
}

TEST_F(SecretService, TwoProcessesWritingOneAccountKeepOneItem) {
    // The Secret Service has no transactions: two processes adding one account at once must
    // still leave one item, not one each.
    auto keychain = Keychain::make("test.twoProcesses");
    keychain->removeAll();
    Child a("WriterOfTwoProcesses", "OSTRANE_KEYCHAIN_WRITER=a");
    Child b("WriterOfTwoProcesses", "OSTRANE_KEYCHAIN_WRITER=b");
    ASSERT_TRUE(a.started() && b.started());
    a.finish();
    b.finish();
    auto items = storedItems("test.twoProcesses");
    EXPECT_EQ(items.size(), 1u);
    for (SecretItem* item : items) g_object_unref(item);
    const auto last = keychain->getString("shared", true);
    EXPECT_TRUE(last == "a24" || last == "b24") << testing::PrintToString(last);
    keychain->removeAll();
}

// One of the readers of the test below, run as a process of its own: it reads until the test
// leaves a file in its folder, and leaves one itself after its first read.
TEST_F(SecretService, ReaderOfOtherProcesses) {
    const char* folder = std::getenv("OSTRANE_KEYCHAIN_READER");
    if (!folder) GTEST_SKIP() << "runs only as a child of AWriterGetsItsTurnBetweenReaders";
    auto keychain = Keychain::make("test.readers");
    const std::filesystem::path stop = std::filesystem::path(folder) / "stop";
    const auto limit = std::chrono::steady_clock::now() + ostrane_test::hangLimit;
    for (bool first = true; !std::filesystem::exists(stop) && std::chrono::steady_clock::now() < limit; first = false) {
        ASSERT_TRUE(keychain->getString("shared", true).has_value());
        if (first) std::ofstream(std::filesystem::path(folder) / ("read-" + std::to_string(::getpid())));
    }
}

// Readers that overlap without a gap, in threads and in other processes: a password change still
// gets its turn, and what it wrote is read after it.
TEST_F(SecretService, AWriterGetsItsTurnBetweenReaders) {
    auto keychain = Keychain::make("test.readers");
    keychain->set("old", "shared", true);
    const auto folder = std::filesystem::temp_directory_path() / ("ostrane-readers-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const bool inProcesses : {false, true}) {
        SCOPED_TRACE(inProcesses ? "processes" : "threads");
        std::atomic<bool> stop{false};
        std::atomic<int> reading{0};
        std::vector<std::thread> threads;
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < 3; ++i) {
            if (inProcesses) {
                children.push_back(std::make_unique<Child>("ReaderOfOtherProcesses", "OSTRANE_KEYCHAIN_READER=" + folder.string()));
                ASSERT_TRUE(children.back()->started());
                continue;
            }
            threads.emplace_back([&] {
                auto reader = Keychain::make("test.readers");
                for (bool first = true; !stop; first = false) {
                    if (!reader->getString("shared", true)) ADD_FAILURE() << "a reader found nothing";
                    if (first) ++reading;
                }
            });
        }
        ASSERT_TRUE(ostrane_test::waitUntil([&] {
            if (!inProcesses) return reading == 3;
            return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()) == 3;
        }));
        const std::string value = inProcesses ? "changed in processes" : "changed in threads";
        EXPECT_NO_THROW(keychain->set(value, "shared", true));
        EXPECT_EQ(keychain->getString("shared", true), value);
        stop = true;
        if (inProcesses) std::ofstream(folder / "stop");
        for (auto& t : threads) t.join();
        for (auto& child : children) child->finish();
    }
    std::filesystem::remove_all(folder);
    keychain->removeAll();
}

TEST_F(SecretService, NamesThatAreNoDBusTextAreStoredEscaped) {
    // The keyring holds a name with NUL as an escaped text, never as the name cut at the NUL.
    auto keychain = Keychain::make("test.escaped");
    keychain->set("evil", std::string("alice\0evil", 10), true);
    auto items = storedItems("test.escaped");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(attributeOf(items[0], "account"), "\x01" "alice%00evil");
    for (SecretItem* item : items) g_object_unref(item);
    EXPECT_EQ(run({"secret-tool", "lookup", "xdg:schema", SecretServiceItemStore::schemaName, "service", "test.escaped",
                   "account", "alice"}),
              "");
    keychain->removeAll();
}

}  // namespace keychain_test

int main(int argc, char** argv) { return keychain_test::runTestsInSecretServiceSession(argc, argv); }
