// test-labels: unit local
// Making, archiving and copying the iCloud provider, and its reachability.
#include "cloud_fixture.hpp"
#include "support/NamedPipe.hpp"

#include "fileprovider/local/LocalFileProvider.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/data/KeyedArchive.hpp"
#include "platform/fs/MetadataQuery.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/base/UndoManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>

using namespace cloudtest;

namespace {

// Every callback ignores its arguments. The copy test only checks that the copy points to this
// same delegate, so the delegate needs no behaviour.
class NullDelegate : public FileProviderDelegate {
public:
    void fileProviderDidSucceed(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&) override {}
    void fileProviderDidFail(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&,
                             const ErrorRef&) override {}
    void fileProviderProgress(const std::shared_ptr<FileProviderOperations>&, const FileOperationType&, float) override {}
};

// Starts one reachability check and waits for exactly one answer. The Calls collector stores each
// completion as a pair, and the first stored pair gives both the result and, when `errorOut` is
// given, the error that came with it.
bool reachable(const std::shared_ptr<CloudFileProvider>& provider, ErrorRef* errorOut = nullptr) {
    Calls<std::pair<bool, ErrorRef>> calls;
    provider->isReachable([&](bool r, ErrorRef e) { calls.add({r, e}); });
    EXPECT_TRUE(calls.waitFor(1));
    if (errorOut) *errorOut = calls.values().front().second;
    return calls.values().front().first;
}

// Encodes the provider into a keyed archiver, then builds a new provider from the archive's
// encoded data. Tests compare the result with the original to see what survives encoding.
std::shared_ptr<CloudFileProvider> roundTrip(const CloudFileProvider& provider) {
    platform::KeyedArchiver archiver;
    provider.encode(archiver);
    return CloudFileProvider::make(platform::KeyedUnarchiver(archiver.encodedData()));
}

} // namespace

// Without an identifier, the data scope resolves to the default container itself and records no
// identifier. The documents scope adds a Documents folder under the named container.
TEST_F(CloudTest, ScopesChooseTheContainerOrItsDocumentsFolder) {
    auto data = CloudFileProvider::make(std::nullopt, UbiquitousScope::data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->baseURL()->path(), container().string());
    EXPECT_EQ(data->containerId(), std::nullopt);
    EXPECT_EQ(data->scope(), UbiquitousScope::data);

    auto documents = CloudFileProvider::make(std::string("other container"), UbiquitousScope::documents);
    ASSERT_TRUE(documents);
    const std::string base = documents->baseURL()->absoluteString();
    // The base URL ends in a slash: "Documents/" is nine letters plus the slash, so the last ten
    // characters are compared.
    EXPECT_EQ(base.substr(base.size() - 10), "Documents/");
    EXPECT_EQ(documents->baseURL()->path(), (root / "other container" / "Documents").string());
    // Making the provider creates the Documents folder on disk, not only its URL.
    EXPECT_TRUE(fs::is_directory(root / "other container" / "Documents")) << "the base folder is made";
    EXPECT_EQ(documents->containerId(), "other container");
}

TEST_F(CloudTest, NoAccountOrNoContainerGivesNoProvider) {
    // Identifiers that are empty, a dot, two dots or contain a slash are all refused. None of them
    // may create anything under the root; "a/b" would have created "a".
    for (const char* id : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(CloudFileProvider::make(std::string(id), UbiquitousScope::data));
        EXPECT_FALSE(fs::exists(root / "a"));
    }
    // Once the default identifier is cleared, a call without an identifier has no container to
    // resolve.
    platform::UbiquityContainer::setDefaultIdentifier(std::nullopt);
    EXPECT_FALSE(CloudFileProvider::make(std::nullopt, UbiquitousScope::data)) << "no default container";

    // The root now points at a folder that does not exist, so there is no identity token. Even a
    // valid container name then yields no provider, and the root folder is not created.
    platform::UbiquityContainer::setRootURL(platform::URL::fileURLWithPath((temp / "signed out").string(), true));
    EXPECT_FALSE(platform::UbiquityContainer::identityToken());
    EXPECT_FALSE(CloudFileProvider::make(containerName, UbiquitousScope::data));
    EXPECT_FALSE(fs::exists(temp / "signed out")) << "nothing is made without an account";
}

