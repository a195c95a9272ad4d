// ostrane-cli: registers servers, lists, downloads and streams files through libostrane.
//
// The records live in a JSON file the host owns (OSTRANE_CLI_RECORDS, or
// $XDG_CONFIG_HOME/ostrane-cli/servers.json); passwords go to the keychain store, never to that file
// and never on the command line (--password-stdin reads one line).
#include "ostrane/NetworkFileHandle.hpp"
#include "ostrane/NetworkFileManager.hpp"
#include "ostrane/OstraneInfo.hpp"
#include "platform/base/Trace.hpp"
#include "platform/data/JSON.hpp"
#include "platform/fs/FilePlacement.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Ostrane;
using Clock = std::chrono::steady_clock;
// Each asynchronous answer is awaited at most this long; the timeout message in wait spells out
// "120 s", so that text has to change with this value.
constexpr auto answerLimit = std::chrono::seconds(120);

// Thrown for a bad command line. main catches it before std::exception, so it prints the usage
// text and exits with status 2, while every other error exits with 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The last reason a client traced for refusing open(file:), kept only while the stream command opens.
std::mutex openFailureMutex;
// Read and written only under openFailureMutex; stays empty when no client traced a refusal, and
// then nothing is appended to the error.
std::string openFailure;

// rfind at position 0 is a prefix test, so only trace lines from functions whose name begins with
// "open(" and that carry a message count; each such line overwrites the last, so the latest
// refusal is the one reported.
void recordOpenFailures(const Util::TraceLine& line) {
    if (line.function.rfind("open(", 0) != 0 || line.messages.empty()) return;
    std::lock_guard lock(openFailureMutex);
    openFailure = line.messages.back();
}

// Gives the reason ready to append, as ": reason", or an empty string so that "cannot open X" is
// printed unchanged when no reason was traced.
std::string openFailureReason() {
    std::lock_guard lock(openFailureMutex);
    return openFailure.empty() ? std::string() : ": " + openFailure;
}

// Written to standard error, so it never mixes with a command's answer on standard output.
void usage() {
    std::cerr <<
        R"(usage: ostrane-cli [--records FILE] COMMAND ...

  add --type smb|sftp|ftp|webdav --host HOST [--port N] [--share NAME | --base-dir DIR]
      [--user NAME] [--title TEXT] [--id ID] [--password-stdin]
                                  register a server; prints its identifier
  servers                         the registered servers
  remove ID                       forget a server and its password
  tree ID [PATH] [--depth N]      list a folder as a tree (default depth 3)
  ls ID [PATH]                    the files of a folder, as internal URLs
  get ID REMOTE LOCAL             download a file
  stream ID REMOTE [--chunk BYTES] [--random N] [--compare LOCAL]
                                  read a file through NetworkFileHandle in ranged reads; with
                                  --compare, check every byte against a local copy
  address ID REMOTE               the plain URL a player fetches the file from (WebDAV: it
                                  carries the user name and password; do not log it)
)";
}

// The order is an explicit --records, then OSTRANE_CLI_RECORDS, then XDG_CONFIG_HOME, then
// HOME/.config, and an empty variable counts as unset; for example HOME=/home/u with no
// XDG_CONFIG_HOME gives /home/u/.config/ostrane-cli/servers.json.
std::filesystem::path recordsPath(const std::optional<std::string>& given) {
    if (given) return *given;
    if (const char* env = std::getenv("OSTRANE_CLI_RECORDS"); env && *env) return env;
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        throw std::runtime_error("no HOME or XDG_CONFIG_HOME to keep the records in");
    }
    return base / "ostrane-cli" / "servers.json";
}

// The records name servers whose passwords the keychain gives to whoever asks for that server:
// only their owner may change them, so the folders made for them are the owner's alone, whatever
// the umask. A failure shows when the lock file cannot be opened.
void makePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path made;
    // Walks the path one component at a time so each missing folder is created with mode 0700;
    // folders that already exist keep their mode, and for an absolute path the first component is
    // the root, which answers EEXIST.
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

