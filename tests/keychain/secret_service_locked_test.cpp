// test-labels: keychain
// The Secret Service when the keyring is locked or has no default collection. Runs in a keyring
// of its own, since a locked login keyring cannot be unlocked again without a prompt.
#include "KeychainTestSupport.hpp"
#include "SecretServiceSession.hpp"
#include "keychain/ItemStore.hpp"
#include "keychain/SecretServiceItemStore.hpp"
#include "support/Wait.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace keychain_test {
namespace {

// Locks whatever collection the "default" alias names at call time. The ASSERTs return early from
// this void function when the service or the collection cannot be had.
void lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    // A one-element list on the stack, built directly instead of through g_list_append.
    GList objects{collection, nullptr, nullptr};
    secret_service_lock_sync(service, &objects, nullptr, nullptr, &error);
    EXPECT_FALSE(error) << error->message;
    g_clear_error(&error);
    g_object_unref(collection);
    g_object_unref(service);
}

// Points the "default" alias at `collection` (nullptr: at nothing).
void setDefaultAlias(SecretCollection* collection) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service);
    EXPECT_TRUE(secret_service_set_alias_sync(service, SECRET_COLLECTION_DEFAULT, collection, nullptr, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(service);
}



// Returns a reference the caller must unref, or nullptr when the service or the alias cannot be
// had. Errors are discarded.
SecretCollection* collectionForAlias(const char* alias) {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (!service) return nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, alias, SECRET_COLLECTION_NONE, nullptr, nullptr);
    g_object_unref(service);
    return collection;
}

// The tests keep this reference so they can point the alias back at it afterwards.
SecretCollection* defaultCollection() { return collectionForAlias(SECRET_COLLECTION_DEFAULT); }

// Stands in for the desktop's prompter and never answers: the keyring's unlock prompt then waits
// until the store gives up, or until this prompter goes (which fails the prompts it holds). It
// runs on a thread and a bus connection of its own, and tells when a prompt has begun.
class SilentPrompter {
public:
    // Blocks until run() has finished setting up, so owned() gives its final value once
    // construction returns.
    SilentPrompter() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        ostrane_test::waitUntil(changed_, lock, [&] { return started_; });
    }
    ~SilentPrompter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (loop_) g_main_loop_quit(loop_);
        }
        if (thread_.joinable()) thread_.join();
    }
    SilentPrompter(const SilentPrompter&) = delete;
    SilentPrompter& operator=(const SilentPrompter&) = delete;

    // owned_ is written before started_ is set under the mutex, and the constructor waits for
    // started_, so the value is final by the time this is called.
    bool owned() const { return owned_; }
    /// True once the keyring has begun a prompt with us.
    bool promptBegun() {
        // Reports whether at least one BeginPrompting call is being held, giving waitUntil's
        // result for that condition.
        std::unique_lock<std::mutex> lock(mutex_);
        return ostrane_test::waitUntil(changed_, lock, [&] { return !held_.empty(); });
    }

private:
    void run() {
        // A fresh context, pushed as this thread's default, so the connection's method calls are
        // dispatched on this thread and not the test's.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* connection = nullptr;
        GDBusNodeInfo* node = nullptr;
        guint registration = 0;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address) {
            // A connection of its own rather than the shared session-bus one. The flags
            // authenticate as a client and register with the bus, which owning a name requires.
            connection = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        if (connection) {
            static const char xml[] =
                "<node><interface name='org.gnome.keyring.internal.Prompter'>"
                "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
                "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
                "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
                "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
                "</interface></node>";
            node = g_dbus_node_info_new_for_xml(xml, nullptr);
            // BeginPrompting is held unanswered, which keeps the keyring's prompt open. Every
            // other method of the interface gets an empty reply.
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer self) {
                    auto* prompter = static_cast<SilentPrompter*>(self);
                    if (g_strcmp0(method, "BeginPrompting") == 0) {
                        std::lock_guard<std::mutex> lock(prompter->mutex_);
                        prompter->held_.push_back(invocation);   // not answered while we run
                        prompter->changed_.notify_all();
                        return;
                    }
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(connection, "/org/gnome/keyring/Prompter",
                                                             node->interfaces[0], &vtable, this, nullptr, nullptr);
            // In D-Bus, a RequestName reply of 1 means this connection became the primary owner.
            // Any other reply leaves owned_ false.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* do not queue */),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned_ = result == 1;
                g_variant_unref(reply);
            }
        }
        // The loop is created even without a connection, so the constructor is still released.
        // Only a connected prompter runs it; otherwise control falls straight to cleanup.
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loop_ = loop;
            started_ = true;
            changed_.notify_all();
        }
        if (connection) g_main_loop_run(loop);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loop_ = nullptr;
            // Answering each held prompt with an error is what ends a prompt the keyring is
            // waiting on.
            for (GDBusMethodInvocation* invocation : held_)
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
            held_.clear();
        }
        // Releasing the name lets a later SilentPrompter in the same bus own it again.
        if (owned_) {
            GVariant* released = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", "org.gnome.keyring.SystemPrompter"), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (released) g_variant_unref(released);
        }
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (node) g_dbus_node_info_unref(node);
        if (connection) {
            // Flushing before closing sends the error replies and the ReleaseName call before the
            // connection goes.
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool owned_ = false;
    GMainLoop* loop_ = nullptr;
    // Held BeginPrompting calls, guarded by mutex_, answered only when run() ends.
    std::vector<GDBusMethodInvocation*> held_;
};

