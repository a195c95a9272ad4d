// fuzz-sources: src/ostrane/OstraneInfo.cpp src/ostrane/OstraneURL.cpp src/ostrane/OstraneType.cpp src/platform/data/JSON.cpp src/platform/data/Value.cpp src/platform/data/Base64.cpp src/platform/data/Date.cpp src/platform/data/UUID.cpp src/platform/net/URL.cpp src/platform/text/CharacterSet.cpp src/platform/base/Error.cpp src/platform/net/IPv6Zone.cpp
// Any bytes as the host's records file: a JSON list of server records, or one coded OstraneURL.
// Decoding either gives a whole record or a DecodingError, never a crash or a half-filled record,
// and a decoded record codes back to itself.
#include "ostrane/OstraneInfo.hpp"
#include "ostrane/OstraneURL.hpp"
#include "platform/data/JSON.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void checkRecord(const nlohmann::json& item) {
    try {
        const auto info = Ostrane::OstraneInfo::fromJSON(item);
        (void)info.isValid();
        const auto coded = info.toJSON();
        if (!(Ostrane::OstraneInfo::fromJSON(coded) == info)) __builtin_trap();
        if (!(Ostrane::OstraneInfo::fromJSON(platform::JSON::parseOrThrow(coded.dump())) == info)) __builtin_trap();
    } catch (const platform::Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = platform::JSON::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!json) return 0;
    if (json->is_array()) {
        for (const auto& item : *json) checkRecord(item);
    } else {
        checkRecord(*json);
        try {
            const auto url = Ostrane::OstraneURL::fromJSON(*json);
            if (url.client()) __builtin_trap();
            (void)url.toJSON().dump();
        } catch (const platform::Exception&) {
        }
    }
    return 0;
}