// Commands that change the records hold this lock, on a file beside them, from reading them to
// putting the new list in place: commands run at once then never save over each other's changes.
class RecordsLock {
public:
    explicit RecordsLock(const std::filesystem::path& records) {
        makePrivateFolders(records.parent_path());
        // The lock lives on a separate file, servers.json.lock beside servers.json, so it stays
        // held while saveRecords puts a new records file in place.
        const auto path = records.string() + ".lock";
        // Read-only access is enough for flock; O_CREAT with 0600 makes the file on first use, and
        // O_CLOEXEC keeps the descriptor from passing into child processes.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
        // flock blocks until every other holder has released it; an interrupted wait is retried.
        // On any other error errno is saved before close can change it, and the descriptor is
        // closed here because a constructor that throws never runs the destructor.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(fd_);
                throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
            }
        }
    }
    // Closing the descriptor releases the lock, so the lock is held exactly as long as this object
    // lives.
    ~RecordsLock() { ::close(fd_); }
    RecordsLock(const RecordsLock&) = delete;
    RecordsLock& operator=(const RecordsLock&) = delete;

private:
    int fd_ = -1;
};

// Only a missing file is an empty list: a file that cannot be read is never taken for one, or
// the next save would replace every record.
std::vector<OstraneInfo> loadRecords(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    // Only ENOENT when opening means there are no records yet; any other open failure falls
    // through to the throw below with its own errno.
    if (!file && errno == ENOENT) return {};
    std::string text;
    char buffer[1 << 16];
    // The loop reads 64 KiB blocks until a short read and always reads at least once; a
    // 100000-byte file takes a read of 65536 bytes, then one of 34464 bytes, and stops.
    for (std::size_t count = sizeof buffer; file && count == sizeof buffer;) {
        count = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, count);
    }
    // After the short read, ferror tells a read error apart from a plain end of file.
    if (!file || std::ferror(file.get())) {
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    }
    std::vector<OstraneInfo> records;
    // Parse errors, a top level that is not an array, and any record fromJSON rejects all surface
    // with the file's path in front of the message.
    try {
        const auto json = platform::JSON::parseOrThrow(text);
        if (!json.is_array()) throw std::runtime_error("not a list of records");
        for (const auto& item : json) records.push_back(OstraneInfo::fromJSON(item));
    } catch (const std::exception& error) {
        throw std::runtime_error(path.string() + ": " + error.what());
    }
    return records;
}

void saveRecords(const std::filesystem::path& path, const std::vector<OstraneInfo>& records) {
    // ordered_json keeps each record's keys in the order toJSON gives them, so saved files stay
    // stable and readable.
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const auto& record : records) json.push_back(record.toJSON());
    // Written whole beside the file and then put in its place, so a reader never sees half a list.
    const std::string text = json.dump(2) + "\n";
    // The new file is made with mode 0600, matching the owner-only folders.
    platform::PlacementFile file(path.string(), 0600);
    file.write(text.data(), text.size());
    file.place(true);
}