TEST_F(CloudTest, ABaseURLProviderIsAnICloudProviderOfTheDataScope) {
    // A provider made from a plain file URL reports the iCloud type, has no container identifier
    // and uses the data scope.
    auto provider = CloudFileProvider::make(platform::URL::fileURLWithPath(temp.string()));
    EXPECT_EQ(provider->type(), "iCloudDrive");
    EXPECT_EQ(CloudFileProvider::staticType(), "iCloudDrive");
    // Queue names are built from the type: the dispatch queue is "FileProvider." plus the type,
    // and the operation queue adds ".Operation".
    EXPECT_EQ(provider->dispatch_queue()->label(), "FileProvider.iCloudDrive");
    EXPECT_EQ(provider->operation_queue()->name(), "FileProvider.iCloudDrive.Operation");
    EXPECT_EQ(provider->containerId(), std::nullopt);
    EXPECT_EQ(provider->scope(), UbiquitousScope::data);
    // The path is given without the directory flag, yet the stored base URL still ends in a slash.
    EXPECT_EQ(provider->baseURL()->absoluteString().back(), '/');

    EXPECT_TRUE(provider->isCoorinating());
    // Trying to turn coordination off leaves it on, and afterwards the class-wide `asserting` flag
    // is expected to be set.
    provider->setIsCoorinating(false);
    EXPECT_TRUE(provider->isCoorinating());
    EXPECT_TRUE(CloudFileProvider::asserting.load());

    // A URL that is not a file URL is refused with an exception, not with a null result.
    EXPECT_THROW(CloudFileProvider::make(*platform::URL::parse("https://example.com/x/")), platform::Exception);
}

TEST_F(CloudTest, ScopeRawValuesAreTheQueryScopes) {
    EXPECT_EQ(rawValue(UbiquitousScope::data), platform::NSMetadataQueryUbiquitousDataScope);
    EXPECT_EQ(rawValue(UbiquitousScope::documents), platform::NSMetadataQueryUbiquitousDocumentsScope);
    EXPECT_EQ(ubiquitousScopeFromRawValue(platform::NSMetadataQueryUbiquitousDataScope), UbiquitousScope::data);
    EXPECT_EQ(ubiquitousScopeFromRawValue(platform::NSMetadataQueryUbiquitousDocumentsScope), UbiquitousScope::documents);
    // The raw-value match is exact. Empty text, the short names "data" and "documents", and the
    // real key with a trailing space all map to no scope.
    for (const char* other : {"", "data", "documents", "NSMetadataQueryUbiquitousDataScope "})
        EXPECT_EQ(ubiquitousScopeFromRawValue(other), std::nullopt) << other;
}

TEST_F(CloudTest, ArchivesDecodeByContainerOrByBaseURL) {
    auto documents = CloudFileProvider::make(std::string("box"), UbiquitousScope::documents);
    platform::KeyedArchiver archiver;
    documents->encode(archiver);
    // The archive stores the container identifier, the raw query-scope text of the scope, and the
    // coordination flag under these keys.
    const auto& json = archiver.json();
    EXPECT_EQ(json.at("containerId"), "box");
    EXPECT_EQ(json.at("scope"), platform::NSMetadataQueryUbiquitousDocumentsScope);
    EXPECT_EQ(json.at("isCoorinating"), true);
    auto decoded = roundTrip(*documents);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->containerId(), "box");
    EXPECT_EQ(decoded->scope(), UbiquitousScope::documents);
    EXPECT_EQ(*decoded->baseURL(), *documents->baseURL());

    // No container identifier: by the base URL.
    auto onFolder = CloudFileProvider::make(platform::URL::fileURLWithPath((temp / "plain folder").string(), true));
    // With no container identifier in the archive, decoding rebuilds the provider from its base
    // URL and still records no identifier.
    auto decodedFolder = roundTrip(*onFolder);
    ASSERT_TRUE(decodedFolder);
    EXPECT_EQ(*decodedFolder->baseURL(), *onFolder->baseURL());
    EXPECT_EQ(decodedFolder->containerId(), std::nullopt);

    // An unknown scope text: by the base URL too.
    nlohmann::json odd = json;
    // An unknown scope text makes decoding fall back to the base URL. The URL is stored as an
    // object under the "$url" key.
    odd["scope"] = "somewhere";
    odd["baseURL"] = {{"$url", platform::URL::fileURLWithPath((temp / "elsewhere").string(), true).absoluteString()}};
    auto decodedOdd = CloudFileProvider::make(platform::KeyedUnarchiver(odd));
    ASSERT_TRUE(decodedOdd);
    EXPECT_EQ(decodedOdd->baseURL()->path(), (temp / "elsewhere").string());
    EXPECT_EQ(decodedOdd->containerId(), std::nullopt);

    // Neither: refused as the local provider refuses it.
    EXPECT_THROW(CloudFileProvider::make(platform::KeyedUnarchiver(nlohmann::json::object())), platform::Exception);

    // A container with no account behind it: no provider.
    platform::UbiquityContainer::setRootURL(platform::URL::fileURLWithPath((temp / "signed out").string(), true));
    // The same archive that decoded above now fails with a null provider, not an exception,
    // because the root has no account behind it.
    EXPECT_FALSE(CloudFileProvider::make(platform::KeyedUnarchiver(json)));
}

