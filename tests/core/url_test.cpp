#include "text/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::url::DefaultPort;
using qv::url::parse;

struct HrefCase {
    std::string_view input;
    const char* href;
};

// Whole-URL serialisations: normalisation of every component in one place.
TEST(UrlParse, Href) {
    const std::vector<HrefCase> cases = {
        {"http://example.com", "http://example.com/"},
        {"http://EXAMPLE.com/", "http://example.com/"},
        {"HTTP://example.com/", "http://example.com/"},
        {"  \x01http://example.com/ \x1F", "http://example.com/"},
        {"ht\ttp://exa\nmple.com/p\ra\tth", "http://example.com/path"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"http:example.com/", "http://example.com/"},
        {"http:////example.com/", "http://example.com/"},
        {"http:///a", "http://a/"},
        {"http://example.com:80/", "http://example.com/"},
        {"http://example.com:080/", "http://example.com/"},
        {"http://example.com:/", "http://example.com/"},
        {"http://example.com:", "http://example.com/"},
        {"http://example.com:0/", "http://example.com:0/"},
        {"http://example.com:65535", "http://example.com:65535/"},
        {"https://example.com:443/", "https://example.com/"},
        {"https://example.com:80/", "https://example.com:80/"},
        {"ws://example.com:80/", "ws://example.com/"},
        {"wss://example.com:443/", "wss://example.com/"},
        {"ftp://example.com:21/", "ftp://example.com/"},
        {"http://example.com?q", "http://example.com/?q"},
        {"http://example.com#f", "http://example.com/#f"},
        {"http://example.com?", "http://example.com/?"},
        {"http://example.com#", "http://example.com/#"},
        {"http://user:pa=ss@host", "http://user:pa%3Dss@host/"},
        {"http://user:@host", "http://user@host/"},
        {"http://:pass@host", "http://:pass@host/"},
        {"http://@host", "http://host/"},
        {"http://a@b@host", "http://a%40b@host/"},
        {"http://a:b@c:d@host", "http://a:b%40c%3Ad@host/"},
        {"http://u s\"e<r>@host", "http://u%20s%22e%3Cr%3E@host/"},
        {"http://a/b/c/./../../g", "http://a/g"},
        {"http://a/b/%2e%2E/c/.%2e/d", "http://a/d"},
        {"http://a/b/..", "http://a/"},
        {"http://a/b/.", "http://a/b/"},
        {"http://a/../../..", "http://a/"},
        {"http://a/ b/\"c\"/<d>/{e}/`f`/^g?h", "http://a/%20b/%22c%22/%3Cd%3E/%7Be%7D/%60f%60/%5Eg?h"},
        {"http://a/?q= \"'<>`{}", "http://a/?q=%20%22%27%3C%3E`{}"},
        {"http://a/?q#f \"<>`{}'#", "http://a/?q#f%20%22%3C%3E%60{}'#"},
        {"http://a/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://a/%C3%A9?%C3%A9#%C3%A9"},
        {"http://a/%zz%2f?%zz#%zz", "http://a/%zz%2f?%zz#%zz"},
        {"http://a/\x7F", "http://a/%7F"},
        {"http://a/\xFF?\xC3#\xE2\x82",
         "http://a/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},  // ill-formed UTF-8 repaired
        {std::string_view("https://x/\x00y", 12), "https://x/%00y"},
        {"http://f:21/ b ? d # e ", "http://f:21/%20b%20?%20d%20#%20e"},
        {"http://f:00000000000000/c", "http://f:0/c"},
        {"http://f:00000000000000000000080/c", "http://f/c"},
        {"http://::@c@d:2", "http://:%3A%40c@d:2/"},
        {"http::@c:29", "http://c:29/"},
        {"http://&a:foo(b]c@d:2/", "http://&a:foo(b%5Dc@d:2/"},
        {"http://foo.com:b@d/", "http://foo.com:b@d/"},
        {"http://a/b@c", "http://a/b@c"},
        {"http://a:8\t0/", "http://a/"},
        {"http://!\"$&'()*+,-.;=_`{}~/", "http://!\"$&'()*+,-.;=_`{}~/"},
    };
    for (const auto& c : cases) {
        const auto u = parse(c.input);
        ASSERT_TRUE(u) << c.input << ": " << u.error();
        EXPECT_EQ(u->href(), c.href) << c.input;
    }
}

struct HostCase {
    const char* input;
    const char* host;
};

TEST(UrlParse, Hosts) {
    const std::vector<HostCase> cases = {
        {"http://EXAMPLE.com", "example.com"},
        {"http://ex%41mple.com", "example.com"},
        {"http://m\xC3\xBCnchen.de", "xn--mnchen-3ya.de"},
        {"http://M\xC3\x9CNCHEN.DE", "xn--mnchen-3ya.de"},
        {"http://m%C3%BCnchen.de", "xn--mnchen-3ya.de"},
        {"http://xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
        {"http://XN--MNCHEN-3YA.de", "xn--mnchen-3ya.de"},
        {"http://faß.de", "xn--fa-hia.de"},
        {"http://\xE2\x80\x8B"
         "a.com",
         "a.com"},  // zero-width space maps to nothing
        {"http://a\xE3\x80\x82"
         "b",
         "a.b"},  // ideographic full stop
        {"http://-a-.b--c.com", "-a-.b--c.com"},
        {"http://a..b.", "a..b."},
        {"http://0x7f.1", "127.0.0.1"},
        {"http://127.0.0.1", "127.0.0.1"},
        {"http://127.1", "127.0.0.1"},
        {"http://2130706433", "127.0.0.1"},
        {"http://0177.0.0.1", "127.0.0.1"},
        {"http://0x7F000001", "127.0.0.1"},
        {"http://127.0.0.1.", "127.0.0.1"},
        {"http://0x", "0.0.0.0"},
        {"http://%31%32%37.0.0.1", "127.0.0.1"},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "127.0.0.1"},  // full-width digits
        {"http://4294967295", "255.255.255.255"},
        {"http://1.2.3.4a", "1.2.3.4a"},
        {"http://0x7f.0.0.0x7g", "0x7f.0.0.0x7g"},
        {"http://foo.09..", "foo.09.."},
        {"http://0Xc0.0250.01", "192.168.0.1"},
        {"http://%30%78%63%30%2e%30%32%35%30.01%2e", "192.168.0.1"},
        {"http://256", "0.0.1.0"},
        {"http://999999999", "59.154.201.255"},
        {"http://\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD", "xn--6qqa088eba"},
        {"http://\xEF\xBC\xA7\xEF\xBC\xAF.com", "go.com"},  // full-width letters
        {"http://GOO\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBFgoo.com", "googoo.com"},
        {"http://\xC3\xBC-.de", "xn----dha.de"},   // hyphen rules are off
        {"http://\xC3\xBC..de.", "xn--tda..de."},  // empty labels are allowed
        {"http://\xD7\x90.a1", "xn--4db.a1"},
        {"http://[::1]", "[::1]"},
        {"http://[0:0:0:0:0:0:0:1]", "[::1]"},
        {"http://[::]", "[::]"},
        {"http://[1:2::3:4:5:6:7]", "[1:2:0:3:4:5:6:7]"},
        {"http://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
        {"http://[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},
        {"http://[1::]", "[1::]"},
        {"http://[0001:00AB:0:0:0:0:0:0]", "[1:ab::]"},
        {"http://[::127.0.0.1]", "[::7f00:1]"},
        {"http://[::ffff:1.2.3.4]", "[::ffff:102:304]"},
        {"http://[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:102:304]"},
        {"http://[2001:DB8::1]:8080", "[2001:db8::1]"},
        {"http://[0:1:0:1:0:1:0:1]", "[0:1:0:1:0:1:0:1]"},
        {"http://[0:0:1:0:0:1:0:0]", "[::1:0:0:1:0:0]"},
        {"http://[1:2:3:4:5:6:7::]", "[1:2:3:4:5:6:7:0]"},
    };
    for (const auto& c : cases) {
        const auto u = parse(c.input);
        ASSERT_TRUE(u) << c.input << ": " << u.error();
        EXPECT_EQ(u->host, c.host) << c.input;
    }
}

struct FailCase {
    const char* input;
    const char* error;
};

TEST(UrlParse, Failures) {
    const std::vector<FailCase> cases = {
        {"", "relative URL without a base"},
        {"example.com/", "relative URL without a base"},
        {"//example.com/", "relative URL without a base"},
        {"1http://a/", "relative URL without a base"},
        {"mailto:a@b", "unsupported scheme"},
        {"file:///etc", "unsupported scheme"},
        {"vless://a", "unsupported scheme"},
        {"http://", "empty host"},
        {"http://?q", "empty host"},
        {"http://:80", "empty host"},
        {"http://user@", "empty host"},
        {"http://user@/", "empty host"},
        {"http://user@:443", "empty host"},
        {"http://user@host@", "empty host"},
        {"http://user:pw@:443/", "empty host"},
        {"http://\xC2\xAD/", "empty host"},  // soft hyphen maps to nothing
        {"http://a:70000", "invalid port number"},
        {"http://a:65536", "invalid port number"},
        {"http://a:99999999999999999999", "invalid port number"},
        {"http://a:8o", "invalid port number"},
        {"http://a:-1", "invalid port number"},
        {"http://a:+1", "invalid port number"},
        {"http://a: 1", "invalid port number"},
        {"http://[::1]x", "invalid IPv6 address"},
        {"http://[::1", "invalid IPv6 address"},
        {"http://[]", "invalid IPv6 address"},
        {"http://[:1]", "invalid IPv6 address"},
        {"http://[1:]", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7]", "invalid IPv6 address"},
        {"http://[1::2::3]", "invalid IPv6 address"},
        {"http://[12345::]", "invalid IPv6 address"},
        {"http://[::1.2.3]", "invalid IPv6 address"},
        {"http://[::1.2.3.4.5]", "invalid IPv6 address"},
        {"http://[::1.2.3.256]", "invalid IPv6 address"},
        {"http://[::1.2.3.04]", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]", "invalid IPv6 address"},
        {"http://[::g]", "invalid IPv6 address"},
        {"http://[%3A%3A1]", "invalid IPv6 address"},
        {"http://1.2.3.4.5", "invalid IPv4 address"},
        {"http://1.2.3.256", "invalid IPv4 address"},
        {"http://256.1.1.1", "invalid IPv4 address"},
        {"http://4294967296", "invalid IPv4 address"},
        {"http://0x100000000", "invalid IPv4 address"},
        {"http://1.2.3.08", "invalid IPv4 address"},
        {"http://0999999999999999999/", "invalid IPv4 address"},
        {"http://foo.1.2.3.4", "invalid IPv4 address"},
        {"http://0..0x300/", "invalid IPv4 address"},
        {"http://09", "invalid IPv4 address"},
        {"http://foo.0x", "invalid IPv4 address"},
        {"http://foo.09", "invalid IPv4 address"},
        {"http://1..2", "invalid IPv4 address"},
        {"http://0xg.1", "invalid IPv4 address"},
        {"http://a b/", "invalid domain character"},
        {"http://a%20b/", "invalid domain character"},
        {"http://a<b", "invalid domain character"},
        {"http://a^b", "invalid domain character"},
        {"http://a|b", "invalid domain character"},
        {"http://a%25b", "invalid domain character"},
        {"http://a%00b", "invalid domain character"},
        {"http://a%7Fb", "invalid domain character"},
        {"http://a%2Fb", "invalid domain character"},
        {"http://a[b]", "invalid domain character"},
        {"http://ab\x7F", "invalid domain character"},
        {"http://\xC3\xBC b.de", "invalid domain character"},
        {"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", "invalid domain character"},  // maps to "%41"
        {"http://[google.com]", "invalid IPv6 address"},
        {"http://[::1.2.3.]", "invalid IPv6 address"},
        {"http://xn--/", "invalid international domain name"},
        {"http://xn--a.com", "invalid international domain name"},
        {"http://a%FFb", "invalid international domain name"},
        {"http://a.b.c.xn--pokxncvks", "invalid international domain name"},
        {"http://\xEF\xB7\x90zyx.com", "invalid international domain name"},  // noncharacter
        {"http://1a.\xD7\x90", "invalid international domain name"},          // bidi rule
        {"http://\xE2\x80\x8D"
         "a",
         "invalid international domain name"},  // joiner out of context
    };
    for (const auto& c : cases) {
        const auto u = parse(c.input);
        ASSERT_FALSE(u) << c.input << " -> " << u->href();
        EXPECT_EQ(u.error(), c.error) << c.input;
    }
}

TEST(UrlParse, Components) {
    const auto u = parse("https://us%65r:p@ss:w@[::1]:8443/a/b?x=1&y=%2B#frag ment");
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->username, "us%65r");
    EXPECT_EQ(u->password, "p%40ss%3Aw");
    EXPECT_EQ(u->host, "[::1]");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->port_or_default(), 8443);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "x=1&y=%2B");
    EXPECT_EQ(u->fragment, "frag%20ment");

    const auto bare = parse("http://[::1]:80");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->port);
    EXPECT_EQ(bare->port_or_default(), 80);
    EXPECT_EQ(bare->path, "/");
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);

    const auto ftp = parse("ftp://127.0.0.1");
    ASSERT_TRUE(ftp);
    EXPECT_EQ(ftp->port_or_default(), 21);
}

