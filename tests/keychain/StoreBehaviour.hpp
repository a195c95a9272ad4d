/*
 * Defines a value-parameterized GoogleTest suite that holds any ItemStore to the same
 * expectations. For each test, SetUp builds a fresh store from the parameter's factory and
 * installs it with setItemStore. It then derives a service name from the test's name, so tests do
 * not see each other's items, and makes a Keychain bound to that service. TearDown clears that
 * service and uninstalls the store. The tests drive the installed store two ways. One is the
 * high-level Keychain object: set, get, remove, subscripts, listings and attribute reads. The
 * other is the SecItem-style calls that take query dictionaries. Returned statuses are checked
 * against Status constants, and anything printed is captured with stdoutOf and compared.
 */
#pragma once
// The behaviour every item store must show, run through the Keychain and the item calls. A test
// program includes this once and instantiates StoreBehaviour with a factory for its store.
#include "KeychainTestSupport.hpp"
#include "keychain/ItemStore.hpp"

#include <algorithm>
#include <functional>
#include <string>

namespace keychain_test {

// The parameter of every test. The name is what PrintTo shows in test names and failure output,
// and make is called once per test to create a store nobody else has used.
struct StoreFactory {
    std::string name;
    std::function<ItemStoreRef()> make;
};

// Lets GoogleTest print the parameter as its name rather than as the raw bytes of the struct.
inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

class StoreBehaviour : public testing::TestWithParam<StoreFactory> {
protected:
    void SetUp() override {
        // The store is installed before any Keychain call in the test. The keychain and the
        // SecItem calls below take no store argument, so they can only reach it this way.
        store = GetParam().make();
        setItemStore(store);
        // Services are unique per test, so a store that outlives the test (the Secret Service)
        // starts clean too.
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // For a test whose name() is "StringRoundTrip/0", the service becomes
        // "test.StringRoundTrip/0" and then "test.StringRoundTrip.0" once the slash is replaced.
        service = std::string("test.") + info->name();
        std::replace(service.begin(), service.end(), '/', '.');
        keychain = Keychain::make(service);
        // Local and synchronizable items are both cleared, and whatever removeAll prints is
        // discarded through stdoutOf. An exception from either call still propagates, because
        // stdoutOf rethrows it.
        stdoutOf([&] {
            keychain->removeAll();
            keychain->synchronizable(true)->removeAll();
        });
    }
    void TearDown() override {
        // One removeAll is enough: SynchronizableAndLocalItemsAreApart checks that removeAll on
        // the plain keychain also removes the synchronizable twin. Uninstalling the store
        // afterwards keeps the next test from reaching this one's store.
        stdoutOf([&] { keychain->removeAll(); });
        setItemStore(nullptr);
    }

