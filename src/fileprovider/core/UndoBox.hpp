// RiridOzizevud::UndoBox — what an undo manager keeps for one recorded operation: the provider
// (weakly, so a released provider makes the undo a no-op), the operation and its inverse, and for
// an inverse that removes, the record of what the operation left behind.
#pragma once

#include "fileprovider/core/FileOperationType.hpp"
#include "platform/base/Error.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace RiridOzizevud {

class FileProvideUndoable;

/// One item an operation made, as it stood: a folder by its kind alone, anything else also by its
/// size, modification time and, where the store gives one, its entity tag or revision (a date
/// counts whole seconds on most servers: an edit of the same size within that second changes only
/// the tag).
/// `path` is the provider path.
struct UndoItem {
    std::string path;
    bool directory = false;
    int64_t size = -1;
    std::optional<double> modified;
    /// The tag without its weak mark: a server marks a tag weak while the file is fresh and drops
    /// the mark later, with the file unchanged.
    std::optional<std::string> tag;

    bool sameAs(const UndoItem& other) const {
        if (directory != other.directory) return false;
        if (directory) return true;
        return size == other.size && modified == other.modified && (!tag || !other.tag || *tag == *other.tag);
    }
};

/// What an operation left at a path (the item and everything below a folder), read through the
/// provider's own listing as its store has it now (never from kept answers).
class UndoRecord {
public:
    using Items = std::vector<UndoItem>;
    using Handler = std::function<void(std::optional<Items>, platform::ErrorRef)>;

    static void read(const std::shared_ptr<FileProvideUndoable>& provider, const std::string& path, Handler done);
};

class UndoBox {
public:
    /// For an inverse that removes, `made` is what the operation left, read before its success
    /// was reported (none, with `unread` telling why, when it could not be read).
    UndoBox(std::weak_ptr<FileProvideUndoable> provider, FileOperationType operation, FileOperationType undoOperation,
            std::optional<UndoRecord::Items> made = std::nullopt, platform::ErrorRef unread = nullptr);

    /// Starts the inverse and returns at once. A move goes back without overwriting. A removal
    /// takes only what the operation made, and only while it is as the operation left it: a file
    /// of the same size, modification time and entity tag; of a folder only the items the operation made,
    /// unchanged, and a folder itself only when that leaves it empty. When an item changed,
    /// nothing is removed. Whatever stays is reported to the provider's delegate as a failure of
    /// the inverse; what is removed is reported by the removal itself. A move back is the opposite
    /// step of the running undo or redo (redo moves the item again), never a new undo step.
    void doSimpleOperation(const std::shared_ptr<void>& sender) const;

    const std::weak_ptr<FileProvideUndoable> provider;
    const FileOperationType operation;
    const FileOperationType undoOperation;

private:
    void moveBack(const std::shared_ptr<FileProvideUndoable>& provider) const;

    const std::optional<UndoRecord::Items> made_;
    const platform::ErrorRef unread_;
};

} // namespace RiridOzizevud