struct Outcome {
    std::string result;
    std::string line;
};

// A thrown platform::Exception becomes "throws <code>", so every outcome compares as a string.
// Other exceptions propagate through stdoutOf.
Outcome outcomeOf(const std::function<std::string()>& action) {
    Outcome o;
    o.line = stdoutOf([&] {
        try {
            o.result = action();
        } catch (const platform::Exception& e) {
            o.result = "throws " + std::to_string(e.error()->code());
        }
    });
    return o;
}

}  // namespace

TEST(SecretServiceLocked, StatusesOfALockedKeyring) {
    // A prompt nobody can answer (there is no display) must end within the store's time limit.
    setItemStore(std::make_shared<SecretServiceItemStore>(std::chrono::seconds(5)));
    auto keychain = Keychain::make("test.locked");
    keychain->set("pw", "k", true);
    lockDefaultCollection();

    // Each row gives an action, its expected result and its expected printed output. Here every
    // row expects nothing printed.
    struct Row {
        const char* what;
        std::function<std::string()> action;
        const char* result;
        const char* line;
    } rows[] = {
        {"contains without interface", [&] { return std::string(keychain->contains("k", true) ? "true" : "false"); },
         "true", ""},
        {"contains, interface refused by option",
         [&] { return std::string(keychain->authenticationUI(AuthenticationUI::fail)->contains("k", false) ? "true" : "false"); },
         "false", ""},
        {"contains, locked items skipped",
         [&] { return std::string(keychain->authenticationUI(AuthenticationUI::skip)->contains("k", true) ? "true" : "false"); },
         "false", ""},
        {"read with a prompt nobody answers", [&] { return keychain->getString("k", true).value_or("none"); },
         "throws -128", ""},
        {"subscript read", [&] { return std::optional<std::string>((*keychain)["k"]).value_or("none"); }, "none", ""},
        {"store: the probe says locked, the update prompts", [&] { return keychain->set("new", "k", true), std::string("done"); },
         "throws -128", ""},
        // The add of a new item carries no interface key, so the option does not stop its prompt.
        {"store a new item", [&] {
             return keychain->authenticationUI(AuthenticationUI::fail)->set("x", "fresh", true), std::string("done");
         },
         "throws -128", ""},
        {"item call that may not show an interface", [&] {
             // The keychain's own search query plus an authentication-UI key. The raw status is
             // compared, and no result is requested.
             Dictionary q = keychain->options().searchQuery(true);
             q.emplace(kSecUseAuthenticationUI, kSecUseAuthenticationUIFail);
             return std::to_string(SecItemCopyMatching(q, nullptr));
         },
         "-25308", ""},
        {"item call that skips what needs an interface", [&] {
             Dictionary q = keychain->options().searchQuery(true);
             q.emplace(kSecUseAuthenticationUI, kSecUseAuthenticationUISkip);
             return std::to_string(SecItemCopyMatching(q, nullptr));
         },
         "-25300", ""},
        {"listing", [&] { return std::to_string(keychain->allKeys().size()); }, "0", ""},
    };
    // The rows run in order against the same locked collection, so an earlier row's failed write
    // leaves nothing for a later row to see.
    for (const Row& row : rows) {
        Outcome o = outcomeOf(row.action);
        EXPECT_EQ(o.result, row.result) << row.what;
        EXPECT_EQ(o.line, row.line) << row.what;
    }
}


