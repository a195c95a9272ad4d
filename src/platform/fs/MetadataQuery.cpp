/*
 * Builds each found item's attributes from the file system and runs a query in two phases on
 * dispatch queues. startQuery posts the start notification to the main queue and sends gather to a
 * global queue. gather walks the scopes and passes every 64 matches to pendingBatches_; deliver,
 * on the main queue, moves them into results_ and posts progress, then finish. After finishing,
 * liveWalk reruns the walk on a global queue every batching interval, diffs it by path against
 * lastWalk_ and leaves an Update for deliver. All shared state sits behind mutex_, and only
 * deliver changes results_.
 */
#include "platform/fs/MetadataQuery.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/fs/FileManager.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/net/URLResourceKey.hpp"
#include "platform/fs/UbiquityContainer.hpp"

#include <map>
#include <set>

namespace platform {

namespace {

// Matches per progress batch while gathering: 130 matches arrive as 64, 64, then the last 2 when
// the walk ends.
constexpr size_t batchSize = 64;

// The first entry becomes kMDItemContentType in MetadataItem::make; an empty or any other resource
// type falls to the data tree.
Value contentTypeTree(const std::string& resourceType) {
    if (resourceType == rawValue(URLFileResourceType::directory))
        return ValueArray{"public.folder", "public.directory", "public.item"};
    if (resourceType == rawValue(URLFileResourceType::symbolicLink)) return ValueArray{"public.symlink", "public.item"};
    return ValueArray{"public.data", "public.item"};
}

// Empty when the item lacks a string path; walk and liveWalk use this as the identity of an item.
std::string pathOf(const MetadataItemRef& item) {
    const auto v = item->valueForAttribute(NSMetadataItemPathKey);
    return v && v->asString() ? *v->asString() : std::string();
}

} // namespace

// --- MetadataItem -------------------------------------------------------------------------------

std::shared_ptr<MetadataItem> MetadataItem::make(const URL& url) {
    using K = URLResourceKey;
    // Any Exception while reading the resource values yields nullptr, which walk skips.
    ValueDictionary values;
    try {
        values = FileManager::resourceValues(url, {K::nameKey, K::pathKey, K::fileSizeKey, K::creationDateKey,
                                                   K::contentModificationDateKey, K::fileResourceTypeKey});
    } catch (const Exception&) {
        return nullptr;
    }
    ValueDictionary attributes;
    // Falls back to the URL's own path when no path value came back; the resource type then
    // decides whether the URL is marked as a folder.
    const std::string path = values[K::pathKey].stringValue().value_or(url.pathBytes());
    const std::string type = values[K::fileResourceTypeKey].stringValue().value_or("");
    attributes[NSMetadataItemURLKey] = URL::fileURLWithPath(path, type == rawValue(URLFileResourceType::directory));
    attributes[NSMetadataItemPathKey] = path;
    attributes[NSMetadataItemFSNameKey] = values[K::nameKey];
    attributes[NSMetadataItemDisplayNameKey] = values[K::nameKey];
    // Size and dates are copied only when the file system returned them, so these keys may be
    // absent.
    if (const Value* size = find(values, K::fileSizeKey)) attributes[NSMetadataItemFSSizeKey] = *size;
    if (const Value* date = find(values, K::creationDateKey)) attributes[NSMetadataItemFSCreationDateKey] = *date;
    if (const Value* date = find(values, K::contentModificationDateKey))
        attributes[NSMetadataItemFSContentChangeDateKey] = *date;
    // Every tree has at least two entries, so at(0) is its most specific type, such as
    // public.folder for a directory.
    Value tree = contentTypeTree(type);
    attributes[NSMetadataItemContentTypeKey] = *tree.at(0);
    attributes[NSMetadataItemContentTypeTreeKey] = std::move(tree);
    return std::make_shared<MetadataItem>(std::move(attributes));
}

std::optional<Value> MetadataItem::valueForAttribute(const std::string& attribute) const {
    if (const Value* v = find(attributes_, attribute)) return *v;
    return std::nullopt;
}

// Returns nullopt rather than an empty dictionary when none is present; absent attributes are left
// out, not set to null.
std::optional<ValueDictionary> MetadataItem::valuesForAttributes(const std::vector<std::string>& attributes) const {
    ValueDictionary out;
    for (const auto& a : attributes)
        if (const Value* v = find(attributes_, a)) out[a] = *v;
    if (out.empty()) return std::nullopt;
    return out;
}

// --- MetadataQuery ------------------------------------------------------------------------------

std::shared_ptr<MetadataQuery> MetadataQuery::make() { return std::make_shared<MetadataQuery>(Token{}); }

MetadataQuery::~MetadataQuery() = default;

PredicateRef MetadataQuery::predicate() const {
    std::lock_guard lock(mutex_);
    return predicate_;
}

void MetadataQuery::setPredicate(PredicateRef predicate) {
    std::lock_guard lock(mutex_);
    predicate_ = std::move(predicate);
}

std::vector<std::string> MetadataQuery::valueListAttributes() const {
    std::lock_guard lock(mutex_);
    return valueListAttributes_;
}

void MetadataQuery::setValueListAttributes(std::vector<std::string> attributes) {
    std::lock_guard lock(mutex_);
    valueListAttributes_ = std::move(attributes);
}

std::vector<Value> MetadataQuery::searchScopes() const {
    std::lock_guard lock(mutex_);
    return searchScopes_;
}

void MetadataQuery::setSearchScopes(std::vector<Value> scopes) {
    std::lock_guard lock(mutex_);
    searchScopes_ = std::move(scopes);
}

std::vector<URL> MetadataQuery::searchItems() const {
    std::lock_guard lock(mutex_);
    return searchItems_;
}

void MetadataQuery::setSearchItems(std::vector<URL> items) {
    std::lock_guard lock(mutex_);
    searchItems_ = std::move(items);
}

double MetadataQuery::notificationBatchingInterval() const {
    std::lock_guard lock(mutex_);
    return batchingInterval_;
}

// Zero, negative and NaN intervals are ignored and keep the previous value, so the live walk never
// reschedules with a non-positive delay.
void MetadataQuery::setNotificationBatchingInterval(double seconds) {
    std::lock_guard lock(mutex_);
    if (seconds > 0) batchingInterval_ = seconds;
}

bool MetadataQuery::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool MetadataQuery::isGathering() const {
    std::lock_guard lock(mutex_);
    return gathering_;
}

bool MetadataQuery::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

size_t MetadataQuery::resultCount() const {
    std::lock_guard lock(mutex_);
    return results_.size();
}

MetadataItemRef MetadataQuery::result(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < results_.size() ? results_[index] : nullptr;
}

std::vector<MetadataItemRef> MetadataQuery::results() const {
    std::lock_guard lock(mutex_);
    return results_;
}

// Only file URLs count, made absolute. The documents scope maps to each container's Documents
// folder and the data scope to the container itself; any other string or value kind is dropped.
// Two containers and both scopes give four roots.
std::vector<URL> MetadataQuery::resolvedScopes() const {
    std::vector<URL> roots;
    for (const auto& scope : searchScopes()) {
        if (const URL* url = scope.asURL()) {
            if (url->isFileURL()) roots.push_back(url->absoluteURL());
        } else if (const std::string* name = scope.asString()) {
            const bool documents = *name == NSMetadataQueryUbiquitousDocumentsScope;
            if (!documents && *name != NSMetadataQueryUbiquitousDataScope) continue;
            for (const auto& container : UbiquityContainer::containerURLs())
                roots.push_back(documents ? container.appendingPathComponent("Documents", true) : container);
        }
    }
    return roots;
}

bool MetadataQuery::startQuery() {
    std::vector<URL> scopes;
    {
        std::lock_guard lock(mutex_);
        // A query starts at most once: started_ is never cleared, and a stopped query cannot
        // restart.
        if (started_ || stopped_ || !predicate_ || (searchScopes_.empty() && searchItems_.empty())) return false;
        started_ = true;
        gathering_ = true;
    }
    // The tasks hold a strong reference, so the query outlives its gathering even if its owner
    // lets go.
    auto self = shared_from_this();
    DispatchQueue::main()->async([self] {
        if (!self->isStopped())
            NotificationCenter::defaultCenter().post(NSMetadataQueryDidStartGatheringNotification, self.get());
    });
    DispatchQueue::global()->async([self] { self->gather(); });
    return true;
}

void MetadataQuery::stopQuery() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    gathering_ = false;
    // Dropping what gather and liveWalk queued, together with the stopped_ check in deliver and
    // between walked items, keeps the results as they are now.
    pendingBatches_.clear();
    pendingUpdate_.reset();
}

