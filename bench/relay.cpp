// A long or failing link in front of a server, for the stream table and for trying a client by hand:
// the test suite's TcpRelay as a program.
//
//   relay --target HOST:PORT [--listen PORT] [--delay-ms MS] [--rate MIB_PER_S] [--window MIB] [--ftp]
//
// --delay-ms is added to each direction (a round trip costs twice it); --rate caps each direction;
// --ftp carries passive data connections too. Prints "listening on 127.0.0.1:<port>" once it listens.
// Commands, as lines on standard input or as signals: "stall" (SIGUSR1), "resume" (SIGUSR2),
// "reset" (SIGHUP), "quit" (SIGTERM, SIGINT).

#include "support/TcpRelay.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: relay --target HOST:PORT [--listen PORT] [--delay-ms MS] [--rate MIB_PER_S] [--window MIB] [--ftp]\n");
    std::exit(2);
}

double number(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < 0) usage();
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host;
    std::uint16_t port = 0;
    ostrane_test::TcpRelay::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--ftp") {
            options.ftp = true;
        } else if (!hasValue) {
            usage();
        } else if (option == "--target") {
            const std::string target = argv[++i];
            const auto colon = target.rfind(':');
            if (colon == std::string::npos) usage();
            host = target.substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            port = static_cast<std::uint16_t>(number(target.c_str() + colon + 1));
        } else if (option == "--listen") {
            options.listenPort = static_cast<std::uint16_t>(number(argv[++i]));
        } else if (option == "--delay-ms") {
            options.delay = std::chrono::microseconds(static_cast<std::int64_t>(number(argv[++i]) * 1000));
        } else if (option == "--rate") {
            options.bytesPerSecond = static_cast<std::uint64_t>(number(argv[++i]) * 1048576);
        } else if (option == "--window") {
            options.window = static_cast<std::size_t>(number(argv[++i]) * 1048576);
        } else {
            usage();
        }
    }
    if (host.empty() || port == 0) usage();

    // Every thread leaves the commands' signals to the one that waits for them.
    sigset_t commands;
    sigemptyset(&commands);
    for (const int s : {SIGUSR1, SIGUSR2, SIGHUP, SIGTERM, SIGINT}) sigaddset(&commands, s);
    pthread_sigmask(SIG_BLOCK, &commands, nullptr);

    try {
        ostrane_test::TcpRelay relay(host, port, options);
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(relay.port()));
        std::fflush(stdout);
        // Lines on standard input become the same signals; the end of the input changes nothing.
        std::thread([] {
            const pid_t self = ::getpid();
            for (std::string line; std::getline(std::cin, line);) {
                if (line == "stall") ::kill(self, SIGUSR1);
                if (line == "resume") ::kill(self, SIGUSR2);
                if (line == "reset") ::kill(self, SIGHUP);
                if (line == "quit") ::kill(self, SIGTERM);
            }
        }).detach();
        for (;;) {
            int received = 0;
            if (sigwait(&commands, &received) != 0) continue;
            if (received == SIGUSR1) relay.stall();
            if (received == SIGUSR2) relay.resume();
            if (received == SIGHUP) relay.reset();
            if (received == SIGTERM || received == SIGINT) break;
        }
        relay.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
