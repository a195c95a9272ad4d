/*
 * Bridges a browser's native-messaging stream to a SafariExtensionHandler. Each frame is a 4-byte
 * length in host byte order followed by that many bytes of JSON; readNativeMessage and
 * writeNativeMessage move frames over a file descriptor, and receiveText parses one message and
 * passes it to receive. receive picks the handler method from the "call" member and builds pages,
 * tabs and windows from the descriptions the message carries. Those objects and the host share one
 * Sender, so replies and dispatches from any of them go out through the same function.
 */
#include "brevane/NativeMessaging.hpp"

#include "platform/data/JSON.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Brevane {

namespace {

// Fills `buffer` with `size` bytes, retrying interrupted reads; `got` lets a caller tell end of
// input before any byte (0) from end of input midway.
bool readExactly(int fd, char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads and forgets `size` bytes, a piece at a time.
bool skipExactly(int fd, std::uint64_t size) {
    // Skipping in 64 KiB pieces keeps the stack buffer fixed however large the announced length
    // is.
    char buffer[1 << 16];
    std::size_t got = 0;
    while (size > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buffer));
        if (!readExactly(fd, buffer, piece, got)) return false;
        size -= piece;
    }
    return true;
}

// Loops because a write may take fewer bytes than offered; an interrupted call is retried, and any
// other error stops it with false.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Absent and null both mean no user info, so the handler sees nullopt rather than a JSON null.
std::optional<UserInfo> optionalMember(const nlohmann::json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || it->is_null()) return std::nullopt;
    return *it;
}