void MetadataQuery::disableUpdates() {
    std::lock_guard lock(mutex_);
    ++updatesDisabled_;
}

void MetadataQuery::enableUpdates() {
    {
        std::lock_guard lock(mutex_);
        // An extra enable with the count at zero is ignored, and nested disables need as many
        // enables before anything is delivered.
        if (updatesDisabled_ == 0 || --updatesDisabled_ > 0 || stopped_) return;
        // Nothing waits when there are no batches, no update and no unposted finish, so no deliver
        // is scheduled.
        if (pendingBatches_.empty() && !pendingUpdate_ && !(walkDone_ && !finishPosted_)) return;
    }
    // Later, not from inside the caller (often an observer of this query).
    auto self = shared_from_this();
    DispatchQueue::main()->async([self] { self->deliver(); });
}

std::vector<MetadataItemRef> MetadataQuery::walk(const PredicateRef& predicate, const std::vector<URL>& scopes,
                                                 const std::vector<URL>& items,
                                                 const std::function<bool(std::vector<MetadataItemRef>&)>& batch) const {
    std::vector<MetadataItemRef> all;
    std::vector<MetadataItemRef> pending;
    std::set<std::string> seen;
    bool goOn = true;
    const auto consider = [&](const URL& url) {
        // A stopped query walks no further: one that rarely matches hands over no batch to be
        // told so.
        if (isStopped()) {
            goOn = false;
            return;
        }
        auto item = MetadataItem::make(url);
        if (!item) return;
        // Duplicates are dropped before the predicate runs, for example a Documents folder that is
        // both a root and a descendant of its container under the data scope.
        if (!seen.insert(pathOf(item)).second) return;
        if (!predicate->evaluate(item->attributes())) return;
        all.push_back(item);
        pending.push_back(item);
        // Only gathering passes a callback; it returns false once the query is stopped, which ends
        // the walk. pending is cleared after the call, so the callback must copy what it keeps.
        if (batch && pending.size() >= batchSize) {
            goOn = batch(pending);
            pending.clear();
        }
    };
    if (!items.empty()) {
        for (const auto& item : items) {
            if (!goOn) break;
            // Search items are looked at themselves, never enumerated; non-file URLs are skipped.
            if (item.isFileURL()) consider(URL::fileURLWithPath(item.absoluteURL().pathBytes()));
        }
        // The last partial batch is handed over only if the walk was not cut short.
        if (batch && goOn && !pending.empty()) batch(pending);
        return all;
    }
    auto fileManager = FileManager::make();
    for (const auto& scope : scopes) {
        if (!goOn) break;
        const URL root = URL::fileURLWithPath(scope.pathBytes());
        // A missing scope folder is skipped without error, and the other scopes are still walked.
        if (!FileManager::itemExists(root.pathBytes())) continue;
        consider(root);
        // Unreadable folders are passed over, as an index would not know them either.
        auto enumerator = fileManager->enumerator(root, {}, [](const URL&, const ErrorRef&) { return true; });
        while (enumerator && goOn) {
            const auto next = enumerator->nextObject();
            if (!next) break;
            consider(*next);
        }
    }
    if (batch && goOn && !pending.empty()) batch(pending);
    return all;
}