    // Held here so the store lives at least as long as the test that uses it.
    ItemStoreRef store;
    std::string service;
    std::shared_ptr<Keychain> keychain;
};

// A full cycle on one account: absent, set, replaced, removed and removed again.
TEST_P(StoreBehaviour, StringRoundTrip) {
    std::string out = stdoutOf([&] {
        EXPECT_FALSE(keychain->getString("alice", true).has_value());
        EXPECT_FALSE(keychain->contains("alice", true));
        keychain->set("first", "alice", true);
        EXPECT_EQ(keychain->getString("alice", true), "first");
        EXPECT_TRUE(keychain->contains("alice", false));
        keychain->set("second", "alice", true);
        EXPECT_EQ(keychain->get("alice", true), "second");
        // Two sets on the same account leave a single key, so the second set replaces the item
        // rather than adding one.
        EXPECT_EQ(keychain->allKeys(), std::vector<std::string>{"alice"});
        keychain->remove("alice", true);
        EXPECT_FALSE(keychain->getString("alice", true).has_value());
        keychain->remove("alice", true);   // a missing item is no failure
    });
    // The captured text covers every step, including the read before the first set and the second
    // remove of an absent item.
    EXPECT_EQ(out, "") << "nothing printed on success or for a missing item";
}

TEST_P(StoreBehaviour, SubscriptsAndBytes) {
    (*keychain)["k"] = "pässwörd";
    EXPECT_EQ(std::optional<std::string>((*keychain)["k"]), "pässwörd");
    // Holds 0x00 and 0xff, which cannot be valid UTF-8, so reading it back as text must fail.
    const Data raw{0x00, 0xff, 0x10, 0x80};
    keychain->subscriptData("bin", raw);
    EXPECT_EQ(keychain->subscriptData("bin"), raw);
    // The subscript read reports the failure by printing a line and returning no value. getString
    // on the same item throws conversionError instead.
    std::string out = stdoutOf([&] { EXPECT_FALSE(keychain->subscriptString("bin").has_value()); });
    EXPECT_EQ(out, "failed to convert data to string\n");
    EXPECT_EQ(thrownStatus([&] { keychain->getString("bin", true); }), Status::conversionError);
    (*keychain)["k"] = std::nullopt;
    EXPECT_FALSE(keychain->contains("k", true));
    // Empty data is still an item: the read returns an empty Data, not nothing.
    keychain->subscriptData("empty", Data{});
    EXPECT_EQ(keychain->subscriptData("empty"), Data{});
}

// The local and the synchronized item share the account "k" but are separate items.
TEST_P(StoreBehaviour, SynchronizableAndLocalItemsAreApart) {
    auto synced = keychain->synchronizable(true);
    synced->set("cloud", "k", false);
    keychain->set("local", "k", false);
    EXPECT_EQ(synced->getString("k", false), "cloud");
    EXPECT_EQ(keychain->getString("k", false), "local");
    EXPECT_EQ(keychain->allKeys().size(), 2u) << "the listing sees both";
    // Removing the local item leaves the synchronized one. The later removeAll on the plain
    // keychain takes both.
    keychain->remove("k", false);
    EXPECT_FALSE(keychain->getString("k", false).has_value());
    EXPECT_EQ(synced->getString("k", false), "cloud");
    keychain->removeAll();
    EXPECT_FALSE(synced->getString("k", true).has_value());
}

TEST_P(StoreBehaviour, ItemCallsFollowThePlatformRules) {
    // An add that carries return and authentication-UI keys. The add must accept them and succeed
    // with status 0.
    const Dictionary item{
        {kSecClass, kSecClassGenericPassword}, {kSecAttrService, service}, {kSecAttrAccount, "dup"},
        {kSecValueData, bytes("secret")},      {kSecReturnAttributes, kCFBooleanTrue},
        {kSecUseAuthenticationUI, kSecUseAuthenticationUIAllow},
    };
    EXPECT_EQ(SecItemAdd(item, nullptr), 0);
    // Same class, service and account as the first add, so the item already exists.
    EXPECT_EQ(SecItemAdd(item, nullptr), Status::duplicateItem);

    const Dictionary base{{kSecClass, kSecClassGenericPassword}, {kSecAttrService, service}};
    Dictionary q = base;
    q.emplace(kSecReturnAttributes, kCFBooleanTrue);
    Result r;
    ASSERT_EQ(SecItemCopyMatching(q, &r), 0);
    ASSERT_TRUE(r && r->is<Dictionary>());
    const Dictionary& attributes = *r->as<Dictionary>();
    EXPECT_FALSE(attributes.count(kSecValueData)) << "data only when asked for";
    for (const auto& [key, value] : attributes) {
        // rfind(prefix, 0) is the starts-with idiom: it returns 0 only when the key begins with
        // the prefix, and npos otherwise. Attributes read back must not echo query-only keys.
        EXPECT_EQ(key.rfind("kSecUse", 0), std::string::npos) << key;
        EXPECT_EQ(key.rfind("kSecReturn", 0), std::string::npos) << key;
        EXPECT_EQ(key.rfind("kSecMatch", 0), std::string::npos) << key;
    }
    EXPECT_EQ(attributes.at(kSecAttrAccount), Value("dup"));
    // The add did not set kSecAttrSynchronizable, so it reads back as false. The creation date is
    // filled in by the store.
    EXPECT_EQ(attributes.at(kSecAttrSynchronizable), Value(false));
    EXPECT_TRUE(attributes.count(kSecAttrCreationDate));

    // No return key: a status and no result.
    r.reset();
    // r is reset first so a value left from the previous call cannot pass for a result.
    EXPECT_EQ(SecItemCopyMatching(base, &r), 0);
    EXPECT_FALSE(r.has_value());

    // Data alone comes back as bytes; with a second return key, in a dictionary.
    q = base;
    q.emplace(kSecReturnData, kCFBooleanTrue);
    ASSERT_EQ(SecItemCopyMatching(q, &r), 0);
    // A single return key gives the bare bytes. Adding a second return key wraps the result in a
    // dictionary, with the data under kSecValueData.
    EXPECT_EQ(*r, Value(bytes("secret")));
    q.emplace(kSecReturnAttributes, kCFBooleanTrue);
    ASSERT_EQ(SecItemCopyMatching(q, &r), 0);
    EXPECT_EQ(r->as<Dictionary>()->at(kSecValueData), Value(bytes("secret")));

    // Limits: one item, or a list of all.
    Dictionary second = item;
    // Differs from the first item only in account, so it is a second item rather than a duplicate.
    second.insert_or_assign(kSecAttrAccount, "other");
    ASSERT_EQ(SecItemAdd(second, nullptr), 0);
    q = base;
    q.emplace(kSecReturnAttributes, kCFBooleanTrue);
    // With kSecMatchLimitAll the result is an Array of both items. Without it, the earlier queries
    // returned a single dictionary.
    q.emplace(kSecMatchLimit, kSecMatchLimitAll);
    ASSERT_EQ(SecItemCopyMatching(q, &r), 0);
    ASSERT_TRUE(r->is<Array>());
    EXPECT_EQ(r->as<Array>()->size(), 2u);

    // Synchronizable: absent means local only; the marker means both.
    Dictionary syncItem = item;
    // Shares class, service and account with the first item and is still accepted, so the
    // synchronizable flag is part of an item's identity.
    syncItem.insert_or_assign(kSecAttrSynchronizable, true);
    ASSERT_EQ(SecItemAdd(syncItem, nullptr), 0) << "a synchronized twin is another item";
    q = base;
    q.emplace(kSecMatchLimit, kSecMatchLimitAll);
    q.emplace(kSecReturnAttributes, kCFBooleanTrue);
    ASSERT_EQ(SecItemCopyMatching(q, &r), 0);
    // Without a synchronizable key the query sees only the two local items. With
    // kSecAttrSynchronizableAny it sees all three.
    EXPECT_EQ(r->as<Array>()->size(), 2u);
    q.emplace(kSecAttrSynchronizable, kSecAttrSynchronizableAny);
    ASSERT_EQ(SecItemCopyMatching(q, &r), 0);
    EXPECT_EQ(r->as<Array>()->size(), 3u);
    Dictionary syncAdd = item;
    syncAdd.insert_or_assign(kSecAttrSynchronizable, kSecAttrSynchronizableAny);
    // kSecAttrSynchronizableAny is accepted in queries but refused with param when used as a value
    // in an add.
    EXPECT_EQ(SecItemAdd(syncAdd, nullptr), Status::param) << "the marker is for queries only";

    // Update and delete act on every match and report a miss.
    Dictionary one = base;
    one.emplace(kSecAttrAccount, "nobody");
    // Neither the update nor the delete matches anything, so both report itemNotFound rather than
    // 0.
    EXPECT_EQ(SecItemUpdate(one, {{kSecValueData, bytes("x")}}), Status::itemNotFound);
    EXPECT_EQ(SecItemDelete(one), Status::itemNotFound);
    Dictionary renameQuery = base;
    renameQuery.emplace(kSecAttrAccount, "other");
    // Renaming "other" to "dup" would make two items with the same class, service and account.
    EXPECT_EQ(SecItemUpdate(renameQuery, {{kSecAttrAccount, "dup"}}), Status::duplicateItem)
        << "an update may not give two items one identity";
    Dictionary all = base;
    all.emplace(kSecAttrSynchronizable, kSecAttrSynchronizableAny);
    // Deletes all three items, local and synchronized. The repeat finds nothing.
    EXPECT_EQ(SecItemDelete(all), 0);
    EXPECT_EQ(SecItemDelete(all), Status::itemNotFound);

    // Bad input is refused.
    EXPECT_EQ(SecItemAdd({{kSecAttrAccount, "x"}}, nullptr), Status::param) << "no class";
    Dictionary unknown = item;
    unknown.emplace("kSecAttrNoSuchThing", "x");
    EXPECT_EQ(SecItemAdd(unknown, nullptr), Status::noSuchAttr);
    Dictionary wrongType = item;
    wrongType.insert_or_assign(kSecAttrAccount, std::int64_t{5});
    EXPECT_EQ(SecItemAdd(wrongType, nullptr), Status::param);
    Dictionary serverOnGeneric = item;
    serverOnGeneric.emplace(kSecAttrServer, "example.com");
    // kSecAttrServer is not an attribute of the generic-password class, so it is refused like an
    // unknown name.
    EXPECT_EQ(SecItemAdd(serverOnGeneric, nullptr), Status::noSuchAttr);
}

TEST_P(StoreBehaviour, ListingsAndDescriptionsHideSecrets) {
    // An empty keychain describes itself as "[]".
    EXPECT_EQ(keychain->description(), "[]");
    EXPECT_TRUE(keychain->allKeys().empty());
    keychain->set("hunter2", "bob", true);
    // An item under another service, which this keychain's listings must not show.
    Keychain::make(service + ".elsewhere")->set("x", "carol", true);

    auto items = keychain->allItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("class"), Value("GenericPassword"));
    EXPECT_EQ(items[0].at("service"), Value(service));
    EXPECT_EQ(items[0].at("key"), Value("bob"));
    // Defaults when set is given no options: accessibility AfterFirstUnlock, and synchronizable
    // listed as the string "false". The listing carries no value key.
    EXPECT_EQ(items[0].at("accessibility"), Value("AfterFirstUnlock"));
    EXPECT_EQ(items[0].at("synchronizable"), Value("false"));
    EXPECT_FALSE(items[0].count("value"));