// Texts that only borrow the URL syntax keep a written port even when it is the scheme's default.
TEST(Url, DefaultPortKeptOnRequest) {
    struct Case {
        const char* input;
        std::optional<std::uint16_t> port;
        const char* href;
    };
    const std::vector<Case> cases = {
        {"http://[::1]:80", 80, "http://[::1]:80/"}, {"http://h:080/p", 80, "http://h:80/p"},
        {"http://h:8\t0", 80, "http://h:80/"},       {"https://h:443", 443, "https://h:443/"},
        {"http://h:443", 443, "http://h:443/"},      {"http://h", std::nullopt, "http://h/"},
        {"http://h:", std::nullopt, "http://h/"},
    };
    for (const Case& c : cases) {
        const auto u = parse(c.input, DefaultPort::keep);
        ASSERT_TRUE(u) << c.input << ": " << u.error();
        EXPECT_EQ(u->port, c.port) << c.input;
        EXPECT_EQ(u->href(), c.href) << c.input;
    }
}

TEST(UrlParseHost, Standalone) {
    EXPECT_EQ(qv::url::parse_host("Example.COM"), "example.com");
    EXPECT_EQ(qv::url::parse_host("[0:0::1]"), "[::1]");
    EXPECT_EQ(qv::url::parse_host("0x7f.1"), "127.0.0.1");
    EXPECT_EQ(qv::url::parse_host("").error(), "empty host");
}