void MetadataQuery::gather() {
    auto self = shared_from_this();
    const auto predicate = this->predicate();
    // Each batch is appended under the lock and a deliver posted; batches that pile up before
    // deliver runs become one progress notification.
    const auto found = walk(predicate, resolvedScopes(), searchItems(), [self](std::vector<MetadataItemRef>& batch) {
        {
            std::lock_guard lock(self->mutex_);
            if (self->stopped_) return false;
            self->pendingBatches_.insert(self->pendingBatches_.end(), batch.begin(), batch.end());
        }
        DispatchQueue::main()->async([self] { self->deliver(); });
        return true;
    });
    {
        std::lock_guard lock(mutex_);
        // A stopped query leaves walkDone_ false, so no finish is ever posted; otherwise lastWalk_
        // becomes the baseline of the first live diff.
        if (stopped_) return;
        lastWalk_ = found;
        walkDone_ = true;
    }
    DispatchQueue::main()->async([self] { self->deliver(); });
}

void MetadataQuery::deliver() {
    bool progressed = false;
    bool finished = false;
    std::optional<Update> update;
    {
        std::lock_guard lock(mutex_);
        // While updates are disabled everything stays pending; enableUpdates posts a new deliver
        // when the count returns to zero.
        if (stopped_ || updatesDisabled_ > 0) return;
        if (!pendingBatches_.empty()) {
            results_.insert(results_.end(), pendingBatches_.begin(), pendingBatches_.end());
            pendingBatches_.clear();
            progressed = true;
        }
        // Finish is posted once, and a live update is applied only in a later call, since its
        // branch needs finishPosted_ already set; it replaces results_ wholesale.
        if (walkDone_ && !finishPosted_) {
            finishPosted_ = true;
            gathering_ = false;
            finished = true;
        } else if (finishPosted_ && pendingUpdate_) {
            update = std::move(pendingUpdate_);
            pendingUpdate_.reset();
            results_ = update->results;
        }
    }
    // Notifications go out after the lock is released, since observers may call accessors such as
    // results(), which lock the non-recursive mutex_.
    auto& center = NotificationCenter::defaultCenter();
    if (progressed) center.post(NSMetadataQueryGatheringProgressNotification, this);
    if (finished) {
        center.post(NSMetadataQueryDidFinishGatheringNotification, this);
        // The live phase starts only here, one interval after finishing.
        scheduleLiveWalk(notificationBatchingInterval());
    }
    if (update) {
        center.post(NSMetadataQueryDidUpdateNotification, this,
                    {{NSMetadataQueryUpdateAddedItemsKey, std::move(update->added)},
                     {NSMetadataQueryUpdateChangedItemsKey, std::move(update->changed)},
                     {NSMetadataQueryUpdateRemovedItemsKey, std::move(update->removed)}});
    }
}

