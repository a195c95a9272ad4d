#include "platform/net/URLCache.hpp"
#include "platform/data/JSON.hpp"

#include "platform/fs/FilePlacement.hpp"

#include <atomic>
#include <curl/curl.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <pwd.h>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

constexpr int64_t kEntryOverhead = 256;     // bookkeeping of one answer in memory
constexpr int kEntryShare = 10;             // an answer may take a tenth of a part
constexpr int kCredentialRounds = 20000;    // PBKDF2 rounds of a credential's hash
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kRememberedCredentials = 64;
constexpr int kBusyMilliseconds = 10000;
constexpr int64_t kSchemaVersion = 2;       // the layout of the answers table written here
constexpr int64_t kJournalShare = 16;       // the journal is kept to a sixteenth of the disk part,
constexpr int64_t kJournalFloor = 64 * 1024;    // but no less than this
constexpr int64_t kJournalCeiling = 4 << 20;    // and no more than this
constexpr int64_t kSparePages = 8;          // pages the trees may take beyond what their answers need

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string hex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

// The directives of "Cache-Control" (lower-case names; values without quotes).
std::map<std::string, std::string> cacheControl(const std::optional<std::string>& field) {
    std::map<std::string, std::string> out;
    if (!field) return out;
    std::string_view rest = *field;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        std::string name = lower(trim(item.substr(0, eq)));
        std::string value;
        if (eq != std::string_view::npos) {
            std::string_view v = trim(item.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            value = std::string(v);
        }
        out.emplace(std::move(name), std::move(value));
    }
    return out;
}

std::optional<int64_t> seconds(const std::string& text) {
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

std::optional<std::string> headerOf(const URLResponse& response, std::string_view name) {
    if (const auto* http = dynamic_cast<const HTTPURLResponse*>(&response)) return http->value(name);
    return std::nullopt;
}

// The URL without user, password or fragment.
std::string requestedOf(const URL& url) {
    auto parts = URL::split(url.absoluteString());
    if (!parts) return url.absoluteString();
    parts->user.reset();
    parts->password.reset();
    parts->fragment.reset();
    return parts->toString();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The resource an answer speaks of, one text for every way of writing it: scheme and host in lower
// case, no default port, dot segments and repeated "/" gone, every escape but "%2F" decoded, no
// query and no final "/" (a folder is the same resource with or without it). A change then finds
// every answer about what it touched, however its request was spelt; spellings that name two
// things as one only make a change forget more.
std::string resourceOf(const URL& url) {
    const auto parts = URL::split(url.absoluteString());
    if (!parts) return url.absoluteString();
    const std::string scheme = lower(parts->scheme.value_or(""));
    std::string out = scheme + "://" + lower(parts->host);
    if (parts->port) {
        std::string_view port = *parts->port;
        while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
        if (!port.empty() && !(scheme == "http" && port == "80") && !(scheme == "https" && port == "443"))
            out.append(":").append(port);
    }
    std::string decoded;
    for (std::size_t i = 0; i < parts->path.size(); ++i) {
        const std::string& path = parts->path;
        if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 && hexValue(path[i + 2]) >= 0) {
            const char c = static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
            decoded += c == '/' ? std::string("%2F") : std::string(1, c);
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    const std::size_t authority = out.size();
    for (const char c : URL::removeDotSegments(decoded))
        if (c != '/' || out.size() == authority || out.back() != '/') out += c;
    while (out.size() > authority && out.back() == '/') out.pop_back();
    return out;
}

// Whether `resource` lies strictly below `folder`.
bool isBelow(std::string_view resource, std::string_view folder) {
    return resource.size() > folder.size() + 1 && resource.compare(0, folder.size(), folder) == 0 &&
           resource[folder.size()] == '/';
}

// The folders that hold `resource`, nearest first, up to the server's root.
std::vector<std::string> foldersOf(const std::string& resource) {
    std::vector<std::string> out;
    const std::size_t authority = resource.find("://");
    const std::size_t root = resource.find('/', authority == std::string::npos ? 0 : authority + 3);
    if (root == std::string::npos) return out;
    for (std::size_t slash = resource.rfind('/'); slash != std::string::npos && slash >= root; slash = resource.rfind('/', slash - 1)) {
        out.push_back(resource.substr(0, slash));
        if (slash == root) break;
    }
    return out;
}

// Whether the answer to `request` may tell of what lies below its resource: anything but a
// PROPFIND of depth 0 (a listing, a search, a page of a folder).
bool reachesBelow(const URLRequest& request) {
    if (request.httpMethod != "PROPFIND") return true;
    const auto depth = request.value("Depth");
    return !depth || trim(*depth) != "0";
}

// --- Files --------------------------------------------------------------------------------------

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

// Makes each missing folder of `path` below `from` with 0700; the last one must be ours and is
// made private. False when that cannot be had.
bool makePrivateFolder(const std::string& path) {
    std::string partial;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        partial = path.substr(0, end);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ours;
}

// A file of ours with mode 0600 (made so, or tightened), never through a link.
bool privateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ours;
}

enum class SaltFile { read, absent, unusable };

// Reads the salt without ever waiting: a pipe, a device or a link in its place is not opened for
// reading, and anything but a whole salt in a regular file of ours counts as unusable.
SaltFile readSalt(const std::string& path, std::string& salt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? SaltFile::absent : SaltFile::unusable;
    struct stat st {};
    SaltFile result = SaltFile::unusable;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_size == static_cast<off_t>(kSaltSize)) {
        salt.assign(kSaltSize, '\0');
        if (::read(fd, salt.data(), salt.size()) == static_cast<ssize_t>(kSaltSize)) result = SaltFile::read;
    }
    ::close(fd);
    return result;
}

// The folder's salt, made once by whichever process comes first (written whole, then placed
// without replacing anything). Something else in its place (a pipe, a link, a cut file) is
// replaced: it keys nothing that could still be found.
std::optional<std::string> folderSalt(const std::string& folder) {
    const std::string path = folder + "/salt";
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string salt;
        const SaltFile found = readSalt(path, salt);
        if (found == SaltFile::read) return salt;
        salt.assign(kSaltSize, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
            return std::nullopt;
        }
        try {
            PlacementFile file(path);
            if (::fchmod(file.fd(), 0600) != 0) return std::nullopt;
            file.write(salt.data(), salt.size());
            file.place(found == SaltFile::unusable);
        } catch (...) {
            // Most likely another process placed its salt first: the next round reads it. A
            // folder in its place stays and leaves the cache in memory.
            continue;
        }
        // Read back what is there now: another process may have replaced the same thing at once.
    }
    return std::nullopt;
}

