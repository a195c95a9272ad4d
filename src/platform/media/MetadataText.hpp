// Text fields of media metadata (Exif strings, container tags, document info): they are meant as
// text, but their bytes are whatever the writer used. Each byte that is not part of a valid UTF-8
// sequence is read as Latin-1, which cameras and older taggers write (a "©" as the single byte
// 0xA9), so every such field reaches the host as text, and the UTF-8 parts of a field that mixes
// both (a tag edited by two programs) stay as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

namespace metadata_text_detail {

// The length of the valid UTF-8 sequence at text[i] (no overlong forms, surrogates or scalars past
// U+10FFFF); 0 when there is none.
inline std::size_t validSequenceAt(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;   // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if (lead == 0xED) { length = 3; high = 0x9F; }
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else return 0;
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return length;
}

} // namespace metadata_text_detail

/// Appends the UTF-8 form of a Unicode scalar.
inline void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

inline std::string metadataText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t n = metadata_text_detail::validSequenceAt(bytes, i)) {
            text.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        appendUTF8(text, static_cast<unsigned char>(bytes[i++]));
    }
    return text;
}

} // namespace platform