// The keychain store writes a line of its own on standard output when a call fails. Standard
// output is the command's answer, so while the store is called such lines go to standard error.
class KeychainLinesToStandardError {
public:
    // Flushing first sends output already buffered to the real standard output before the swap.
    // When dup fails, nothing is redirected and the destructor leaves descriptor 1 alone.
    KeychainLinesToStandardError() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    // Flushing before restoring sends whatever was written through stdio during the store call to
    // standard error, not to the answer.
    ~KeychainLinesToStandardError() {
        std::fflush(stdout);
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    KeychainLinesToStandardError(const KeychainLinesToStandardError&) = delete;
    KeychainLinesToStandardError& operator=(const KeychainLinesToStandardError&) = delete;

private:
    int saved_ = -1;
};

// Returns a reference into the vector, valid only while the vector is unchanged; callers that then
// edit the vector copy the record first.
const OstraneInfo& findRecord(const std::vector<OstraneInfo>& records, const std::string& id) {
    for (const auto& record : records) {
        if (record.identifier == id) return record;
    }
    throw std::runtime_error("no server with the identifier " + id);
}

// Percent-encodes every byte except ASCII letters, digits and -._~/; slashes stay so the path
// keeps its folders. For example "a b/ü" becomes "a%20b/%C3%BC".
std::string encodePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = std::isalnum(c) || std::strchr("-._~/", c) != nullptr;
        // The c < 0x80 test keeps bytes with the high bit set encoded even when the locale's
        // isalnum accepts them.
        if (plain && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

platform::URL internalURL(const std::string& id, std::string path) {
    if (path.empty() || path.front() != '/') path = "/" + path;
    const auto text = std::string(NetworkFileManager::scheme) + "://" + id + encodePath(path);
    auto url = platform::URL::parse(text);
    if (!url) throw std::runtime_error("not a usable URL: " + text);
    return *url;
}

// Waits at most answerLimit; on a timeout it throws, and future.get rethrows any exception stored
// in the promise.
template <class T>
T wait(std::future<T>& future, const char* what) {
    if (future.wait_for(answerLimit) != std::future_status::ready) {
        throw std::runtime_error(std::string(what) + ": no answer within 120 s");
    }
    return future.get();
}

// Returns at once when the client is already connected; otherwise logs in and waits, and any error
// the login reports becomes an exception.
std::shared_ptr<OstraneClient> connectedClient(const OstraneInfo& record) {
    auto client = NetworkFileManager::shared()->serverClient(record, true);
    if (client->isConnected()) return client;
    // The promise is shared with the callback, so it stays alive even if the answer comes after
    // wait has given up.
    auto done = std::make_shared<std::promise<OstraneErrorRef>>();
    auto future = done->get_future();
    client->login([done](OstraneErrorRef error) { done->set_value(error); });
    if (auto error = wait(future, "login")) throw std::runtime_error("login failed: " + error->description());
    return client;
}

// A client that answers with neither contents nor an error yields an empty list.
OstranePathComponent::Contents listDirectory(const std::shared_ptr<OstraneClient>& client,
                                             const std::shared_ptr<OstranePathComponent>& directory) {
    using Answer = std::pair<std::optional<OstranePathComponent::Contents>, OstraneErrorRef>;
    auto done = std::make_shared<std::promise<Answer>>();
    auto future = done->get_future();
    client->contents(directory, [done](auto list, auto error) { done->set_value({std::move(list), error}); });
    auto [list, error] = wait(future, "listing");
    if (error) throw std::runtime_error("listing " + directory->path() + " failed: " + error->description());
    return list.value_or(OstranePathComponent::Contents{});
}

// Uses binary units with one decimal: 1572864 gives "1.5 MiB". Below 1024 the integer is printed
// as is, so 1023 gives "1023 B".
std::string sizeText(std::int64_t bytes) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    if (bytes >= (1LL << 30)) {
        out << static_cast<double>(bytes) / (1LL << 30) << " GiB";
    } else if (bytes >= (1 << 20)) {
        out << static_cast<double>(bytes) / (1 << 20) << " MiB";
    } else if (bytes >= 1024) {
        out << static_cast<double>(bytes) / 1024 << " KiB";
    } else {
        out << bytes << " B";
    }
    return out.str();
}

// The time is floored at one microsecond so a zero duration cannot divide by zero; 10 MiB in 2 s
// reads "2.000 s, 5.00 MiB/s".
std::string rateText(std::int64_t bytes, Clock::duration elapsed) {
    const double seconds = std::max(1e-6, std::chrono::duration<double>(elapsed).count());
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(3);
    out << seconds << " s, ";
    out.precision(2);
    out << static_cast<double>(bytes) / (1 << 20) / seconds << " MiB/s";
    return out.str();
}

void printTree(const std::shared_ptr<OstraneClient>& client, const std::shared_ptr<OstranePathComponent>& directory,
               int depth, const std::string& indent) {
    auto contents = listDirectory(client, directory);
    // Folders first, as a file browser shows them.
    directory->setFlags(OstranePathComponent::Flag::foldersOnTop);
    // After the flag is set, the directory's own contents are used; the list just fetched is the
    // fallback when the directory holds none.
    contents = directory->contents().value_or(contents);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto& item = contents[i];
        // The last entry is drawn with "`-- " and its children are indented with spaces instead of
        // "|   ", so the vertical bar ends under the last entry.
        const bool last = i + 1 == contents.size();
        std::cout << indent << (last ? "`-- " : "|-- ") << item->name();
        if (auto file = std::dynamic_pointer_cast<OstraneFile>(item)) {
            std::cout << "  (" << sizeText(file->size()) << ")";
        } else if (item->type() == OstraneFileType::symbolicLink) {
            std::cout << " ->";
            if (auto target = std::dynamic_pointer_cast<OstraneSymbolicLink>(item)->target()) {
                std::cout << " " << target->path();
            }
        } else {
            std::cout << "/";
        }
        std::cout << "\n";
        // Recursion goes only into directories and only while depth > 1, so a depth of 1 prints
        // just this level; symbolic links are never followed.
        if (item->type() == OstraneFileType::directory && depth > 1) {
            printTree(client, item, depth - 1, indent + (last ? "    " : "|   "));
        }
    }
}