// --- Answers as text ----------------------------------------------------------------------------

std::string encodeResponse(const CachedURLResponse& cached) {
    nlohmann::json j;
    const auto& response = *cached.response();
    j["url"] = response.url() ? response.url()->absoluteString() : "";
    if (const auto* http = dynamic_cast<const HTTPURLResponse*>(&response)) {
        j["status"] = http->statusCode();
        auto fields = nlohmann::json::array();
        for (const auto& [name, value] : http->allHeaderFields()) fields.push_back({name, value});
        j["headers"] = fields;
    } else {
        j["mime"] = response.mimeType() ? nlohmann::json(*response.mimeType()) : nlohmann::json();
        j["length"] = response.expectedContentLength();
        j["encoding"] = response.textEncodingName() ? nlohmann::json(*response.textEncodingName()) : nlohmann::json();
    }
    j["date"] = cached.date().timeIntervalSince1970();
    j["policy"] = static_cast<int>(cached.storagePolicy());
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<CachedURLResponse> decodeResponse(const std::string& text, Data data) {
    const auto parsed = JSON::parse(text);
    if (!parsed) return std::nullopt;
    const auto& j = *parsed;
    if (!j.is_object() || !j.contains("url") || !j["url"].is_string() || !j.contains("date") || !j["date"].is_number())
        return std::nullopt;
    const auto url = URL::parse(j["url"].get<std::string>());
    std::shared_ptr<const URLResponse> response;
    if (j.contains("status") && j["status"].is_number_integer()) {
        HTTPURLResponse::HeaderFields fields;
        if (j.contains("headers") && j["headers"].is_array())
            for (const auto& f : j["headers"])
                if (f.is_array() && f.size() == 2 && f[0].is_string() && f[1].is_string())
                    fields.emplace_back(f[0].get<std::string>(), f[1].get<std::string>());
        response = std::make_shared<HTTPURLResponse>(url, j["status"].get<int>(), std::move(fields));
    } else {
        auto text = [&](const char* key) -> std::optional<std::string> {
            if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
            return std::nullopt;
        };
        const int64_t length = j.contains("length") && j["length"].is_number_integer() ? j["length"].get<int64_t>() : -1;
        response = std::make_shared<URLResponse>(url, text("mime"), length, text("encoding"));
    }
    int policy = j.contains("policy") && j["policy"].is_number_integer() ? j["policy"].get<int>() : 0;
    if (policy < 0 || policy > 2) policy = 0;
    return CachedURLResponse(std::move(response), std::move(data), static_cast<CachedURLResponse::StoragePolicy>(policy),
                             Date(j["date"].get<double>()));
}

int64_t headerCost(const URLResponse& response) {
    int64_t cost = 0;
    if (const auto* http = dynamic_cast<const HTTPURLResponse*>(&response))
        for (const auto& [name, value] : http->allHeaderFields()) cost += static_cast<int64_t>(name.size() + value.size());
    return cost;
}

// --- SQLite -------------------------------------------------------------------------------------

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    Statement& bind(int i, const std::string& text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, const Data& blob) {
        sqlite3_bind_blob(stmt_, i, blob.empty() ? "" : static_cast<const void*>(blob.data()), static_cast<int>(blob.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, int64_t value) {
        sqlite3_bind_int64(stmt_, i, value);
        return *this;
    }
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const {
        const auto* p = sqlite3_column_text(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }
    Data blob(int column) const {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
        return p ? Data(p, p + sqlite3_column_bytes(stmt_, column)) : Data();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// One write transaction: rolled back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db), open_(exec(db, "BEGIN IMMEDIATE")) {}
    ~Transaction() {
        if (open_) exec(db_, "ROLLBACK");
    }
    explicit operator bool() const { return open_; }
    bool commit() {
        if (!open_) return false;
        open_ = false;
        if (exec(db_, "COMMIT")) return true;
        exec(db_, "ROLLBACK");
        return false;
    }

private:
    sqlite3* db_;
    bool open_;
};

} // namespace

// --- CachedURLResponse --------------------------------------------------------------------------

CachedURLResponse::CachedURLResponse(std::shared_ptr<const URLResponse> response, Data data, StoragePolicy storagePolicy,
                                     Date date)
    : response_(std::move(response)), data_(std::move(data)), storagePolicy_(storagePolicy), date_(date) {}

bool CachedURLResponse::isStale(Date now) const {
    if (!response_) return true;
    const auto control = cacheControl(headerOf(*response_, "Cache-Control"));
    if (control.count("no-cache")) return true;
    if (!headerOf(*response_, "Cache-Control")) {
        if (const auto pragma = headerOf(*response_, "Pragma"); pragma && lower(*pragma).find("no-cache") != std::string::npos)
            return true;
    }
    // Received while the clock stood ahead of where it is now: how old the answer is cannot be told.
    const double received = date_.timeIntervalSince1970();
    if (received > now.timeIntervalSince1970()) return true;

    // Its age as HTTP caches reckon it: the older of what the server's own clock says (its "Date")
    // and what the caches on the way say ("Age"), plus the time it has been kept. The wait between
    // asking and receiving is not known here and counts as none.
    double served = received;
    if (const auto dateField = headerOf(*response_, "Date")) {
        const time_t d = curl_getdate(dateField->c_str(), nullptr);
        if (d >= 0) served = static_cast<double>(d);
    }
    double initialAge = std::max(0.0, received - served);
    if (const auto given = headerOf(*response_, "Age"))
        if (const auto a = seconds(std::string(trim(*given)))) initialAge = std::max(initialAge, static_cast<double>(*a));
    const double age = initialAge + now.timeIntervalSince1970() - received;

    if (auto it = control.find("max-age"); it != control.end()) {
        const auto lifetime = seconds(it->second);
        return !lifetime || age >= static_cast<double>(*lifetime);
    }
    if (const auto expires = headerOf(*response_, "Expires")) {
        const time_t at = curl_getdate(expires->c_str(), nullptr);
        if (at < 0) return true;
        // Measured against the server's own clock when it sent one.
        return age >= static_cast<double>(at) - served;
    }
    return false;
}

// --- URLCache -----------------------------------------------------------------------------------

namespace {

// Where an answer is filed: the resource it speaks of, and whether it may tell of what lies below.
struct Filing {
    std::string resource;
    bool deep = true;
};

Filing filingOf(const URLRequest& request) { return {resourceOf(*request.url), reachesBelow(request)}; }

// What a kept answer must still hash to when it is read back: every field that answers or files it.
Data entryDigest(const std::string& key, const Filing& filing, const std::string& response, const Data& data) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    const auto field = [&](const void* bytes, std::size_t size) {
        unsigned char length[8];
        for (std::size_t i = 0; i < sizeof length; ++i) length[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
        ok = ok && EVP_DigestUpdate(context, length, sizeof length) == 1 && EVP_DigestUpdate(context, bytes, size) == 1;
    };
    const char deep = filing.deep ? '1' : '0';
    field(key.data(), key.size());
    field(filing.resource.data(), filing.resource.size());
    field(&deep, 1);
    field(response.data(), response.size());
    field(data.data(), data.size());
    Data digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    digest.resize(ok ? length : 0);
    return digest;
}

// The journal is cut back to this after a checkpoint, and a checkpoint runs once it holds this much.
int64_t journalLimit(int64_t capacity) { return std::clamp(capacity / kJournalShare, kJournalFloor, kJournalCeiling); }

} // namespace

struct URLCache::Impl {
    struct Entry {
        std::string key;
        Filing filing;
        CachedURLResponse answer;
        int64_t cost;
    };
    // Answers to let go on disk, with the bytes each holds.
    using Victims = std::vector<std::pair<std::string, int64_t>>;

    mutable std::mutex mutex;  // memory part, capacities, remembered credentials
    int64_t memoryCapacity = 0;
    int64_t diskCapacity = 0;
    int64_t memoryUsage = 0;
    std::list<Entry> recent;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey;
    std::string salt;
    std::unordered_map<std::string, std::string> credentialKeys;

    mutable std::mutex diskMutex;  // the connection
    // Counted before the answers a change makes old are forgotten, so a store that still sees
    // the count it started with is forgotten after it, in both parts.
    std::atomic<uint64_t> changes{0};
    std::optional<std::string> folder;
    sqlite3* db = nullptr;
    int64_t journalBytes = kJournalFloor;
    int64_t emptyPages = 0;  // what the file takes with no answer in it

    ~Impl() {
        if (db) sqlite3_close_v2(db);
    }

    // --- keys ---

    std::string credentialKey(const std::string& material) {
        const std::string memo = sha256Hex(material);
        std::lock_guard lock(mutex);
        if (auto it = credentialKeys.find(memo); it != credentialKeys.end()) return it->second;
        unsigned char derived[32];
        PKCS5_PBKDF2_HMAC(material.data(), static_cast<int>(material.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          kCredentialRounds, EVP_sha256(), sizeof derived, derived);
        if (credentialKeys.size() >= kRememberedCredentials) credentialKeys.clear();
        return credentialKeys[memo] = hex(derived, sizeof derived);
    }

    // Who asked: the login, and the cookie a host signs its requests in with (a server that answers
    // each sign-in its own listing need not say so for the answers to stay apart).
    std::string identity(const URLRequest& request, const std::optional<URLCredential>& credential) {
        std::string who;
        if (credential && credential->user())
            who = credentialKey(std::string("credential\n") + *credential->user() + '\n' + credential->password().value_or(""));
        else if (const auto authorization = request.value("Authorization"))
            who = credentialKey("authorization\n" + *authorization);
        else if (request.url && request.url->user())
            who = credentialKey(std::string("credential\n") + *request.url->user() + '\n' + request.url->password().value_or(""));
        if (const auto cookie = request.value("Cookie")) who += '\n' + credentialKey("cookie\n" + *cookie);
        return who;
    }

    std::optional<std::string> keyOf(const URLRequest& request, const std::optional<URLCredential>& credential) {
        if (!request.url) return std::nullopt;
        std::string material = request.httpMethod + '\n' + requestedOf(*request.url) + '\n';
        material += request.value("Depth").value_or("") + '\n';
        if (request.httpBody)
            material += sha256Hex(std::string_view(reinterpret_cast<const char*>(request.httpBody->data()), request.httpBody->size()));
        material += '\n' + identity(request, credential);
        return sha256Hex(material);
    }

    // --- memory part (under mutex) ---

    void forgetInMemory(std::list<Entry>::iterator it) {
        memoryUsage -= it->cost;
        byKey.erase(it->key);
        recent.erase(it);
    }

    void trimMemory(int64_t capacity) {
        while (memoryUsage > capacity && !recent.empty()) forgetInMemory(std::prev(recent.end()));
    }

    void keepInMemory(const std::string& key, const Filing& filing, const CachedURLResponse& answer) {
        if (auto it = byKey.find(key); it != byKey.end()) forgetInMemory(it->second);
        const int64_t cost = static_cast<int64_t>(answer.data().size() + key.size() + filing.resource.size()) +
                             headerCost(*answer.response()) + kEntryOverhead;
        if (cost > memoryCapacity / kEntryShare) return;
        recent.push_front(Entry{key, filing, answer, cost});
        byKey[key] = recent.begin();
        memoryUsage += cost;
        trimMemory(memoryCapacity);
    }

    template <class Predicate>
    void forgetInMemoryIf(Predicate&& predicate) {
        for (auto it = recent.begin(); it != recent.end();) {
            auto next = std::next(it);
            if (predicate(it->filing)) forgetInMemory(it);
            it = next;
        }
    }

    // --- disk part (under diskMutex) ---

    int64_t pragma(const char* sql) {
        Statement statement(db, sql);
        return statement.step() == SQLITE_ROW ? statement.integer(0) : -1;
    }

    bool openDisk() {
        if (db) return true;
        if (!folder) return false;
        const std::string path = *folder + "/answers.sqlite";
        // Made 0600 before SQLite sees it; its journal files take the same mode.
        if (!privateFile(path)) return false;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            db = nullptr;
            return false;
        }
        sqlite3_busy_timeout(db, kBusyMilliseconds);
        // Pages that deletes free go back to the file system (takes effect on a new file; an
        // older one is converted once below).
        exec(db, "PRAGMA auto_vacuum=INCREMENTAL");
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA synchronous=NORMAL");
        // Freed pages are zeroed: nothing of a forgotten answer stays in the file.
        exec(db, "PRAGMA secure_delete=ON");
        if (!prepareTable()) {
            sqlite3_close_v2(db);
            db = nullptr;
            return false;
        }
        limitJournal();
        return true;
    }

    bool prepareTable() {
        {
            Transaction transaction(db);
            if (!transaction) return false;
            const int64_t version = pragma("PRAGMA user_version");
            // A file a later layout wrote is not ours to rewrite.
            if (version < 0 || version > kSchemaVersion) return false;
            if (version != kSchemaVersion) {
                // Answers filed the old way carry no digest: they are let go, not trusted.
                if (!exec(db, "DROP TABLE IF EXISTS answers") ||
                    !exec(db, "CREATE TABLE answers(key TEXT PRIMARY KEY, resource TEXT NOT NULL, deep INTEGER NOT NULL,"
                              " response TEXT NOT NULL, data BLOB NOT NULL, digest BLOB NOT NULL, size INTEGER NOT NULL,"
                              " used INTEGER NOT NULL)") ||
                    !exec(db, "CREATE INDEX answers_used ON answers(used)") ||
                    !exec(db, "CREATE INDEX answers_resource ON answers(resource)") ||
                    !exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()))
                    return false;
            }
            if (!transaction.commit()) return false;
        }
        if (pragma("PRAGMA auto_vacuum") != 2) {
            exec(db, "PRAGMA auto_vacuum=INCREMENTAL");
            exec(db, "VACUUM");
        }
        // The first page, the map of pages that vacuuming needs, and the table's and indexes' roots.
        emptyPages = 1 + (pragma("PRAGMA auto_vacuum") != 0 ? 1 : 0) +
                     std::max<int64_t>(0, pragma("SELECT count(*) FROM sqlite_master WHERE rootpage > 0"));
        return true;
    }

    void limitJournal() {
        int64_t capacity = 0;
        {
            std::lock_guard lock(mutex);
            capacity = diskCapacity;
        }
        journalBytes = journalLimit(capacity);
        exec(db, ("PRAGMA journal_size_limit=" + std::to_string(journalBytes)).c_str());
        // Checkpoints at half the limit, so that a write no larger than that half never makes
        // the journal outgrow it.
        const int64_t pageSize = std::max<int64_t>(512, pragma("PRAGMA page_size"));
        sqlite3_wal_autocheckpoint(db, static_cast<int>(std::max<int64_t>(8, journalBytes / 2 / pageSize)));
    }

    // The journal emptied and cut to nothing, once no reader of another connection needs it.
    void truncateJournal() { sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }

    // Bytes the answers hold: bodies, header fields and keys.
    int64_t heldBytes() { return std::max<int64_t>(0, pragma("SELECT COALESCE(SUM(size), 0) FROM answers")); }

    void releaseFreePages() {
        if (pragma("PRAGMA freelist_count") > 0) exec(db, "PRAGMA incremental_vacuum");
    }

    // Bytes of the least recently used answer, let go; -1 when there is none.
    int64_t evictOldest() {
        std::string key;
        int64_t bytes = 0;
        {
            Statement oldest(db, "SELECT key, size FROM answers ORDER BY used LIMIT 1");
            if (oldest.step() != SQLITE_ROW) return -1;
            key = oldest.text(0);
            bytes = oldest.integer(1);
        }
        if (Statement(db, "DELETE FROM answers WHERE key = ?").bind(1, key).step() != SQLITE_DONE) return -1;
        return bytes;
    }

    // Lets the least recently used answers go until what they hold fits `capacity` and so do the
    // pages in use (beyond those of an empty file, give or take a few that the trees' shapes
    // keep), then gives the free pages back; at most about `budget` bytes of answers at a time,
    // so one transaction never journals more than that. True when it all fits.
    bool trimDisk(int64_t capacity, int64_t budget = std::numeric_limits<int64_t>::max()) {
        int64_t held = heldBytes();
        int64_t dropped = 0;
        for (;;) {
            const int64_t pageSize = pragma("PRAGMA page_size");
            const int64_t used = pragma("PRAGMA page_count") - std::max<int64_t>(0, pragma("PRAGMA freelist_count")) - emptyPages;
            if (pageSize <= 0 || (held <= capacity && (used - kSparePages) * pageSize <= capacity)) break;
            if (dropped >= budget) return false;
            const int64_t bytes = evictOldest();
            if (bytes < 0) break;  // nothing left but the table itself
            held -= bytes;
            dropped += bytes;
        }
        releaseFreePages();
        return true;
    }

    Victims victims(Statement& select) {
        Victims out;
        while (select.step() == SQLITE_ROW) out.emplace_back(select.text(0), select.integer(1));
        return out;
    }

    // Deletes these answers a journal's worth at a time, each share in a transaction of its own
    // that gives its pages back, so the journal stays within its bound however many there are.
    void dropOnDisk(const Victims& victims) {
        const int64_t share = std::max<int64_t>(1, journalBytes / 2);
        for (std::size_t i = 0; i < victims.size();) {
            Transaction transaction(db);
            if (!transaction) return;
            int64_t bytes = 0;
            for (; i < victims.size() && (bytes == 0 || bytes + victims[i].second <= share); ++i) {
                bytes += std::max<int64_t>(1, victims[i].second);
                Statement(db, "DELETE FROM answers WHERE key = ?").bind(1, victims[i].first).step();
            }
            releaseFreePages();
            if (!transaction.commit()) return;
        }
    }

    // Every answer about `changed` or what lies below it, its folder's, and the listings and
    // searches of the folders above that may name it.
    void forgetOnDisk(const std::string& changed) {
        Victims all;
        const auto add = [&](Statement& select) {
            auto found = victims(select);
            all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        };
        {
            Statement itself(db, "SELECT key, size FROM answers WHERE resource = ?");
            itself.bind(1, changed);
            add(itself);
            // Exactly the texts that begin with changed + "/": "0" follows "/".
            Statement below(db, "SELECT key, size FROM answers WHERE resource >= ? AND resource < ?");
            below.bind(1, changed + "/").bind(2, changed + "0");
            add(below);
        }
        const auto folders = foldersOf(changed);
        for (std::size_t i = 0; i < folders.size(); ++i) {
            Statement above(db, i == 0 ? "SELECT key, size FROM answers WHERE resource = ?"
                                       : "SELECT key, size FROM answers WHERE resource = ? AND deep = 1");
            above.bind(1, folders[i]);
            add(above);
        }
        dropOnDisk(all);
    }

    void keepOnDisk(const std::string& key, const Filing& filing, const CachedURLResponse& answer, int64_t capacity) {
        if (!openDisk()) return;
        Transaction transaction(db);
        if (!transaction) return;
        Statement(db, "DELETE FROM answers WHERE key = ?").bind(1, key).step();
        const std::string response = encodeResponse(answer);
        const auto size = static_cast<int64_t>(answer.data().size() + response.size() + key.size() + filing.resource.size());
        if (size <= capacity / kEntryShare) {
            const Data digest = entryDigest(key, filing, response, answer.data());
            if (digest.empty()) return;
            Statement insert(db, "INSERT INTO answers(key, resource, deep, response, data, digest, size, used)"
                                 " VALUES(?, ?, ?, ?, ?, ?, ?, (SELECT COALESCE(MAX(used), 0) + 1 FROM answers))");
            insert.bind(1, key).bind(2, filing.resource).bind(3, int64_t{filing.deep ? 1 : 0}).bind(4, response);
            insert.bind(5, answer.data()).bind(6, digest).bind(7, size);
            if (insert.step() != SQLITE_DONE) return;
        }
        trimDisk(capacity);
        transaction.commit();
    }

    std::optional<CachedURLResponse> findOnDisk(const std::string& key) {
        if (!openDisk()) return std::nullopt;
        Transaction transaction(db);
        if (!transaction) return std::nullopt;
        std::optional<CachedURLResponse> answer;
        {
            Statement select(db, "SELECT resource, deep, response, data, digest FROM answers WHERE key = ?");
            select.bind(1, key);
            if (select.step() != SQLITE_ROW) return std::nullopt;
            const Filing filing{select.text(0), select.integer(1) != 0};
            const std::string response = select.text(2);
            Data data = select.blob(3);
            // A damaged entry (a bit flipped on the disk, a write cut short) is let go: the server
            // is asked again rather than its bytes served.
            const Data digest = entryDigest(key, filing, response, data);
            if (!digest.empty() && digest == select.blob(4)) answer = decodeResponse(response, std::move(data));
        }
        if (!answer) {
            Statement(db, "DELETE FROM answers WHERE key = ?").bind(1, key).step();
            releaseFreePages();
        } else {
            Statement(db, "UPDATE answers SET used = (SELECT MAX(used) + 1 FROM answers) WHERE key = ?").bind(1, key).step();
        }
        transaction.commit();
        return answer;
    }
};

URLCache::URLCache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
URLCache::~URLCache() = default;

std::string URLCache::defaultDirectory() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/ostrane";
    return homeFolder() + "/.cache/ostrane";
}

std::shared_ptr<URLCache> URLCache::make(int64_t memoryCapacity, int64_t diskCapacity, std::optional<std::string> diskPath) {
    auto impl = std::make_unique<Impl>();
    impl->memoryCapacity = std::max<int64_t>(0, memoryCapacity);
    impl->diskCapacity = std::max<int64_t>(0, diskCapacity);
    if (impl->diskCapacity > 0) {
        std::string path = diskPath.value_or("URLCache");
        bool usable = !path.empty();
        if (usable && path.front() != '/') {
            // A relative folder stays below the cache root.
            for (std::size_t pos = 0; pos <= path.size();) {
                const std::size_t slash = std::min(path.find('/', pos), path.size());
                if (path.compare(pos, slash - pos, "..") == 0) usable = false;
                pos = slash + 1;
            }
            const std::string root = defaultDirectory();
            usable = usable && makePrivateFolder(root);
            path = root + "/" + path;
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (usable && makePrivateFolder(path)) {
            if (auto salt = folderSalt(path)) {
                impl->folder = path;
                impl->salt = std::move(*salt);
            }
        }
    }
    if (impl->salt.empty()) {
        impl->salt.assign(kSaltSize, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(impl->salt.data()), static_cast<int>(impl->salt.size()));
    }
    return std::shared_ptr<URLCache>(new URLCache(std::move(impl)));
}

std::shared_ptr<URLCache> URLCache::shared() {
    static const std::shared_ptr<URLCache> cache = make(512 * 1024, 0);
    return cache;
}

int64_t URLCache::memoryCapacity() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->memoryCapacity;
}

int64_t URLCache::diskCapacity() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->diskCapacity;
}