TEST_F(CloudTest, CopiesKeepTheirBaseAndDelegatesButNotTheUndoManager) {
    auto delegate = std::make_shared<NullDelegate>();
    auto original = CloudFileProvider::make(std::string("box"), UbiquitousScope::documents);
    original->setDelegate(delegate);
    original->setupUndoManager();
    original->setCredential(platform::URLCredential("user", "secret"));
    // `copy()` returns the base provider type, so it is cast back. A failed cast gives null, which
    // the next line catches.
    auto copy = std::dynamic_pointer_cast<CloudFileProvider>(original->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy->baseURL(), *original->baseURL());
    EXPECT_EQ(copy->scope(), UbiquitousScope::documents);
    // The copy shares the same delegate object, but it carries neither the undo manager nor the
    // credential that were set on the original.
    EXPECT_EQ(copy->delegate(), delegate);
    EXPECT_EQ(copy->undoManager(), nullptr);
    EXPECT_EQ(copy->credential(), std::nullopt);

    // A provider on a folder of its own is copied onto that folder, not onto the default container.
    auto onFolder = CloudFileProvider::make(platform::URL::fileURLWithPath((temp / "plain folder").string(), true));
    // A provider on its own folder must copy onto that folder, not be rebuilt from the default
    // container.
    auto folderCopy = std::dynamic_pointer_cast<CloudFileProvider>(onFolder->copy());
    ASSERT_TRUE(folderCopy);
    EXPECT_EQ(*folderCopy->baseURL(), *onFolder->baseURL());
}

TEST_F(CloudTest, ReachableWhileAnAccountIsSignedIn) {
    auto provider = makeProvider();
    ErrorRef error;
    EXPECT_TRUE(reachable(provider, &error));
    EXPECT_EQ(error, nullptr);
    // Removing the root makes the provider unreachable. This is reported as a false result with no
    // error attached.
    fs::remove_all(root);
    EXPECT_FALSE(reachable(provider, &error));
    EXPECT_EQ(error, nullptr);
}

TEST_F(CloudTest, SharingAndEvictionAreRefusedThroughTheirCompletions) {
    auto provider = makeProvider();
    writeFile(container() / "kept.txt", "data");
    Calls<ErrorRef> link;
    // Public links are refused through the completion: there is no URL, and the error code is
    // featureUnsupported.
    provider->publicLink("kept.txt", [&](std::optional<platform::URL> url, FileObjectRef, std::optional<platform::Date>,
                                         ErrorRef error) {
        EXPECT_FALSE(url);
        link.add(error);
    });
    ASSERT_TRUE(link.waitFor(1));
    EXPECT_EQ(cocoaCode(link.values().front()), platform::CocoaError::featureUnsupported);

    Calls<ErrorRef> evict;
    provider->evictItem("kept.txt", [&](ErrorRef error) { evict.add(error); });
    // An existing item is refused as unsupported, while a missing one reports fileReadNoSuchFile.
    provider->evictItem("never there.txt", [&](ErrorRef error) { evict.add(error); });
    ASSERT_TRUE(evict.waitFor(2));
    std::vector<int64_t> codes;
    for (const auto& e : evict.values()) codes.push_back(cocoaCode(e));
    // The two completions may arrive in either order, so the codes are sorted before they are
    // compared.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int64_t>{platform::CocoaError::fileReadNoSuchFile, platform::CocoaError::featureUnsupported}));
    // A refused eviction must not delete the local file.
    EXPECT_TRUE(fs::exists(container() / "kept.txt")) << "the only copy stays";
}

