// Text fields of media metadata (Exif strings, container tags): they are meant as text, but their
// bytes are whatever the writer used. What is not UTF-8 is read as Latin-1, which cameras and older
// taggers write (a "©" as the single byte 0xA9), so every such field reaches the host as text.
#pragma once

#include "platform/text/CharacterSet.hpp"

#include <string>
#include <string_view>

namespace platform {

inline std::string metadataText(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            text += c;
        } else {
            text += static_cast<char>(0xC0 | (b >> 6));
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return text;
}

} // namespace platform