void URLCache::setMemoryCapacity(int64_t capacity) {
    std::lock_guard lock(impl_->mutex);
    impl_->memoryCapacity = std::max<int64_t>(0, capacity);
    impl_->trimMemory(impl_->memoryCapacity);
}

void URLCache::setDiskCapacity(int64_t capacity) {
    capacity = std::max<int64_t>(0, capacity);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->diskCapacity = capacity;
    }
    std::lock_guard disk(impl_->diskMutex);
    if (!impl_->openDisk()) return;
    impl_->limitJournal();
    for (bool fits = false; !fits;) {
        Transaction transaction(impl_->db);
        if (!transaction) return;
        fits = impl_->trimDisk(capacity, impl_->journalBytes / 2);
        if (!transaction.commit()) return;
    }
    impl_->truncateJournal();
}

int64_t URLCache::currentMemoryUsage() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->memoryUsage;
}

int64_t URLCache::currentDiskUsage() const {
    std::lock_guard disk(impl_->diskMutex);
    if (!impl_->openDisk()) return 0;
    return impl_->heldBytes();
}

std::optional<std::string> URLCache::diskDirectory() const {
    return impl_->folder;
}

int64_t URLCache::maximumEntrySize() const {
    std::lock_guard lock(impl_->mutex);
    return std::max(impl_->memoryCapacity, impl_->folder ? impl_->diskCapacity : 0) / kEntryShare;
}

