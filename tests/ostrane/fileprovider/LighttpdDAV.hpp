#pragma once
// A private lighttpd mod_webdav (tests/servers/lighttpd-webdav.sh), the second WebDAV dialect beside
// Apache: Digest authentication, /dav/ served from directory()/dav, /plain/ without WebDAV.
#include "support/ServerScript.hpp"

#include <filesystem>
#include <string>

namespace ostrane_test {

class LighttpdDAV {
public:
    static constexpr const char* user = "ostranedav";
    static constexpr const char* password = "Ostrane-Dav-Test-1";

    LighttpdDAV() : script_("lighttpd-webdav.sh") {}
    void start() { script_.start(); }
    void stop() { script_.stop(); }
    int port() const { return script_.port(); }
    std::filesystem::path root() const { return script_.directory() / "dav"; }

private:
    ServerScript script_;
};

}  // namespace ostrane_test
