/*
 * Serves a fake Graph drive from a folder on disk, using two loopback servers whose handlers all
 * run under one mutex. The constructor sends every routed request on the Graph server to graph()
 * and every request on the transfer server to transfer(). graph() checks the token, splits the
 * path into an item path and a modifier with address(), and dispatches on the modifier and method;
 * relocate() serves both move and copy. Copies and upload sessions are kept in maps keyed by
 * counters that start at 1, and transfer() and monitor() later consume those entries by the ids
 * that graph() put into the URLs it handed out.
 */
#pragma once
// A loopback stand-in for the Microsoft Graph drive of the signed-in user ("/v1.0/me/drive/"),
// backed by a local folder: items by path and by id (the id is the item's path in hexadecimal),
// paged children, search, folders, server-side copy and move with conflict rules, removal, upload
// sessions, view links, and downloads that redirect to a second server as the service does. A
// copy is accepted (202) and made later, when its monitor is asked the second time, as the service
// makes it after its answer. The monitors, upload sessions and downloads live on that second
// server (another port), which counts every request that carries an "Authorization" header: the
// token must never reach it.
#include "support/FakeHTTPServer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrane_test {

// Item ids, eTags and links are all built by hex() from the item's path relative to the root
// folder, so an item keeps its id only while it keeps its path.
class GraphFake {
public:
    using Json = nlohmann::json;
    using Request = FakeHTTPServer::Request;
    using Reply = FakeHTTPServer::Reply;

    // graph() accepts exactly "Bearer graph-token"; a missing or different header gets a 401
    // before any other check.
    static constexpr const char* token = "graph-token";
    // Every item address graph() parses, and every next link it builds, starts with this prefix.
    static constexpr const char* prefix = "/v1.0/me/drive/";

    // The root folder is created if it is missing. The lambdas capture this, so the servers must
    // stop before the object's state is destroyed; the member order at the end of the class
    // ensures that.
    explicit GraphFake(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_);
        // Only these five methods are routed to graph(), with "*" standing for any path.
        for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
            graph_.route(method, "*", [this](const Request& r) { return graph(r); });
        // The transfer server is routed only for downloads and monitors (GET), chunks (PUT) and
        // session cancellation (DELETE).
        for (const char* method : {"GET", "PUT", "DELETE"})
            files_.route(method, "*", [this](const Request& r) { return transfer(r); });
    }

    /// "http://127.0.0.1:<port>": the service root a provider is made with.
    std::string serviceURL() const { return graph_.url(""); }
    // Tests use the servers directly to read the requests they received or to add routes of their
    // own.
    FakeHTTPServer& graphServer() { return graph_; }
    FakeHTTPServer& transferServer() { return files_; }
    /// Requests to the transfer server that carried a token.
    int tokensLeaked() const { return leaked_.load(); }
    /// The next download's answer ends, connection closed, after `bytes` bytes of its body.
    void dropNextDownloadAfter(std::size_t bytes) { dropNext_ = static_cast<long long>(bytes); }
    /// Children per listing page.
    std::atomic<size_t> pageSize{3};

