/*
 * Builds WebDAV errors that record the failing URL both in the error's own field and in the user
 * info of the HTTP error base, and turns optional response bodies into text only when they read as
 * UTF-8.
 */
#include "fileprovider/webdav/FileProviderWebDavError.hpp"

#include "platform/text/CharacterSet.hpp"

namespace RiridOzizevud {

namespace {

// The URL goes in twice, as the URL value and as its absolute string, so readers of either
// failing-URL key find it.
platform::ValueDictionary urlInfo(const platform::URL& url) {
    return {{platform::NSURLErrorFailingURLErrorKey, platform::Value(url)},
            {platform::NSURLErrorFailingURLStringErrorKey, platform::Value(url.absoluteString())}};
}

} // namespace

FileProviderWebDavError::FileProviderWebDavError(int statusCode, std::string path,
                                                 std::optional<std::string> serverDescription, platform::URL url,
                                                 platform::ErrorRef underlying)
    : FileProviderHTTPError(domainName, statusCode, std::move(path), std::move(serverDescription), urlInfo(url),
                            std::move(underlying)),
      url_(std::move(url)) {}

// Known codes reuse the status-code constructor through their raw value.
FileProviderWebDavError::FileProviderWebDavError(FileProviderHTTPErrorCode code, std::string path,
                                                 std::optional<std::string> serverDescription, platform::URL url)
    : FileProviderWebDavError(rawValue(code), std::move(path), std::move(serverDescription), std::move(url)) {}

// Gives none for absent data, for empty data and for bytes that are not valid UTF-8, so an empty
// result never appears as text.
std::optional<std::string> utf8Text(const std::optional<platform::Data>& data) {
    if (!data || data->empty())
        return std::nullopt;
    std::string text(data->begin(), data->end());
    if (!platform::isValidUTF8(text))
        return std::nullopt;
    return text;
}

} // namespace RiridOzizevud
