// Streaming from a loopback smbd through NetworkFileHandle (whose SMB work runs in the session's
// worker process), side by side with the tools users know:
//   sequential 1 MiB reads of a 1 GiB file     vs  smbclient -c 'get file /dev/null'
//   a download to tmpfs                        vs  smbclient -c 'get file <tmpfs>'
//   sequential 1 MiB reads                     vs  the same reads on libsmbclient in this process
//   random 64 KiB and 1 MiB reads              vs  the same reads on libsmbclient in this process
//   the memory of this process and of the worker over a long stream
//   a player's start at a 50 ms round trip  vs  the same calls of libsmbclient, through bench's relay
// Sequential: higher is better (targets: >= 1.5 of smbclient, >= 0.9 of libsmbclient); download:
// >= 1.2 of smbclient; random: time per read (target ratio <= 1.2); a player's start: time (target
// ratio <= 1). Against libsmbclient, each side is warmed first and the rounds take turns at going
// first; the last line of each is the best round of each side.
// Needs root (the server script makes a user). OSTRANE_BENCH_SIZE_MIB changes the file size,
// OSTRANE_BENCH_LONG_PASSES the passes over it of the long stream, OSTRANE_BENCH_TMPFS where
// downloads go (default /dev/shm).
#include "ostrane/NetworkFileHandle.hpp"
#include "ostrane/NetworkFileManager.hpp"
#include "ostrane/OstraneInfo.hpp"
#include "ostrane/smb/AMSMB2.hpp"
#include "ostrane/smb/AMSMB2Client.hpp"
#include "support/SambaServer.hpp"
#include "support/TcpRelay.hpp"
#include "BenchSupport.hpp"

#include <libsmbclient.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <future>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ostrane_bench;
using ostrane_test::SambaServer;

// Reference: the same reads on one libsmbclient context, no layers of ours.
struct RawSession {
    SMBCCTX* context = nullptr;
    SMBCFILE* file = nullptr;

    static void auth(SMBCCTX*, const char*, const char*, char*, int, char* user, int userLength, char* password,
                     int passwordLength) {
        std::snprintf(user, static_cast<std::size_t>(userLength), "%s", SambaServer::user);
        std::snprintf(password, static_cast<std::size_t>(passwordLength), "%s", SambaServer::password);
    }

    RawSession(int port, const std::string& path) {
        context = smbc_new_context();
        smbc_setDebug(context, 0);
        smbc_setFunctionAuthDataWithContext(context, auth);
        smbc_setOptionNoAutoAnonymousLogin(context, 1);
        smbc_setOptionUseKerberos(context, 0);
        smbc_setOptionFallbackAfterKerberos(context, 1);
        smbc_setPort(context, static_cast<std::uint16_t>(port));
        if (!smbc_init_context(context)) throw std::runtime_error("smbc_init_context failed");
        const auto url = "smb://127.0.0.1/share/" + path;
        file = smbc_getFunctionOpen(context)(context, url.c_str(), O_RDONLY, 0);
        if (!file) throw std::runtime_error("libsmbclient cannot open " + url);
    }
    ~RawSession() {
        if (file) smbc_getFunctionClose(context)(context, file);
        if (context) smbc_free_context(context, 1);
    }
    bool read(std::int64_t offset, std::vector<char>& buffer) {
        if (smbc_getFunctionLseek(context)(context, file, offset, SEEK_SET) < 0) return false;
        return smbc_getFunctionRead(context)(context, file, buffer.data(), buffer.size()) ==
               static_cast<ssize_t>(buffer.size());
    }
};

// What a player does first with a film, on a session already logged in: open, size, 64 KiB at 0,
// then 64 KiB near the end (where containers keep their index). Milliseconds; each request costs
// a round trip of a far server.
double playerStartMilliseconds(int port, const std::string& path) {
    auto session = Ostrane::AMSMB2::make("smb://127.0.0.1:" + std::to_string(port), "",
                                         {SambaServer::user, SambaServer::password});
    std::promise<bool> connected;
    session->connectShare(SambaServer::share, false, [&](std::optional<Ostrane::AMSMB2Error> error) {
        connected.set_value(!error);
    });
    if (!connected.get_future().get()) throw std::runtime_error("no login through the relay");
    const auto started = Clock::now();
    auto file = session->openFile(path);
    const auto size = file ? session->sizeOfFile(*file) : std::nullopt;
    if (!size || !session->read(*file, 0, 64 << 10) || !session->read(*file, *size - (1 << 20), 64 << 10)) {
        throw std::runtime_error("a player's start failed");
    }
    return seconds(Clock::now() - started) * 1000;
}

