// RiridOzizevud::FTPFileProvider — the file provider for FTP and FTPS servers ("ftp", "ftps" with
// implicit TLS, "ftpes" with AUTH TLS). Every operation opens a control connection of its own on a
// FileProviderStreamTask, logs in through the session engine (FTPSession), does its work and ends
// with "QUIT"; nothing of a login is kept between operations.
//
// Rules that hold for every operation:
// - A completion is called exactly once, except when the operation delegate refuses an operation
//   (nullptr returned, nothing called). Completions run on dispatch_queue; delegate reports go to
//   the main queue.
// - Commands go out one at a time and every reply is judged; a refused command is an error.
// - A download leaves nothing at its destination unless the whole file arrived.
#pragma once

#include "fileprovider/core/FileProvider.hpp"
#include "fileprovider/core/ProviderSettings.hpp"
#include "platform/dispatch/Guarded.hpp"
#include "fileprovider/core/ServerTrustPolicy.hpp"
#include "fileprovider/core/SessionDelegate.hpp"
#include "fileprovider/ftp/FTPSession.hpp"
#include "platform/data/KeyedArchive.hpp"
#include "platform/dispatch/Progress.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class DispatchQueue;
class OperationQueue;
class UndoManager;
class URLCache;
class URLSession;
} // namespace platform

