// Listings and searches of DropboxFileProvider: the pages of "files/list_folder" and "files/search"
// that the base's page loop runs.
#include "fileprovider/dropbox/DropboxFileProvider.hpp"

#include "platform/data/JSON.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace RiridOzizevud {

namespace {

using Json = nlohmann::json;
using platform::URL;
using platform::URLRequest;

/// The server-search text of a predicate: a "name BEGINSWITH <text>" that every match must satisfy,
/// so the server's answer holds every entry the predicate can keep. A comparison under NOT or OR,
/// or with the text on the left, narrows nothing.
std::optional<std::string> serverQueryOf(const platform::Predicate& predicate) {
    using platform::ComparisonPredicate;
    using platform::CompoundPredicate;
    using platform::Expression;
    if (const auto* comparison = dynamic_cast<const ComparisonPredicate*>(&predicate)) {
        if (comparison->predicateOperatorType() != ComparisonPredicate::Operator::beginsWith ||
            comparison->comparisonPredicateModifier() != ComparisonPredicate::Modifier::direct)
            return std::nullopt;
        const auto& left = comparison->leftExpression();
        const auto& right = comparison->rightExpression();
        if (left.expressionType() != Expression::Type::keyPath || left.keyPath() != "name" ||
            right.expressionType() != Expression::Type::constantValue)
            return std::nullopt;
        const auto* text = right.constantValue().asString();
        if (!text || text->empty())
            return std::nullopt;
        return *text;
    }
    if (const auto* compound = dynamic_cast<const CompoundPredicate*>(&predicate);
        compound && compound->compoundPredicateType() == CompoundPredicate::LogicalType::and_) {
        for (const auto& sub : compound->subpredicates())
            if (sub)
                if (auto query = serverQueryOf(*sub))
                    return query;
    }
    return std::nullopt;
}

/// The search offset a page token stands for; 0 for none or one that is not a number.
uint64_t startOf(const std::optional<std::string>& token) {
    if (!token)
        return 0;
    uint64_t start = 0;
    const auto [end, error] = std::from_chars(token->data(), token->data() + token->size(), start);
    if (error != std::errc() || end != token->data() + token->size())
        return 0;
    return start;
}

/// The entries of a paged answer, applied in page order by path: a later entry for a path replaces
/// the earlier one or, when it is no longer wanted, removes it; a deleted one removes it and, a
/// folder's, everything listed under it. What remains keeps the order of first appearance.
class AppliedEntries {
public:
    void apply(const std::string& key, FileObjectRef entry) {
        std::lock_guard lock(mutex_);
        const auto at = index_.find(key);
        if (!entry) {
            if (at != index_.end())
                erase(at);
            return;
        }
        if (at != index_.end()) {
            slots_[at->second] = std::move(entry);
            return;
        }
        index_.emplace(key, slots_.size());
        slots_.push_back(std::move(entry));
    }
    void deleted(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (const auto at = index_.find(key); at != index_.end())
            erase(at);
        // Paths under the key sort from key + "/" up to key + "0", the character after "/".
        if (!key.empty()) {
            const std::string past = key + '0';
            for (auto below = index_.lower_bound(key + '/'); below != index_.end() && below->first < past;)
                below = erase(below);
        }
    }
    std::vector<FileObjectRef> entries() const {
        std::lock_guard lock(mutex_);
        std::vector<FileObjectRef> out;
        for (const auto& entry : slots_)
            if (entry)
                out.push_back(entry);
        return out;
    }

private:
    using Index = std::map<std::string, size_t>;
    Index::iterator erase(Index::iterator at) {
        slots_[at->second] = nullptr;
        return index_.erase(at);
    }

    mutable std::mutex mutex_;
    std::vector<FileObjectRef> slots_;
    Index index_;
};

/// The key Dropbox names an entry's path by: its lower-case path, else the path as shown.
std::optional<std::string> pathKey(const Json& element) {
    const Json* object = &element;
    if (!element.contains("name"))
        if (const Json* metadata = platform::JSON::member(element, "metadata"); metadata && metadata->is_object())
            object = metadata;
    if (auto lower = platform::JSON::lenient<std::string>(*object, "path_lower"))
        return lower;
    return platform::JSON::lenient<std::string>(*object, "path_display");
}

bool isDeleted(const Json& element) {
    const Json* object = &element;
    if (!element.contains("name"))
        if (const Json* metadata = platform::JSON::member(element, "metadata"); metadata && metadata->is_object())
            object = metadata;
    return platform::JSON::lenient<std::string>(*object, ".tag") == std::optional<std::string>("deleted");
}

} // namespace

