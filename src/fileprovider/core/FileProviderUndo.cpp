// The undo table: which operations can be undone, by which inverse, and how one is recorded.
#include "fileprovider/core/FileProvider.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "fileprovider/core/UndoBox.hpp"
#include "platform/base/UndoManager.hpp"
#include "platform/dispatch/Progress.hpp"

#include <algorithm>

namespace RiridOzizevud {

namespace {

// The operation that undoes `op`, or none when `op` has no inverse; canUndo and _registerUndo both
// decide by it. A copy is undone by removing its destination, a move by moving the destination
// back to the source, and a create or link by removing its source path.
std::optional<FileOperationType> inverse(const FileOperationType& op) {
    using K = FileOperationType::Kind;
    switch (op.kind()) {
    case K::create: return FileOperationType::remove(op.source());
    case K::copy: return FileOperationType::remove(*op.destination());
    case K::move: return FileOperationType::move(*op.destination(), op.source());
    case K::link: return FileOperationType::remove(op.source());
    case K::modify:
    case K::remove:
    case K::fetch: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// --- Undo ---------------------------------------------------------------------------------------

bool FileProvideUndoable::canUndo(const ProgressRef& handle) const {
    if (!handle)
        return false;
    // The operation is read back from the progress's user information; a progress without that
    // entry, or with a value that is not an operation, cannot be undone.
    const auto stored = handle->userInfoObject(fileProvderOperationTypeKey);
    if (!stored)
        return false;
    const auto op = operationFromProgressValue(*stored);
    return op && canUndo(*op);
}

bool FileProvideUndoable::canUndo(const FileOperationType& operation) const {
    return inverse(operation).has_value();
}

void FileProvideUndoable::_registerUndo(const FileOperationType& operation, std::function<void()> recorded,
                                        ErrorRef unrecorded) {
    // Every early return goes through finish, so `recorded` runs once on each path that records
    // nothing or records at once.
    const auto finish = [&recorded] {
        if (recorded) recorded();
    };
    // An operation run by an undo or redo already had its step recorded by that run. Closing the
    // run here keeps its success from recording a second inverse.
    if (endUndoRun(operation))
        return finish();
    const auto manager = undoManager();
    if (!manager)
        return finish();
    const auto undo = inverse(operation);
    if (!undo)
        return finish();
    auto self = std::dynamic_pointer_cast<FileProvideUndoable>(weak_from_this().lock());
    if (!self)
        return finish();  // not owned by a shared_ptr: nothing could run the undo later

    // Each record is its own undo group named by the operation. When the manager undoes it, the
    // box's doSimpleOperation runs the inverse.
    const auto registerBox = [manager, operation](std::shared_ptr<UndoBox> box) {
        manager->beginUndoGrouping();
        manager->registerUndo(box, [](const std::shared_ptr<void>& target) {
            static_cast<const UndoBox*>(target.get())->doSimpleOperation(target);
        });
        manager->setActionName(operation.actionDescription());
        manager->endUndoGrouping();
    };
    // A move's inverse is a move, so nothing needs reading and the box is registered at once.
    if (undo->kind() != FileOperationType::Kind::remove) {
        registerBox(std::make_shared<UndoBox>(self, operation, *undo));
        return finish();
    }
    if (unrecorded) {
        registerBox(std::make_shared<UndoBox>(self, operation, *undo, std::nullopt, unrecorded));
        return finish();
    }
    // What the operation made is read before anyone hears of its success.
    std::weak_ptr<FileProvideUndoable> weak = self;
    // Otherwise what lies at the path to remove is read first. `recorded` runs only after the box
    // is registered, and that box gets the provider weakly.
    UndoRecord::read(self, undo->source(), [weak, operation, undo = *undo, registerBox, recorded = std::move(recorded)](
                                               std::optional<UndoRecord::Items> made, ErrorRef error) {
        registerBox(std::make_shared<UndoBox>(weak, operation, undo, std::move(made), error));
        if (recorded) recorded();
    });
}

void FileProvideUndoable::beginUndoRun(const FileOperationType& operation) {
    std::lock_guard lock(undoRunsMutex_);
    undoRuns_.push_back(operation);
}

bool FileProvideUndoable::endUndoRun(const FileOperationType& operation) {
    std::lock_guard lock(undoRunsMutex_);
    // Only the first equal entry is erased, so two open runs of equal operations need two closes.
    const auto it = std::find(undoRuns_.begin(), undoRuns_.end(), operation);
    if (it == undoRuns_.end())
        return false;
    undoRuns_.erase(it);
    return true;
}

void FileProvideUndoable::setupUndoManager() {
    // An existing undo manager is kept as it is.
    if (undoManager())
        return;
    auto manager = std::make_shared<platform::UndoManager>();
    manager->setLevelsOfUndo(10);
    setUndoManager(std::move(manager));
}

} // namespace RiridOzizevud