private:
    // --- helpers ---
    static std::string hex(const std::string& text) {
        // Each byte becomes two lowercase digits, high nibble first; for example "a/b" becomes
        // "612f62".
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : text) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
    // Odd lengths and any character outside 0-9 and a-f (uppercase included) are rejected, so an
    // id that hex() could not have produced names no item.
    static std::optional<std::string> unhex(const std::string& text) {
        if (text.size() % 2) return std::nullopt;
        std::string out;
        for (size_t i = 0; i < text.size(); i += 2) {
            const auto v = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                return -1;
            };
            const int hi = v(text[i]), lo = v(text[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
        }
        return out;
    }
    // This percent-decodes the text. A '%' that is not followed by two hex digits is kept as it
    // is, and '+' stays '+'.
    static std::string decode(const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }
    // Only the part after the first '?' is read. An item without '=' maps to an empty value, empty
    // items are skipped, and a repeated key keeps its last value; for example "?a=1&b&a=2" gives
    // {a:"2", b:""}.
    static std::map<std::string, std::string> query(const std::string& target) {
        std::map<std::string, std::string> out;
        const size_t q = target.find('?');
        if (q == std::string::npos) return out;
        const std::string text = target.substr(q + 1);
        size_t start = 0;
        // The bound is "<=" so that the item after the last '&' (or the only one) is still read.
        while (start <= text.size()) {
            size_t end = text.find('&', start);
            if (end == std::string::npos) end = text.size();
            const std::string item = text.substr(start, end - start);
            const size_t eq = item.find('=');
            if (!item.empty()) out[decode(item.substr(0, eq))] = eq == std::string::npos ? "" : decode(item.substr(eq + 1));
            start = end + 1;
        }
        return out;
    }
    static Reply json(int status, const Json& body) {
        return FakeHTTPServer::answer(status, body.dump(), {}, "application/json");
    }
    // This uses Graph's error shape, {"error":{"code","message"}}, which clients read the message
    // from.
    static Reply error(int status, const std::string& code, const std::string& message) {
        return json(status, {{"error", {{"code", code}, {"message", message}}}});
    }
    // A relative path ("" for the root) inside the drive; none when it climbs out.
    static std::optional<std::string> clean(const std::string& path) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            const std::string part = path.substr(start, end - start);
            if (part == "..") return std::nullopt;
            if (!part.empty() && part != ".") parts.push_back(part);
            start = end + 1;
        }
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
        return out;
    }
    // The empty relative path is the root folder itself.
    std::filesystem::path local(const std::string& rel) const { return rel.empty() ? root_ : root_ / rel; }
    // For example "a/b/c" has the parent "a/b", and a top-level "a" has the parent "" (the root).
    static std::string parentOf(const std::string& rel) {
        const size_t slash = rel.rfind('/');
        return slash == std::string::npos ? "" : rel.substr(0, slash);
    }
    static std::string nameOf(const std::string& rel) {
        const size_t slash = rel.rfind('/');
        return slash == std::string::npos ? rel : rel.substr(slash + 1);
    }

    // The root gets the id and name "root" and no parentReference. A file's eTag also carries a
    // hash of its bytes, so any change to the content changes the tag; a folder's tag depends on
    // its path alone.
    Json item(const std::string& rel) const {
        const auto p = local(rel);
        Json j = {{"id", rel.empty() ? std::string("root") : hex(rel)},
                  {"name", rel.empty() ? std::string("root") : nameOf(rel)},
                  {"createdDateTime", "2024-01-02T03:04:05Z"},
                  {"lastModifiedDateTime", "2024-01-02T03:04:05.5Z"},
                  {"eTag", "\"" + hex(rel) + "\""}};
        // The parent path uses the same "/drive/root:[/<folder>]" form that destination() accepts
        // in a reference body.
        if (!rel.empty()) j["parentReference"] = {{"path", parentOf(rel).empty() ? std::string("/drive/root:") : "/drive/root:/" + parentOf(rel)}};
        if (std::filesystem::is_directory(p)) {
            // This counts only the folder's direct entries, not what lies below them.
            const auto n = std::distance(std::filesystem::directory_iterator(p), std::filesystem::directory_iterator());
            j["folder"] = {{"childCount", n}};
            j["size"] = 0;
        } else {
            j["file"] = {{"mimeType", "application/octet-stream"}};
            j["size"] = std::filesystem::file_size(p);
            // The service gives a file a new tag with each change.
            std::ifstream in(p, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            j["eTag"] = "\"" + hex(rel) + "," + std::to_string(std::hash<std::string>{}(content)) + "\"";
        }
        return j;
    }

    // Splits "<item address>[/<modifier>]" after the drive prefix.
    struct Address {
        std::optional<std::string> rel;  // none: no such address
        std::string modifier;
    };
    // Three address forms are understood. "root[/<modifier>]" is the root.
    // "root:/<path>:/<modifier>" is an item by path; for example "root:/a/b:/children" gives the
    // path "a/b" and the modifier "children", and without a closing ':' the rest is all path.
    // "items/<hex id>[/<modifier>]" is an item by id, and "items/root" is also accepted. Any other
    // form leaves rel empty, which graph() answers with a 400.
    Address address(const std::string& rest) const {
        Address a;
        if (rest == "root" || rest.rfind("root/", 0) == 0) {
            a.rel = "";
            // A bare "root" has four characters, so its modifier is empty; otherwise the modifier
            // starts after "root/".
            a.modifier = rest.size() > 4 ? rest.substr(5) : "";
        } else if (rest.rfind("root:", 0) == 0) {
            std::string s = rest.substr(5);
            const size_t colon = s.find(':');
            if (colon != std::string::npos) {
                // colon + 2 skips the ":/" between the path and the modifier.
                a.modifier = s.size() > colon + 2 ? s.substr(colon + 2) : "";
                s = s.substr(0, colon);
            }
            a.rel = clean(s);
        } else if (rest.rfind("items/", 0) == 0) {
            std::string s = rest.substr(6);
            const size_t slash = s.find('/');
            if (slash != std::string::npos) {
                a.modifier = s.substr(slash + 1);
                s = s.substr(0, slash);
            }
            if (s == "root") a.rel = "";
            else if (const auto path = unhex(s)) a.rel = clean(*path);
        }
        return a;
    }

    // A destination from a reference body; none when it names no folder of the drive.
    std::optional<std::string> destination(const Json& body, const std::string& fallbackName) const {
        const Json parent = body.value("parentReference", Json::object());
        std::optional<std::string> folder;
        if (parent.contains("path")) {
            std::string p = parent["path"].get<std::string>();
            if (p.rfind("/drive/root:", 0) != 0) return std::nullopt;
            folder = clean(p.substr(12));
        } else if (parent.contains("id")) {
            const std::string id = parent["id"].get<std::string>();
            folder = id == "root" ? std::optional<std::string>("") : unhex(id);
        } else {
            return std::nullopt;
        }
        if (!folder || !std::filesystem::is_directory(local(*folder))) return std::nullopt;
        const std::string name = body.value("name", fallbackName);
        return folder->empty() ? name : *folder + "/" + name;
    }

    // The token is checked before the lock is taken, so refused requests never wait on other
    // handlers. Whether the item exists is read once, before dispatch. Any modifier and method
    // pair without a case ends in the 400 at the bottom.
    Reply graph(const Request& r) {
        if (r.header("Authorization") != std::optional<std::string>(std::string("Bearer ") + token))
            return error(401, "InvalidAuthenticationToken", "Access token is empty.");
        std::lock_guard lock(mutex_);
        // The drive's metadata has the exact path with no trailing slash, so this is matched
        // before the prefix test.
        if (r.path == "/v1.0/me/drive" && r.method == "GET")
            return json(200, {{"id", "drive-1"}, {"name", "OneDrive"}, {"quota", {{"total", 1000000}, {"remaining", 250000}}}});
        if (r.path.rfind(prefix, 0) != 0) return error(400, "invalidRequest", "Unknown drive.");
        const std::string rest = r.path.substr(std::string(prefix).size());
        // This must be tested before address(), which would otherwise read "root/search" as the
        // root with the modifier "search".
        if (rest == "root/search") return search(r);
        const Address a = address(rest);
        if (!a.rel) return error(400, "invalidRequest", "Bad address.");
        const std::string rel = *a.rel;
        const bool exists = std::filesystem::exists(local(rel));
        const auto q = query(r.target);

        if (a.modifier.empty()) {
            if (r.method == "GET") return exists ? json(200, item(rel)) : error(404, "itemNotFound", "The resource could not be found.");
            if (r.method == "DELETE") {
                // The root cannot be deleted; that request gets the same 404 as a missing item.
                if (!exists || rel.empty()) return error(404, "itemNotFound", "The resource could not be found.");
                std::filesystem::remove_all(local(rel));
                return FakeHTTPServer::answer(204);
            }
            if (r.method == "PATCH") return relocate(r, rel, exists, q, true);
        }
        // Names are sorted so pages stay stable between requests, and $skiptoken is the index
        // where the page starts. With 7 children and a page size of 3, the pages hold children 0-2
        // (next link token 3), 3-5 (token 6), and child 6 with no next link.
        if (a.modifier == "children" && r.method == "GET") {
            if (!exists || !std::filesystem::is_directory(local(rel))) return error(404, "itemNotFound", "The resource could not be found.");
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(local(rel))) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            const size_t skip = q.count("$skiptoken") ? std::stoul(q.at("$skiptoken")) : 0;
            const size_t size = std::max<size_t>(1, pageSize.load());
            Json page = {{"value", Json::array()}};
            for (size_t i = skip; i < names.size() && i < skip + size; ++i)
                page["value"].push_back(item(rel.empty() ? names[i] : rel + "/" + names[i]));
            if (skip + size < names.size())
                page["@odata.nextLink"] = graph_.url(std::string(prefix) + "items/" + (rel.empty() ? std::string("root") : hex(rel)) +
                                                     "/children?$skiptoken=" + std::to_string(skip + size));
            return json(200, page);
        }
        // This only creates folders. An existing name gets a 409 whatever conflict behaviour the
        // body asks for.
        if (a.modifier == "children" && r.method == "POST") {
            const Json body = Json::parse(r.body);
            if (!exists) return error(404, "itemNotFound", "The parent could not be found.");
            const std::string target = rel.empty() ? body["name"].get<std::string>() : rel + "/" + body["name"].get<std::string>();
            if (std::filesystem::exists(local(target))) return error(409, "nameAlreadyExists", "The name is already in use.");
            std::filesystem::create_directory(local(target));
            return json(201, item(target));
        }
        if (a.modifier == "content" && r.method == "GET") {
            if (!exists || std::filesystem::is_directory(local(rel))) return error(404, "itemNotFound", "The resource could not be found.");
            // The download is sent on to the transfer server, so a client must follow the
            // redirect, and must do so without the token.
            return FakeHTTPServer::answer(302, "", {{"Location", files_.url("/download/" + hex(rel))}});
        }
        if (a.modifier == "copy" && r.method == "POST") return relocate(r, rel, exists, q, false);
        // The conflict behaviour is read from the body's "item" and defaults to "fail". Only
        // "replace" lets the final chunk overwrite; any other value is refused with a 409 at the
        // end if the target exists by then.
        if (a.modifier == "createUploadSession" && r.method == "POST") {
            const Json body = Json::parse(r.body);
            const std::string behaviour = body["item"].value("@microsoft.graph.conflictBehavior", "fail");
            if (!std::filesystem::is_directory(local(parentOf(rel)))) return error(404, "itemNotFound", "The parent could not be found.");
            if (exists && behaviour == "fail") return error(409, "nameAlreadyExists", "The name is already in use.");
            const std::string id = std::to_string(++sessions_);
            uploads_[id] = Upload{rel, behaviour == "replace", {}};
            return json(200, {{"uploadUrl", files_.url("/upload/" + id)}, {"expirationDateTime", "2030-01-01T00:00:00Z"}});
        }
        // The request body is not read, and the link is derived from the item's id alone.
        if (a.modifier == "createLink" && r.method == "POST") {
            if (!exists) return error(404, "itemNotFound", "The resource could not be found.");
            return json(201, {{"link", {{"type", "view"}, {"webUrl", "https://1drv.ms/u/s!" + hex(rel)}}}});
        }
        return error(400, "invalidRequest", "Unsupported request.");
    }

    // This serves both PATCH (move) and copy. Unlike an upload session, it takes "replace" only
    // from the query string. A target equal to the source returns the item unchanged with a 200,
    // even for a copy. With "replace", an existing target is removed here, which for a copy
    // happens at acceptance, before the monitor makes the copy.
    Reply relocate(const Request& r, const std::string& rel, bool exists, const std::map<std::string, std::string>& q, bool move) {
        if (!exists || rel.empty()) return error(404, "itemNotFound", "The resource could not be found.");
        const auto target = destination(Json::parse(r.body), nameOf(rel));
        if (!target) return error(400, "invalidRequest", "Bad parent reference.");
        const bool replace = q.count("@microsoft.graph.conflictBehavior") && q.at("@microsoft.graph.conflictBehavior") == "replace";
        if (*target == rel) return json(200, item(rel));
        if (std::filesystem::exists(local(*target))) {
            if (!replace) return error(409, "nameAlreadyExists", "The name is already in use.");
            std::filesystem::remove_all(local(*target));
        }
        if (move) {
            std::filesystem::rename(local(rel), local(*target));
            return json(200, item(*target));
        }
        // As the service does: accepted now, made later, when its monitor is asked again.
        const std::string id = std::to_string(++copies_);
        pendingCopies_[id] = PendingCopy{rel, *target, replace, 0};
        return FakeHTTPServer::answer(202, "", {{"Location", files_.url("/monitor/" + id)}});
    }

    // The first ask answers 202 "inProgress". The second ask makes the copy, or reports "failed"
    // if the source is gone or a target has appeared and replace was not asked for. Entries are
    // never erased, so later asks keep answering "completed" without copying again.
    Reply monitor(const std::string& id) {
        auto it = pendingCopies_.find(id);
        if (it == pendingCopies_.end()) return error(404, "itemNotFound", "The monitor does not exist.");
        PendingCopy& copy = it->second;
        if (copy.done) return json(200, {{"status", "completed"}, {"percentageComplete", 100.0}, {"resourceId", hex(copy.target)}});
        if (++copy.asked < 2) return json(202, {{"status", "inProgress"}, {"percentageComplete", 0.0}});
        if (!std::filesystem::exists(local(copy.source)) || (std::filesystem::exists(local(copy.target)) && !copy.replace))
            return json(200, {{"status", "failed"}, {"error", {{"code", "nameAlreadyExists"}, {"message", "The copy failed."}}}});
        std::filesystem::remove_all(local(copy.target));
        std::filesystem::copy(local(copy.source), local(copy.target), std::filesystem::copy_options::recursive);
        copy.done = true;
        return json(200, {{"status", "completed"}, {"percentageComplete", 100.0}, {"resourceId", hex(copy.target)}});
    }

    // The term from "q" is matched as a case-insensitive substring of each name anywhere under the
    // root, and "*" or a missing "q" matches everything. There is no paging, and any other query
    // parameter is ignored. Results follow the directory iterator's order, which is unspecified.
    Reply search(const Request& r) {
        const auto q = query(r.target);
        std::string term = q.count("q") ? q.at("q") : "*";
        const auto lower = [](std::string s) {
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        Json page = {{"value", Json::array()}};
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
            const std::string name = e.path().filename().string();
            if (term == "*" || lower(name).find(lower(term)) != std::string::npos)
                page["value"].push_back(item(std::filesystem::relative(e.path(), root_).generic_string()));
        }
        return json(200, page);
    }

    // The second server: upload sessions and downloads.
    Reply transfer(const Request& r) {
        // This is counted before the lock and before any path check, so every request that carries
        // the header counts, even one answered with a 404.
        if (r.header("Authorization")) leaked_++;
        std::lock_guard lock(mutex_);
        if (r.path.rfind("/download/", 0) == 0 && r.method == "GET") {
            // 10 is the length of "/download/". A bad id or a folder gets a bare 404.
            const auto rel = unhex(r.path.substr(10));
            if (!rel || !std::filesystem::is_regular_file(local(*rel))) return FakeHTTPServer::answer(404);
            std::ifstream in(local(*rel), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Only "bytes=<first>-[<last>]" is understood. An open end means the last byte, and a
            // last byte past the end is clamped. For a 10-byte file, "bytes=4-" gives a 206 with
            // "bytes 4-9/10", "bytes=8-20" gives "bytes 8-9/10", and "bytes=10-" gives a 416.
            if (const auto range = r.header("Range"); range && range->rfind("bytes=", 0) == 0) {
                const std::string spec = range->substr(6);
                const size_t dash = spec.find('-');
                const size_t first = std::stoull(spec.substr(0, dash));
                size_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : content.size() - 1;
                if (first >= content.size()) return FakeHTTPServer::answer(416);
                last = std::min(last, content.size() - 1);
                return FakeHTTPServer::answer(206, content.substr(first, last - first + 1),
                                              {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                                     "/" + std::to_string(content.size())}},
                                              "application/octet-stream");
            }
            auto reply = FakeHTTPServer::answer(200, content, {}, "application/octet-stream");
            // exchange() takes the value and resets it in one step, so only one answer is cut even
            // when downloads run at the same time.
            if (const long long drop = dropNext_.exchange(-1); drop >= 0) reply.dropAfter = static_cast<std::size_t>(drop);
            return reply;
        }
        // 9 is the length of "/monitor/".
        if (r.path.rfind("/monitor/", 0) == 0 && r.method == "GET") return monitor(r.path.substr(9));
        if (r.path.rfind("/upload/", 0) != 0) return FakeHTTPServer::answer(404);
        // 8 is the length of "/upload/".
        const std::string id = r.path.substr(8);
        auto it = uploads_.find(id);
        if (it == uploads_.end()) return error(404, "itemNotFound", "The upload session does not exist.");
        // Deleting a session discards the bytes it received; nothing was written to disk.
        if (r.method == "DELETE") {
            uploads_.erase(it);
            return FakeHTTPServer::answer(204);
        }
        Upload& upload = it->second;
        const auto range = r.header("Content-Range");
        // Each chunk must start exactly where the received bytes end, carry as many bytes as its
        // range names, and end before the total. Otherwise it gets a 416 and the session stays as
        // it was. With 25 bytes in chunks of 10: "bytes 0-9/25" and then "bytes 10-19/25" each
        // answer 202 with the next range ("10-", then "20-"), and "bytes 20-24/25" completes the
        // file.
        unsigned long long first = 0, last = 0, total = 0;
        if (!range || std::sscanf(range->c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
            first != upload.received.size() || last - first + 1 != r.body.size() || last >= total)
            return error(416, "invalidRange", "The range is not the one expected.");
        upload.received += r.body;
        // Completion is judged by the total in this chunk's own header; totals are not compared
        // across chunks.
        if (upload.received.size() < total)
            return json(202, {{"nextExpectedRanges", {std::to_string(upload.received.size()) + "-"}}});
        // The conflict is checked again at the end, since the target may have appeared during the
        // upload. A refused session is erased, so the client has to start over.
        if (std::filesystem::exists(local(upload.target)) && !upload.replace) {
            uploads_.erase(it);
            return error(409, "nameAlreadyExists", "The name is already in use.");
        }
        // The file is written in one go, only once all bytes are in; until then nothing of it
        // exists on disk.
        std::ofstream(local(upload.target), std::ios::binary | std::ios::trunc) << upload.received;
        // The target is copied out before erase(), which destroys the Upload that the reference
        // points to.
        const std::string target = upload.target;
        uploads_.erase(it);
        return json(201, item(target));
    }

    // asked counts the monitor's GETs, and done marks that the copy has been made, which monitor()
    // then reports as completed.
    struct PendingCopy {
        std::string source, target;
        bool replace;
        int asked;
        bool done = false;
    };
    // received holds the chunk bodies in the order they were accepted.
    struct Upload {
        std::string target;
        bool replace;
        std::string received;
    };

    std::filesystem::path root_;
    // This guards the maps, the counters and every file system change made by the handlers of both
    // servers.
    std::mutex mutex_;
    // These two are atomic because they are touched outside the lock: dropNext_ from the test's
    // thread, and leaked_ before transfer() takes the lock.
    std::atomic<long long> dropNext_{-1};
    std::map<std::string, Upload> uploads_;
    int sessions_ = 0;
    std::map<std::string, PendingCopy> pendingCopies_;
    int copies_ = 0;
    std::atomic<int> leaked_{0};
    // Last, so they stop before the state their handlers use goes away.
    FakeHTTPServer files_;
    // Members are destroyed in reverse order, so graph_, which hands out the transfer server's
    // URLs, stops before files_.
    FakeHTTPServer graph_;
};

}  // namespace ostrane_test
