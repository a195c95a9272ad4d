/*
 * Builds the OneDrive provider's HTTP error from a status, a path and the server's message, and
 * pulls that message out of a Graph error body so that a failed answer carries the service's own
 * words.
 */
#include "fileprovider/onedrive/FileProviderOneDriveError.hpp"

#include "platform/text/CharacterSet.hpp"
#include "platform/data/JSON.hpp"

namespace RiridOzizevud {

// The domain name and an empty braced fourth argument go to FileProviderHTTPError, and the status
// number is stored as given.
FileProviderOneDriveError::FileProviderOneDriveError(int statusCode, std::string path,
                                                     std::optional<std::string> serverDescription,
                                                     platform::ErrorRef underlying)
    : FileProviderHTTPError(domainName, statusCode, std::move(path), std::move(serverDescription), {},
                            std::move(underlying)) {}

FileProviderOneDriveError::FileProviderOneDriveError(FileProviderHTTPErrorCode code, std::string path,
                                                     std::optional<std::string> serverDescription)
    : FileProviderOneDriveError(rawValue(code), std::move(path), std::move(serverDescription)) {}

// Examples: {"error":{"message":"Item not found"}} gives "Item not found"; {"error":"x"} gives
// none; a plain body "Bad gateway" comes back as it is; bytes that are not valid UTF-8 give none.
std::optional<std::string> oneDriveServerDescription(const std::optional<platform::Data>& data) {
    if (!data)
        return std::nullopt;
    const std::string text(data->begin(), data->end());
    if (const auto json = platform::JSON::parse(text); json && json->is_object()) {
        const auto* error = platform::JSON::member(*json, "error");
        if (!error || !error->is_object())
            return std::nullopt;
        const auto* message = platform::JSON::member(*error, "message");
        if (!message || !message->is_string())
            return std::nullopt;
        return message->get<std::string>();
    }
    if (!platform::isValidUTF8(text))
        return std::nullopt;
    return text;
}

} // namespace RiridOzizevud