std::optional<CachedURLResponse> URLCache::cachedResponse(const URLRequest& request, const std::optional<URLCredential>& credential) {
    const auto key = impl_->keyOf(request, credential);
    if (!key) return std::nullopt;
    int64_t diskCapacity = 0;
    {
        std::lock_guard lock(impl_->mutex);
        if (auto it = impl_->byKey.find(*key); it != impl_->byKey.end()) {
            impl_->recent.splice(impl_->recent.begin(), impl_->recent, it->second);
            return it->second->answer;
        }
        diskCapacity = impl_->diskCapacity;
    }
    if (diskCapacity <= 0 || !impl_->folder) return std::nullopt;
    std::optional<CachedURLResponse> answer;
    {
        std::lock_guard disk(impl_->diskMutex);
        answer = impl_->findOnDisk(*key);
    }
    if (answer) {
        std::lock_guard lock(impl_->mutex);
        impl_->keepInMemory(*key, filingOf(request), *answer);
    }
    return answer;
}

void URLCache::storeCachedResponse(const CachedURLResponse& cachedResponse, const URLRequest& request,
                                   const std::optional<URLCredential>& credential, std::optional<uint64_t> unchangedSince) {
    if (!cachedResponse.response() || cachedResponse.storagePolicy() == CachedURLResponse::StoragePolicy::notAllowed) return;
    const auto key = impl_->keyOf(request, credential);
    if (!key) return;
    const Filing filing = filingOf(request);
    const auto changed = [&] { return unchangedSince && impl_->changes.load() != *unchangedSince; };
    int64_t diskCapacity = 0;
    {
        std::lock_guard lock(impl_->mutex);
        if (changed()) return;
        impl_->keepInMemory(*key, filing, cachedResponse);
        diskCapacity = impl_->diskCapacity;
    }
    if (!impl_->folder) return;
    std::lock_guard disk(impl_->diskMutex);
    if (changed()) return;
    if (diskCapacity > 0 && cachedResponse.storagePolicy() == CachedURLResponse::StoragePolicy::allowed) {
        impl_->keepOnDisk(*key, filing, cachedResponse, diskCapacity);
    } else if (impl_->openDisk()) {
        Statement(impl_->db, "DELETE FROM answers WHERE key = ?").bind(1, *key).step();
    }
}