TEST_F(CloudTest, RemovalUploadAndWritesRunThroughTheCoordinatedRunner) {
    auto provider = makeProvider();
    writeFile(container() / "old folder" / "inside.txt", "x");
    writeFile(temp / "local.txt", "uploaded");
    Calls<ErrorRef> calls;
    // Removing a folder that still holds a file takes the whole folder away, and completes without
    // error.
    ASSERT_TRUE(provider->removeItem("old folder", [&](ErrorRef e) { calls.add(e); }));
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(calls.values()[0], nullptr);
    EXPECT_FALSE(fs::exists(container() / "old folder"));

    // Uploads from a local file URL to a target name that contains quotes and a space. The file's
    // contents are then read back from the container.
    ASSERT_TRUE(provider->copyItem(platform::URL::fileURLWithPath((temp / "local.txt").string()), "up 'q'.txt", false,
                                   [&](ErrorRef e) { calls.add(e); }));
    ASSERT_TRUE(calls.waitFor(2));
    EXPECT_EQ(calls.values()[1], nullptr);
    std::ifstream in(container() / "up 'q'.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "uploaded");

    // With both flags false, writing over an existing file fails with fileWriteFileExists through
    // the completion, while the call itself returns null.
    EXPECT_EQ(provider->writeContents("up 'q'.txt", platform::Data{'n'}, false, false, [&](ErrorRef e) { calls.add(e); }),
              nullptr);
    ASSERT_TRUE(calls.waitFor(3));
    EXPECT_EQ(cocoaCode(calls.values()[2]), platform::CocoaError::fileWriteFileExists);
}

TEST_F(CloudTest, AWriteOntoANamedPipeIsRefusedAndHoldsNothing) {
    auto provider = makeProvider();
    // NamedPipe creates a FIFO in the container, and `made` reports whether that succeeded.
    const testsupport::NamedPipe named(container() / "pipe");
    ASSERT_TRUE(named.made);
    const fs::path& pipe = named.path;
    Calls<ErrorRef> writes;
    // Writes onto the pipe are tried both atomically and in place, with the fourth argument true.
    // Both must complete, each with fileWriteUnknown.
    for (bool atomically : {false, true})
        provider->writeContents("pipe", platform::Data{'x'}, atomically, true, [&](ErrorRef e) { writes.add(e); });
    ASSERT_TRUE(writes.waitFor(2));
    for (const auto& error : writes.values()) EXPECT_EQ(cocoaCode(error), platform::CocoaError::fileWriteUnknown);

    // The coordination of the item was let go: reading and removing it complete.
    Calls<ErrorRef> reads;
    // A read after the refused writes must also complete, with an error and no data. If the writes
    // had kept the item coordinated, this read would never answer.
    provider->contents("pipe", [&](std::optional<platform::Data> data, ErrorRef e) {
        EXPECT_FALSE(data);
        reads.add(e);
    });
    ASSERT_TRUE(reads.waitFor(1));
    EXPECT_TRUE(reads.values()[0]);
    Calls<ErrorRef> removal;
    provider->removeItem("pipe", [&](ErrorRef e) { removal.add(e); });
    ASSERT_TRUE(removal.waitFor(1));
    EXPECT_EQ(removal.values()[0], nullptr);
    // `symlink_status` checks the pipe entry itself without opening it, so this check cannot block
    // on a FIFO.
    EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
    // After a quiet pause, no further write completions have arrived, so each write answered
    // exactly once.
    std::this_thread::sleep_for(ostrane_test::quietPeriod);
    EXPECT_EQ(writes.count(), 2u);
}
