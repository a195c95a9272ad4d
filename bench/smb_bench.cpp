// Streaming from a loopback smbd through NetworkFileHandle (whose SMB work runs in the session's
// worker process), side by side with the tools users know:
//   sequential 1 MiB reads of a 1 GiB file     vs  smbclient -c 'get file /dev/null'
//   a download to tmpfs                        vs  smbclient -c 'get file <tmpfs>'
//   sequential 1 MiB reads                     vs  the same reads on libsmbclient in this process
//   random 64 KiB and 1 MiB reads              vs  the same reads on libsmbclient in this process
//   the memory of this process and of the worker over a long stream
// Sequential: higher is better (targets: >= 1.5 of smbclient, >= 0.9 of libsmbclient); download:
// >= 1.2 of smbclient; random: time per read (target ratio <= 1.2). Against libsmbclient, each side
// is warmed first and the rounds take turns at going first; the last line of each is the best round
// of each side.
// Needs root (the server script makes a user). OSTRANE_BENCH_SIZE_MIB changes the file size,
// OSTRANE_BENCH_LONG_PASSES the passes over it of the long stream, OSTRANE_BENCH_TMPFS where
// downloads go (default /dev/shm).
#include "ostrane/NetworkFileHandle.hpp"
#include "ostrane/NetworkFileManager.hpp"
#include "ostrane/OstraneInfo.hpp"
#include "ostrane/smb/AMSMB2Client.hpp"
#include "support/SambaServer.hpp"
#include "BenchSupport.hpp"

#include <libsmbclient.h>

#include <fcntl.h>
#include <future>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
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