// Starts from the base directory and splits on '/', skipping empty parts, so "", "/" and "a//b/"
// behave like "", "", and "a/b". Each step lists the current folder; when several folders share
// the name, the last one listed wins, and files of that name are ignored.
std::shared_ptr<OstranePathComponent> findDirectory(const std::shared_ptr<OstraneClient>& client, const std::string& path) {
    std::shared_ptr<OstranePathComponent> current = client->baseDirItem();
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        std::shared_ptr<OstranePathComponent> next;
        for (const auto& item : listDirectory(client, current)) {
            if (item->name() == part && item->isDirectory()) next = item;
        }
        if (!next) throw std::runtime_error("no folder " + part + " in " + current->path());
        current = next;
    }
    return current;
}

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    // An option given twice keeps its last value, because parseArguments assigns into the map.
    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::optional<std::string> get(const std::string& name) const {
        auto it = options.find(name);
        return it == options.end() ? std::nullopt : std::optional(it->second);
    }
};

// Any word starting with "--" is an option that takes the next word as its value, unless it is in
// the flag list. The value is taken even when it looks like an option: "--title --x" sets the
// title to "--x".
Arguments parseArguments(const std::vector<std::string>& words) {
    static const std::vector<std::string> flags = {"--password-stdin"};
    Arguments args;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& word = words[i];
        if (word.rfind("--", 0) == 0) {
            if (std::find(flags.begin(), flags.end(), word) != flags.end()) {
                args.options[word] = "";
            } else if (i + 1 < words.size()) {
                args.options[word] = words[++i];
            } else {
                throw UsageError(word + " needs a value");
            }
        } else {
            args.positional.push_back(word);
        }
    }
    return args;
}

// The whole text must be a number: "12abc" stops after 2 of 5 characters and is refused, "-1" is
// refused as negative, and stoll's range errors are caught and reported the same way.
std::int64_t number(const std::string& text, const char* what) {
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 0) throw UsageError(std::string(what) + " must be a number: " + text);
    return value;
}

int add(const Arguments& args, const std::filesystem::path& path) {
    const auto typeText = args.get("--type").value_or("");
    std::optional<OstraneType> type;
    // Each type's raw value is lowercased and compared, so the accepted words follow rawValue.
    for (auto candidate : {OstraneType::ftp, OstraneType::sftp, OstraneType::smb, OstraneType::webdav}) {
        std::string raw(rawValue(candidate));
        std::transform(raw.begin(), raw.end(), raw.begin(), ::tolower);
        if (raw == typeText) type = candidate;
    }
    if (!type) throw UsageError("--type must be smb, sftp, ftp or webdav");
    OstraneInfo record(*type);
    if (auto id = args.get("--id")) record.identifier = *id;
    record.host = args.get("--host").value_or("");
    if (auto port = args.get("--port")) record.port = number(*port, "--port");
    if (auto share = args.get("--share")) record.baseDir = *share;
    // --base-dir is read after --share, so it wins when both are given.
    if (auto base = args.get("--base-dir")) record.baseDir = *base;
    record.username = args.get("--user").value_or("");
    if (auto title = args.get("--title")) record.title = *title;
    if (!record.isValid()) throw UsageError("the record needs a host (and, for SMB, a share)");

    std::optional<std::string> password;
    if (args.has("--password-stdin")) {
        // The password is read before the lock is taken, so a slow standard input never holds the
        // records locked. A trailing CR from CRLF input is dropped, and an empty line still counts
        // as a password.
        std::getline(std::cin, password.emplace());
        if (!password->empty() && password->back() == '\r') password->pop_back();
    }

    RecordsLock lock(path);
    const auto before = loadRecords(path);
    auto records = before;
    // A record with the same identifier is replaced, and the new one goes to the end of the list.
    std::erase_if(records, [&](const OstraneInfo& other) { return other.identifier == record.identifier; });
    records.push_back(record);
    // The keychain changes only once the records are saved, and the records go back when it
    // refuses: a command that fails leaves both as they were.
    saveRecords(path, records);
    if (password) {
        platform::ErrorRef error;
        {
            KeychainLinesToStandardError keychainLines;
            error = record.setPassword(*password);
        }
        if (error) {
            saveRecords(path, before);
            throw std::runtime_error("the keychain store did not keep the password: " + error->localizedDescription());
        }
    }
    // Prints the identifier even when --id was not given, so callers learn the identifier the
    // record ended up with.
    std::cout << record.identifier << "\n";
    return 0;
}