void URLCache::removeCachedResponse(const URLRequest& request, const std::optional<URLCredential>& credential) {
    const auto key = impl_->keyOf(request, credential);
    if (!key) return;
    {
        std::lock_guard lock(impl_->mutex);
        if (auto it = impl_->byKey.find(*key); it != impl_->byKey.end()) impl_->forgetInMemory(it->second);
    }
    if (!impl_->folder) return;
    std::lock_guard disk(impl_->diskMutex);
    if (!impl_->openDisk()) return;
    Statement(impl_->db, "DELETE FROM answers WHERE key = ?").bind(1, *key).step();
    impl_->releaseFreePages();
}

void URLCache::removeCachedResponses(const URL& url) {
    const std::string resource = resourceOf(url);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->forgetInMemoryIf([&](const Filing& filing) { return filing.resource == resource; });
    }
    if (!impl_->folder) return;
    std::lock_guard disk(impl_->diskMutex);
    if (!impl_->openDisk()) return;
    Statement select(impl_->db, "SELECT key, size FROM answers WHERE resource = ?");
    select.bind(1, resource);
    const auto victims = impl_->victims(select);
    impl_->dropOnDisk(victims);
}

void URLCache::removeAllCachedResponses() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->trimMemory(0);
    }
    if (!impl_->folder) return;
    std::lock_guard disk(impl_->diskMutex);
    if (!impl_->openDisk()) return;
    Impl::Victims victims;
    {
        Statement all(impl_->db, "SELECT key, size FROM answers");
        victims = impl_->victims(all);
    }
    impl_->dropOnDisk(victims);
    impl_->truncateJournal();
}

