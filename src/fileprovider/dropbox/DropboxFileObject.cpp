/*
 * Builds Dropbox entries from JSON metadata and reads back the fields stored on them as resource
 * values. make takes either the object itself or its "metadata" member and requires a name and a
 * display path. It then records size, server and client dates, folder or file type, writability,
 * identifier and revision on the FileObject. serverTime, id and rev read those values back by key.
 */
#include "fileprovider/dropbox/DropboxFileObject.hpp"

#include "fileprovider/core/RFCStandards.hpp"
#include "platform/data/JSON.hpp"

namespace RiridOzizevud {

namespace {

using Json = nlohmann::json;

// Gives none when the key is absent or not a string, and otherwise whatever dateFromRFCString
// makes of the text.
std::optional<platform::Date> dateMember(const Json& object, std::string_view key) {
    if (const auto text = platform::JSON::lenient<std::string>(object, key))
        return dateFromRFCString(*text);
    return std::nullopt;
}

// Absent text removes the key, so no earlier value for it survives.
void setString(FileObject& entry, const char* key, const std::optional<std::string>& text) {
    if (text)
        entry.setValue(key, *text);
    else
        entry.removeValue(key);
}

} // namespace

DropboxFileObject::DropboxFileObject(Token, const std::string& name, const std::string& path)
    : FileObject(std::nullopt, name, path) {}

std::shared_ptr<DropboxFileObject> DropboxFileObject::make(const Json& jsonObject) {
    if (!jsonObject.is_object())
        return nullptr;
    const Json* object = &jsonObject;
    // Objects without "name" are read through their nested "metadata" object. A missing or
    // non-object "metadata" gives nullptr.
    if (!jsonObject.contains("name")) {
        const Json* metadata = platform::JSON::member(jsonObject, "metadata");
        if (!metadata || !metadata->is_object())
            return nullptr;
        object = metadata;
    }
    const auto name = platform::JSON::lenient<std::string>(*object, "name");
    const auto path = platform::JSON::lenient<std::string>(*object, "path_display");
    if (!name || !path)
        return nullptr;

    auto entry = std::make_shared<DropboxFileObject>(Token{}, *name, *path);
    // A size that is absent or not an integer is stored as -1.
    entry->setSize(platform::JSON::lenient<int64_t>(*object, "size").value_or(-1));

    if (const auto server = dateMember(*object, "server_modified"))
        entry->setValue(serverDateKey, *server);
    else
        entry->removeValue(serverDateKey);
    entry->setModifiedDate(dateMember(*object, "client_modified"));

    const auto tag = platform::JSON::lenient<std::string>(*object, ".tag");
    // Only the tag "folder" makes a directory. "file", any other tag, or a missing tag all give a
    // regular entry.
    entry->setType(tag && *tag == "folder" ? URLFileResourceType::directory : URLFileResourceType::regular);

    bool readOnly = false;
    // The entry is writable unless sharing_info.read_only is present and true.
    if (const Json* sharing = platform::JSON::member(*object, "sharing_info"); sharing && sharing->is_object())
        readOnly = platform::JSON::lenient<bool>(*sharing, "read_only").value_or(false);
    entry->setValue(URLResourceKey::isWritableKey, !readOnly);

    setString(*entry, fileResourceIdentifierKey, platform::JSON::lenient<std::string>(*object, "id"));
    setString(*entry, generationIdentifierKey, platform::JSON::lenient<std::string>(*object, "rev"));
    return entry;
}

std::optional<platform::Date> DropboxFileObject::serverTime() const {
    // Gives none when the value is missing or is not a date.
    if (const auto value = valueFor(serverDateKey))
        if (const auto* date = value->asDate())
            return *date;
    return std::nullopt;
}

std::optional<std::string> DropboxFileObject::id() const {
    if (const auto value = valueFor(fileResourceIdentifierKey))
        return value->stringValue();
    return std::nullopt;
}

std::optional<std::string> DropboxFileObject::rev() const {
    if (const auto value = valueFor(generationIdentifierKey))
        return value->stringValue();
    return std::nullopt;
}

} // namespace RiridOzizevud