int remove(const Arguments& args, const std::filesystem::path& path) {
    if (args.positional.empty()) throw UsageError("remove needs a server identifier");
    RecordsLock lock(path);
    const auto before = loadRecords(path);
    auto records = before;
    // The record is copied because erase_if on the next line changes the vector that findRecord's
    // reference points into.
    const auto record = findRecord(records, args.positional[0]);
    std::erase_if(records, [&](const OstraneInfo& other) { return other.identifier == record.identifier; });
    saveRecords(path, records);
    // The password goes only once its record is gone. When the keychain keeps it, the record comes
    // back: the command changes nothing and can be run again once the keychain can be written.
    platform::ErrorRef error;
    {
        KeychainLinesToStandardError keychainLines;
        error = record.cleanup();
    }
    if (error) {
        // When putting the record back also fails, the message says the server is gone, so the
        // user knows the record and the password now disagree.
        std::string registration = "the server stays registered";
        try {
            saveRecords(path, before);
        } catch (const std::exception& saveError) {
            registration = "the server is no longer registered (its record could not be put back: " +
                           std::string(saveError.what()) + ")";
        }
        throw std::runtime_error("the password of " + record.identifier + " is still in the keychain store (" +
                                 error->localizedDescription() + "); " + registration);
    }
    return 0;
}

