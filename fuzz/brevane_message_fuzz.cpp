// fuzz-area: brevane_core
// Any bytes as what the browser writes to the helper's standard input: length-prefixed frames,
// each parsed and carried to the handler as the helper does. Nothing may crash or exhaust the
// stack (nesting beyond the parser's bound is refused), every answer must print as JSON, and every
// hand-off URL must be one "dovavoziri:" URL of fragment-safe characters.
#include "brevane/NSWorkspace.hpp"
#include "brevane/NativeMessaging.hpp"
#include "brevane/SafariExtensionHandler.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

class CheckingWorkspace : public Brevane::NSWorkspace {
public:
    bool openURL(const std::string& url) override {
        static const std::string scheme = "dovavoziri:";
        if (url.compare(0, scheme.size(), scheme) != 0) __builtin_trap();
        for (const unsigned char c : url.substr(scheme.size())) {
            const bool safe = std::isalnum(c) || std::strchr("!$&'()*+,-./:;=?_~@%", c);
            if (!safe || c == 0) __builtin_trap();
        }
        return true;
    }
};

int framesOf(const uint8_t* data, size_t size) {
    const int fd = memfd_create("frames", 0);
    if (fd < 0) return -1;
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return -1;
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        Brevane::NSWorkspace::setShared(std::make_shared<CheckingWorkspace>());
        // The delayed page message runs at once: the fuzzer has no main queue to serve it.
        Brevane::setMainQueueScheduler([](double, std::function<void()> task) { task(); });
        return true;
    }();
    (void)ready;
    Brevane::setCollectedResources({});

    Brevane::NativeMessagingHost host(std::make_shared<Brevane::SafariExtensionHandler>(), [](const nlohmann::json& out) {
        (void)out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
    const int fd = framesOf(data, size);
    if (fd < 0) return 0;
    std::string text;
    while (Brevane::readNativeMessage(fd, text) == Brevane::FrameResult::message) (void)host.receiveText(text);
    ::close(fd);
    return 0;
}