    std::string text = keychain->description();
    // A non-empty description starts with "[\n  [" and ends with "\n]". Neither it nor
    // debugDescription may contain the secret.
    EXPECT_EQ(text.rfind("[\n  [", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n]");
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(keychain->debugDescription().find("hunter2"), std::string::npos);

    auto attributes = keychain->subscriptAttributes("bob");
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->data(), bytes("hunter2"));
    EXPECT_EQ(attributes->description().find("hunter2"), std::string::npos) << attributes->description();
    // The Attributes object holds the data but describes it only by size: "hunter2" is 7 bytes,
    // hence "7 bytes".
    EXPECT_NE(attributes->description().find("7 bytes"), std::string::npos) << attributes->description();

    bool found = false;
    // The static listing spans every service and yields (service, key) pairs, so the pair is
    // searched for rather than compared whole.
    for (const auto& [svc, key] : Keychain::allKeys(ItemClass::genericPassword)) found = found || (svc == service && key == "bob");
    EXPECT_TRUE(found);
    // TearDown clears only this test's service, so the other service's item is removed here.
    Keychain::make(service + ".elsewhere")->removeAll();
}

TEST_P(StoreBehaviour, ItemAttributes) {
    // The builder calls chain, and the keychain they return does the set. The plain keychain reads
    // the item back.
    auto labelled = keychain->label("Label")->comment("Comment")->attributes({{kSecAttrDescription, "Desc"}});
    labelled->set("pw", "acct", true);
    auto a = keychain->subscriptAttributes("acct");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->class_(), std::string(kSecClassGenericPassword));
    EXPECT_EQ(a->account(), "acct");
    EXPECT_EQ(a->service(), service);
    EXPECT_EQ(a->label(), "Label");
    EXPECT_EQ(a->comment(), "Comment");
    EXPECT_EQ(a->attributeDescription(), "Desc");
    EXPECT_EQ(a->accessible(), std::string(kSecAttrAccessibleAfterFirstUnlock));
    EXPECT_EQ(a->synchronizable(), false);
    EXPECT_EQ(a->data(), bytes("pw"));
    EXPECT_TRUE(a->persistentRef().has_value());
    // Port and server belong to internet passwords, so a generic item yields no value for either.
    EXPECT_FALSE(a->port().has_value()) << "generic passwords have no port";
    EXPECT_FALSE(a->server().has_value());
    ASSERT_TRUE(a->creationDate());
    ASSERT_TRUE(a->modificationDate());
    EXPECT_EQ((*a)[kSecAttrAccount], Value("acct"));
    // An unknown attribute name gives no value instead of throwing.
    EXPECT_FALSE((*a)["kSecAttrNoSuchThing"].has_value());

    // An update changes data, protection and the modification date, not the creation date.
    platform::Date created = *a->creationDate();
    // An update that changes the data and the accessibility but passes no label.
    keychain->accessibility(Accessibility::whenUnlocked)->set("pw2", "acct", true);
    auto b = keychain->subscriptAttributes("acct");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data(), bytes("pw2"));
    EXPECT_EQ(b->accessible(), std::string(kSecAttrAccessibleWhenUnlocked));
    EXPECT_EQ(b->label(), "Label") << "an update without a label keeps it";
    EXPECT_EQ(*b->creationDate(), created);
    // GE rather than GT, so an update within the same clock tick still passes.
    EXPECT_GE(b->modificationDate()->timeIntervalSince1970(), a->modificationDate()->timeIntervalSince1970());

    int calls = 0;
    // With a handler, get calls it once, here with no Attributes because the account is missing,
    // and returns what the handler returns: 2.
    auto result = keychain->get("missing", true, [&](const std::optional<Attributes>& none) {
        ++calls;
        return none.has_value() ? 1 : 2;
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(calls, 1);
}

TEST_P(StoreBehaviour, InternetPasswords) {
    // The host comes out as the server (the service name), with port 8443 and protocol HTTPS.
    // Internet items carry no service attribute.
    auto web = Keychain::make(*platform::URL::parse("https://" + service + ":8443/path"), ProtocolType::https);
    auto plain = Keychain::make("ftp://" + service, ProtocolType::ftp, std::nullopt, AuthenticationType::httpBasic);
    // SetUp cleared only generic items for this service, so internet items from an earlier run are
    // removed here.
    stdoutOf([&] {
        web->removeAll();
        plain->removeAll();
    });
    web->set("webpw", "user", true);
    plain->set("ftppw", "user", true);
    EXPECT_EQ(web->getString("user", true), "webpw");
    EXPECT_EQ(plain->getString("user", true), "ftppw");

    auto a = web->subscriptAttributes("user");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->server(), service);
    EXPECT_EQ(a->port(), 8443);
    EXPECT_EQ(a->protocol(), std::string(kSecAttrProtocolHTTPS));
    EXPECT_FALSE(a->service().has_value());

    auto items = plain->allItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("class"), Value("InternetPassword"));
    EXPECT_EQ(items[0].at("protocol"), Value("FTP"));
    // The authentication type given to Keychain::make is listed as "HTTPBasic".
    EXPECT_EQ(items[0].at("authenticationType"), Value("HTTPBasic"));
    EXPECT_EQ(items[0].at("server"), Value(service));

    int pairs = 0;
    // Both keychains store account "user" on the same server but differ in protocol, port and
    // authentication type, so the listing has two matching pairs.
    for (const auto& [server, key] : Keychain::allKeys(ItemClass::internetPassword))
        pairs += server == service && key == "user";
    EXPECT_EQ(pairs, 2);
    web->removeAll();
    plain->removeAll();
    EXPECT_FALSE(web->contains("user", true));
}

