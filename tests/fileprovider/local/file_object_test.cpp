// test-labels: unit local
#include "local_fixture.hpp"

#include "platform/net/URLResourceKey.hpp"

#include <unistd.h>

using namespace localtest;
using platform::URL;

namespace {

// Each test gets a fresh "base" folder inside its own temporary folder, and the URL of that folder
// that entries are made relative to.
class LocalFileObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = temp.path() / "base";
        fs::create_directories(base);
        baseURL = URL::fileURLWithPath(base.string(), true);
    }
    TempFolder temp;
    fs::path base;
    // This placeholder holds only until SetUp replaces it with the base folder's URL.
    URL baseURL = URL::fileURLWithPath("/");
};

} // namespace

// An entry made from an absolute URL and one made from a path relative to the base both come out
// empty when nothing is on disk there.
TEST_F(LocalFileObjectTest, MissingItemsGiveNoEntry) {
    EXPECT_FALSE(LocalFileObject::make(URL::fileURLWithPath((base / "nothing").string())));
    EXPECT_FALSE(LocalFileObject::make("nothing/here", baseURL));
}

TEST_F(LocalFileObjectTest, RegularFileFolderAndLinkEntries) {
    writeFile(base / "a" / "b.txt", "hello");
    // The link's target is relative, so it is resolved from the link's own folder, which is the
    // base.
    fs::create_symlink("a/b.txt", base / "link");

    const auto file = LocalFileObject::make("a/b.txt", baseURL);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name(), "b.txt");
    EXPECT_EQ(file->path(), "/a/b.txt");
    EXPECT_EQ(file->size(), 5);
    EXPECT_TRUE(file->isRegularFile());
    EXPECT_FALSE(file->isHidden());
    EXPECT_TRUE(file->modifiedDate());
    EXPECT_EQ(file->url().absoluteURL().path(), (base / "a" / "b.txt").string());
    EXPECT_TRUE(file->id());
    // As RevIsLowerCaseHex shows, rev is two hex digits per byte of the generation identifier, so
    // 32 characters stand for 16 bytes.
    EXPECT_EQ(file->rev()->size(), 32u);
    EXPECT_FALSE(file->childrensCount());

    const auto folder = LocalFileObject::make("a", baseURL);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isDirectory());
    EXPECT_EQ(folder->size(), -1) << "a folder has no file size";
    // A folder has no allocated size value, and the accessor reads an absent one as 0 rather than
    // as nothing.
    EXPECT_EQ(folder->allocatedSize(), 0) << "an absent allocated size reads 0";
    EXPECT_FALSE(platform::find(folder->allValues(), platform::URLResourceKey::fileSizeKey));

    const auto link = LocalFileObject::make("link", baseURL);
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isSymLink()) << "the link itself, not what it points to";
}

TEST_F(LocalFileObjectTest, RelativeAndAbsolutePathsNameTheSameEntry) {
    writeFile(base / "a" / "b.txt", "x");
    const auto relative = LocalFileObject::make("a/b.txt", baseURL);
    const auto leading = LocalFileObject::make("/a/b.txt", baseURL);
    // The absolute spelling begins with the base's own path, and that prefix is taken off to give
    // the same "/a/b.txt".
    const auto absolute = LocalFileObject::make((base / "a" / "b.txt").string(), baseURL);
    ASSERT_TRUE(relative && leading && absolute);
    EXPECT_EQ(relative->path(), "/a/b.txt");
    EXPECT_EQ(leading->path(), "/a/b.txt");
    EXPECT_EQ(absolute->path(), "/a/b.txt");
    EXPECT_EQ(relative->url(), leading->url());
    EXPECT_EQ(relative->url(), absolute->url());

    // The base itself, given by its absolute path, is the root entry "/".
    const auto own = LocalFileObject::make(base.string(), baseURL);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->path(), "/");
    EXPECT_TRUE(own->isDirectory());
}

TEST_F(LocalFileObjectTest, BasePrefixCountsWholeComponentsOnly) {
    // "<base>ment/x" is not inside the base even though its text begins with the base's.
    const std::string basePathText = base.string().substr(1);
    writeFile(base / (basePathText + "ment") / "x", "inside");
    fs::create_directories(fs::path(base.string() + "ment"));
    writeFile(fs::path(base.string() + "ment") / "x", "outside");
    // The relative path is resolved under the base, so it must reach the nested "inside" copy and
    // not the sibling whose text only begins with the base's.
    const auto entry = LocalFileObject::make(basePathText + "ment/x", baseURL);
    ASSERT_TRUE(entry);
    EXPECT_EQ(readFile(entry->url().absoluteURL().path()), "inside");
}

