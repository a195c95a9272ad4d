// IPv6 zones. A link-local address (fe80::/10) means nothing without the interface it is reached
// through, so users write one with a zone (RFC 4007): "fe80::1%eth0", "[fe80::1%eth0]", or, as URL
// text writes it (RFC 6874), "[fe80::1%25eth0]". Every client reads a zone here, and each library
// under them gets it in the form that library takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// 1 to 15 letters, digits, "-", ".", "_" or "~": a Linux interface name (at most 15 bytes) or an
/// interface index. Nothing else could name an interface.
bool isValidIPv6Zone(std::string_view zone);

/// An IPv6 literal as users write a host.
struct IPv6Literal {
    std::string address;  // without brackets or zone
    std::string zone;     // without its "%"; empty when none

    /// Bare or in brackets; the zone follows "%", or "%25" (the "%" percent-encoded, as in a URL).
    /// No value for a name, an IPv4 address, an address inet_pton refuses, or a zone that
    /// isValidIPv6Zone refuses.
    static std::optional<IPv6Literal> read(std::string_view text);

    /// "fe80::1%eth0": what URL::host() gives.
    std::string plain() const;
    /// "[fe80::1%25eth0]": the host in URL text.
    std::string urlHost() const;
    /// The zone as the interface's name, also where it was written as an index (libsmbclient
    /// looks a zone up by name alone). An index of no interface stays as written.
    std::string zoneName() const;
};

/// The host without an IPv6 zone: the name a TLS certificate or an SSH server is known by.
std::string withoutIPv6Zone(std::string_view host);

/// `host` as getaddrinfo takes it. glibc takes a zone named by an interface only on a link-local
/// address, where curl and libsmbclient take it on any, so a zone goes as the interface's index.
/// A zone that names no interface stays, for the resolver to refuse; other hosts are unchanged.
std::string resolverHost(std::string_view host);

/// A server's host as users write it, "[scheme://][user@]host[:port][/path]", with its IPv6 literal
/// as URL text: in brackets when written bare (without a scheme, the whole authority), its zone
/// after "%25". No value when a literal's zone is malformed; everything else is left as it is, for
/// the URL parser to judge.
std::optional<std::string> withURLHost(std::string_view written);

}  // namespace platform