TEST_P(StoreBehaviour, ProtectionThatCannotBeHonouredStoresNothing) {
    // Each policy that requires user presence, biometry, a passcode or a watch must throw
    // unimplemented, print the message, and leave no item behind.
    for (AuthenticationPolicy policy : {AuthenticationPolicy::userPresence, AuthenticationPolicy::biometryAny,
                                        AuthenticationPolicy::devicePasscode, AuthenticationPolicy::watch}) {
        auto guarded = keychain->accessibility(Accessibility::whenUnlocked, policy);
        std::optional<int> thrown;
        std::string out = stdoutOf([&] { thrown = thrownStatus([&] { guarded->set("pw", "guarded", true); }); });
        EXPECT_EQ(thrown, Status::unimplemented);
        EXPECT_EQ(out, "Function or operation not implemented.\n");
        EXPECT_FALSE(keychain->contains("guarded", true));
    }
    // The combinators alone ask for nothing this platform lacks.
    keychain->accessibility(Accessibility::whenUnlocked, AuthenticationPolicy::or_)->set("pw", "plain", true);
    auto a = keychain->subscriptAttributes("plain");
    ASSERT_TRUE(a && a->accessControl());
    EXPECT_EQ(a->accessControl()->flags(), AuthenticationPolicy::or_.rawValue());
    EXPECT_EQ(a->accessible(), std::string(kSecAttrAccessibleWhenUnlocked));
}

