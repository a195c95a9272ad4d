/*
 * Builds a file entry from one parsed PROPFIND response. Name, size, dates, MIME type, hidden and
 * read-only flags, folder-or-file type and entity tag all come from the response's prop map, each
 * with a fallback when the property is absent. The MIME type and tag are stored as keyed values of
 * the entry, so contentType and entryTag read them back from there.
 */
#include "fileprovider/webdav/WebDavFileObject.hpp"

#include "fileprovider/core/RFCStandards.hpp"

#include <charconv>

namespace RiridOzizevud {

namespace {

// Returns nullptr for an absent property, so callers can tell an absent property from empty text.
const std::string* property(const DavResponse& response, const char* key) {
    auto it = response.prop.find(key);
    return it == response.prop.end() ? nullptr : &it->second;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<platform::Date> dateProperty(const DavResponse& response, const char* key) {
    if (const auto* text = property(response, key))
        return dateFromRFCString(*text);
    return std::nullopt;
}

} // namespace

// A leading "+" is dropped; empty text, a lone "-", trailing characters or overflow give nullopt.
// For example, "+42" gives 42 and "12a" gives nullopt.
std::optional<int64_t> parseDecimalInt64(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || (text.front() == '-' && text.size() == 1))
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

WebDavFileObject::WebDavFileObject(const DavResponse& response)
    : FileObject(response.href,
                 property(response, "displayname") ? *property(response, "displayname") : lastComponent(response.path),
                 response.path) {
    const auto* length = property(response, "getcontentlength");
    // The size is -1 when the length is absent or is not a whole decimal number.
    setSize(length ? parseDecimalInt64(*length).value_or(-1) : -1);
    setCreationDate(dateProperty(response, "creationdate"));
    setModifiedDate(dateProperty(response, "getlastmodified"));

    const auto* type = property(response, "getcontenttype");
    const ContentMIMEType mime(type ? *type : "application/octet-stream");
    setContentType(mime);

    const auto* hidden = property(response, "ishidden");
    // Unparsable or absent flags count as false.
    setIsHidden(hidden && parseDecimalInt64(*hidden).value_or(0) > 0);
    const auto* readOnly = property(response, "isreadonly");
    setIsReadOnly(readOnly && parseDecimalInt64(*readOnly).value_or(0) >= 1);

    // Only the exact raw type "httpd/unix-directory" makes a folder; an absent type falls back to
    // octet-stream and so gives a regular file.
    setType(mime.rawValue == "httpd/unix-directory" ? URLFileResourceType::directory : URLFileResourceType::regular);
    if (const auto* tag = property(response, "getetag"))
        setEntryTag(*tag);
}

ContentMIMEType WebDavFileObject::contentType() const {
    if (const auto value = valueFor(mimeTypeKey))
        if (const auto* text = value->asString())
            return ContentMIMEType(*text);
    return ContentMIMEType("application/octet-stream");
}

void WebDavFileObject::setContentType(const ContentMIMEType& type) { setValue(mimeTypeKey, type.rawValue); }

std::optional<std::string> WebDavFileObject::entryTag() const {
    if (const auto value = valueFor(entryTagKey))
        return value->stringValue();
    return std::nullopt;
}

// A nullopt removes the stored tag instead of keeping an old one.
void WebDavFileObject::setEntryTag(const std::optional<std::string>& tag) {
    if (tag)
        setValue(entryTagKey, *tag);
    else
        removeValue(entryTagKey);
}

std::string WebDavFileObject::resourceName() const { return lastComponent(path()); }

} // namespace RiridOzizevud