CachedURLResponse::StoragePolicy URLCache::storagePolicy(const URLRequest& request, const URLResponse& response) {
    using Policy = CachedURLResponse::StoragePolicy;
    const auto* http = dynamic_cast<const HTTPURLResponse*>(&response);
    if (!http || !request.url) return Policy::notAllowed;
    const int status = http->statusCode();
    const bool storable = (request.httpMethod == "GET" && (status == 200 || status == 203)) ||
                          (request.httpMethod == "PROPFIND" && status == 207);
    if (!storable || request.value("Range") || http->value("Content-Range")) return Policy::notAllowed;
    const auto answerControl = cacheControl(http->value("Cache-Control"));
    if (cacheControl(request.value("Cache-Control")).count("no-store") || answerControl.count("no-store"))
        return Policy::notAllowed;
    // This cache serves every session of the process (and other processes on its folder): an
    // answer meant for the one who signed in is not kept.
    if (answerControl.count("private") && (request.value("Cookie") || request.value("Authorization")))
        return Policy::notAllowed;
    if (const auto vary = http->value("Vary")) {
        std::string_view rest = *vary;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string name = lower(trim(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (!name.empty() && name != "accept-encoding") return Policy::notAllowed;
        }
    }
    return Policy::allowed;
}

void URLCache::forgetChangedBy(const URLRequest& request, int status) {
    static const char* const safe[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND"};
    // Status 0: no answer came, so the change may have been made.
    if (!request.url || status >= 400 || (status != 0 && status < 200)) return;
    if (std::find(std::begin(safe), std::end(safe), request.httpMethod) != std::end(safe)) return;
    ++impl_->changes;
    std::vector<std::string> changed{resourceOf(*request.url)};
    if (const auto destination = request.value("Destination"))
        if (auto url = URL::parse(*destination, *request.url)) changed.push_back(resourceOf(*url));
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& resource : changed) {
            const auto folders = foldersOf(resource);
            const std::string folder = folders.empty() ? std::string() : folders.front();
            impl_->forgetInMemoryIf([&](const Filing& filing) {
                return filing.resource == resource || isBelow(filing.resource, resource) || filing.resource == folder ||
                       (filing.deep && isBelow(resource, filing.resource));
            });
        }
    }
    if (!impl_->folder) return;
    std::lock_guard disk(impl_->diskMutex);
    if (!impl_->openDisk()) return;
    for (const auto& resource : changed) impl_->forgetOnDisk(resource);
}

uint64_t URLCache::changes() const { return impl_->changes.load(); }

} // namespace platform