// The same on one libsmbclient context, logged in by a look at the share's root.
double rawPlayerStartMilliseconds(int port, const std::string& path) {
    SMBCCTX* context = smbc_new_context();
    smbc_setDebug(context, 0);
    smbc_setFunctionAuthDataWithContext(context, RawSession::auth);
    smbc_setOptionNoAutoAnonymousLogin(context, 1);
    smbc_setOptionUseKerberos(context, 0);
    smbc_setOptionFallbackAfterKerberos(context, 1);
    smbc_setPort(context, static_cast<std::uint16_t>(port));
    if (!smbc_init_context(context)) throw std::runtime_error("smbc_init_context failed");
    struct stat status {};
    const std::string share = "smb://127.0.0.1/" + std::string(SambaServer::share) + "/";
    if (smbc_getFunctionStat(context)(context, share.c_str(), &status) != 0) throw std::runtime_error("no raw login");
    std::vector<char> buffer(64 << 10);
    const auto started = Clock::now();
    SMBCFILE* file = smbc_getFunctionOpen(context)(context, (share + path).c_str(), O_RDONLY, 0);
    bool read = file != nullptr && smbc_getFunctionFstat(context)(context, file, &status) == 0;
    for (const off_t at : {off_t{0}, static_cast<off_t>(status.st_size - (1 << 20))}) {
        read = read && smbc_getFunctionLseek(context)(context, file, at, SEEK_SET) == at &&
               smbc_getFunctionRead(context)(context, file, buffer.data(), buffer.size()) ==
                   static_cast<ssize_t>(buffer.size());
    }
    const double milliseconds = seconds(Clock::now() - started) * 1000;
    if (file != nullptr) smbc_getFunctionClose(context)(context, file);
    smbc_free_context(context, 1);
    if (!read) throw std::runtime_error("libsmbclient's start failed");
    return milliseconds;
}

// Resident memory of a process, in MiB (0 when it is gone).
double residentMiB(int pid) {
    std::ifstream status("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    std::string field;
    double kib = 0;
    while (status >> field) {
        if (field == "VmRSS:") {
            status >> kib;
            break;
        }
    }
    return kib / 1024;
}

}  // namespace