// --- Listing and search --------------------------------------------------------------------------

void DropboxFileProvider::contentsOfDirectory(const std::string& path, FilesCompletionHandler completionHandler) {
    searchFiles(path, false, platform::Predicate::value(true), nullptr, std::move(completionHandler));
}

ProgressRef DropboxFileProvider::searchFiles(const std::string& path, bool recursive,
                                             const platform::PredicateRef& query, FoundItemHandler foundItemHandler,
                                             FilesCompletionHandler completionHandler) {
    const bool everything = !query || query->predicateFormat() == "TRUEPREDICATE";
    // The server searches every folder below the path, so it answers only a recursive search.
    const std::optional<std::string> serverQuery = !everything && recursive ? serverQueryOf(*query) : std::nullopt;
    const URL fileURL = url(path);
    std::weak_ptr<DropboxFileProvider> weak = self();

    auto requestHandler = [weak, path, recursive, serverQuery](const std::optional<std::string>& token)
        -> std::optional<URLRequest> {
        auto provider = weak.lock();
        if (!provider)
            return std::nullopt;
        if (serverQuery) {
            const Json body = {{"path", *normalizedPath(path)}, {"query", *serverQuery}, {"start", startOf(token)}};
            return provider->rpcRequest("files/search", body);
        }
        if (token)
            return provider->rpcRequest("files/list_folder/continue", Json{{"cursor", *token}});
        Json body = {{"recursive", recursive}};
        if (const auto normalized = normalizedPath(path))
            body["path"] = *normalized;
        return provider->rpcRequest("files/list_folder", body);
    };

    // Pages are applied to one listing as they come; the loop's own gathering stays empty.
    auto applied = std::make_shared<AppliedEntries>();
    auto pageHandler = [everything, query, foundItemHandler, fileURL, applied](const std::optional<Data>& data,
                                                                              const ProgressRef& progress) -> Page {
        const auto json = platform::JSON::object(data);
        const Json* list = nullptr;
        if (json)
            list = platform::JSON::member(*json, "entries") ? platform::JSON::member(*json, "entries")
                                                            : platform::JSON::member(*json, "matches");
        if (!list || !list->is_array())
            return {{}, unreadableAnswer(fileURL), std::nullopt};

        for (const auto& element : *list) {
            if (!element.is_object())
                continue;
            const auto key = pathKey(element);
            if (key && isDeleted(element)) {
                applied->deleted(*key);
                continue;
            }
            FileObjectRef entry = DropboxFileObject::make(element);
            if (!entry || !key)
                continue;
            // A later version that no longer matches takes the earlier one's place away.
            if (!everything && !query->evaluate(entry->predicateAttributes())) {
                applied->apply(*key, nullptr);
                continue;
            }
            applied->apply(*key, entry);
            if (progress)
                progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
            if (foundItemHandler)
                foundItemHandler(entry);
        }

        // A page that announces more without saying where it goes on would end a partial listing
        // as if it were whole.
        std::optional<std::string> next;
        if (platform::JSON::lenient<bool>(*json, "has_more").value_or(false)) {
            next = platform::JSON::lenient<std::string>(*json, "cursor");
            if (!next)
                return {{}, unreadableAnswer(fileURL), std::nullopt};
        } else if (platform::JSON::lenient<bool>(*json, "more").value_or(false)) {
            const auto start = platform::JSON::lenient<uint64_t>(*json, "start");
            if (!start)
                return {{}, unreadableAnswer(fileURL), std::nullopt};
            next = std::to_string(*start);
        }
        return {{}, nullptr, next};
    };

    auto completion = [applied, completionHandler = std::move(completionHandler)](std::vector<FileObjectRef>, ErrorRef error) {
        if (completionHandler)
            completionHandler(applied->entries(), std::move(error));
    };
    return paginated(path, std::move(requestHandler), std::move(pageHandler), std::move(completion));
}

} // namespace RiridOzizevud
