// brevane: the browser extension's native-messaging helper. The browser starts it and exchanges
// framed JSON messages with it on standard input and output (message shapes: README.md).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "brevane/NSWorkspace.hpp"
#include "brevane/NativeMessaging.hpp"
#include "platform/data/JSON.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

int main() {
    using namespace Brevane;
    // The browser passes arguments of its own (origin, manifest path); the opener comes from the environment.
    if (const char* opener = std::getenv("BREVANE_URL_OPENER"); opener && *opener) {
        NSWorkspace::setShared(std::make_shared<ProgramWorkspace>(opener));
    }

    std::mutex outputMutex;
    auto send = [&outputMutex](const nlohmann::json& message) {
        const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // A browser would close the port on it, and every later message would be lost with it. The
        // log names only the kind of message, never its text.
        if (text.size() > maxAnswerSize) {
            const bool reply = message.contains("reply");
            const std::string name = message.value(reply ? "reply" : "dispatch", "");
            std::fprintf(stderr, "brevane: the %s \"%s\" was not sent: it takes %zu bytes, a browser takes at most %zu\n",
                         reply ? "answer" : "page message", name.c_str(), text.size(), maxAnswerSize);
            return;
        }
        std::lock_guard lock(outputMutex);
        writeNativeMessage(STDOUT_FILENO, text);
    };
    NativeMessagingHost host(std::make_shared<SafariExtensionHandler>(), send);

    std::string text;
    for (;;) {
        const FrameResult read = readNativeMessage(STDIN_FILENO, text);
        if (read == FrameResult::endOfInput || read == FrameResult::invalid) break;
        // A refused message costs only itself: the browser's log says why, the next one is read.
        if (read == FrameResult::tooLarge) {
            std::fprintf(stderr, "brevane: a message was dropped: it is longer than %zu bytes\n", maxNativeMessageSize);
        } else if (!host.receiveText(text)) {
            std::fprintf(stderr, "brevane: a message was refused: it is not JSON, or it nests arrays and objects "
                                 "deeper than %d levels\n", platform::JSON::maxDepth);
        }
    }

    // Let the page messages that a toolbar click scheduled go out before the browser closes the pipe.
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    platform::DispatchQueue::main()->asyncAfter(0.2, [drained] { drained->set_value(); });
    done.wait_for(std::chrono::seconds(2));
    return 0;
}