TEST_P(StoreBehaviour, UnknownExtraAttributeIsRefused) {
    // An unknown name passed through attributes() fails at set, with both the thrown status and
    // the printed OSStatus line, and nothing is stored.
    auto odd = keychain->attributes({{"kSecAttrNoSuchThing", "x"}});
    std::optional<int> thrown;
    std::string out = stdoutOf([&] { thrown = thrownStatus([&] { odd->set("pw", "k", true); }); });
    EXPECT_EQ(thrown, Status::noSuchAttr);
    EXPECT_EQ(out, "OSStatus error:[-25303] The specified attribute does not exist.\n");
    EXPECT_FALSE(keychain->contains("k", true));
}

TEST_P(StoreBehaviour, NamesAreKeptWhole) {
    // Names with NUL, with bytes that are not UTF-8, and one that looks like a name escaped for a
    // store that cannot hold such bytes: each is its own item, and none writes into, shadows or
    // removes another.
    const std::vector<std::string> names{
        "alice", std::string("alice\0evil", 10), std::string("alice\0", 6), "alice\xff\xfe",
        "\x01" "alice%00evil", "\x01" "alice", "100%",
    };
    for (const std::string& name : names) keychain->set(bytes("pw of " + name), name, true);
    // PrintToString makes the failing name readable even when it holds NUL or non-UTF-8 bytes.
    for (const std::string& name : names) EXPECT_EQ(keychain->getData(name, true), bytes("pw of " + name)) << testing::PrintToString(name);
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(keychain->allKeys()), sorted(names));

    // Overwriting "alice" and removing "alice\0evil" must touch only those two items, so the
    // listing shrinks by exactly one.
    keychain->set("new", "alice", true);
    keychain->remove(names[1], true);
    EXPECT_EQ(keychain->getString("alice", true), "new");
    EXPECT_FALSE(keychain->contains(names[1], true));
    EXPECT_EQ(keychain->allKeys().size(), names.size() - 1);
    // Starts at index 2 because names[0] now holds "new" and names[1] is gone.
    for (std::size_t i = 2; i < names.size(); ++i)
        EXPECT_EQ(keychain->getData(names[i], true), bytes("pw of " + names[i])) << testing::PrintToString(names[i]);

    // The same for services: one whose name holds a NUL is another service.
    const std::string otherService = service + std::string("\0x", 2);
    auto other = Keychain::make(otherService);
    other->set("theirs", "alice", true);
    EXPECT_EQ(keychain->getString("alice", true), "new");
    EXPECT_EQ(other->getString("alice", true), "theirs");
    EXPECT_EQ(other->allKeys(), std::vector<std::string>{"alice"});
    bool listed = false;
    // The static listing must report the service with its NUL intact.
    for (const auto& [svc, key] : Keychain::allKeys(ItemClass::genericPassword)) listed = listed || (svc == otherService && key == "alice");
    EXPECT_TRUE(listed);
    other->removeAll();
    // Removing everything in the other service leaves this service's "alice" alone.
    EXPECT_EQ(keychain->getString("alice", true), "new");
}