int run(const std::vector<std::string>& words) {
    std::optional<std::string> recordsOption;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // --records is taken from anywhere among the words, before or after the command; a
        // trailing --records with no value stays with the command's words.
        if (words[i] == "--records" && i + 1 < words.size()) {
            recordsOption = words[++i];
        } else {
            rest.push_back(words[i]);
        }
    }
    if (rest.empty()) throw UsageError("no command");
    const std::string command = rest.front();
    const auto args = parseArguments(std::vector<std::string>(rest.begin() + 1, rest.end()));
    const auto path = recordsPath(recordsOption);
    // add and remove take the lock and read the records themselves; the commands below only read
    // the records, without the lock.
    if (command == "add") return add(args, path);
    if (command == "remove") return remove(args, path);

    auto records = loadRecords(path);
    // The manager learns every record, so the internal URLs built below can be resolved by
    // identifier.
    NetworkFileManager::shared()->setServerInfos(records);
    const auto& pos = args.positional;

    if (command == "servers") {
        for (const auto& record : records) {
            std::cout << record.identifier << "  " << rawValue(record.type) << "  " << record.host;
            if (record.port) std::cout << ":" << *record.port;
            if (record.baseDir) std::cout << "  " << *record.baseDir;
            if (record.title) std::cout << "  \"" << *record.title << "\"";
            std::cout << "\n";
        }
        return 0;
    }
    if (pos.empty()) throw UsageError(command + " needs a server identifier");
    const auto& record = findRecord(records, pos[0]);

    if (command == "tree") {
        // A depth below 1 is raised to 1 when the tree is printed.
        const int depth = static_cast<int>(number(args.get("--depth").value_or("3"), "--depth"));
        auto client = connectedClient(record);
        auto start = findDirectory(client, pos.size() > 1 ? pos[1] : "/");
        std::cout << start->path() << "\n";
        printTree(client, start, std::max(depth, 1), "");
        return 0;
    }
    if (command == "ls") {
        std::string folder = pos.size() > 1 ? pos[1] : "/";
        // A trailing slash is added ("Movies" becomes "Movies/"), and internalURL then adds the
        // leading one.
        if (folder.back() != '/') folder += "/";
        using Answer = std::pair<std::optional<std::vector<platform::URL>>, OstraneErrorRef>;
        auto done = std::make_shared<std::promise<Answer>>();
        auto future = done->get_future();
        NetworkFileManager::shared()->contentsOfDirectory(
            internalURL(record.identifier, folder), [done](auto urls, auto error) { done->set_value({std::move(urls), error}); });
        auto [urls, error] = wait(future, "listing");
        if (error) throw std::runtime_error("listing failed: " + error->description());
        if (urls)
            for (const auto& url : *urls) std::cout << url.absoluteString() << '\n';
        return 0;
    }
    if (command == "address") {
        if (pos.size() < 2) throw UsageError("address needs ID REMOTE");
        const auto url = internalURL(record.identifier, pos[1]);
        auto client = NetworkFileManager::shared()->serverClient(url);
        // A null client means no registered server matches the URL's identifier.
        if (!client) throw std::runtime_error("server not found");
        const auto address = client->address(url);
        if (!address) throw std::runtime_error("this kind of server has no plain address");
        std::cout << *address << "\n";
        return 0;
    }
    if (command == "get") {
        if (pos.size() < 3) throw UsageError("get needs ID REMOTE LOCAL");
        // The path is made absolute for the file URL, and the same path is measured afterwards for
        // the report.
        const auto target = std::filesystem::absolute(pos[2]);
        auto done = std::make_shared<std::promise<OstraneErrorRef>>();
        auto future = done->get_future();
        const auto started = Clock::now();
        NetworkFileManager::shared()->downloadFile(internalURL(record.identifier, pos[1]),
                                                   platform::URL::fileURLWithPath(target.string(), false),
                                                   [done](OstraneErrorRef error) { done->set_value(error); });
        if (auto error = wait(future, "download")) throw std::runtime_error("download failed: " + error->description());
        const auto elapsed = Clock::now() - started;
        // The byte count comes from the local file once the download has reported success.
        const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(target));
        std::cout << "downloaded " << pos[1] << " to " << target.string() << ": " << sizeText(bytes) << " in "
                  << rateText(bytes, elapsed) << "\n";
        return 0;
    }
    if (command == "stream") {
        if (pos.size() < 2) throw UsageError("stream needs ID REMOTE");
        // The default chunk is 1 << 20, that is 1048576 bytes, 1 MiB.
        const auto chunk = number(args.get("--chunk").value_or(std::to_string(1 << 20)), "--chunk");
        const auto randomReads = number(args.get("--random").value_or("0"), "--random");
        // A chunk of zero would never advance the read loop.
        if (chunk <= 0) throw UsageError("--chunk must be positive");
        std::optional<std::ifstream> reference;
        if (auto compare = args.get("--compare")) {
            reference.emplace(*compare, std::ios::binary);
            if (!*reference) throw std::runtime_error("cannot read " + *compare);
        }
        auto handle = NetworkFileHandle::make(internalURL(record.identifier, pos[1]));
        if (!handle) throw std::runtime_error("no client serves this server");
        // open() answers only yes or no; a client says why it refused in a trace line of open(file:).
        Util::setTraceSink(recordOpenFailures);
        // The sink is set only around open and cleared right after, so later trace lines are
        // neither captured nor kept.
        const bool opened = handle->open();
        Util::setTraceSink({});
        if (!opened) throw std::runtime_error("cannot open " + pos[1] + openFailureReason());
        const auto size = handle->size();
        std::vector<char> expected;
        std::int64_t mismatches = 0;
        // Reads the same range from the local copy; clear() resets the end-of-file state left by
        // an earlier short read so seekg works again. A read counts as a mismatch when the local
        // copy gives fewer bytes or different ones.
        auto check = [&](std::int64_t offset, const std::vector<std::uint8_t>& data) {
            if (!reference) return;
            expected.resize(data.size());
            reference->clear();
            reference->seekg(offset);
            reference->read(expected.data(), static_cast<std::streamsize>(expected.size()));
            if (reference->gcount() != static_cast<std::streamsize>(data.size()) ||
                std::memcmp(expected.data(), data.data(), data.size()) != 0) {
                ++mismatches;
            }
        };
        std::int64_t bytes = 0;
        std::int64_t reads = 0;
        const auto started = Clock::now();
        // Offsets run 0, chunk, 2·chunk and so on; a 2.5 MiB file with 1 MiB chunks takes three
        // reads, the last wanting 524288 bytes.
        for (std::int64_t offset = 0; offset < size; offset += chunk) {
            auto data = handle->read(offset, static_cast<std::ptrdiff_t>(chunk));
            if (!data) throw std::runtime_error("read at " + std::to_string(offset) + " failed");
            const auto wanted = std::min(chunk, size - offset);
            // A read of the wrong length is counted even without --compare, but the count is only
            // reported when a local copy is compared.
            if (static_cast<std::int64_t>(data->size()) != wanted) ++mismatches;
            check(offset, *data);
            bytes += static_cast<std::int64_t>(data->size());
            ++reads;
        }
        const auto sequential = Clock::now() - started;
        std::cout << "streamed " << pos[1] << ": " << sizeText(bytes) << " in " << reads << " reads of "
                  << sizeText(chunk) << ", " << rateText(bytes, sequential) << "\n";
        if (randomReads > 0 && size > 0) {
            // A fixed seed gives the same offsets for the same file on every run, so timings of
            // different runs compare.
            std::mt19937_64 random(20261210);
            std::int64_t randomBytes = 0;
            const auto randomStarted = Clock::now();
            for (std::int64_t i = 0; i < randomReads; ++i) {
                // Offsets fall in [0, size); a read near the end may return fewer than chunk
                // bytes, which is not counted here, only its content is checked.
                const auto offset = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(size));
                auto data = handle->read(offset, static_cast<std::ptrdiff_t>(chunk));
                if (!data) throw std::runtime_error("read at " + std::to_string(offset) + " failed");
                check(offset, *data);
                randomBytes += static_cast<std::int64_t>(data->size());
            }
            std::cout << "random reads: " << randomReads << " of " << sizeText(chunk) << " at random offsets, "
                      << rateText(randomBytes, Clock::now() - randomStarted) << "\n";
        }
        handle->close();
        if (reference) {
            // The count covers both the sequential and the random pass.
            if (mismatches != 0) throw std::runtime_error(std::to_string(mismatches) + " reads differ from the local copy");
            std::cout << "every byte read matches " << *args.get("--compare") << "\n";
        }
        return 0;
    }
    throw UsageError("unknown command " + command);
}