TEST(SecretServiceLocked, NoDefaultCollection) {
    setItemStore(std::make_shared<SecretServiceItemStore>(std::chrono::seconds(5)));
    SecretCollection* login = defaultCollection();
    ASSERT_TRUE(login);
    // With the alias pointing at nothing, a write fails with the status whose message is shown
    // below. The alias is restored to the login collection afterwards.
    setDefaultAlias(nullptr);
    Outcome o = outcomeOf([] { return Keychain::make("test.nodefault")->set("pw", "k", true), std::string("done"); });
    EXPECT_EQ(o.result, "throws -25307");
    EXPECT_EQ(o.line, "OSStatus error:[-25307] A default keychain could not be found.\n");
    setDefaultAlias(login);
    g_object_unref(login);
}


TEST(SecretServiceLocked, ReadDoesNotWaitForAnotherCallsPrompt) {
    // A write waits for the user to unlock the login keyring; meanwhile a read of an item in the
    // session keyring, which is unlocked, needs nobody and waits for nothing.
    std::optional<SilentPrompter> prompter(std::in_place);
    ASSERT_TRUE(prompter->owned()) << "the prompter name is free in a private bus";
    setItemStore(std::make_shared<SecretServiceItemStore>(ostrane_test::hangLimit));
    SecretCollection* login = defaultCollection();
    SecretCollection* session = collectionForAlias(SECRET_COLLECTION_SESSION);
    ASSERT_TRUE(login && session);
    // The default alias briefly names the session collection, so this item lands in the unlocked
    // session keyring. It then points back at login before login is locked.
    setDefaultAlias(session);
    Keychain::make("test.unlocked")->set("open", "k", true);
    setDefaultAlias(login);
    lockDefaultCollection();

    // Runs on another thread because its write stays blocked in the unanswered prompt.
    auto writer = std::async(std::launch::async, []() -> std::string {
        try {
            Keychain::make("test.waiting")->set("pw", "k", true);
            return "done";
        } catch (const platform::Exception& e) {
            return "throws " + std::to_string(e.error()->code());
        }
    });
    ASSERT_TRUE(prompter->promptBegun()) << "the write asks the user to unlock";
    Outcome read = outcomeOf([] { return Keychain::make("test.unlocked")->getString("k", true).value_or("none"); });
    EXPECT_EQ(read.result, "open");
    EXPECT_EQ(read.line, "");
    // wait_for with zero time checks without waiting: a pending writer means the prompt was still
    // open when the read returned.
    const bool promptStillOpen = writer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    EXPECT_TRUE(promptStillOpen) << "the read waited for the prompt to end";

    // Destroying the prompter fails the held prompt, which lets the writer finish with a thrown
    // status.
    prompter.reset();   // fails the prompt it holds
    ASSERT_TRUE(ostrane_test::becomesReady(writer));
    EXPECT_EQ(writer.get(), "throws -128");
    Keychain::make("test.unlocked")->removeAll();
    setItemStore(nullptr);
    g_object_unref(session);
    g_object_unref(login);
}

TEST(SecretServiceLocked, UnansweredPromptEndsInTime) {
    // Runs last: the login keyring stays locked.
    SilentPrompter prompter;
    ASSERT_TRUE(prompter.owned()) << "the prompter name is free in a private bus";
    // A two-second limit. The wait must reach it, yet stay under half of hangLimit.
    setItemStore(std::make_shared<SecretServiceItemStore>(std::chrono::seconds(2)));
    auto keychain = Keychain::make("test.silent");
    lockDefaultCollection();
    auto started = std::chrono::steady_clock::now();
    Outcome o = outcomeOf([&] { return keychain->set("pw", "k", true), std::string("done"); });
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(o.result, "throws -128");
    EXPECT_EQ(o.line, "");
    // It waited for the prompt (the prompter is ours, so no other one can fail it early), and no
    // longer than its limit and the moment given to the dismissal.
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_LT(waited, ostrane_test::hangLimit / 2);
    setItemStore(nullptr);
}


}  // namespace keychain_test

int main(int argc, char** argv) { return keychain_test::runTestsInSecretServiceSession(argc, argv); }