// A missing or non-string member reads as "", which matches no call name in receive, so such a
// message does nothing.
std::string stringMember(const nlohmann::json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A page as the browser describes it: {"id": ..., "url": ..., "title": ...}. Messages to it name its id.
class BridgePage : public SFSafariPage {
public:
    BridgePage(nlohmann::json description, std::shared_ptr<NativeMessagingHost::Sender> send)
        : description_(std::move(description)), send_(std::move(send)) {}

    void dispatchMessageToScript(const std::string& name, const std::optional<UserInfo>& userInfo) override {
        // The page is named by its id, or by null when its description has none; userInfo is left
        // out of the message entirely when absent.
        nlohmann::json out = {{"dispatch", name}, {"page", description_.value("id", nlohmann::json())}};
        if (userInfo) out["userInfo"] = *userInfo;
        (*send_)(out);
    }

    void getPropertiesWithCompletionHandler(
        std::function<void(std::shared_ptr<SFSafariPageProperties>)> completionHandler) override {
        // Only string members count: a url or title of any other type reaches the handler as
        // nullopt. The handler is called before this method returns.
        auto text = [this](const char* key) -> std::optional<std::string> {
            auto it = description_.find(key);
            if (it == description_.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        completionHandler(std::make_shared<SFSafariPageProperties>(text("url"), text("title")));
    }

private:
    nlohmann::json description_;
    std::shared_ptr<NativeMessagingHost::Sender> send_;
};

std::shared_ptr<SFSafariPage> pageFrom(const nlohmann::json& description,
                                       const std::shared_ptr<NativeMessagingHost::Sender>& send) {
    // A missing description arrives here as JSON null, so a message without a page gives the
    // handler a null page.
    if (!description.is_object()) return nullptr;
    return std::make_shared<BridgePage>(description, send);
}

// The browser sends the window with what it knows of its active tab and page, so the asynchronous
// getters answer at once: {"activeTab": {"activePage": {...} | null} | null}.
class BridgeTab : public SFSafariTab {
public:
    BridgeTab(nlohmann::json description, std::shared_ptr<NativeMessagingHost::Sender> send)
        : description_(std::move(description)), send_(std::move(send)) {}
    void getActivePageWithCompletionHandler(
        std::function<void(std::shared_ptr<SFSafariPage>)> completionHandler) override {
        completionHandler(pageFrom(description_.value("activePage", nlohmann::json()), send_));
    }

private:
    nlohmann::json description_;
    std::shared_ptr<NativeMessagingHost::Sender> send_;
};

class BridgeWindow : public SFSafariWindow {
public:
    BridgeWindow(nlohmann::json description, std::shared_ptr<NativeMessagingHost::Sender> send)
        : description_(std::move(description)), send_(std::move(send)) {}
    void getActiveTabWithCompletionHandler(
        std::function<void(std::shared_ptr<SFSafariTab>)> completionHandler) override {
        auto tab = description_.value("activeTab", nlohmann::json());
        // As with pages, an activeTab that is missing or not an object gives the handler nullptr.
        completionHandler(tab.is_object() ? std::make_shared<BridgeTab>(tab, send_) : nullptr);
    }

private:
    nlohmann::json description_;
    std::shared_ptr<NativeMessagingHost::Sender> send_;
};

}  // namespace

FrameResult readNativeMessage(int fd, std::string& message) {
    uint32_t length = 0;
    std::size_t got = 0;
    // No byte at all is a clean end of input; one to three bytes of length is a broken frame.
    if (!readExactly(fd, reinterpret_cast<char*>(&length), sizeof length, got)) {
        return got == 0 ? FrameResult::endOfInput : FrameResult::invalid;
    }
    // The oversized body is still read and dropped so the next read starts at a length prefix
    // again.
    if (length > maxNativeMessageSize) {
        message.clear();
        return skipExactly(fd, length) ? FrameResult::tooLarge : FrameResult::invalid;
    }
    message.resize(length);
    // A body cut short by end of input leaves the stream out of step with its frames, so it is
    // reported invalid.
    if (!readExactly(fd, message.data(), length, got)) return FrameResult::invalid;
    return FrameResult::message;
}

bool writeNativeMessage(int fd, const std::string& message) {
    // The prefix holds 32 bits, so a longer message cannot be framed.
    if (message.size() > UINT32_MAX) return false;
    auto length = static_cast<uint32_t>(message.size());
    // Prefix and body are joined into one buffer and handed to writeAll together.
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame += message;
    return writeAll(fd, frame.data(), frame.size());
}

NativeMessagingHost::NativeMessagingHost(std::shared_ptr<SafariExtensionHandler> handler, Sender send)
    : handler_(std::move(handler)), send_(std::make_shared<Sender>(std::move(send))) {}

bool NativeMessagingHost::receiveText(std::string_view text) {
    // Browsers pass on half of a surrogate pair (a title cut inside an emoji) as it came.
    auto message = platform::JSON::parse(text, platform::JSON::LoneSurrogates::replace);
    if (!message) return false;
    receive(*message);
    return true;
}

void NativeMessagingHost::receive(const nlohmann::json& message) {
    if (!message.is_object()) return;
    const std::string call = stringMember(message, "call");
    auto reply = [this, &message](nlohmann::json out) {
        // A reply carries the request's "id" when it had one, so the browser can match it to its
        // call.
        if (auto id = message.find("id"); id != message.end()) out["id"] = *id;
        (*send_)(out);
    };
    auto page = [this, &message] { return pageFrom(message.value("page", nlohmann::json()), send_); };
    auto window = [this, &message] {
        auto description = message.value("window", nlohmann::json());
        return description.is_object() ? std::make_shared<BridgeWindow>(description, send_) : nullptr;
    };

    if (call == "messageReceived") {
        handler_->messageReceivedWithName(stringMember(message, "name"), page(), optionalMember(message, "userInfo"));
    } else if (call == "toolbarItemClicked") {
        handler_->toolbarItemClickedInWindow(window());
    } else if (call == "validateToolbarItem") {
        // A reply is sent only if the handler calls this completion.
        handler_->validateToolbarItemInWindow(window(), [&](bool enabled, std::string badgeText) {
            reply({{"reply", "validateToolbarItem"}, {"enabled", enabled}, {"badgeText", badgeText}});
        });
    } else if (call == "contextMenuItemSelected") {
        handler_->contextMenuItemSelectedWithCommand(stringMember(message, "command"), page(),
                                                     optionalMember(message, "userInfo"));
    } else if (call == "validateContextMenuItem") {
        handler_->validateContextMenuItemWithCommand(
            stringMember(message, "command"), page(), optionalMember(message, "userInfo"),
            [&](bool shouldHide, std::optional<std::string> text) {
                reply({{"reply", "validateContextMenuItem"},
                       {"shouldHide", shouldHide},
                       {"text", text ? nlohmann::json(*text) : nlohmann::json()}});
            });
    } else if (call == "popoverViewController") {
        handler_->popoverViewController();
        // This call is always answered, with just the reply name and the request's id.
        reply({{"reply", "popoverViewController"}});
    }
}

}  // namespace Brevane