// A descriptor the caller left closed would be taken by the next file opened (the records, the
// keychain store), and output would go into that file: keep 0, 1 and 2 taken, by /dev/null opened
// the wrong way round, so that using them still fails.
void keepStandardDescriptors() {
    // open returns the lowest free descriptor, so going from 0 up to 2 fills each closed slot; 0
    // is opened write-only and 1 and 2 read-only.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    }
}

// Output that could not be written all (a full disk, a closed descriptor) fails the command.
int finish(int status) {
    // errno is cleared so a reason is only added when the flush itself set one.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good()) return status;
    std::cerr << "ostrane-cli: write error" << (errno != 0 ? std::string(": ") + std::strerror(errno) : "") << "\n";
    // A failing status is kept as it is; success becomes 1.
    return status != 0 ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before anything opens a file, so no file can take a standard descriptor.
    keepStandardDescriptors();
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || words[0] == "--help" || words[0] == "-h") {
        usage();
        // With no words, the usage text ends with status 2; --help and -h end with 0.
        return words.empty() ? 2 : 0;
    }
    try {
        // Output is checked even after a command succeeds, so a lost answer still fails the run.
        return finish(run(words));
    } catch (const UsageError& error) {
        std::cerr << "ostrane-cli: " << error.what() << "\n";
        usage();
        return finish(2);
    } catch (const std::exception& error) {
        std::cerr << "ostrane-cli: " << error.what() << "\n";
        return finish(1);
    }
}
