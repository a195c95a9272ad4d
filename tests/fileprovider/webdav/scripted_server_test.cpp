// test-labels: unit
// The WebDAV provider against a loopback server that answers every request with a scripted reply:
// the statuses and bodies Apache never sends (501, quotas, HTML with 200, other host names,
// previews of the cloud service).
#include "fileprovider/webdav/WebDAVFileProvider.hpp"

#include "fileprovider/info/MediaFixtures.hpp"
#include "platform/data/Base64.hpp"
#include "platform/base/UndoManager.hpp"
#include "platform/media/Image.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace RiridOzizevud;

namespace {

/// Answers each connection's one request with the current reply, then closes it.
class ScriptedServer {
public:
    ScriptedServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::make_unique<ostrane_test::FixtureThread>("scripted WebDAV server", [this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_->join();
        ::close(listener_);
    }

    void reply(int status, const std::string& body, const std::string& type = "text/xml; charset=utf-8") {
        std::lock_guard lock(mutex_);
        reply_ = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: " + type +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    /// Replies chosen by the request (status and body of a text/xml reply), in place of reply().
    void script(std::function<std::pair<int, std::string>(const std::string& request)> chooser) {
        std::lock_guard lock(mutex_);
        chooser_ = std::move(chooser);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            timeval limit{static_cast<time_t>(ostrane_test::hangLimit.count()), 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string request;
            char buffer[4096];
            std::size_t need = std::string::npos;
            while (request.size() < (1 << 20)) {
                const auto end = request.find("\r\n\r\n");
                if (end != std::string::npos && need == std::string::npos) {
                    std::size_t length = 0;
                    const auto at = request.find("Content-Length: ");
                    if (at != std::string::npos && at < end)
                        length = std::stoul(request.substr(at + 16));
                    need = end + 4 + length;
                    if (request.find("Expect: 100-continue") < end) {
                        const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
                        ::send(fd, go.data(), go.size(), MSG_NOSIGNAL);
                    }
                }
                if (need != std::string::npos && request.size() >= need)
                    break;
                const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                reply = reply_;
                if (chooser_) {
                    const auto [status, body] = chooser_(request);
                    reply = "HTTP/1.1 " + std::to_string(status) +
                            " Scripted\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                }
            }
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::unique_ptr<ostrane_test::FixtureThread> thread_;
    mutable std::mutex mutex_;
    std::string reply_;
    std::function<std::pair<int, std::string>(const std::string&)> chooser_;
    std::vector<std::string> requests_;
};

std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + responses + "</d:multistatus>";
}

std::string response(const std::string& href, const std::string& props) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

class Scripted : public ::testing::Test {
protected:
    void SetUp() override { provider_ = WebDAVFileProvider::make(*platform::URL::parse(server_.url("/dav/"))); }

    std::pair<std::vector<FileObjectRef>, ErrorRef> list(const std::string& path) {
        std::promise<std::pair<std::vector<FileObjectRef>, ErrorRef>> done;
        provider_->contentsOfDirectory(path, [&done](auto files, auto error) { done.set_value({std::move(files), error}); });
        auto f = done.get_future();
        EXPECT_TRUE(ostrane_test::becomesReady(f));
        return f.get();
    }
    std::pair<bool, ErrorRef> reachable() {
        std::promise<std::pair<bool, ErrorRef>> done;
        provider_->isReachable([&done](bool r, ErrorRef e) { done.set_value({r, e}); });
        auto f = done.get_future();
        EXPECT_TRUE(ostrane_test::becomesReady(f));
        return f.get();
    }
    VolumeObjectRef storage() {
        std::promise<VolumeObjectRef> done;
        provider_->storageProperties([&done](VolumeObjectRef v) { done.set_value(v); });
        auto f = done.get_future();
        EXPECT_TRUE(ostrane_test::becomesReady(f));
        return f.get();
    }

    ScriptedServer server_;
    std::shared_ptr<WebDAVFileProvider> provider_;
};

} // namespace

// An overwriting copy or move reads its destination first: onto a folder nothing is sent; onto a
// file the request names the file's entity tag for the destination, so that a folder taking the
// file's place meanwhile fails the request instead of being replaced.
TEST_F(Scripted, OverwritingCopiesAndMovesBindTheirDestination) {
    const std::string bound = "If: <" + server_.url("/dav/to%20it.txt") + "> ([\"e1\"])\r\n";
    for (const bool folder : {false, true}) {
        for (const std::string method : {"COPY", "MOVE"}) {
            SCOPED_TRACE(method + (folder ? " onto a folder" : " onto a file"));
            const std::string type = folder ? "<d:resourcetype><d:collection/></d:resourcetype>" : "<d:resourcetype/>";
            server_.reply(207, multistatus(response("/dav/to%20it.txt", "<d:getetag>\"e1\"</d:getetag>" + type)));
            const auto before = server_.requests().size();
            std::promise<ErrorRef> done;
            auto handler = [&done](ErrorRef error) { done.set_value(error); };
            if (method == "COPY")
                provider_->copyItem("/from.txt", "/to it.txt", true, handler);
            else
                provider_->moveItem("/from.txt", "/to it.txt", true, handler);
            auto f = done.get_future();
            ASSERT_TRUE(ostrane_test::becomesReady(f));
            const ErrorRef error = f.get();
            const auto sent = server_.requests();
            ASSERT_GE(sent.size(), before + 1);
            EXPECT_EQ(sent[before].rfind("PROPFIND /dav/to%20it.txt ", 0), 0u) << sent[before];
            if (folder) {
                EXPECT_NE(error, nullptr);
                EXPECT_EQ(sent.size(), before + 1) << "nothing but the look at the destination goes out";
                continue;
            }
            EXPECT_EQ(error, nullptr);
            ASSERT_EQ(sent.size(), before + 2);
            EXPECT_EQ(sent[before + 1].rfind(method + " /dav/from.txt ", 0), 0u) << sent[before + 1];
            EXPECT_NE(sent[before + 1].find(bound), std::string::npos) << sent[before + 1];
        }
    }
}

// nginx takes a folder only by a name ending in "/" (400 for a COPY or MOVE, 409 for a DELETE): a
// refused operation goes again once with both names ending in "/", and only when a look at the
// server finds a folder at the source. A refused file operation stays refused, with nothing else
// sent, and a refusal of another kind is not looked into.
TEST_F(Scripted, AFolderRefusedByItsNameGoesAgainAsAFolder) {
    const std::string folder = "<d:resourcetype><d:collection/></d:resourcetype>";
    struct Case {
        const char* name;
        std::string operation;          // COPY, MOVE or DELETE
        std::string source;             // as the caller names it
        int refusal;                    // the first answer
        std::optional<std::string> looked;  // what the look finds (a resourcetype), or none: 404
        int again;                      // the answer to the request sent again
        std::vector<std::string> sent;  // the request lines' first words and paths
        int failure;                    // 0: success
    };
    const Case cases[] = {
        {"a folder's copy", "COPY", "/f", 400, folder, 201, {"COPY /dav/f ", "PROPFIND /dav/f ", "COPY /dav/f/ "}, 0},
        {"a folder's move", "MOVE", "/f", 400, folder, 201, {"MOVE /dav/f ", "PROPFIND /dav/f ", "MOVE /dav/f/ "}, 0},
        {"a folder's removal", "DELETE", "/f", 409, folder, 204, {"DELETE /dav/f ", "PROPFIND /dav/f ", "DELETE /dav/f/ "}, 0},
        {"a folder refused again", "DELETE", "/f", 409, folder, 409, {"DELETE /dav/f ", "PROPFIND /dav/f ", "DELETE /dav/f/ "}, 409},
        {"a file's copy", "COPY", "/a.txt", 409, "<d:resourcetype/>", 201, {"COPY /dav/a.txt ", "PROPFIND /dav/a.txt "}, 409},
        {"a file's removal", "DELETE", "/a.txt", 409, "<d:resourcetype/>", 204, {"DELETE /dav/a.txt ", "PROPFIND /dav/a.txt "}, 409},
        {"nothing there to look at", "MOVE", "/f", 400, std::nullopt, 201, {"MOVE /dav/f ", "PROPFIND /dav/f "}, 400},
        {"another refusal", "DELETE", "/f", 403, folder, 204, {"DELETE /dav/f "}, 403},
        {"a folder the caller named so", "COPY", "/f/", 201, folder, 201, {"COPY /dav/f/ "}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answered = std::make_shared<std::atomic<int>>(0);
        server_.script([&c, answered](const std::string& request) -> std::pair<int, std::string> {
            if (request.rfind("PROPFIND ", 0) == 0) {
                if (!c.looked) return {404, ""};
                return {207, multistatus(response("/dav" + c.source, *c.looked))};
            }
            return {(*answered)++ == 0 ? c.refusal : c.again, ""};
        });
        const auto before = server_.requests().size();
        std::promise<ErrorRef> done;
        auto handler = [&done](ErrorRef error) { done.set_value(error); };
        if (c.operation == "COPY") provider_->copyItem(c.source, "/g", false, handler);
        else if (c.operation == "MOVE") provider_->moveItem(c.source, "/g", false, handler);
        else provider_->removeItem(c.source, handler);
        auto f = done.get_future();
        ASSERT_TRUE(ostrane_test::becomesReady(f));
        const ErrorRef error = f.get();
        if (c.failure == 0) {
            EXPECT_EQ(error, nullptr);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), c.failure) << error->localizedDescription();
        }
        const auto all = server_.requests();
        const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_EQ(sent.size(), c.sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].rfind(c.sent[i], 0), 0u) << sent[i];
        // The folder goes where a folder is named: with "/" on its destination too.
        const std::string& last = sent.back();
        if (c.operation != "DELETE" && last.rfind(c.operation + " /dav/f/ ", 0) == 0) {
            EXPECT_NE(last.find("Destination: " + server_.url("/dav/g/") + "\r\n"), std::string::npos) << last;
        }
    }
}

// A write or upload that must not replace anything looks first, whatever the server would make of
// its "If-None-Match: *" (nginx ignores it on PUT): only a "not found" lets the PUT go, still with
// the condition; a file there refuses it as a server honouring the condition would (412), and a
// look that fails fails the write. Nothing but the look goes out then.
TEST_F(Scripted, AWriteThatMustNotReplaceLooksFirst) {
    const auto local = std::filesystem::temp_directory_path() / ("scripted-upload-" + std::to_string(::getpid()));
    std::ofstream(local) << "local bytes";
    struct Case {
        const char* name;
        int lookStatus;
        std::string lookBody;
        int refusedWith;  // 0: the PUT goes out
    };
    const Case cases[] = {
        {"nothing there", 404, "", 0},
        {"a file there", 207, multistatus(response("/dav/to%20it.txt", "<d:getetag>\"e1\"</d:getetag><d:resourcetype/>")), 412},
        {"the look refused", 403, "", 403},
        {"the look failed", 500, "", 500},
        {"an unreadable look", 207, "<not a multistatus", -1},
    };
    for (const auto& c : cases) {
        for (const int way : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (way == 0 ? ", write" : way == 1 ? ", atomic write" : ", upload"));
            server_.script([&c](const std::string& request) -> std::pair<int, std::string> {
                if (request.rfind("PROPFIND ", 0) == 0) return {c.lookStatus, c.lookBody};
                return {201, ""};
            });
            const auto before = server_.requests().size();
            std::promise<ErrorRef> done;
            auto handler = [&done](ErrorRef error) { done.set_value(error); };
            if (way == 2) {
                provider_->copyItem(platform::URL::fileURLWithPath(local.string()), "/to it.txt", false, handler);
            } else {
                provider_->writeContents("/to it.txt", Data{'n', 'e', 'w'}, way == 1, false, handler);
            }
            auto f = done.get_future();
            ASSERT_TRUE(ostrane_test::becomesReady(f));
            const ErrorRef error = f.get();
            const auto sent = server_.requests();
            ASSERT_GE(sent.size(), before + 1);
            EXPECT_EQ(sent[before].rfind("PROPFIND /dav/to%20it.txt ", 0), 0u) << sent[before];
            if (c.refusedWith == 0) {
                EXPECT_EQ(error, nullptr);
                ASSERT_EQ(sent.size(), before + 2);
                EXPECT_EQ(sent[before + 1].rfind("PUT /dav/to%20it.txt ", 0), 0u) << sent[before + 1];
                EXPECT_NE(sent[before + 1].find("If-None-Match: *\r\n"), std::string::npos) << sent[before + 1];
                continue;
            }
            ASSERT_NE(error, nullptr);
            if (c.refusedWith > 0) {
                EXPECT_EQ(error->code(), c.refusedWith) << error->localizedDescription();
            }
            EXPECT_EQ(sent.size(), before + 1) << "nothing but the look goes out";
        }
    }
    std::filesystem::remove(local);
}

// A server that refuses "Depth: infinity" is searched folder by folder with depth-1 listings: each
// folder once, however often the server lists it, and no deeper than a bound, so a server whose
// tree never ends cannot keep the search going.
TEST_F(Scripted, ARecursiveSearchRefusedInfiniteDepthWalksTheTree) {
    const std::string folder = "<d:resourcetype><d:collection/></d:resourcetype>";
    const std::string endless = "/dav/top/a/deeper/";
    server_.script([&](const std::string& request) -> std::pair<int, std::string> {
        if (request.find("Depth: infinity\r\n") != std::string::npos)
            return {403, "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"><d:propfind-finite-depth/></d:error>"};
        const auto start = request.find(' ') + 1;
        std::string path = request.substr(start, request.find(' ', start) - start);
        if (!path.ends_with("/"))
            path += "/";
        if (path == "/dav/top/")
            return {207, multistatus(response("/dav/top/", folder) + response("/dav/top/a/", folder) +
                                     response("/dav/top/match%20one.txt", "<d:resourcetype/>"))};
        if (path == "/dav/top/a/")
            return {207, multistatus(response("/dav/top/a/", folder) + response("/dav/top/", folder) +
                                     response("/dav/top/a", folder) + response(endless, folder) +
                                     response("/dav/top/a/match%20two.txt", "<d:resourcetype/>"))};
        if (path.starts_with(endless))
            return {207, multistatus(response(path, folder) + response(path + "d/", folder))};
        return {404, ""};
    });
    std::mutex m;
    std::vector<std::string> announced;
    std::promise<std::pair<std::vector<FileObjectRef>, ErrorRef>> done;
    provider_->searchFiles("/top", true, std::string("match"),
                           [&](FileObjectRef f) {
                               std::lock_guard lock(m);
                               announced.push_back(f->path());
                           },
                           [&done](auto files, auto error) { done.set_value({std::move(files), error}); });
    auto f = done.get_future();
    ASSERT_TRUE(ostrane_test::becomesReady(f));
    const auto [files, error] = f.get();
    ASSERT_EQ(error, nullptr);
    std::vector<std::string> paths;
    for (const auto& file : files)
        paths.push_back(file->path());
    EXPECT_EQ(paths, (std::vector<std::string>{"/top/match one.txt", "/top/a/match two.txt"}));
    std::lock_guard lock(m);
    EXPECT_EQ(announced, paths);

    const auto sent = server_.requests();
    std::size_t top = 0, a = 0;
    for (const auto& request : sent) {
        top += request.starts_with("PROPFIND /dav/top ") || request.starts_with("PROPFIND /dav/top/ ");
        a += request.starts_with("PROPFIND /dav/top/a ") || request.starts_with("PROPFIND /dav/top/a/ ");
    }
    EXPECT_EQ(top, 2u) << "the refused search and its first listing";
    EXPECT_EQ(a, 1u);
    EXPECT_LT(sent.size(), 100u) << "the walk goes no deeper than its bound";
}

// A refused depth-1 listing is the error it was: only a recursive search walks instead.
TEST_F(Scripted, AListingRefusedIsNoWalk) {
    server_.reply(403, "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"><d:propfind-finite-depth/></d:error>");
    const auto [files, error] = list("/top");
    EXPECT_TRUE(files.empty());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 403);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Scripted, RepliesThatAreNoListingAreErrors) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string type;
        int64_t code;
        const char* domain;
    };
    const std::vector<Case> cases = {
        {"not implemented", 501, "<html><body>no</body></html>", "text/html", 501, FileProviderWebDavError::domainName},
        {"not allowed", 405, "", "text/html", 405, FileProviderWebDavError::domainName},
        {"a page with 200", 200, "<html><body>index</body></html>", "text/html", platform::URLError::cannotParseResponse,
         platform::NSURLErrorDomain},
        {"207 without a body", 207, "", "text/xml", platform::URLError::cannotParseResponse, platform::NSURLErrorDomain},
        {"207 cut short", 207, "<d:multistatus xmlns:d=\"DAV:\"><d:response>", "text/xml",
         platform::URLError::cannotParseResponse, platform::NSURLErrorDomain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.reply(c.status, c.body, c.type);
        const auto [files, error] = list("/music");
        EXPECT_TRUE(files.empty());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), c.domain);
        EXPECT_EQ(error->code(), c.code);
    }
    const auto request = server_.requests().back();
    EXPECT_EQ(request.rfind("PROPFIND /dav/music HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Depth: 1\r\n"), std::string::npos);
    EXPECT_NE(request.find("<D:allprop/>"), std::string::npos);
}