TEST(PercentDecode, Bytes) {
    EXPECT_EQ(qv::url::percent_decode_bytes("a%20b%2Bc+d"), "a b+c+d");
    EXPECT_EQ(qv::url::percent_decode_bytes("100%"), "100%");
    EXPECT_EQ(qv::url::percent_decode_bytes("%%41%4"), "%A%4");
    EXPECT_EQ(qv::url::percent_decode_bytes("%zz%e9"), "%zz\xE9");
    EXPECT_EQ(qv::url::percent_decode_bytes("%00"), std::string(1, '\0'));
}

TEST(FormUrlencoded, Pairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(qv::url::parse_form_urlencoded(""), Pairs{});
    EXPECT_EQ(qv::url::parse_form_urlencoded("&&"), Pairs{});
    EXPECT_EQ(qv::url::parse_form_urlencoded("a=1&&b&=2&c=x=y"),
              (Pairs{{"a", "1"}, {"b", ""}, {"", "2"}, {"c", "x=y"}}));
    EXPECT_EQ(qv::url::parse_form_urlencoded("a+b=c+d&e=%2B%20"), (Pairs{{"a b", "c d"}, {"e", "+ "}}));
    EXPECT_EQ(qv::url::parse_form_urlencoded("type=ws&type=grpc"), (Pairs{{"type", "ws"}, {"type", "grpc"}}));
    EXPECT_EQ(qv::url::parse_form_urlencoded("n=%FF%C3%A9%"), (Pairs{{"n", "\xEF\xBF\xBD\xC3\xA9%"}}));
}

}  // namespace
