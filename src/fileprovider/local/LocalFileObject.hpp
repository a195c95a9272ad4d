// RiridOzizevud::LocalFileObject — the entry of one local file, folder or link: the resource values
// the file system reports for its URL, under their own keys. A value the file system cannot tell
// is absent, never a made-up default. Its path is provider-relative and begins with "/".
#pragma once

#include "fileprovider/core/FileObject.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RiridOzizevud {

class LocalFileObject : public FileObject {
    struct Token {};

public:
    /// The thirteen resource keys an entry asks the file system for.
    static const std::vector<std::string>& resourceKeys();

    /// init?(fileWithURL:): nullptr when the item cannot be examined (missing, not accessible).
    static std::shared_ptr<LocalFileObject> make(const platform::URL& fileWithURL);
    /// init?(fileWithPath:relativeTo:): `fileWithPath` relative to the base, or the absolute path of
    /// an item inside it. Dot segments are resolved inside the base, so the entry never names an
    /// item above it. nullptr as above.
    static std::shared_ptr<LocalFileObject> make(const std::string& fileWithPath,
                                                 const std::optional<platform::URL>& relativeTo);

    /// The entries of one folder's items, each as make(folderPath + name, relativeTo) makes it:
    /// the folder's part of the URL and path is worked out once, and each item is examined beside
    /// the open folder rather than through its whole path.
    class Folder {
    public:
        /// `folderPath` is empty or ends with "/". No value where it is absolute, names no folder
        /// inside the base, or the folder cannot be opened: make(fileWithPath:relativeTo:) is the way then.
        static std::optional<Folder> open(const std::string& folderPath, const platform::URL& relativeTo);
        Folder(Folder&& other) noexcept;
        Folder& operator=(Folder&&) = delete;
        ~Folder();
        /// The entry of the item `name` (never "." or ".."); nullptr as make.
        std::shared_ptr<LocalFileObject> make(const std::string& name) const;

    private:
        Folder() = default;
        int fd_ = -1;
        std::string filePath_;  // the folder in the file system
        std::string relative_;  // the entries' URL text before the name, against base_
        std::string path_;      // the entries' provider path before the name
        platform::URL base_ = *platform::URL::parse("file:///");
    };

    LocalFileObject(Token, platform::URL url, std::string name, std::string path);
    LocalFileObject(Token, platform::ValueDictionary values);

    /// NSURLFileAllocatedSizeKey; 0 when absent.
    int64_t allocatedSize() const;
    /// NSURLDocumentIdentifierKey, when present.
    std::optional<int64_t> id() const;
    /// NSURLGenerationIdentifierKey as lower-case hexadecimal text, when present.
    std::optional<std::string> rev() const;

    /// Counted afresh on each read: the names in the folder (hidden ones too); none when the entry
    /// is no folder or cannot be listed. Setting it does nothing.
    std::optional<int64_t> childrensCount() const override;
    void setChildrensCount(std::optional<int64_t> count) override;

private:
    // Fills `entry` with what `examine` reports; nullptr when the item cannot be examined.
    template <typename Examine, typename Name>
    static std::shared_ptr<LocalFileObject> fill(std::shared_ptr<LocalFileObject> entry, const Examine& examine,
                                                 const Name& fallbackName);
};

using LocalFileObjectRef = std::shared_ptr<LocalFileObject>;

} // namespace RiridOzizevud
