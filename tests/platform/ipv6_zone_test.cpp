// test-labels: unit
#include "platform/net/IPv6Zone.hpp"

#include <gtest/gtest.h>

#include <net/if.h>

#include <optional>
#include <string>

using platform::IPv6Literal;

namespace {

using Opt = std::optional<std::string>;

// Every form a user writes a zone in reads the same; a zone that could name no interface is refused.
TEST(IPv6Zone, LiteralsReadInEveryWrittenForm) {
    const struct {
        std::string text;
        Opt plain;    // no value: refused
        Opt urlHost;
    } cases[] = {
        {"fe80::1%eth0", "fe80::1%eth0", "[fe80::1%25eth0]"},
        {"[fe80::1%eth0]", "fe80::1%eth0", "[fe80::1%25eth0]"},
        {"[fe80::1%25eth0]", "fe80::1%eth0", "[fe80::1%25eth0]"},
        {"fe80::1%25eth0", "fe80::1%eth0", "[fe80::1%25eth0]"},
        {"FE80::A:b%wlp2s0", "FE80::A:b%wlp2s0", "[FE80::A:b%25wlp2s0]"},
        {"fe80::1%2", "fe80::1%2", "[fe80::1%252]"},
        {"fe80::1%br-lan.10", "fe80::1%br-lan.10", "[fe80::1%25br-lan.10]"},
        {"::1", "::1", "[::1]"},
        {"[::ffff:192.0.2.1]", "::ffff:192.0.2.1", "[::ffff:192.0.2.1]"},
        {"fe80::1%", {}, {}},
        {"fe80::1%25", {}, {}},
        {"[fe80::1%]", {}, {}},
        {"fe80::1%eth 0", {}, {}},
        {"fe80::1%a/b", {}, {}},
        {"fe80::1%a%b", {}, {}},
        {"fe80::1%a:b", {}, {}},
        {"fe80::1%abcdefghijklmnop", {}, {}},  // 16 bytes: longer than any interface name
        {std::string("fe80::1%a\0b", 11), {}, {}},
        {std::string("fe80::1\0%eth0", 13), {}, {}},
        {"fe80::g%eth0", {}, {}},
        {"nas.local", {}, {}},
        {"192.0.2.1", {}, {}},
        {"%eth0", {}, {}},
        {"[fe80::1%eth0", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto literal = IPv6Literal::read(c.text);
        ASSERT_EQ(literal.has_value(), c.plain.has_value());
        if (!literal) continue;
        EXPECT_EQ(literal->plain(), c.plain);
        EXPECT_EQ(literal->urlHost(), c.urlHost);
        // Each form reads back to itself.
        EXPECT_EQ(IPv6Literal::read(literal->plain())->plain(), c.plain);
        EXPECT_EQ(IPv6Literal::read(literal->urlHost())->plain(), c.plain);
    }
    EXPECT_EQ(platform::withoutIPv6Zone("[fe80::1%25eth0]"), "fe80::1");
    EXPECT_EQ(platform::withoutIPv6Zone("nas.local"), "nas.local");
}

TEST(IPv6Zone, AWrittenHostBecomesURLText) {
    const struct {
        const char* written;
        Opt text;  // no value: refused
    } cases[] = {
        {"fe80::1%eth0", "[fe80::1%25eth0]"},
        {"[fe80::1%eth0]:445", "[fe80::1%25eth0]:445"},
        {"[fe80::1%25eth0]:445/share/", "[fe80::1%25eth0]:445/share/"},
        {"smb://[fe80::1%eth0]/share", "smb://[fe80::1%25eth0]/share"},
        {"https://user@[fe80::1%eth0]:8443/dav/a%20b/", "https://user@[fe80::1%25eth0]:8443/dav/a%20b/"},
        {"user@fe80::1%eth0", "user@[fe80::1%25eth0]"},
        {"fe80::1%eth0/share", "[fe80::1%25eth0]/share"},
        {"::1", "[::1]"},
        {"[::1]:2121", "[::1]:2121"},
        {"nas.local:445", "nas.local:445"},
        {"nas.local/a://b", "nas.local/a://b"},
        {"192.0.2.1", "192.0.2.1"},
        // Not an address all the same: in brackets, for the URL parser to refuse.
        {"a:b:c", "[a:b:c]"},
        {"fe80::1%", {}},
        {"[fe80::1%25]", {}},
        {"smb://[fe80::1%a/b]/", "smb://[fe80::1%a/b]/"},  // the authority ends at "/": the parser refuses it
        {"fe80::1%eth 0", {}},
        {"[fe80::1%a%b]:445", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(platform::withURLHost(c.written), c.text);
    }
}

// glibc resolves a zone named by an interface only on a link-local address: the index goes instead.
TEST(IPv6Zone, TheResolverGetsTheInterfacesIndex) {
    const std::string lo = std::to_string(::if_nametoindex("lo"));
    ASSERT_NE(lo, "0");
    EXPECT_EQ(platform::resolverHost("::1%lo"), "::1%" + lo);
    EXPECT_EQ(platform::resolverHost("[fe80::1%25lo]"), "fe80::1%" + lo);
    EXPECT_EQ(platform::resolverHost("::1%" + lo), "::1%" + lo);
    EXPECT_EQ(platform::resolverHost("[::1]"), "::1");
    EXPECT_EQ(platform::resolverHost("fe80::1%nosuchif0"), "fe80::1%nosuchif0");
    EXPECT_EQ(platform::resolverHost("nas.local"), "nas.local");
}

// libsmbclient looks a zone up by name: an index goes as its interface's name.
TEST(IPv6Zone, AZoneGivenByIndexHasItsInterfacesName) {
    const std::string lo = std::to_string(::if_nametoindex("lo"));
    const std::pair<std::string, std::string> cases[] = {
        {"fe80::1%" + lo, "lo"},
        {"fe80::1%lo", "lo"},
        {"fe80::1%0", "0"},
        {"fe80::1%999999999999999", "999999999999999"},
        {"fe80::1", ""},
    };
    for (const auto& [host, name] : cases) EXPECT_EQ(IPv6Literal::read(host)->zoneName(), name) << host;
}

}  // namespace