namespace RiridOzizevud {

/// The one connection a copy through local files runs on.
struct FTPCopyConnection;

class FTPFileProvider : public virtual FileProviderBasicRemote,
                        public FileProvider,
                        public FileProvideUndoable,
                        public FileProviderReadWriteProgressive,
                        public StoredSettings {
public:
    using Mode = FTPSession::Mode;
    using FileProviderBasic::searchFiles;
    using FileProviderOperations::copyItem;
    using FileProviderOperations::moveItem;
    using FileProviderReadWrite::contents;
    using FileProviderReadWrite::writeContents;
    using FileProviderReadWriteProgressive::contents;
    using FileProvideUndoable::canUndo;

    static std::string staticType() { return "FTP"; }

    /// init(baseURL:mode:credential:cache:): nothing for a scheme other than "ftp", "ftps" or
    /// "ftpes" (any letter case) or a URL without host. The base URL gets its default port (990 for
    /// "ftps", else 21) and a final "/".
    static std::shared_ptr<FTPFileProvider> make(const platform::URL& baseURL, Mode mode,
                                                 std::optional<platform::URLCredential> credential,
                                                 std::shared_ptr<platform::URLCache> cache);
    /// init(baseURL:passive:credential:cache:): passive or active mode.
    static std::shared_ptr<FTPFileProvider> make(const platform::URL& baseURL, bool passive,
                                                 std::optional<platform::URLCredential> credential,
                                                 std::shared_ptr<platform::URLCache> cache);
    /// init(coder:): throws "Base URL is not set." (coderValueNotFound) without a base URL.
    static std::shared_ptr<FTPFileProvider> make(const platform::KeyedUnarchiver& coder);
    void encode(platform::KeyedArchiver& coder) const;
    /// copy(with:).
    std::shared_ptr<FTPFileProvider> copy() const;

    ~FTPFileProvider() override;

    // --- FileProviderBasic ---
    std::string type() const override { return staticType(); }
    std::optional<platform::URL> baseURL() const override { return baseURL_; }
    void setCredential(std::optional<platform::URLCredential> credential) override;

    void contentsOfDirectory(const std::string& path, FilesCompletionHandler completionHandler) override;
    virtual void contentsOfDirectory(const std::string& path, bool rfc3659enabled, FilesCompletionHandler completionHandler);
    void attributesOfItem(const std::string& path, FileCompletionHandler completionHandler) override;
    virtual void attributesOfItem(const std::string& path, bool rfc3659enabled, FileCompletionHandler completionHandler);
    /// FTP has no storage figures: always no volume.
    void storageProperties(std::function<void(VolumeObjectRef volume)> completionHandler) override;
    ProgressRef searchFiles(const std::string& path, bool recursive, const platform::PredicateRef& query,
                            FoundItemHandler foundItemHandler, FilesCompletionHandler completionHandler) override;
    /// url(of:): the address with the credential's user and password in it, for players that
    /// open FTP URLs themselves. Never logged.
    platform::URL url(const std::string& of) const override;
    std::string relativePathOf(const platform::URL& url) const override;
    void isReachable(std::function<void(bool reachable, ErrorRef error)> completionHandler) override;

    // --- FileProviderBasicRemote ---
    std::shared_ptr<platform::URLSession> session() override;
    void setSession(std::shared_ptr<platform::URLSession> session);
    std::shared_ptr<platform::URLCache> cache() const override { return cache_; }
    bool useCache() const override { return useCache_.load(); }
    void setUseCache(bool useCache) override { useCache_.store(useCache); }
    bool validatingCache() const override { return validatingCache_.load(); }
    void setValidatingCache(bool validatingCache) override { validatingCache_.store(validatingCache); }

    // --- FTP settings ---
    Mode mode() const { return mode_; }
    bool supportsRFC3659() const { return supportsRFC3659_->load(); }
    void setSupportsRFC3659(bool value) { supportsRFC3659_->store(value); }
    bool uploadByREST() const { return uploadByREST_.load(); }
    void setUploadByREST(bool value) { uploadByREST_.store(value); }
    bool securedDataConnection() const { return securedDataConnection_.load(); }
    void setSecuredDataConnection(bool value) { securedDataConnection_.store(value); }
    ServerTrustPolicy serverTrustPolicy() const;
    void setServerTrustPolicy(ServerTrustPolicy policy);

    // --- FileProviderOperations ---
    ProgressRef create(const std::string& folder, const std::string& at, SimpleCompletionHandler completionHandler) override;
    ProgressRef moveItem(const std::string& path, const std::string& to, bool overwrite,
                         SimpleCompletionHandler completionHandler) override;
    ProgressRef copyItem(const std::string& path, const std::string& to, bool overwrite,
                         SimpleCompletionHandler completionHandler) override;
    ProgressRef removeItem(const std::string& path, SimpleCompletionHandler completionHandler) override;
    ProgressRef copyItem(const platform::URL& localFile, const std::string& to, bool overwrite,
                         SimpleCompletionHandler completionHandler) override;
    ProgressRef copyItem(const std::string& path, const platform::URL& toLocalURL,
                         SimpleCompletionHandler completionHandler) override;
    /// create(symbolicLink:withDestinationPath:) with "SITE SYMLINK".
    void createSymbolicLink(const std::string& symbolicLink, const std::string& withDestinationPath,
                            SimpleCompletionHandler completionHandler);

    // --- FileProviderReadWrite / Progressive ---
    ProgressRef contents(const std::string& path, int64_t offset, int64_t length,
                         DataCompletionHandler completionHandler) override;
    ProgressRef writeContents(const std::string& path, const std::optional<Data>& contents, bool atomically, bool overwrite,
                              SimpleCompletionHandler completionHandler) override;
    ProgressRef contents(const std::string& path, int64_t offset, int64_t length, ResponseHandler responseHandler,
                         ProgressDataHandler progressHandler, SimpleCompletionHandler completionHandler) override;

    // --- FileProvideUndoable ---
    std::shared_ptr<platform::UndoManager> undoManager() const override;
    void setUndoManager(std::shared_ptr<platform::UndoManager> undoManager) override;

    /// The absolute server path of a provider path (below the base URL's path, no final "/").
    std::string serverPath(const std::string& path) const;
    /// The session engine for one operation, with the provider's settings as they are now.
    std::shared_ptr<FTPSession> engine();

    /// How many folders deep a recursive listing, copy or removal goes below its start before it
    /// fails: a server that lists a folder link as a folder would otherwise lead it on without end.
    static constexpr size_t maximumTreeDepth = 32;

    /// Lists `path` and every directory below it; each directory's entries go to the handler as
    /// they arrive, then the completion gets them all (or the first error, dataLengthExceedsMaximum
    /// for a tree deeper than maximumTreeDepth). Runs on a serial queue labelled type + ".recursiveList".
    ProgressRef recursiveList(const std::string& path, FoundItemHandler foundItemsHandler,
                              FilesCompletionHandler completionHandler);

    struct Token {};
    FTPFileProvider(Token, platform::URL baseURL, Mode mode, std::optional<platform::URLCredential> credential,
                    std::shared_ptr<platform::URLCache> cache);

private:
    struct Operation;
    std::shared_ptr<FTPFileProvider> self() const;
    std::shared_ptr<FileProviderOperations> operations() const;
    /// An item's entry, or the error; `missing` only when the server said that nothing is there.
    using LookUpHandler = std::function<void(FileObjectRef file, ErrorRef error, bool missing)>;
    void lookUpItem(const std::string& path, bool rfc3659enabled, LookUpHandler completionHandler);
    /// No error only when the server says nothing is at `path`: an item there gives
    /// fileWriteFileExists, a look that fails (time-out, refusal, unreadable answer) its error.
    void checkDestinationFree(const std::string& path, std::function<void(ErrorRef)> completionHandler);
    /// Asks a server that lists with LIST about an item its parent's listing left out: "SIZE" (and
    /// "MDTM") for a file, then "CWD" for a folder. `missing` only when both say nothing is there.
    void describeUnlisted(const std::string& path, LookUpHandler completionHandler);
    /// describeUnlisted(...)'s questions on a logged-in connection, which stays open.
    void describeOn(const std::shared_ptr<FTPSession>& engine, const std::shared_ptr<FileProviderStreamTask>& control,
                    const std::string& path, LookUpHandler completionHandler);
    /// "MLST" of `path` on a logged-in connection, which stays open: `missing` only for "550";
    /// a server without the command ("500") is marked so and `unsupported` runs instead.
    void askMLST(const std::shared_ptr<FTPSession>& engine, const std::shared_ptr<FileProviderStreamTask>& control,
                 const std::string& path, LookUpHandler completionHandler, std::function<void()> unsupported);
    /// checkDestinationFree(...) on a logged-in connection, which stays open, with the same judgement.
    void checkDestinationFreeOn(const std::shared_ptr<FTPSession>& engine, const std::shared_ptr<FileProviderStreamTask>& control,
                                const std::string& path, std::function<void(ErrorRef)> completionHandler);
    /// Asks the operation delegate; makes the progress; logs in on a new control task. With
    /// `mustBeFree`, the operation logs in only once that path is known to be free.
    ProgressRef startOperation(const FileOperationType& operation, bool askDelegate,
                               std::function<void(std::shared_ptr<Operation>, ErrorRef)> loggedIn,
                               std::optional<std::string> mustBeFree = std::nullopt);
    /// The operations of one or two commands: log in, send them, judge the replies.
    /// A copy or move without `overwrite` first makes sure nothing is at its destination.
    ProgressRef doOperation(const FileOperationType& operation, bool overwrite, SimpleCompletionHandler completionHandler);
    /// Sends the commands one at a time; "3xx" asks for the next of a pair, "2xx" to the last ends well.
    void sendCommands(const std::shared_ptr<Operation>& op, std::vector<std::string> commands);
    /// What a refused command leads to: another way for a copy or a removal, else the error.
    void whenRefused(const std::shared_ptr<Operation>& op);
    /// The copy the server cannot do: each file downloaded to a temporary file and uploaded from
    /// it; a folder's own folders made first, parents before what they hold. All of it runs on one
    /// connection, logged in once.
    void copyThroughLocalFiles(const std::shared_ptr<Operation>& op);
    void copyThroughLocalFile(const std::shared_ptr<FTPCopyConnection>& connection, const std::string& path,
                              const std::string& to, bool overwrite, ProgressRef parent,
                              std::function<void(ErrorRef)> completionHandler);
    void copyFolderThroughLocalFiles(const std::shared_ptr<Operation>& op);
    /// recursiveList(...); with `confirmFolders`, a folder a machine listing names is entered only
    /// when its parent's LIST shows it as a folder, not a link (else featureUnsupported).
    ProgressRef walkTree(const std::string& path, bool confirmFolders, FoundItemHandler foundItemsHandler,
                         FilesCompletionHandler completionHandler);
    void copyListedFolder(const std::shared_ptr<Operation>& op, const std::string& source, const std::string& destination,
                          std::vector<FileObjectRef> files, ErrorRef error);
    /// The removal of what may be a directory: "SITE RMDIR", else the whole tree.
    void removeDirectory(const std::shared_ptr<Operation>& op);
    void removeTree(const std::shared_ptr<Operation>& op, const std::string& path);
    void finish(const std::shared_ptr<Operation>& op, ErrorRef error, bool notify = true, bool registerUndo = false);
    /// Runs one step of the operation; what it throws finishes the operation with that error.
    void runStep(const std::shared_ptr<Operation>& op, const std::function<void()>& step);
    void async(std::function<void()> work) const;
    /// Stores the stream at `path` on the operation's connection (by REST chunks when
    /// uploadByREST) and finishes the operation with the result.
    void store(const std::shared_ptr<Operation>& op, const std::string& path, std::shared_ptr<platform::InputStream> stream,
               int64_t size, FTPSession::ProgressHook onProgress);
    /// Retrieves a range of `path` on the operation's connection; each chunk goes to `onData`
    /// (false stops the transfer), then the progress and the delegate hear of it.
    void retrieve(const std::shared_ptr<Operation>& op, const std::string& path, int64_t offset, int64_t length,
                  FTPSession::ChunkHandler onData, std::function<void(ErrorRef)> completionHandler);

    const platform::URL baseURL_;
    const Mode mode_;
    const std::shared_ptr<platform::URLCache> cache_;

    platform::Guarded<ServerTrustPolicy> serverTrustPolicy_{ServerTrustPolicy::performDefaultEvaluation(true)};
    std::mutex sessionMutex_;
    std::shared_ptr<platform::URLSession> session_;
    std::shared_ptr<SessionDelegate> sessionDelegate_;

    std::atomic<bool> useCache_{false};
    std::atomic<bool> validatingCache_{true};
    std::atomic<bool> uploadByREST_{false};
    std::atomic<bool> securedDataConnection_{true};
    const std::shared_ptr<std::atomic<bool>> supportsRFC3659_ = std::make_shared<std::atomic<bool>>(true);
};

} // namespace RiridOzizevud
