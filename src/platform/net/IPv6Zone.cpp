/*
 * Reads IPv6 literals, bare or in brackets, with an optional zone after '%' or its URL form "%25",
 * and writes them back out for different uses. IPv6Literal::read is the one parser; plain,
 * urlHost, zoneName and resolverHost give the address back with the zone after '%', after "%25",
 * as an interface name, or as an interface index. withURLHost finds the host in a URL-like text
 * and writes an IPv6 literal there in brackets with its zone percent-encoded.
 */
#include "platform/net/IPv6Zone.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <climits>

namespace platform {

namespace {

// The unreserved URL characters, so a zone goes into a URL unencoded.
bool isZoneCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isAddressCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

bool isValidIPv6Zone(std::string_view zone) {
    // IF_NAMESIZE counts the closing NUL, so a zone holds at most IF_NAMESIZE − 1 characters.
    return !zone.empty() && zone.size() < IF_NAMESIZE && std::all_of(zone.begin(), zone.end(), isZoneCharacter);
}

std::optional<IPv6Literal> IPv6Literal::read(std::string_view text) {
    // The brackets are optional: "[fe80::1%25eth0]" is read as "fe80::1%25eth0".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    IPv6Literal literal;
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        std::string_view zone = text.substr(percent + 1);
        // "%25" is the "%" percent-encoded, as a URL writes it: the zone follows.
        if (zone.starts_with("25")) zone.remove_prefix(2);
        if (!isValidIPv6Zone(zone)) return std::nullopt;
        literal.zone = std::string(zone);
        text = text.substr(0, percent);
    }
    // inet_pton would stop at a NUL and take what comes before it.
    if (text.find(':') == std::string_view::npos || !std::all_of(text.begin(), text.end(), isAddressCharacter))
        return std::nullopt;
    literal.address = std::string(text);
    in6_addr parsed{};
    // inet_pton only checks the text; the address is kept as written, not in a canonical form.
    if (::inet_pton(AF_INET6, literal.address.c_str(), &parsed) != 1) return std::nullopt;
    return literal;
}

// The zone follows a bare '%'; urlHost writes "%25" and brackets instead.
std::string IPv6Literal::plain() const { return zone.empty() ? address : address + "%" + zone; }

std::string IPv6Literal::urlHost() const { return "[" + (zone.empty() ? address : address + "%25" + zone) + "]"; }

std::string IPv6Literal::zoneName() const {
    // A zone that is not all digits is already a name.
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return zone;
    char name[IF_NAMESIZE] = {};
    const unsigned long index = std::stoul(zone);
    // Index 0, an index past UINT_MAX, or one that names no interface leaves the digits as they
    // are.
    if (index == 0 || index > UINT_MAX || !::if_indextoname(static_cast<unsigned>(index), name)) return zone;
    return name;
}

std::string withoutIPv6Zone(std::string_view host) {
    // Brackets and zone are dropped from a literal; any other host comes back unchanged.
    if (auto literal = IPv6Literal::read(host)) return literal->address;
    return std::string(host);
}

std::string resolverHost(std::string_view host) {
    auto literal = IPv6Literal::read(host);
    if (!literal) return std::string(host);
    // Without a zone, the bare address, with no brackets.
    if (literal->zone.empty()) return literal->address;
    // A zone name becomes its index: "fe80::1%eth0" gives "fe80::1%2" when eth0 has index 2; an
    // unknown name is kept as it is.
    if (const unsigned index = ::if_nametoindex(literal->zone.c_str()); index != 0)
        return literal->address + "%" + std::to_string(index);
    return literal->plain();
}

std::optional<std::string> withURLHost(std::string_view written) {
    std::string text(written);
    auto schemeEnd = text.find("://");
    // A "://" after a '/' lies in a path, so the text has no scheme.
    if (schemeEnd != std::string::npos && text.find('/') < schemeEnd) schemeEnd = std::string::npos;  // in a path
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = std::min(text.find('/', authorityStart), text.size());
    // User information ends at the last '@' in the authority.
    const auto at = std::string_view(text).substr(authorityStart, authorityEnd - authorityStart).rfind('@');
    const std::size_t hostStart = authorityStart + (at == std::string_view::npos ? 0 : at + 1);
    const std::string_view authorityHost = std::string_view(text).substr(hostStart, authorityEnd - hostStart);

    std::size_t hostEnd;
    // A bracketed host ends at ']'; any port after it stays in place.
    if (authorityHost.starts_with("[")) {
        const auto close = authorityHost.find(']');
        if (close == std::string_view::npos) return text;
        hostEnd = hostStart + close + 1;
    } else if (schemeEnd == std::string::npos && authorityHost.find(':') != authorityHost.rfind(':')) {
        // Without a scheme, more than one colon is an IPv6 literal, never a host and a port.
        hostEnd = authorityEnd;
    } else {
        // Host names, IPv4 addresses and host:port pairs come back unchanged.
        return text;
    }
    const std::string_view host = std::string_view(text).substr(hostStart, hostEnd - hostStart);
    if (const auto literal = IPv6Literal::read(host))
        return text.replace(hostStart, hostEnd - hostStart, literal->urlHost());
    // A '%' in a host that is no valid literal cannot be written into a URL host: nullopt.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    // Not an address: in brackets all the same, for the URL parser to refuse.
    if (!host.starts_with("[")) return text.replace(hostStart, hostEnd - hostStart, "[" + std::string(host) + "]");
    // Text already in brackets is returned as it stands.
    return text;
}

}  // namespace platform