TEST_F(LocalFileObjectTest, DotSegmentsStayInsideTheBase) {
    writeFile(temp.path() / "secret.txt", "outside");
    writeFile(base / "secret.txt", "inside");
    // Each ".." that would climb above the base stops at the base, so every spelling reads
    // base/secret.txt and not the temporary folder's copy.
    for (const char* path : {"../secret.txt", "a/../../secret.txt", "/../secret.txt"}) {
        const auto entry = LocalFileObject::make(path, baseURL);
        ASSERT_TRUE(entry) << path;
        EXPECT_EQ(readFile(entry->url().absoluteURL().path()), "inside") << path;
        EXPECT_EQ(entry->path(), "/secret.txt") << path;
    }
}

TEST_F(LocalFileObjectTest, HostileNamesKeepTheirText) {
    for (std::string name : {"a b.txt", "it's \"q\".mp3", "what?#%.mkv", "ünïcödé ☃", ".hidden", "x:y",
                             "\xE9t\xE9.txt", "%E9 \xFF"}) {
        writeFile(base / name, "1");
        const auto entry = LocalFileObject::make(name, baseURL);
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(entry->name(), name);
        EXPECT_EQ(entry->path(), "/" + name);
        EXPECT_EQ(entry->isHidden(), name[0] == '.') << name;
        EXPECT_EQ(entry->size(), 1) << name;
        // Made again from its own URL, the entry is the same item.
        const auto again = LocalFileObject::make(entry->url());
        ASSERT_TRUE(again) << name;
        EXPECT_EQ(again->name(), name);
    }
}

TEST_F(LocalFileObjectTest, RevIsLowerCaseHex) {
    writeFile(base / "f", "1");
    auto entry = LocalFileObject::make("f", baseURL);
    ASSERT_TRUE(entry);
    // rev reads the generation identifier from the entry's value map. Data becomes lower-case hex,
    // empty Data becomes an empty string rather than no rev, and a value of any other type gives
    // no rev.
    entry->allValues()["NSURLGenerationIdentifierKey"] = Data{0x00, 0xAB, 0x10};
    EXPECT_EQ(entry->rev(), "00ab10");
    entry->allValues()["NSURLGenerationIdentifierKey"] = Data{};
    EXPECT_EQ(entry->rev(), "");
    entry->allValues()["NSURLGenerationIdentifierKey"] = std::string("text");
    EXPECT_FALSE(entry->rev());
    entry->allValues().erase("NSURLDocumentIdentifierKey");
    EXPECT_FALSE(entry->id());
}

TEST_F(LocalFileObjectTest, ChildrensCountIsLive) {
    fs::create_directories(base / "empty");
    writeFile(base / "two" / ".hidden", "");
    writeFile(base / "two" / "shown", "");
    auto empty = LocalFileObject::make("empty", baseURL);
    auto two = LocalFileObject::make("two", baseURL);
    ASSERT_TRUE(empty && two);
    EXPECT_EQ(empty->childrensCount(), 0);
    EXPECT_EQ(two->childrensCount(), 2);

    // The count is read from the disk on each call, so a value set here is neither returned nor
    // stored under the childrensCount key.
    two->setChildrensCount(17);
    EXPECT_EQ(two->childrensCount(), 2);
    EXPECT_FALSE(platform::find(two->allValues(), childrensCount));
    writeFile(base / "two" / "third", "");
    EXPECT_EQ(two->childrensCount(), 3);
}

TEST_F(LocalFileObjectTest, UnreadableFolderStillHasAnEntry) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    fs::create_directories(base / "locked" / "inner");
    // With no permissions the folder's contents cannot be reached, but its own entry is still read
    // from its parent.
    fs::permissions(base / "locked", fs::perms::none);
    EXPECT_FALSE(LocalFileObject::make("locked/inner", baseURL));
    const auto locked = LocalFileObject::make("locked", baseURL);
    ASSERT_TRUE(locked);
    EXPECT_FALSE(locked->childrensCount());
    // Permissions are restored so the folder and its contents can be removed afterwards.
    fs::permissions(base / "locked", fs::perms::owner_all);
}
