// HTTPFileProvider's request runner and its answer from the URL cache.
#include "fileprovider/core/HTTPFileProvider.hpp"

#include "platform/net/URLCache.hpp"

namespace RiridOzizevud {

// Serves as the HEAD task's completion handler. It sets matched from the live response headers and
// leaves the group on every path, so the waiting caller is released. When the response is absent
// or not HTTP, matched keeps its initial false.
void responseHeaderMatches(const std::shared_ptr<const platform::URLResponse>& response,
                           const std::optional<std::string>& eTag, const std::optional<std::string>& lastModified,
                           std::atomic<bool>& matched, platform::DispatchGroup& group) {
    if (const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get())) {
        // A tag decides where there is one: a date counts whole seconds, so a change within the
        // same second keeps it.
        if (eTag) {
            matched = http->value("ETag") == eTag;
        } else {
            // Reached only when the cached answer had no tag; with neither header, matched becomes
            // false.
            matched = lastModified && http->value("Last-Modified") == lastModified;
        }
    }
    group.leave();
}

std::optional<platform::URLCredential> HTTPFileProvider::cacheCredential(const platform::URLRequest& request) const {
    // A request that carries its own Authorization header looks the cache up with no credential,
    // so the provider's credential does not choose the entry.
    if (request.value("Authorization")) return std::nullopt;
    return credential();
}

bool HTTPFileProvider::answerFromCache(const platform::URLRequest& request, bool validatingCache,
                                       const platform::URLSession::DataCompletionHandler& completionHandler) {
    const auto cache = this->cache();
    if (!cache) return false;
    // A missing cache or a miss returns false, and the caller then goes to the network.
    const auto cached = cache->cachedResponse(request, cacheCredential(request));
    if (!cached) return false;

    // An answer past the lifetime its server gave it is never used unchecked, whatever the setting.
    const bool validate = validatingCache || cached->isStale();
    // Starts true only when no check is needed; a check must then set it.
    bool valid = !validate;
    std::optional<std::string> lastModified, eTag;
    if (const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(cached->response().get())) {
        lastModified = http->value("Last-Modified");
        eTag = http->value("ETag");
    }
    // An answer that needs a check but has neither header cannot be revalidated: valid stays false
    // and the kept answer is not used.
    if (validate && (eTag || lastModified)) {
        platform::URLRequest head = request;
        head.httpMethod = "HEAD";
        // A HEAD carries no body: one would hold the server waiting for it.
        head.httpBody.reset();
        head.setValue(std::nullopt, "Content-Type");
        auto session = this->session();
        auto group = std::make_shared<platform::DispatchGroup>();
        auto matched = std::make_shared<std::atomic<bool>>(false);
        // Entering before the task resumes means the wait cannot pass before the handler runs.
        group->enter();
        auto task = session->dataTask(head, [group, matched, eTag, lastModified](std::optional<Data>,
                                                                                  std::shared_ptr<const platform::URLResponse> response,
                                                                                  ErrorRef) {
            responseHeaderMatches(response, eTag, lastModified, *matched, *group);
        });
        task->resume();
        const double limit = session->configuration().timeoutIntervalForRequest;
        // Blocks this queue for up to the session's request timeout, or the default when that is
        // zero or negative. On timeout matched is still false, so the kept answer is dropped. The
        // handler's shared captures keep group and flag alive if it finishes later.
        group->wait(limit > 0 ? limit : platform::URLRequest::defaultTimeoutInterval);
        valid = matched->load();
    }
    if (!valid) return false;
    // Called on this queue with the kept data and no error; returning true tells the caller the
    // handler has already run.
    completionHandler(cached->data(), cached->response(), nullptr);
    return true;
}

void HTTPFileProvider::runDataTask(const platform::URLRequest& request, const std::optional<FileOperationType>& operation,
                                   platform::URLSession::DataCompletionHandler completionHandler) {
    // Both settings are read when the call is made, not when the queued block runs.
    const bool useCache = this->useCache();
    const bool validatingCache = this->validatingCache();
    dispatch_queue()->async([weak = weakSelf(), request, operation, useCache, validatingCache,
                             completionHandler = std::move(completionHandler)]() mutable {
        auto provider = weak.lock();
        if (!provider) {
            // The provider is gone, so the handler is still called, with a cancellation error for
            // the request's URL.
            completionHandler(std::nullopt, nullptr, platform::URLError::make(platform::URLError::cancelled, request.url));
            return;
        }
        // A request that must reach the server (a decision that guards data) never takes a kept answer.
        using Policy = platform::URLRequest::CachePolicy;
        const bool mayAnswer = request.cachePolicy != Policy::reloadIgnoringLocalCacheData &&
                               request.cachePolicy != Policy::reloadIgnoringLocalAndRemoteCacheData;
        if (useCache && mayAnswer && provider->answerFromCache(request, validatingCache, completionHandler)) return;
        auto task = provider->session()->dataTask(request, std::move(completionHandler));
        task->setTaskDescription(operation ? operation->jsonString() : std::nullopt);
        // Drops the strong reference before the task runs, so the block does not keep the provider
        // alive.
        provider.reset();
        task->resume();
    });
}

} // namespace RiridOzizevud