TEST_F(Scripted, TheListedFolderIsSkippedHoweverItsHrefIsSpelled) {
    for (const std::string self : {"/dav/a%20b/", "/dav/a b", "http://proxy.internal/dav/a%20b", "/dav/a%20b/./"}) {
        SCOPED_TRACE(self);
        server_.reply(207, multistatus(response(self, "<d:resourcetype><d:collection/></d:resourcetype>") +
                                       response("/dav/a%20b/x.mkv", "<d:getcontentlength>3</d:getcontentlength>") +
                                       response("/dav/a%20b/Sub/", "<d:resourcetype><d:collection/></d:resourcetype>")));
        const auto [files, error] = list("/a b/");
        ASSERT_EQ(error, nullptr);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0]->path(), "/a b/x.mkv");
        EXPECT_EQ(files[0]->size(), 3);
        EXPECT_TRUE(files[1]->isDirectory());
    }
}

TEST_F(Scripted, StorageReadsQuotasAndLeavesMissingOnesUnknown) {
    using Key = platform::URLResourceKey;
    struct Case {
        std::string props;
        std::optional<int64_t> available, total;
    };
    const std::vector<Case> cases = {
        {"<d:quota-available-bytes>100</d:quota-available-bytes><d:quota-used-bytes>50</d:quota-used-bytes>", 100, 150},
        {"<d:quota-available-bytes>100</d:quota-available-bytes>", 100, std::nullopt},
        {"<d:quota-used-bytes>50</d:quota-used-bytes>", std::nullopt, std::nullopt},
        {"<d:quota-available-bytes>lots</d:quota-available-bytes>", std::nullopt, std::nullopt},
        // Figures whose sum passes the largest number: as full as the range goes, never negative.
        {"<d:quota-available-bytes>9223372036854775807</d:quota-available-bytes><d:quota-used-bytes>1</d:quota-used-bytes>",
         INT64_MAX, INT64_MAX},
        {"<d:quota-available-bytes>5000000000000000000</d:quota-available-bytes>"
         "<d:quota-used-bytes>5000000000000000000</d:quota-used-bytes>", 5000000000000000000, INT64_MAX},
        {"<d:quota-available-bytes>100</d:quota-available-bytes><d:quota-used-bytes>-200</d:quota-used-bytes>", 100,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.props);
        server_.reply(207, multistatus(response("/dav/", c.props + "<d:creationdate>2024-03-01T10:20:30Z</d:creationdate>")));
        auto volume = storage();
        ASSERT_NE(volume, nullptr);
        const auto* available = platform::find(volume->allValues(), Key::volumeAvailableCapacityKey);
        const auto* total = platform::find(volume->allValues(), Key::volumeTotalCapacityKey);
        EXPECT_EQ(available ? available->int64Value() : std::nullopt, c.available);
        EXPECT_EQ(total ? total->int64Value() : std::nullopt, c.total);
        EXPECT_TRUE(volume->creationDate());
    }
    const auto request = server_.requests().back();
    EXPECT_NE(request.find("<D:prop><D:quota-used-bytes/><D:quota-available-bytes/><D:creationdate/><D:resourcetype/></D:prop>"),
              std::string::npos);

    server_.reply(500, "broken");
    EXPECT_EQ(storage(), nullptr);
    server_.reply(200, "<html/>", "text/html");
    EXPECT_EQ(storage(), nullptr);
}