void MetadataQuery::scheduleLiveWalk(double delay) {
    std::weak_ptr<MetadataQuery> weak = weak_from_this();
    // Held weakly: a query its owner let go ends its live phase at the next tick.
    DispatchQueue::global()->asyncAfter(delay, [weak] {
        if (auto self = weak.lock()) self->liveWalk();
    });
}

// Each pass reschedules itself at its end, so returning early once stopped ends the cycle.
void MetadataQuery::liveWalk() {
    if (isStopped()) return;
    const auto found = walk(predicate(), resolvedScopes(), searchItems(), nullptr);
    std::vector<MetadataItemRef> before;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        before = lastWalk_;
        lastWalk_ = found;
    }
    // Diff by path: with a previous walk of a and b and a new one of c and b with other
    // attributes, c is added, b changed and a removed (removed ones in path order).
    std::map<std::string, MetadataItemRef> old;
    for (const auto& item : before) old.emplace(pathOf(item), item);
    Update update;
    update.results = found;
    for (const auto& item : found) {
        auto it = old.find(pathOf(item));
        if (it == old.end()) {
            update.added.emplace_back(item->attributes());
        } else {
            if (it->second->attributes() != item->attributes()) update.changed.emplace_back(item->attributes());
            old.erase(it);
        }
    }
    for (const auto& [path, item] : old) update.removed.emplace_back(item->attributes());
    if (!update.added.empty() || !update.changed.empty() || !update.removed.empty()) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            if (pendingUpdate_) {
                // Changes held back meanwhile are reported together.
                for (auto& v : update.added) pendingUpdate_->added.push_back(std::move(v));
                for (auto& v : update.changed) pendingUpdate_->changed.push_back(std::move(v));
                for (auto& v : update.removed) pendingUpdate_->removed.push_back(std::move(v));
                pendingUpdate_->results = std::move(update.results);
            } else {
                pendingUpdate_ = std::move(update);
            }
        }
        auto self = shared_from_this();
        DispatchQueue::main()->async([self] { self->deliver(); });
    }
    // Rescheduled whether or not anything changed, reading the interval anew each time.
    scheduleLiveWalk(notificationBatchingInterval());
}

} // namespace platform