TEST_P(StoreBehaviour, TextAttributesAreKeptWhole) {
    // Label, comment and description with NUL and with bytes that are not UTF-8 read back as
    // written, and a search by them finds the item.
    const std::string label("Label\0hidden \xe9", 15);
    const std::string comment("\xff\xfe comment", 10);
    const std::string description("\x01" "D%00", 5);
    keychain->label(label)->comment(comment)->attributes({{kSecAttrDescription, description}})->set("pw", "acct", true);
    auto a = keychain->subscriptAttributes("acct");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->label(), label);
    EXPECT_EQ(a->comment(), comment);
    EXPECT_EQ(a->attributeDescription(), description);
    EXPECT_EQ(keychain->getString("acct", true), "pw");
    Result found;
    // A search by all three text attributes at once must find the item, and returns only its bytes
    // because kSecReturnData is the sole return key.
    const OSStatus status = SecItemCopyMatching(
        {{kSecClass, kSecClassGenericPassword}, {kSecAttrService, service}, {kSecAttrLabel, label},
         {kSecAttrComment, comment}, {kSecAttrDescription, description}, {kSecReturnData, kCFBooleanTrue}},
        &found);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(found, Result(Value(bytes("pw"))));
    Result none;
    // A label equal to the part before the NUL is a different label and matches nothing.
    EXPECT_EQ(SecItemCopyMatching({{kSecClass, kSecClassGenericPassword}, {kSecAttrService, service},
                                   {kSecAttrLabel, std::string("Label")}},
                                  &none),
              Status::itemNotFound)
        << "the label cut at its NUL is another label";
}