TEST_F(Scripted, ReachabilityChecksTheStatus) {
    const std::vector<std::tuple<int, bool, std::optional<int64_t>>> table = {
        {207, true, std::nullopt}, {301, false, 301}, {401, false, 401}, {501, false, 501}};
    for (const auto& [status, expected, code] : table) {
        SCOPED_TRACE(status);
        server_.reply(status, status == 207 ? multistatus(response("/dav/", "")) : "");
        const auto [answer, error] = reachable();
        EXPECT_EQ(answer, expected);
        EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt, code);
    }

    const int port = [] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
        ::close(s);
        return static_cast<int>(ntohs(a.sin_port));
    }();
    provider_ = WebDAVFileProvider::make(*platform::URL::parse("http://127.0.0.1:" + std::to_string(port) + "/"));
    const auto [answer, error] = reachable();
    EXPECT_FALSE(answer);
    ASSERT_NE(error, nullptr);
    // No answer reads as status 400; why there was none stays beneath it.
    EXPECT_EQ(error->domain(), FileProviderWebDavError::domainName);
    EXPECT_EQ(error->code(), 400);
    ASSERT_NE(error->underlyingError(), nullptr);
    EXPECT_EQ(error->underlyingError()->domain(), platform::NSURLErrorDomain);
}

// A login written into the base URL logs in (decoded once, split at the last "@"), and its
// password reaches nothing handed out: entries, errors and their failing-URL fields, progress
// information, the undo's action name.
TEST_F(Scripted, ALoginInTheBaseURLLogsInAndLeaksNowhere) {
    struct Case {
        std::string login;  // as written into the URL (empty: the URL is put together from its parts)
        std::string user, password;
    };
    const Case cases[] = {
        {"alice:Sesame-1", "alice", "Sesame-1"},
        {"al%40ice:Se%3Asa%40me%25", "al@ice", "Se:sa@me%"},
        {"", "al ice", "Se@sa:me/?#%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login.empty() ? c.password : c.login);
        std::optional<platform::URL> base;
        if (c.login.empty()) {
            auto components = platform::URLComponents::fromURL(*platform::URL::parse(server_.url("/dav/")));
            components.setUser(c.user);
            components.setPassword(c.password);
            base = components.url();
        } else {
            base = platform::URL::parse("http://" + c.login + "@" + server_.url("/dav/").substr(7));
        }
        ASSERT_TRUE(base);
        const std::string written = base->absoluteString();
        ASSERT_NE(written.find('@'), std::string::npos) << written;
        provider_ = WebDAVFileProvider::make(*base);
        ASSERT_NE(provider_, nullptr);
        provider_->setCredentialType(URLRequestAuthenticationType::basic);
        const auto leaks = [&](const std::string& text) {
            for (const std::string& secret : {c.password, written.substr(written.find(':', 5) + 1, written.rfind('@') - written.find(':', 5) - 1)})
                if (text.find(secret) != std::string::npos) return true;
            return false;
        };
        const auto errorLeaks = [&](const ErrorRef& error) {
            if (!error) return false;
            if (leaks(error->localizedDescription())) return true;
            for (const auto& [key, value] : error->userInfo())
                if (leaks(value.description())) return true;
            return error->underlyingError() && leaks(error->underlyingError()->localizedDescription());
        };
        server_.script([](const std::string& request) -> std::pair<int, std::string> {
            if (request.rfind("PROPFIND /dav/folder/ ", 0) == 0 || request.rfind("PROPFIND /dav/folder ", 0) == 0)
                return {207, multistatus(response("/dav/folder/", "<d:resourcetype><d:collection/></d:resourcetype>") +
                                         response("/dav/folder/a.txt", "<d:getcontentlength>1</d:getcontentlength>"))};
            if (request.rfind("PROPFIND /dav/copy.txt ", 0) == 0)
                return {207, multistatus(response("/dav/copy.txt", "<d:getcontentlength>1</d:getcontentlength>"))};
            if (request.rfind("COPY ", 0) == 0) return {201, ""};
            return {404, "<html>missing</html>"};
        });
        const auto before = server_.requests().size();

        const auto [files, error] = list("/folder");
        ASSERT_EQ(error, nullptr);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_FALSE(leaks(files[0]->url().absoluteString())) << files[0]->url().absoluteString();
        EXPECT_FALSE(leaks(provider_->baseURL()->absoluteString()));
        const auto sent = server_.requests();
        ASSERT_GT(sent.size(), before);
        EXPECT_NE(sent[before].find("Authorization: Basic " + platform::Base64::encode(c.user + ":" + c.password) + "\r\n"),
                  std::string::npos)
            << "the login of the URL, decoded once";

        std::promise<std::pair<FileObjectRef, ErrorRef>> missing;
        provider_->attributesOfItem("/absent.txt", [&missing](auto file, auto error) { missing.set_value({file, error}); });
        const auto absent = missing.get_future().get();
        ASSERT_NE(absent.second, nullptr);
        EXPECT_EQ(absent.second->code(), 404);
        EXPECT_FALSE(errorLeaks(absent.second));

        auto progress = provider_->searchFiles("/folder", false, platform::Predicate::value(true), nullptr, [](auto, auto) {});
        ASSERT_NE(progress, nullptr);
        for (const auto& [key, value] : progress->userInfo()) EXPECT_FALSE(leaks(value.description())) << key;

        auto manager = std::make_shared<platform::UndoManager>();
        provider_->setUndoManager(manager);
        std::promise<ErrorRef> copied;
        provider_->copyItem("/folder/a.txt", "/copy.txt", false, [&copied](ErrorRef error) { copied.set_value(error); });
        EXPECT_EQ(copied.get_future().get(), nullptr);
        EXPECT_TRUE(manager->canUndo());
        EXPECT_FALSE(leaks(manager->undoActionName())) << manager->undoActionName();
        std::promise<ErrorRef> refused;
        provider_->moveItem("/absent.txt", "/b.txt", false, [&refused](ErrorRef error) { refused.set_value(error); });
        const ErrorRef moveError = refused.get_future().get();
        ASSERT_NE(moveError, nullptr);
        EXPECT_FALSE(errorLeaks(moveError));
        provider_->setUndoManager(nullptr);
    }
    // No answer at all: the transport's error beneath carries no login either.
    provider_ = WebDAVFileProvider::make(*platform::URL::parse("http://alice:Sesame-1@127.0.0.1:1/dav/"));
    const auto [answer, error] = reachable();
    EXPECT_FALSE(answer);
    ASSERT_NE(error, nullptr);
    ASSERT_NE(error->underlyingError(), nullptr);
    for (const auto& [key, value] : error->underlyingError()->userInfo())
        EXPECT_EQ(value.description().find("Sesame-1"), std::string::npos) << key;
}

TEST_F(Scripted, AttributesNeedAMultistatus) {
    server_.reply(200, "<html/>", "text/html");
    std::promise<std::pair<FileObjectRef, ErrorRef>> done;
    provider_->attributesOfItem("/a.mkv", [&done](auto file, auto error) { done.set_value({file, error}); });
    auto [file, error] = done.get_future().get();
    EXPECT_EQ(file, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), platform::URLError::cannotParseResponse);
}