int main() {
    try {
        const std::int64_t sizeMiB = std::getenv("OSTRANE_BENCH_SIZE_MIB") ? std::atoll(std::getenv("OSTRANE_BENCH_SIZE_MIB")) : 1024;
        const int longPasses = std::getenv("OSTRANE_BENCH_LONG_PASSES") ? std::atoi(std::getenv("OSTRANE_BENCH_LONG_PASSES")) : 3;
        const std::string tmpfs = std::getenv("OSTRANE_BENCH_TMPFS") ? std::getenv("OSTRANE_BENCH_TMPFS") : "/dev/shm";
        const std::int64_t size = sizeMiB << 20;
        ::setenv("OSTRANE_KEYCHAIN_STORE", "memory", 1);

        SambaServer server;
        writeRandomFile(server.shareDirectory() / "bench.bin", sizeMiB);
        std::ofstream(server.shareDirectory() / "tiny.bin") << "x";
        std::filesystem::permissions(server.shareDirectory() / "tiny.bin", std::filesystem::perms(0644));
        server.start();
        std::printf("smbd on 127.0.0.1:%d, file of %lld MiB\n", server.port(), static_cast<long long>(sizeMiB));

        Ostrane::OstraneInfo info(Ostrane::OstraneType::smb);
        info.host = "127.0.0.1";
        info.port = server.port();
        info.baseDir = SambaServer::share;
        info.username = SambaServer::user;
        info.setPassword(std::string(SambaServer::password));
        Ostrane::NetworkFileManager::shared()->setServerInfos({info});
        auto url = platform::URL::parse("calvora-internal://" + info.identifier + "/bench.bin").value();
        auto handle = Ostrane::NetworkFileHandle::make(url);
        if (!handle || !handle->open()) throw std::runtime_error("NetworkFileHandle cannot open the file");

        // Warm the server's page cache so both sides read from memory.
        std::ifstream(server.shareDirectory() / "bench.bin", std::ios::binary).ignore(std::numeric_limits<std::streamsize>::max());

        for (int round = 0; round < 3; ++round) {
            const std::int64_t chunk = 1 << 20;
            const double ours = sequentialMiBps(size, chunk, [&](std::int64_t offset) {
                auto data = handle->read(offset, chunk);
                return data && static_cast<std::int64_t>(data->size()) == chunk;
            });

            // smbclient's start and login are timed on a one-byte file and taken off.
            auto smbclientGet = [&](const char* name) {
                const std::string command = "PASSWD=" + ostrane_test::shellQuote(SambaServer::password) +
                                            " smbclient //127.0.0.1/share -p " + std::to_string(server.port()) +
                                            " -U " + SambaServer::user + " -c 'get " + name +
                                            " /dev/null' >/dev/null 2>&1";
                const auto begin = Clock::now();
                if (ostrane_test::runCommand(command, 600) != 0) throw std::runtime_error("smbclient get failed");
                return seconds(Clock::now() - begin);
            };
            const double fixed = smbclientGet("tiny.bin");
            const double whole = smbclientGet("bench.bin");
            const double reference = static_cast<double>(size) / (1 << 20) / std::max(1e-6, whole - fixed);
            line("sequential 1 MiB reads, MiB/s (vs smbclient get)", ours, reference, "MiB/s");
        }

        {
            // Downloads into tmpfs, so that the disk decides nothing.
            auto client = std::dynamic_pointer_cast<Ostrane::AMSMB2Client>(
                Ostrane::NetworkFileManager::shared()->serverClient(url));
            if (!client) throw std::runtime_error("no SMB client");
            const auto target = std::filesystem::path(tmpfs) / "ostrane-smb-bench.bin";
            const auto reference = std::filesystem::path(tmpfs) / "ostrane-smb-bench-smbclient.bin";
            for (int round = 0; round < 3; ++round) {
                std::filesystem::remove(target);
                const auto begin = Clock::now();
                std::promise<Ostrane::OstraneErrorRef> done;
                client->download("/bench.bin", platform::URL::fileURLWithPath(target.string()),
                                 [&done](Ostrane::OstraneErrorRef error) { done.set_value(error); });
                if (done.get_future().get() || std::filesystem::file_size(target) != static_cast<std::uintmax_t>(size)) {
                    throw std::runtime_error("download failed");
                }
                const double ours = static_cast<double>(size) / (1 << 20) / seconds(Clock::now() - begin);
                std::filesystem::remove(target);

                auto smbclientGet = [&](const char* name) {
                    std::filesystem::remove(reference);
                    const std::string command = "PASSWD=" + ostrane_test::shellQuote(SambaServer::password) +
                                                " smbclient //127.0.0.1/share -p " + std::to_string(server.port()) +
                                                " -U " + SambaServer::user + " -c 'get " + name + " " +
                                                reference.string() + "' >/dev/null 2>&1";
                    const auto started = Clock::now();
                    if (ostrane_test::runCommand(command, 600) != 0) throw std::runtime_error("smbclient get failed");
                    return seconds(Clock::now() - started);
                };
                const double fixed = smbclientGet("tiny.bin");
                const double whole = smbclientGet("bench.bin");
                std::filesystem::remove(reference);
                line("download to tmpfs, MiB/s (vs smbclient get)", ours,
                     static_cast<double>(size) / (1 << 20) / std::max(1e-6, whole - fixed), "MiB/s");
            }
        }

        {
            // Where the sequential figure comes from: the same 1 MiB reads on libsmbclient alone.
            const std::int64_t chunk = 1 << 20;
            RawSession raw(server.port(), "bench.bin");
            std::vector<char> buffer(static_cast<std::size_t>(chunk));
            compareSequential("sequential 1 MiB reads, MiB/s (vs libsmbclient)", size, chunk, 5,
                              [&](std::int64_t offset) { return handle->read(offset, chunk).has_value(); },
                              [&](std::int64_t offset) { return raw.read(offset, buffer); });
        }

        const struct {
            const char* what;
            std::int64_t chunk;
            int count;
        } randomReads[] = {
            {"random 64 KiB reads, microseconds per read (vs libsmbclient)", 64 << 10, 4000},
            {"random 1 MiB reads, microseconds per read (vs libsmbclient)", 1 << 20, 1000},
        };
        for (const auto& reads : randomReads) {
            const auto chunk = reads.chunk;
            RawSession raw(server.port(), "bench.bin");
            std::vector<char> buffer(static_cast<std::size_t>(chunk));
            compareRandom(reads.what, randomOffsets(size, chunk, reads.count), 5,
                          [&](std::int64_t offset) {
                              auto data = handle->read(offset, chunk);
                              return data && static_cast<std::int64_t>(data->size()) == chunk;
                          },
                          [&](std::int64_t offset) { return raw.read(offset, buffer); });
        }
        {
            ostrane_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                         {.delay = std::chrono::milliseconds(25)});
            compareInTurns("a player's start at a 50 ms round trip, ms (vs libsmbclient)", "ms", false, 5, [&](int side) {
                return side == 0 ? playerStartMilliseconds(relay.port(), "bench.bin")
                                 : rawPlayerStartMilliseconds(relay.port(), "bench.bin");
            });
        }
        {
            // A long stream: the memory of both processes stays where the first pass left it.
            auto client = std::dynamic_pointer_cast<Ostrane::AMSMB2Client>(
                Ostrane::NetworkFileManager::shared()->serverClient(url));
            const int worker = client && client->session() ? client->session()->workerProcessID().value_or(0) : 0;
            const std::int64_t chunk = 1 << 20;
            for (int pass = 0; pass < longPasses; ++pass) {
                sequentialMiBps(size, chunk, [&](std::int64_t offset) {
                    auto data = handle->read(offset, chunk);
                    return data && static_cast<std::int64_t>(data->size()) == chunk;
                });
                std::printf("after %lld MiB streamed: this process %.1f MiB resident, worker %.1f MiB\n",
                            static_cast<long long>((pass + 1) * sizeMiB), residentMiB(0), residentMiB(worker));
                std::fflush(stdout);
            }
        }
        handle->close();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-smb: %s\n", error.what());
        return 1;
    }
}
