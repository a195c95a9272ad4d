// The undo rule every provider shares: an undo removes only what its operation made, and only
// while it is as the operation left it. Both states are read through the provider's own
// attributes and listings, so the rule needs nothing of a provider beyond its interface.
#include "fileprovider/core/UndoBox.hpp"

#include "fileprovider/core/FileProvider.hpp"
#include "platform/base/UndoManager.hpp"

#include <map>
#include <mutex>
#include <set>

namespace RiridOzizevud {

namespace {

// A record larger than this is not kept: its undo refuses rather than walk without end.
constexpr std::size_t kRecordLimit = 100000;

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string childPath(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool isBelow(const std::string& path, const std::string& folder) {
    const std::string prefix = childPath(folder, "");
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

UndoItem itemOf(const std::string& path, const FileObject& file) {
    UndoItem item{path, file.isDirectory(), file.isDirectory() ? -1 : file.size(), std::nullopt, std::nullopt};
    if (item.directory) return item;
    if (const auto date = file.modifiedDate()) item.modified = date->timeIntervalSince1970();
    for (const char* key : {entryTagKey, generationIdentifierKey}) {
        const auto value = file.valueFor(key);
        if (const std::string* tag = value ? value->asString() : nullptr; tag && !tag->empty()) {
            item.tag = tag->starts_with("W/") ? tag->substr(2) : *tag;
            break;
        }
    }
    return item;
}

// Walks a folder one listing at a time, collecting every item below it.
struct Walk : std::enable_shared_from_this<Walk> {
    std::weak_ptr<FileProvideUndoable> provider;
    std::vector<UndoItem> items;
    std::vector<std::string> folders;
    UndoRecord::Handler done;

    void next() {
        const auto p = provider.lock();
        if (!p) return done(std::nullopt, platform::URLError::make(platform::URLError::cancelled));
        if (folders.empty()) return done(std::move(items), nullptr);
        const std::string folder = folders.back();
        folders.pop_back();
        auto self = shared_from_this();
        p->currentContentsOfDirectory(folder, [self, folder](std::vector<FileObjectRef> files, ErrorRef error) {
            if (error) return self->done(std::nullopt, error);
            for (const auto& file : files) {
                if (!file) continue;
                const std::string name = file->name();
                if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
                auto item = itemOf(childPath(folder, name), *file);
                if (item.directory) self->folders.push_back(item.path);
                self->items.push_back(std::move(item));
            }
            if (self->items.size() > kRecordLimit)
                return self->done(std::nullopt, platform::CocoaError::make(platform::CocoaError::fileReadTooLarge, folder));
            self->next();
        });
    }
};

ErrorRef notUndone(const std::string& path, const std::string& why) {
    return platform::CocoaError::withDescription(platform::CocoaError::fileWriteNoPermission,
                                                 "“" + path + "” was not undone: " + why + ".");
}

// Removes what `made` recorded of what is there `now`; see UndoBox::doSimpleOperation.
void removeWhatWasMade(const std::shared_ptr<FileProvideUndoable>& provider, const FileOperationType& undoOperation,
                       const UndoRecord::Items& made, const UndoRecord::Items& now) {
    std::map<std::string, const UndoItem*> present;
    for (const auto& item : now) present[item.path] = &item;
    std::set<std::string> madePaths;
    for (const auto& item : made) {
        madePaths.insert(item.path);
        const auto it = present.find(item.path);
        if (it != present.end() && !it->second->sameAs(item)) {
            notifyOperationResult(provider, undoOperation, notUndone(item.path, "it changed since the operation"));
            return;
        }
    }
    std::vector<std::string> extras;
    for (const auto& item : now)
        if (!madePaths.count(item.path)) extras.push_back(item.path);
    const std::string& top = made.front().path;
    if (extras.empty() && now.size() == made.size()) {
        provider->removeItem(top, nullptr);
        return;
    }
    // A made item goes unless it is a folder that now holds something the operation did not make.
    std::set<std::string> removable;
    for (const auto& item : made) {
        if (!present.count(item.path)) continue;
        bool holdsOthers = false;
        if (item.directory)
            for (const auto& extra : extras) holdsOthers = holdsOthers || isBelow(extra, item.path);
        if (!holdsOthers) removable.insert(item.path);
    }
    // Removing a folder takes what is below it: only the highest removable items are asked for.
    for (const auto& path : removable) {
        const auto slash = path.find_last_of('/');
        const std::string parent = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
        if (path != top && removable.count(parent)) continue;
        provider->removeItem(path, nullptr);
    }
    if (!removable.count(top))
        notifyOperationResult(provider, undoOperation, notUndone(top, "it holds items the operation did not make"));
}

} // namespace

// --- UndoRecord ---------------------------------------------------------------------------------

void UndoRecord::read(const std::shared_ptr<FileProvideUndoable>& provider, const std::string& rawPath, Handler done) {
    const std::string path = withoutTrailingSlash(rawPath);
    std::weak_ptr<FileProvideUndoable> weak = provider;
    provider->currentAttributesOfItem(path, [weak, path, done](FileObjectRef file, ErrorRef error) {
        if (!file) return done(std::nullopt, error ? error : platform::CocoaError::make(platform::CocoaError::fileNoSuchFile, path));
        auto walk = std::make_shared<Walk>();
        walk->provider = weak;
        walk->items.push_back(itemOf(path, *file));
        if (walk->items.front().directory) walk->folders.push_back(path);
        walk->done = done;
        walk->next();
    });
}

// --- UndoBox ------------------------------------------------------------------------------------

UndoBox::UndoBox(std::weak_ptr<FileProvideUndoable> provider, FileOperationType operation, FileOperationType undoOperation,
                 std::optional<UndoRecord::Items> made, ErrorRef unread)
    : provider(std::move(provider)), operation(std::move(operation)), undoOperation(std::move(undoOperation)),
      made_(std::move(made)), unread_(std::move(unread)) {}

void UndoBox::doSimpleOperation(const std::shared_ptr<void>&) const {
    const auto p = provider.lock();
    if (!p) return;
    switch (undoOperation.kind()) {
    case FileOperationType::Kind::remove: {
        if (!made_ || made_->empty()) {
            notifyOperationResult(p, undoOperation,
                                  notUndone(undoOperation.source(), "what it made could not be read" +
                                                                        (unread_ ? " (" + unread_->localizedDescription() + ")" : std::string())));
            return;
        }
        std::weak_ptr<FileProvideUndoable> weak = p;
        UndoRecord::read(p, undoOperation.source(), [weak, undo = undoOperation, made = *made_](std::optional<UndoRecord::Items> now,
                                                                                                ErrorRef error) {
            const auto p = weak.lock();
            if (!p) return;
            if (!now) return notifyOperationResult(p, undo, error);
            removeWhatWasMade(p, undo, made, *now);
        });
        break;
    }
    case FileOperationType::Kind::move: moveBack(p); break;
    default: break;
    }
}

void UndoBox::moveBack(const std::shared_ptr<FileProvideUndoable>& p) const {
    // The move back is the opposite step of the undo or redo running now: it is recorded here, on
    // the manager's own thread while that step runs, not when the move ends (by then the manager
    // would take it for a new step of the user's).
    const auto manager = p->undoManager();
    std::shared_ptr<UndoBox> again;
    if (manager) {
        again = std::make_shared<UndoBox>(provider, undoOperation, operation);
        manager->beginUndoGrouping();
        manager->registerUndo(again, [](const std::shared_ptr<void>& target) {
            static_cast<const UndoBox*>(target.get())->doSimpleOperation(target);
        });
        manager->setActionName(undoOperation.actionDescription());
        manager->endUndoGrouping();
    }
    p->beginUndoRun(undoOperation);
    // A move that never succeeds leaves no step to take it back.
    std::weak_ptr<platform::UndoManager> weakManager = manager;
    const auto ended = [weak = provider, undo = undoOperation, weakManager, again] {
        const auto p = weak.lock();
        if (!p || !p->endUndoRun(undo) || !again) return;
        if (const auto m = weakManager.lock()) m->removeAllActions(again);
    };
    if (!p->moveItem(undoOperation.source(), *undoOperation.destination(), [ended](ErrorRef) { ended(); }))
        ended();
}

} // namespace RiridOzizevud
