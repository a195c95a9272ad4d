/*
 * Locates the folder that holds the ubiquity containers, and the containers inside it. The host
 * can set the root and a default identifier, kept in globals under one mutex; otherwise the root
 * lies below the XDG data folder. containerURL creates one named container on demand, but only
 * once the root exists, and containerURLs lists the root's existing subfolders.
 */
#include "platform/fs/UbiquityContainer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace platform {

namespace {

std::mutex settingsMutex;
std::optional<URL> hostRoot;
std::optional<std::string> hostDefaultIdentifier;

// Keeps an identifier to one path component so it stays inside the root; "..", "a/b" and the empty
// name are refused.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string defaultRootPath() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string dataHome;
    // A relative XDG_DATA_HOME is ignored; with HOME unset or empty the data folder falls back
    // below /.
    if (xdg && xdg[0] == '/') {
        dataHome = xdg;
    } else {
        const char* home = std::getenv("HOME");
        dataHome = std::string(home && home[0] ? home : "/") + "/.local/share";
    }
    return dataHome + "/ostrane/ubiquity";
}

bool isDirectory(const std::string& path, struct stat* st) {
    return ::stat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

} // namespace

URL UbiquityContainer::rootURL() {
    {
        std::lock_guard lock(settingsMutex);
        if (hostRoot) return URL::fileURLWithPath(hostRoot->pathBytes(), true);
    }
    return URL::fileURLWithPath(defaultRootPath(), true);
}

void UbiquityContainer::setRootURL(const std::optional<URL>& url) {
    std::lock_guard lock(settingsMutex);
    hostRoot = url;
}

std::optional<std::string> UbiquityContainer::defaultIdentifier() {
    std::lock_guard lock(settingsMutex);
    return hostDefaultIdentifier;
}

void UbiquityContainer::setDefaultIdentifier(const std::optional<std::string>& identifier) {
    std::lock_guard lock(settingsMutex);
    hostDefaultIdentifier = identifier;
}

std::optional<std::string> UbiquityContainer::identityToken() {
    struct stat st {};
    // stat follows links; the token joins device and inode, so it differs when another folder
    // takes the root's place, and it is absent when the root is not a directory.
    if (!isDirectory(rootURL().pathBytes(), &st)) return std::nullopt;
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::optional<URL> UbiquityContainer::containerURL(const std::optional<std::string>& identifier) {
    if (!identityToken()) return std::nullopt;
    const auto id = identifier ? identifier : defaultIdentifier();
    if (!id || !isPlainName(*id)) return std::nullopt;
    const std::string path = rootURL().pathBytes() + "/" + *id;
    struct stat st {};
    // EEXIST from a racing creator is tolerated, and the second check makes sure the path ended up
    // a directory.
    if (!isDirectory(path, &st) && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!isDirectory(path, &st)) return std::nullopt;
    return URL::fileURLWithPath(path, true);
}

std::vector<URL> UbiquityContainer::containerURLs() {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(rootURL().pathBytes(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError)) names.push_back(it->path().filename().string());
    }
    // Sorted for a stable order; a missing or unreadable root gives an empty list.
    std::sort(names.begin(), names.end());
    std::vector<URL> urls;
    const std::string root = rootURL().pathBytes();
    for (const auto& name : names) urls.push_back(URL::fileURLWithPath(root + "/" + name, true));
    return urls;
}

} // namespace platform
