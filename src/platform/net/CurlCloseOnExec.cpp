#include "platform/net/CurlCloseOnExec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

// Made close-on-exec at once: between a plain socket() and a later fcntl() another thread could
// start a program.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A data connection that an active FTP transfer accepts comes from accept(), not from openSocket.
int socketOptions(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_ACCEPT) setCloseOnExec(fd);
    return CURL_SOCKOPT_OK;
}

// The file a descriptor names, looked up through its link in /proc rather than through the
// descriptor: another thread may be closing it meanwhile, and this must not count as using it.
bool fileOf(int fd, struct stat& st) {
    return ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) == 0;
}

// The open descriptors, each with the file it names: a number that another thread closed and the
// call under watch reused names another file.
std::vector<std::pair<int, ino_t>> openDescriptors() {
    std::vector<std::pair<int, ino_t>> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        if (fd != ::dirfd(dir) && fileOf(fd, st)) fds.emplace_back(fd, st.st_ino);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

bool isLocalStreamSocket(int fd) {
    struct stat st {};
    if (!fileOf(fd, st) || !S_ISSOCK(st.st_mode)) return false;
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
    size = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && domain == AF_UNIX && type == SOCK_STREAM;
}

} // namespace

void curlCloseOnExec(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, socketOptions);
}

// libcurl offers no hook for a multi handle's wake-up pair: it is found among the descriptors that
// `make` opened. Only new local stream sockets are touched; one that another thread made at that
// moment is the only other candidate, and close-on-exec is what a socket made beside a running
// library wants.
template <class Make>
auto wakeUpPairCloseOnExec(Make make) {
    const auto before = openDescriptors();
    auto made = make();
    for (const auto& open : openDescriptors()) {
        if (!std::binary_search(before.begin(), before.end(), open) && isLocalStreamSocket(open.first))
            setCloseOnExec(open.first);
    }
    return made;
}

CURLM* curlMultiCloseOnExec() {
    return wakeUpPairCloseOnExec([] { return curl_multi_init(); });
}

void curlEasyPerformCloseOnExec(CURL* easy) {
    // A perform without a URL makes the handle's own multi handle and fails at once, before any
    // connection; later performs reuse that multi handle.
    wakeUpPairCloseOnExec([easy] { return curl_easy_perform(easy); });
    curl_easy_reset(easy);
}

} // namespace platform