TEST_F(Scripted, PreviewsOfTheCloudServiceAreDecoded) {
    // Names under "localhost" reach this loopback server.
    std::string base = server_.url("/dav/");
    base.replace(base.find("127.0.0.1"), 9, "webdav.yandex.localhost");
    provider_ = WebDAVFileProvider::make(*platform::URL::parse(base));
    ASSERT_TRUE(provider_->thumbnailOfFileSupported("/a.png"));
    auto thumbnail = [&](const std::optional<platform::Size>& dimension) {
        std::promise<std::pair<std::shared_ptr<platform::Image>, ErrorRef>> done;
        EXPECT_EQ(provider_->thumbnailOfFile("/a.png", dimension,
                                             [&done](auto image, auto error) { done.set_value({image, error}); }),
                  nullptr);
        auto f = done.get_future();
        EXPECT_TRUE(ostrane_test::becomesReady(f));
        return f.get();
    };

    // The service scales the preview; the image keeps the size it came in.
    const auto png = fixtures::image(AV_CODEC_ID_PNG, 48, 20, fixtures::solid(255, 0, 0));
    server_.reply(200, std::string(png.begin(), png.end()), "image/png");
    auto [image, error] = thumbnail(platform::Size{128, 96.5});
    EXPECT_EQ(error, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), (platform::Size{48, 20}));
    EXPECT_EQ(image->pixel(47, 19), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(server_.requests().back().rfind("GET /dav/a.png?preview&size=128.0x96.5 HTTP/1.1\r\n", 0), 0u);

    for (const std::string& body : {std::string(300, '\x5a'), std::string(png.begin(), png.begin() + 40), std::string()}) {
        SCOPED_TRACE(body.size());
        server_.reply(200, body, "image/png");
        std::tie(image, error) = thumbnail(std::nullopt);
        EXPECT_EQ(image, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->is(platform::NSURLErrorDomain, platform::URLError::cannotDecodeContentData));
    }

    server_.reply(404, "no preview", "text/plain");
    std::tie(image, error) = thumbnail(std::nullopt);
    EXPECT_EQ(image, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<const FileProviderWebDavError>(error), nullptr);
    EXPECT_EQ(error->code(), 404);
}
