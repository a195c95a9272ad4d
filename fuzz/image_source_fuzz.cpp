// fuzz-sources: src/platform/media/ImageSource.cpp src/platform/media/MediaDecoder.cpp src/platform/media/MediaInput.cpp src/platform/media/Image.cpp src/platform/net/URL.cpp src/platform/text/CharacterSet.cpp src/platform/data/Value.cpp src/platform/data/Date.cpp src/platform/data/Base64.cpp src/platform/data/JSON.cpp src/platform/base/Error.cpp src/platform/net/IPv6Zone.cpp
// Image bytes from outside (a file, an embedded cover): reading their properties and drawing a
// small thumbnail must never crash or grow without bound; colour-profile bytes likewise. Every
// text read from them is UTF-8.
#include "platform/media/ImageSource.hpp"
#include "platform/text/CharacterSet.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void checkText(const platform::Value& value) {
    if (const auto* text = value.asString(); text && !platform::isValidUTF8(*text)) std::abort();
    if (const auto* dictionary = value.asDictionary())
        for (const auto& [key, member] : *dictionary) checkText(member);
    if (const auto* array = value.asArray())
        for (const auto& member : *array) checkText(member);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto profile = platform::iccProfileDescription(std::string_view(reinterpret_cast<const char*>(data), size));
    if (profile && !platform::isValidUTF8(*profile)) std::abort();
    auto source = platform::ImageSource::make(platform::Data(data, data + size));
    if (!source) return 0;
    if (const auto properties = source->properties()) checkText(platform::Value(*properties));
    if (auto image = source->createThumbnail(64)) {
        if (image->pixelsWide() > 64 || image->pixelsHigh() > 64) std::abort();
        if (image->bitmapData().size() != static_cast<std::size_t>(image->bytesPerRow()) * image->pixelsHigh()) std::abort();
    }
    return 0;
}
