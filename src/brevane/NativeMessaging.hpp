// The browser side of the extension speaks native messaging: each message is a 4-byte length in
// native byte order followed by that many bytes of UTF-8 JSON, on standard input and output.
// NativeMessagingHost turns incoming calls into the handler's entry points and the handler's page
// messages and validation answers into outgoing messages.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brevane/SafariExtensionHandler.hpp"

namespace Brevane {

/// The browser limits a message to the helper to 4 GiB; we drop anything over this instead.
constexpr std::size_t maxNativeMessageSize = 64u << 20;
/// Browsers close the port on a message from the helper over 1 MiB (the UTF-8 bytes, length not
/// counted), losing every later one: an answer that large is never written.
constexpr std::size_t maxAnswerSize = 1u << 20;

enum class FrameResult { message, tooLarge, endOfInput, invalid };

/// Reads one framed message from `fd`. A frame over maxNativeMessageSize is read to its end and
/// dropped (`tooLarge`), so the next frame can be read; a read error or an input that ends inside
/// a frame is `invalid`.
FrameResult readNativeMessage(int fd, std::string& message);
/// Writes one framed message to `fd`; false when the peer is gone.
bool writeNativeMessage(int fd, const std::string& message);

class NativeMessagingHost {
public:
    using Sender = std::function<void(const nlohmann::json& message)>;

    NativeMessagingHost(std::shared_ptr<SafariExtensionHandler> handler, Sender send);

    /// Carries one incoming call to the handler. Messages that are not understood are ignored.
    void receive(const nlohmann::json& message);
    /// Parses one message's text and carries it; false when it is refused: not JSON, or arrays and
    /// objects nested deeper than platform::JSON::maxDepth (walking those would exhaust the stack).
    /// An escape of half a surrogate pair without its other half is read as U+FFFD.
    bool receiveText(std::string_view text);

private:
    std::shared_ptr<SafariExtensionHandler> handler_;
    std::shared_ptr<Sender> send_;
};

}  // namespace Brevane
