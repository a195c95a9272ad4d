// fuzz-area: fpproviders
// Any bytes as the reply of a web-service provider, through the same steps the providers take:
// Dropbox and OneDrive JSON as entries, pages of entries and media facets; a WebDAV multistatus as
// the listing's entries filtered by a search, and as the storage answer; a ranged answer's
// Content-Range. Nothing stops the process, a storage total is never negative nor below what is
// available, and a range lies within its total.
#include "fileprovider/core/FileVersion.hpp"
#include "fileprovider/dropbox/DropboxFileObject.hpp"
#include "fileprovider/dropbox/DropboxFileProvider.hpp"
#include "fileprovider/onedrive/OneDriveFileObject.hpp"
#include "fileprovider/onedrive/OneDriveFileProvider.hpp"
#include "fileprovider/webdav/DavResponse.hpp"
#include "fileprovider/webdav/WebDAVFileProvider.hpp"
#include "fileprovider/webdav/WebDavFileObject.hpp"
#include "platform/data/JSON.hpp"
#include "platform/data/Predicate.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

using namespace RiridOzizevud;

namespace {

const platform::URL& graphBase() {
    static const auto url = *platform::URL::parse("https://graph.example/v1.0/");
    return url;
}

const platform::URL& davBase() {
    static const auto url = *platform::URL::parse("http://dav.example:8080/dav/");
    return url;
}

void dropbox(const nlohmann::json& json) {
    if (const auto entry = DropboxFileObject::make(json)) (void)entry->predicateAttributes();
    (void)DropboxFileProvider::mediaProperties(json);
    if (!json.is_object()) return;
    if (const auto it = json.find("metadata"); it != json.end()) (void)DropboxFileProvider::mediaProperties(*it);
    if (const auto it = json.find("entries"); it != json.end() && it->is_array())
        for (const auto& element : *it) (void)DropboxFileObject::make(element);
}

void oneDrive(const nlohmann::json& json) {
    const auto entry = [](const nlohmann::json& item) {
        if (const auto file = OneDriveFileObject::make(graphBase(), OneDriveRoute::me(), item)) (void)file->predicateAttributes();
    };
    entry(json);
    (void)OneDriveFileProvider::mapMediaInfo(json);
    if (const auto* value = platform::JSON::member(json, "value"); value && value->is_array())
        for (const auto& item : *value) entry(item);
}

void webDAV(std::span<const uint8_t> bytes) {
    static const auto query = platform::Predicate::format("name BEGINSWITH[c] %@", {platform::Value("a")});
    bool first = true;
    MultistatusParser parser(davBase(), [&first](DavResponse&& response) {
        const auto entry = WebDavFileObject::make(response);
        (void)query->evaluate(entry->predicateAttributes());
        if (!first) return;
        first = false;
        const auto volume = WebDAVFileProvider::storageVolume(response);
        const auto& values = volume->allValues();
        const auto* total = platform::find(values, platform::URLResourceKey::volumeTotalCapacityKey);
        const auto* available = platform::find(values, platform::URLResourceKey::volumeAvailableCapacityKey);
        if (total) {
            const auto t = total->int64Value();
            if (!t || *t < 0) __builtin_trap();
            if (available && available->int64Value() && *t < *available->int64Value()) __builtin_trap();
        }
    });
    (void)parser.feed(bytes, true);
}

// A ranged answer's Content-Range: a range it names lies within its total.
void contentRange(std::string_view text) {
    const auto range = parseContentRange(text);
    if (range && (range->first < 0 || range->last < range->first || (range->total >= 0 && range->last >= range->total)))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    webDAV(std::span<const uint8_t>(data, size));
    contentRange(text);
    const auto json = platform::JSON::parse(text);
    if (!json) return 0;
    dropbox(*json);
    oneDrive(*json);
    return 0;
}