TEST_P(StoreBehaviour, LongSecretsAndManyAccounts) {
    // A certificate bundle or a long token kept as a secret, every byte value in it, and a host
    // with hundreds of servers listing its accounts.
    Data large(1 << 20);
    // Over i = 0..255, i*7 mod 256 takes each byte value once, because 7 and 256 share no factor.
    // The i/256 term shifts the pattern in each later block; i = 256 gives 1792 + 1 = 1793, which
    // truncates to 1.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    keychain->set(large, "large", true);
    // EXPECT_TRUE on the comparison, so a failure does not print two megabyte-long values.
    EXPECT_TRUE(keychain->getData("large", true) == large);
    const std::string longName(4096, 'n');
    keychain->set("long name", longName, true);
    EXPECT_EQ(keychain->getString(longName, true), "long name");

    constexpr int accounts = 300;
    // With "large" and the 4096-character name, the service then holds 302 accounts, and the
    // listing must return every one.
    for (int i = 0; i < accounts; ++i) keychain->set("pw" + std::to_string(i), "account-" + std::to_string(i), true);
    auto keys = keychain->allKeys();
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expected{"large", longName};
    for (int i = 0; i < accounts; ++i) expected.push_back("account-" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(keychain->getString("account-" + std::to_string(accounts - 1), true), "pw" + std::to_string(accounts - 1));
    keychain->removeAll();
    EXPECT_TRUE(keychain->allKeys().empty());
}

TEST_P(StoreBehaviour, ItemsReadBackInAnyLocale) {
    // A desktop program runs in the user's locale and its helpers in "C": each finds and updates
    // what the other wrote, with its dates.
    const std::string comma = commaLocale();
    // The test fails rather than skips when the comma locale cannot be built.
    ASSERT_FALSE(comma.empty()) << "localedef could not build de_DE.UTF-8";
    keychain->set("written in C", "c", true);
    auto before = keychain->subscriptAttributes("c");
    ASSERT_TRUE(before && before->creationDate());
    std::optional<platform::Date> writtenThere;
    {
        LocaleScope german(comma);
        ASSERT_TRUE(german.active());
        // Confirms that the decimal comma is really in effect before anything is read.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        EXPECT_EQ(keychain->getString("c", true), "written in C");
        auto seen = keychain->subscriptAttributes("c");
        ASSERT_TRUE(seen && seen->creationDate());
        // The creation date written under "C" must read back unchanged while numbers are formatted
        // with a comma.
        EXPECT_EQ(*seen->creationDate(), *before->creationDate());
        keychain->set("updated", "c", true);
        keychain->set("written in de_DE", "de", true);
        // The set under de_DE found and updated the "c" item written under "C" instead of adding a
        // second one.
        EXPECT_EQ(keychain->allKeys().size(), 2u) << "the write updated the item it found";
        if (auto there = keychain->subscriptAttributes("de")) writtenThere = there->creationDate();
    }
    EXPECT_EQ(keychain->getString("c", true), "updated");
    EXPECT_EQ(keychain->getString("de", true), "written in de_DE");
    EXPECT_EQ(keychain->allKeys().size(), 2u);
    auto back = keychain->subscriptAttributes("de");
    ASSERT_TRUE(back && writtenThere);
    // Compared after the scope has restored the previous locale: the date written under de_DE must
    // read back the same.
    EXPECT_EQ(back->creationDate(), writtenThere);
}

}  // namespace keychain_test
